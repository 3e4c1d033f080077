#include "Installation/StepHook.hpp"

namespace InstallationTest {
namespace {

// One action of each kind per test process, set by the test before it calls the code under test.
StepAction& stepAction() {
  static StepAction current;
  return current;
}

FileStepAction& fileStepAction() {
  static FileStepAction current;
  return current;
}

}  // namespace

void onInstallStep(StepAction next) {
  stepAction() = std::move(next);
}

void onFileStep(FileStepAction next) {
  fileStepAction() = std::move(next);
}

}  // namespace InstallationTest

// The strong definitions that replace the shipped library's do-nothing seams in this program.
void Platform::Testing::transactionStep(std::string_view step) {
  if (auto& current = InstallationTest::stepAction()) {
    current(step);
  }
}

int Platform::Testing::fileStep(FileStep step, const std::filesystem::path& first,
                                const std::filesystem::path& second) noexcept {
  if (auto& current = InstallationTest::fileStepAction()) {
    return current(step, first, second);
  }
  return 0;
}
