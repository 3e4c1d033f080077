#pragma once

// The test programs' side of the platform layer's test seams (Platform/TestSeam.hpp): this file's
// source defines the seams, so a program that compiles it hears the shipped install transaction's
// steps and the file layer's durable steps, and may make them fail. Nothing is set by default.

#include <filesystem>
#include <functional>
#include <string_view>

#include "Platform/TestSeam.hpp"

namespace InstallationTest {

using StepAction = std::function<void(std::string_view step)>;

// Sets the action (an empty one removes it) for this process; it may throw to fail the step.
void onInstallStep(StepAction action);

// Called before each flush, rename and exchange of the file layer, on whichever thread makes it;
// returns 0 to let it happen or an errno to fail it with.
using FileStepAction =
    std::function<int(Platform::Testing::FileStep step, const std::filesystem::path& first,
                      const std::filesystem::path& second)>;

// Sets the action (an empty one removes it). Set it while no other thread makes file steps.
void onFileStep(FileStepAction action);

}  // namespace InstallationTest
