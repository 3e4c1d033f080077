// A copy that comes out of the copy tool damaged must never reach the target: it is refused
// before the swap, so that the folder holds the previous copy (or none) at every step, and a
// crash at any of them leaves nothing damaged in place. The check after the swap alone would
// roll the damage back, but only when the process lives to run it.
#include <gtest/gtest.h>

#include <algorithm>

#include "Installation/StepHook.hpp"
#include "Installation/TransactionFixture.hpp"
#include "support/Tools.hpp"

namespace {

using namespace InstallationTest;

// What stands at the target: "none", the version of a copy that verifies, or "DAMAGED".
std::string atTarget(const Host& host) {
  if (!fs::exists(fs::symlink_status(host.target()))) {
    return "none";
  }
  return host.accepts(host.target()) ? Host::versionOf(host.target()) : "DAMAGED";
}

TEST(InstallStagedCopy, ADamagedCopyIsRefusedBeforeItReplacesAnything) {
  struct Damage {
    const char* name;
    const char* command;  // run on the staged copy, $5, after the real copy tool
  } damages[] = {
      {"a sealed file changed", "printf x >> \"$5/Contents/Resources/readme.txt\""},
      {"a sealed file missing", "rm \"$5/Contents/Resources/readme.txt\""},
      {"an unsealed file added", "printf x > \"$5/Contents/Resources/extra.txt\""},
      {"a file writable by others", "chmod o+w \"$5/Contents/Resources/readme.txt\""},
      {"the signature gone", "rm -r \"$5/Contents/_CodeSignature\""},
  };
  for (bool update : {false, true}) {
    Host host;
    if (update) {
      ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
    }
    const auto release = host.release(version("2.0.0"));
    const std::string before = update ? "1.0.0" : "none";
    for (const auto& damage : damages) {
      SCOPED_TRACE(std::string(damage.name) + (update ? " (update)" : " (first installation)"));
      host.system.ditto =
          host.script("damaging-ditto", "'" + TalvoTest::toolPath("ditto") +
                                            "' \"$@\" || exit $?\n" + damage.command + "\n")
              .string();
      const auto folder = host.snapshot();
      std::vector<std::string> steps;
      onInstallStep([&](std::string_view step) {
        steps.emplace_back(step);
        // Were the process to die here, this is what the user would be left with.
        EXPECT_EQ(atTarget(host), before) << "after " << step;
      });
      const auto outcome = runInstall(host, release);
      onInstallStep(nullptr);
      EXPECT_EQ(outcome.error, "Application signature or publisher mismatch");
      // The swap never began: the journal never announced it.
      EXPECT_TRUE(std::find(steps.begin(), steps.end(), "journal replacing") == steps.end())
          << "the swap began";
      EXPECT_EQ(host.snapshot(), folder);
      EXPECT_TRUE(host.attachedVolumes().empty());
    }
  }
}

}  // namespace
