#include "Installation/StepHook.hpp"

namespace InstallerCore::Testing {
void installStepReached(std::string_view step);
}

namespace InstallationTest {
namespace {

// One action per test process, set by the test before it calls install().
StepAction& action() {
  static StepAction current;
  return current;
}

}  // namespace

void onInstallStep(StepAction next) {
  action() = std::move(next);
}

}  // namespace InstallationTest

void InstallerCore::Testing::installStepReached(std::string_view step) {
  if (auto& current = InstallationTest::action()) {
    current(step);
  }
}
