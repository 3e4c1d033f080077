// The tools outlive no installer: SIGTERM or SIGKILL to the installer as a process while its
// disk-image tool unpacks the image, and while its copy tool copies the application into the
// staging folder. Each time the installer ends by the signal, no tool of its remains seconds
// later (after SIGTERM, none remains once the installer is gone), and the next run removes what
// the tool left (the volume, the staging folder and its journal) and installs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "EndToEndHost.hpp"
#include "InstallerCore/Installation.hpp"
#include "Platform/FileDescriptor.hpp"
#include "support/Tools.hpp"

namespace EndToEnd {
namespace {

namespace fs = std::filesystem;

constexpr auto endsWithin = std::chrono::seconds(20);

// Release 2.0.0 of the sample application carrying 20,000 small files more: a second of work for
// the disk-image and copy tools. Served as the current release of `host`.
void publishALargeRelease(EndToEndHost& host) {
  const fs::path app = host.directory / "large" / "Talvo.app";
  fs::create_directories(app.parent_path());
  fs::copy(fs::path(TALVO_OUTPUT_DIR) / "SampleApp" / "Talvo.app", app,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const std::string content(512, 'r');
  for (int folder = 0; folder < 20; ++folder) {
    const fs::path resources = app / "Contents" / "Resources" / "many" / std::to_string(folder);
    fs::create_directories(resources);
    for (int file = 0; file < 1000; ++file) {
      std::ofstream(resources / std::to_string(file)) << content;
    }
  }
  const fs::path release = host.directory / "large" / "release";
  const auto made = TalvoTest::runTool(TalvoTest::toolPath("talvo-release"),
                                       {"build", "--app", app.string(), "--version", "2.0.0",
                                        "--bundle-id", suite().releases->bundleID(), "--identity",
                                        suite().releases->anchor().parent_path().string(), "--out",
                                        release.string(), "--arch", InstallerCore::nativeArch()});
  ASSERT_EQ(made.status, 0) << made.error;
  const fs::path served = host.servedImage("2.0.0").parent_path();
  for (const auto& entry : fs::directory_iterator(release)) {
    fs::copy_file(entry.path(), served / entry.path().filename(),
                  fs::copy_options::overwrite_existing);
  }
}

// The command line of process `pid`, its arguments joined by spaces; empty once it is gone (also
// while it is read).
std::string commandLine(pid_t pid) {
  const Platform::FileDescriptor file(
      ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  std::string line;
  char buffer[4096];
  ssize_t count = 0;
  while (file && (count = ::read(file.get(), buffer, sizeof buffer)) > 0) {
    line.append(buffer, static_cast<std::size_t>(count));
  }
  for (char& c : line) {
    c = c == '\0' ? ' ' : c;
  }
  return line;
}

bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  const auto state = line.rfind(") ");
  return state != std::string::npos && line[state + 2] != 'Z' && line[state + 2] != 'X';
}

// The running processes whose command line runs `tool` (any tool, when empty) from the build's
// tools and names something of this test's machine (its home, caches and Applications folder).
std::vector<pid_t> toolsOf(const std::string& tool = {}) {
  std::vector<pid_t> found;
  const std::string program = TalvoTest::toolPath(tool);
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    const std::string command = commandLine(pid);
    if (command.rfind(program, 0) == 0 &&
        command.find(suite().base.string()) != std::string::npos && isRunning(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

struct Moment {
  const char* name;
  const char* tool;
  // Whether the tool is in the middle of its work.
  std::function<bool(const EndToEndHost&)> underway;
  // Whether what it was making is unfinished: it was stopped, and did not end by itself.
  std::function<bool(const EndToEndHost&)> unfinished;
};

struct Ending {
  int signal;
  const char* name;
};

class SignalDuringATool : public testing::TestWithParam<std::tuple<Ending, Moment>> {};

TEST_P(SignalDuringATool, LeavesNoToolAndTheNextRunSettlesAndInstalls) {
  const auto& [ending, moment] = GetParam();
  EndToEndHost host;
  host.publish("2.0.0");
  publishALargeRelease(host);
  host.startServer();
  auto run = host.startInstaller("signalled", {}, {{"QT_QPA_PLATFORM", "offscreen"}});
  std::vector<pid_t> tools;
  ASSERT_TRUE(eventually(
      [&] {
        tools = toolsOf(moment.tool);
        return !tools.empty() && moment.underway(host);
      },
      std::chrono::minutes(3)))
      << "the " << moment.tool << " never ran\n"
      << run->error();
  ASSERT_TRUE(run->signal(ending.signal));
  const auto status = run->waitForExit(endsWithin);
  ASSERT_TRUE(status.has_value()) << run->error();
  EXPECT_EQ(*status, 128 + ending.signal) << run->error();
  if (ending.signal == SIGTERM) {
    // The installer waited for its tools before it ended.
    for (const pid_t tool : tools) {
      EXPECT_FALSE(isRunning(tool)) << moment.tool << " " << tool << " outlived the installer";
    }
  }
  // Killed outright, the installer cannot end them: the system does, as their parent is gone.
  EXPECT_TRUE(eventually([&] { return toolsOf().empty(); }, std::chrono::seconds(5)))
      << "a tool outlived the installer";
  EXPECT_TRUE(moment.unfinished(host)) << "the " << moment.tool << " was not stopped";
  // What the ended installer left in the Applications folder: a staging folder, when it was
  // copying, whose journal the next run settles.
  std::vector<fs::path> leftBehind;
  for (const auto& entry : fs::directory_iterator(host.applications())) {
    leftBehind.push_back(entry.path());
  }

  ASSERT_EQ(host.runInstaller("after"), 0);
  EXPECT_EQ(host.installedVersion(), "2.0.0");
  EXPECT_TRUE(host.installedCopyVerifies());
  EXPECT_TRUE(host.attachedVolumes().empty());
  EXPECT_TRUE(fs::is_empty(host.system.volumesRoot)) << "a volume was left behind";
  for (const auto& path : leftBehind) {
    EXPECT_FALSE(fs::exists(path)) << "not settled: " << path;
  }
}

// The volume holds its first entries: the image is being unpacked.
bool unpacking(const EndToEndHost& host) {
  std::error_code error;
  for (fs::directory_iterator it(host.system.volumesRoot, error), end; !error && it != end;
       it.increment(error)) {
    if (!fs::is_empty(it->path(), error)) {
      return true;
    }
  }
  return false;
}

// The volume is still writable: the attach never got to making it read-only.
bool volumeUnfinished(const EndToEndHost& host) {
  std::error_code error;
  for (fs::directory_iterator it(host.system.volumesRoot, error), end; !error && it != end;
       it.increment(error)) {
    if ((fs::status(it->path()).permissions() & fs::perms::owner_write) != fs::perms::none) {
      return true;
    }
  }
  return false;
}

std::size_t entriesBelow(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// A staging folder holds fewer entries of the application than the release carries.
bool copyUnfinished(const EndToEndHost& host) {
  const std::size_t whole = entriesBelow(host.directory / "large" / "Talvo.app");
  for (const auto& entry : fs::directory_iterator(host.applications())) {
    if (entry.path().filename().string().starts_with(".talvo-install-") &&
        entriesBelow(entry.path() / "Talvo.app") < whole) {
      return true;
    }
  }
  return false;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, SignalDuringATool,
    testing::Combine(testing::Values(Ending{SIGTERM, "SIGTERM"}, Ending{SIGKILL, "SIGKILL"}),
                     testing::Values(Moment{"Attach", "hdiutil", unpacking, volumeUnfinished},
                                     // The copy tool runs: it writes into the staging folder.
                                     Moment{"Copy", "ditto",
                                            [](const EndToEndHost&) { return true; },
                                            copyUnfinished})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace EndToEnd
