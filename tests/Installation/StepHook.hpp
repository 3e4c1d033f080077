#pragma once

// The step hook of the test build of the install transaction: after each step from the
// staging directory on, the transaction calls the action set here (nothing when none is set).
// Only the test executables that compile the transaction with TALVO_INSTALL_STEP_HOOK have it.

#include <functional>
#include <string_view>

namespace InstallationTest {

using StepAction = std::function<void(std::string_view step)>;

// Sets the action (an empty one removes it) for this process.
void onInstallStep(StepAction action);

}  // namespace InstallationTest
