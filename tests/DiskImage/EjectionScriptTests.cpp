/*
 * Checks the shell script that ejectionScript builds from a system profile, first as text and then
 * by running it. The text tests compare it with a literal and try tool paths that need quoting.
 * The others run it through the real /bin/sh with recording fakes in place of the tools, passing
 * the process id as $1 and the mount point as $2, and then compare the recorded calls with the
 * expected sequence.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FakeTools.hpp"
#include "InstallerCore/InstallerDiskImage.hpp"
#include "Platform/Process.hpp"

namespace {

namespace fs = std::filesystem;
namespace DiskImage = InstallerCore::InstallerDiskImage;
using TalvoTest::FakeTools;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The expected script below spells out these paths, so a change here needs the same change there.
// The paths of ditto and spctl do not appear in the script.
Platform::System macOSProfile() {
  Platform::System system;
  system.volumesRoot = "/Volumes/";
  system.hdiutil = "/usr/bin/hdiutil";
  system.ditto = "/usr/bin/ditto";
  system.spctl = "/usr/sbin/spctl";
  system.sh = "/bin/sh";
  system.kill = "/bin/kill";
  system.sleep = "/bin/sleep";
  system.logger = "/usr/bin/logger";
  return system;
}

TEST(EjectionScript, IsTheFixedScriptWithTheMacOSTools) {
  // Signal 0 makes kill test whether the process exists without disturbing it. The first loop
  // waits for the process to go and leaves with status 0 at the tenth successful probe; the second
  // tries the detach up to three times and leaves at the first success. The log line is reached
  // only when all three have failed.
  const std::string expected =
      "count=0\n"
      "while /bin/kill -0 \"$1\" 2>/dev/null; do\n"
      "  count=$((count + 1))\n"
      "  [ \"$count\" -ge 10 ] && exit 0\n"
      "  /bin/sleep 1\n"
      "done\n"
      "count=0\n"
      "while [ \"$count\" -lt 3 ]; do\n"
      "  /usr/bin/hdiutil detach \"$2\" >/dev/null 2>&1 && exit 0\n"
      "  count=$((count + 1))\n"
      "  /bin/sleep 1\n"
      "done\n"
      "/usr/bin/logger -t TalvoInstaller 'Installer disk image ejection deferred: volume busy or "
      "unavailable'";
  const auto script = DiskImage::ejectionScript(macOSProfile());
  EXPECT_EQ(script, expected);
  EXPECT_EQ(script.size(), 362u);
  // Thirteen lines give twelve newlines, because the last line ends without one.
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 12);
}

struct QuotingCase {
  std::string path, word;
};

TEST(EjectionScript, QuotesAToolPathOnlyWhenTheShellCouldReadItOtherwise) {
  // Inside single quotes the shell takes everything literally except the quote itself, so "it's"
  // becomes 'it'\''s': close, an escaped quote, open again. An empty path must become '' because
  // an unquoted empty word would vanish and leave "detach" as the command.
  const std::vector<QuotingCase> cases = {
      {"/opt/talvo-1.2_x/bin/hdiutil", "/opt/talvo-1.2_x/bin/hdiutil"},
      {"/opt/Talvo Tools/hdiutil", "'/opt/Talvo Tools/hdiutil'"},
      {"/opt/it's/hdiutil", "'/opt/it'\\''s/hdiutil'"},
      {"/opt/$HOME/hdiutil", "'/opt/$HOME/hdiutil'"},
      {"/opt/a;b/hdiutil", "'/opt/a;b/hdiutil'"},
      {"/opt/`x`/hdiutil", "'/opt/`x`/hdiutil'"},
      {"/opt/*/hdiutil", "'/opt/*/hdiutil'"},
      {"/opt/~x/hdiutil", "'/opt/~x/hdiutil'"},
      {"/opt/a\nb/hdiutil", "'/opt/a\nb/hdiutil'"},
      {"/opt/\xc3\xa9/hdiutil", "'/opt/\xc3\xa9/hdiutil'"},
      {"", "''"},
  };
  for (const auto& row : cases) {
    auto system = macOSProfile();
    system.hdiutil = row.path;
    // The newline and the two spaces tie the match to the start of the command, so a stray
    // character before the word fails the test.
    EXPECT_THAT(DiskImage::ejectionScript(system), HasSubstr("\n  " + row.word + " detach \"$2\""))
        << row.path;
  }
}

// Runs the script as scheduleEjection starts it, but waited for.
int runScript(const Platform::System& system, pid_t process, const std::string& mountPoint) {
  Platform::ProcessOptions options;
  options.input = Platform::StandardStream::nullDevice;
  // The argument after the script text becomes $0, which moves the process id to $1 and the mount
  // point to $2.
  Platform::Process shell(system.sh,
                          {"-c", DiskImage::ejectionScript(system), "talvo-installer-eject",
                           std::to_string(process), mountPoint});
  auto termination = shell.wait();
  // An end by signal gives -1, which no exit status can equal.
  return termination.reason == Platform::Termination::Reason::exit ? termination.status : -1;
}

TEST(EjectionScript, GivesUpWithoutDetachingWhenTheProcessOutlivesTenProbes) {
  FakeTools tools;
  // The test's own process is certain to be alive for the whole run, so every probe succeeds.
  EXPECT_EQ(runScript(tools.system, ::getpid(), "/Volumes/Setup"), 0);
  std::vector<std::string> expected;
  for (int probe = 1; probe <= 10; ++probe) {
    expected.push_back("kill [-0] [" + std::to_string(::getpid()) + "]");
    // Nine probes are each followed by a sleep; the tenth raises the count to 10 and the script
    // exits before sleeping. That makes ten kills, nine sleeps and no detach.
    if (probe < 10) {
      expected.push_back("sleep [1]");
    }
  }
  EXPECT_EQ(tools.calls(), expected);
}

struct DetachCase {
  const char* what;
  int failures;
  int detaches, sleeps;
  bool logged;
};

TEST(EjectionScript, DetachesUpToThreeTimesOnceTheProcessIsGoneThenLogs) {
  // With two failures, attempts one and two are each followed by a sleep and the third exits at
  // once: three detaches, two sleeps. When the volume stays busy, the script also sleeps after the
  // last attempt, before it logs.
  const std::vector<DetachCase> cases = {
      {"first detach succeeds", 0, 1, 0, false},
      {"third detach succeeds", 2, 3, 2, false},
      {"the volume stays busy", 99, 3, 3, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    FakeTools tools;
    tools.failDetaches(row.failures);
    // The process has already been reaped, so the first probe fails and the detach follows without
    // a sleep.
    const pid_t gone = TalvoTest::finishedProcess();
    EXPECT_EQ(runScript(tools.system, gone, "/Volumes/Setup"), 0);
    std::vector<std::string> expected = {"kill [-0] [" + std::to_string(gone) + "]"};
    for (int attempt = 1; attempt <= row.detaches; ++attempt) {
      expected.push_back("hdiutil [detach] [/Volumes/Setup]");
      if (attempt <= row.sleeps) {
        expected.push_back("sleep [1]");
      }
    }
    if (row.logged) {
      expected.push_back(
          "logger [-t] [TalvoInstaller] [Installer disk image ejection deferred: volume busy or "
          "unavailable]");
    }
    EXPECT_EQ(tools.calls(), expected);
  }
}

// Volume names are chosen by whoever made the image: they reach the tools as one argument each
// and are never read as shell text.
TEST(EjectionScript, HostileVolumeNamesReachTheToolAsTheyAre) {
  // Read as shell text, these names would run a command, close a quote, split a line or expand to
  // file names; "-force" looks like an option.
  const std::vector<std::string> names = {"/Volumes/$(touch pwned)",
                                          "/Volumes/a\"; touch pwned; \"",
                                          "/Volumes/`touch pwned`",
                                          "/Volumes/x' ; touch pwned ; '",
                                          "-force",
                                          "/Volumes/two\nlines",
                                          "/Volumes/*"};
  for (const auto& name : names) {
    FakeTools tools;
    const pid_t gone = TalvoTest::finishedProcess();
    EXPECT_EQ(runScript(tools.system, gone, name), 0);
    // Compared through detach-target because the call log is split into lines, which would break
    // the name that contains a newline.
    EXPECT_EQ(tools.lastDetachTarget(), name);
    EXPECT_FALSE(fs::exists("pwned")) << name;
    EXPECT_FALSE(fs::exists(tools.folder / "pwned")) << name;
  }
}

TEST(EjectionScript, RunsToolsFromFoldersWhoseNamesTheShellWouldOtherwiseRead) {
  // The name holds a quote, spaces, a dollar sign, a semicolon and backticks, so each tool the
  // script calls here needs its path quoted.
  FakeTools tools("it's a $HOME; `folder`");
  const pid_t gone = TalvoTest::finishedProcess();
  EXPECT_EQ(runScript(tools.system, gone, "/Volumes/Setup"), 0);
  EXPECT_THAT(tools.calls(), ElementsAre("kill [-0] [" + std::to_string(gone) + "]",
                                         "hdiutil [detach] [/Volumes/Setup]"));
}

TEST(EjectionScript, AProcessIdThatIsNotANumberIsNeverRunAsText) {
  FakeTools tools;
  Platform::Process shell(tools.system.sh, {"-c", DiskImage::ejectionScript(tools.system),
                                            "talvo-installer-eject", "$(touch pwned)", "/V"});
  // The real kill behind the fake rejects the text, which ends the waiting loop at the first
  // probe; the fake detach then succeeds, hence status 0.
  EXPECT_EQ(shell.wait().status, 0);
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(tools.folder / "pwned"));
  EXPECT_EQ(tools.calls().front(), "kill [-0] [$(touch pwned)]");
}

}  // namespace
