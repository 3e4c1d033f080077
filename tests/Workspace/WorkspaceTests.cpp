#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Platform/FileIO.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/PropertyListError.hpp"
#include "Platform/Workspace.hpp"
#include "support/HostileFiles.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestNames.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;
using Platform::PropertyList;
using Platform::RunningApplication;

bool nativeIsArm() {
  auto machine = Platform::machineName();
  return machine == "aarch64" || machine == "arm64";
}

struct Outcome {
  std::optional<RunningApplication> application;
  std::exception_ptr error;
  std::thread::id thread;
};

class Workspace : public testing::Test {
 protected:
  TalvoTest::TemporaryDirectory directory{"talvo-workspace"};
  // Unique per test process, so that parallel tests never find each other's applications.
  std::string bundleID = "com.talvo.workspace-test." + std::to_string(::getpid());
  std::vector<pid_t> started;

  void SetUp() override {
    // Applications are started detached: orphans come back to this process to be reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    for (pid_t pid : started) {
      stop(pid);
    }
  }

  fs::path makeBundle(const std::string& name, const std::string& executableBytes,
                      unsigned mode = 0755, PropertyList::Dictionary info = {}) {
    auto bundle = directory / (name + ".app");
    info.emplace("CFBundleExecutable", "Talvo");
    info.emplace("CFBundleIdentifier", bundleID);
    TalvoTest::createFile(bundle / "Contents" / "Info.plist", PropertyList(info).xml());
    TalvoTest::createFile(bundle / "Contents" / "MacOS" / "Talvo", executableBytes, mode);
    return bundle;
  }

  // A universal executable whose slice for this machine is `native` and whose other slice is
  // `foreign`, in that order in the file only when `nativeFirst`.
  std::string universal(const std::string& native, const std::string& foreign, bool nativeFirst) {
    auto nativeFile = directory / "native-slice";
    auto foreignFile = directory / "foreign-slice";
    TalvoTest::createFile(nativeFile, native, 0755);
    TalvoTest::createFile(foreignFile, foreign, 0755);
    const std::string nativeArch = nativeIsArm() ? "arm64" : "x86_64";
    const std::string foreignArch = nativeIsArm() ? "x86_64" : "arm64";
    std::vector<std::string> arguments = {"-create"};
    for (bool native : {nativeFirst, !nativeFirst}) {
      arguments.insert(arguments.end(), {"-arch", native ? nativeArch : foreignArch,
                                         (native ? nativeFile : foreignFile).string()});
    }
    auto output = directory / "universal";
    arguments.insert(arguments.end(), {"-output", output.string()});
    auto result = TalvoTest::runTool(TalvoTest::toolPath("lipo"), arguments);
    EXPECT_EQ(result.status, 0) << result.error;
    return TalvoTest::readFile(output);
  }

  Outcome open(const fs::path& bundle) {
    std::promise<Outcome> promise;
    Platform::Workspace::openApplication(
        bundle,
        [&promise](std::optional<RunningApplication> application, std::exception_ptr error) {
          promise.set_value({std::move(application), error, std::this_thread::get_id()});
        });
    auto outcome = promise.get_future().get();
    if (outcome.application) {
      started.push_back(outcome.application->processIdentifier);
    }
    return outcome;
  }

  // What the test application wrote about itself; waits for it to appear (the guard against a
  // hang is generous: only a broken launch ever reaches it).
  std::map<std::string, std::string> report(const fs::path& bundle) {
    auto file = bundle / "Contents" / "MacOS" / "Talvo.report";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::map<std::string, std::string> facts;
    std::istringstream lines(fs::exists(file) ? TalvoTest::readFile(file) : "");
    for (std::string line; std::getline(lines, line);) {
      auto equals = line.find('=');
      facts[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
    }
    return facts;
  }

  // Starts the program at `path` by its path, as any program is started, and stops it with the
  // test.
  pid_t startByPath(const fs::path& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), path.c_str(), nullptr);
      ::_exit(127);
    }
    EXPECT_GT(pid, 0) << "fork";
    started.push_back(pid);
    return pid;
  }

  static void stop(pid_t pid) {
    if (::kill(pid, SIGKILL) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

TEST_F(Workspace, OpensAUniversalApplicationFromItsNativeSlice) {
  // The native slice comes second, after one that cannot run here.
  auto executable = universal(TalvoTest::readFile(TEST_APPLICATION),
                              "\x7f"
                              "ELF not for here",
                              false);
  auto bundle = makeBundle("Universal", executable);
  // A descriptor the application must not inherit.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);

  auto outcome = open(bundle);
  ::close(leaked);
  ASSERT_FALSE(outcome.error);
  ASSERT_TRUE(outcome.application);
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  const auto& application = *outcome.application;
  EXPECT_GT(application.processIdentifier, 0);
  EXPECT_EQ(application.bundleIdentifier, bundleID);
  EXPECT_EQ(application.bundleURL, bundle);
  EXPECT_EQ(application.executableURL, bundle / "Contents" / "MacOS" / "Talvo");

  auto facts = report(bundle);
  EXPECT_EQ(facts["pid"], std::to_string(application.processIdentifier));
  EXPECT_EQ(facts["argv0"], (bundle / "Contents" / "MacOS" / "Talvo").string());
  EXPECT_EQ(facts["cwd"], "/");
  EXPECT_NE(facts["sid"], std::to_string(::getsid(0)));  // a session of its own
  EXPECT_EQ(facts["fds"], "");
  EXPECT_EQ(facts["fd0"], "/dev/null");
  EXPECT_EQ(facts["fd2"], "/dev/null");

  auto running = Platform::Workspace::runningApplications(bundleID);
  ASSERT_EQ(running.size(), 1U);
  EXPECT_EQ(running.front().processIdentifier, application.processIdentifier);
  EXPECT_EQ(running.front().bundleURL, bundle);
  EXPECT_TRUE(Platform::Workspace::runningApplications(bundleID + ".other").empty());

  stop(application.processIdentifier);
  EXPECT_TRUE(Platform::Workspace::runningApplications(bundleID).empty());
}

TEST_F(Workspace, OpensThinApplicationsAndScripts) {
  auto thin = makeBundle("Thin", TalvoTest::readFile(TEST_APPLICATION));
  auto outcome = open(thin);
  ASSERT_FALSE(outcome.error);
  ASSERT_TRUE(outcome.application);
  EXPECT_EQ(report(thin)["pid"], std::to_string(outcome.application->processIdentifier));

  auto running = Platform::Workspace::runningApplications(bundleID);
  ASSERT_EQ(running.size(), 1U);
  EXPECT_EQ(running.front().processIdentifier, outcome.application->processIdentifier);
  EXPECT_EQ(running.front().executableURL, thin / "Contents" / "MacOS" / "Talvo");

  // Scripts, plain and as the slice of a universal file (run through its interpreter from the
  // memory file): each leaves a mark to show that it ran.
  for (const std::string name : {"Script", "SlicedScript"}) {
    auto mark = directory / (name + ".ran");
    const std::string script = "#!/bin/sh\necho ran > '" + mark.string() + "'\n";
    auto bundle = name == "Script" ? makeBundle(name, script)
                                   : makeBundle(name, universal(script, "not for here", false));
    auto scripted = open(bundle);
    ASSERT_FALSE(scripted.error) << name;
    ASSERT_TRUE(scripted.application) << name;
    // The shell creates the mark before it writes the line: wait for the line itself.
    auto written = [&] { return fs::exists(mark) ? TalvoTest::readFile(mark) : std::string(); };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (written() != "ran\n" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(written(), "ran\n") << name;
  }
}

TEST_F(Workspace, ReportsWhyAnApplicationCannotStart) {
  const std::string program = TalvoTest::readFile(TEST_APPLICATION);
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::function<void(std::exception_ptr)> check;
  };
  auto systemError = [](std::errc expected) {
    return [expected](std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), expected) << failure.what();
      } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
      }
    };
  };
  auto propertyListError = [](std::exception_ptr error) {
    EXPECT_THROW(std::rethrow_exception(error), Platform::PropertyListError);
  };
  const std::vector<Case> cases = {
      {"no Info.plist",
       [&] {
         fs::create_directories(directory / "Empty.app" / "Contents" / "MacOS");
         return directory / "Empty.app";
       },
       [](std::exception_ptr error) {
         EXPECT_THROW(std::rethrow_exception(error), std::filesystem::filesystem_error);
       }},
      {"no executable named",
       [&] {
         auto bundle = directory / "Nameless.app";
         TalvoTest::createFile(
             bundle / "Contents" / "Info.plist",
             PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", bundleID}}).xml());
         return bundle;
       },
       propertyListError},
      {"executable name leading out",
       [&] {
         return makeBundle("Escape", program, 0755, {{"CFBundleExecutable", "../../x"}});
       },
       propertyListError},
      {"executable missing",
       [&] {
         auto bundle = makeBundle("Missing", program);
         fs::remove(bundle / "Contents" / "MacOS" / "Talvo");
         return bundle;
       },
       systemError(std::errc::no_such_file_or_directory)},
      {"not executable", [&] { return makeBundle("NoMode", program, 0644); },
       systemError(std::errc::permission_denied)},
      {"a folder",
       [&] {
         auto bundle = makeBundle("Folder", program);
         fs::remove(bundle / "Contents" / "MacOS" / "Talvo");
         fs::create_directories(bundle / "Contents" / "MacOS" / "Talvo");
         return bundle;
       },
       systemError(std::errc::permission_denied)},
      {"not a program", [&] { return makeBundle("Garbage", std::string(64, 'g')); },
       systemError(std::errc::executable_format_error)},
      {"a thin Mach-O file",
       [&] {
         return makeBundle(
             "MachO", std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8) + std::string(4096, '\0'));
       },
       systemError(std::errc::executable_format_error)},
      {"no slice for this processor",
       [&] {
         auto foreign = directory / "foreign";
         TalvoTest::createFile(foreign, program, 0755);
         auto output = directory / "foreign-only";
         EXPECT_EQ(TalvoTest::runTool(TalvoTest::toolPath("lipo"),
                                      {"-create", "-arch", nativeIsArm() ? "x86_64" : "arm64",
                                       foreign.string(), "-output", output.string()})
                       .status,
                   0);
         return makeBundle("Foreign", TalvoTest::readFile(output));
       },
       systemError(std::errc::executable_format_error)},
      {"a native slice that is no program",
       [&] { return makeBundle("BadSlice", universal(std::string(64, 'g'), program, true)); },
       systemError(std::errc::executable_format_error)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = open(c.make());
    EXPECT_FALSE(outcome.application);
    ASSERT_TRUE(outcome.error);
    c.check(outcome.error);
  }
  EXPECT_TRUE(Platform::Workspace::runningApplications(bundleID).empty());
}

TEST_F(Workspace, FindsApplicationsStartedOtherwiseButNotLookalikes) {
  auto bundle = makeBundle("Direct", TalvoTest::readFile(TEST_APPLICATION));
  // Started by path like any program, not through the workspace.
  const pid_t direct = startByPath(bundle / "Contents" / "MacOS" / "Talvo");
  report(bundle);

  // The same program outside a bundle, and a bundle of another identifier, are not it.
  auto loose = directory / "Talvo";
  fs::copy_file(TEST_APPLICATION, loose);
  auto other = makeBundle("Other", TalvoTest::readFile(TEST_APPLICATION), 0755,
                          {{"CFBundleIdentifier", bundleID + ".other"}});
  for (const auto& path : {loose, other / "Contents" / "MacOS" / "Talvo"}) {
    startByPath(path);
  }
  report(other);

  auto running = Platform::Workspace::runningApplications(bundleID);
  ASSERT_EQ(running.size(), 1U);
  EXPECT_EQ(running.front().processIdentifier, direct);
  EXPECT_EQ(running.front().executableURL, bundle / "Contents" / "MacOS" / "Talvo");
}

// A sealed memory file holding `bytes`, as the workspace runs a universal program's slice.
Platform::FileDescriptor memoryProgram(const std::string& bytes) {
  Platform::FileDescriptor memory(::memfd_create("Talvo", MFD_CLOEXEC));
  EXPECT_TRUE(memory);
  Platform::writeAll(memory.get(), bytes, "memory program");
  return memory;
}

// Only processes that run as this user and execute the bundle's program count: what a process
// calls itself, or what another account runs, never does.
TEST_F(Workspace, CountsOnlyThisUsersProcessesThatRunTheBundlesProgram) {
  const std::string program = TalvoTest::readFile(TEST_APPLICATION);
  auto thin = makeBundle("Thin", program);
  auto universalBundle = makeBundle("Universal", universal(program,
                                                           "\x7f"
                                                           "ELF not for here",
                                                           false));
  const auto thinProgram = (thin / "Contents/MacOS/Talvo").string();
  const auto universalProgram = (universalBundle / "Contents/MacOS/Talvo").string();
  Platform::FileDescriptor thinFile(::open(thinProgram.c_str(), O_RDONLY | O_CLOEXEC));
  Platform::FileDescriptor sleepFile(::open("/bin/sleep", O_RDONLY | O_CLOEXEC));
  auto sleepInMemory = memoryProgram(TalvoTest::readFile("/bin/sleep"));
  auto sliceInMemory = memoryProgram(program);
  ASSERT_TRUE(thinFile && sleepFile);

  // The real ones: started by path as a user would, and opened as a universal file.
  const pid_t direct = startByPath(thinProgram);
  report(thin);
  auto opened = open(universalBundle);
  ASSERT_TRUE(opened.application);
  report(universalBundle);

  // The look-alikes, each alive while the processes are looked at.
  started.push_back(TalvoTest::startProgram(sleepFile.get(), {thinProgram, "300"}));
  started.push_back(TalvoTest::startProgram(sleepInMemory.get(), {universalProgram, "300"}));
  for (const auto& planted : TalvoTest::hostileFiles()) {
    // This user's own copy of the program, in a bundle whose Info.plist is planted.
    auto bundle = makeBundle("Planted" + TalvoTest::testName(planted.name), program);
    fs::remove(bundle / "Contents/Info.plist");
    planted.plant(bundle / "Contents/Info.plist");
    Platform::FileDescriptor file(
        ::open((bundle / "Contents/MacOS/Talvo").c_str(), O_RDONLY | O_CLOEXEC));
    started.push_back(
        TalvoTest::startProgram(file.get(), {(bundle / "Contents/MacOS/Talvo").string()}));
  }
  if (::geteuid() == 0) {
    // Another account: the bundle's very program, its slice from memory, and `sleep` under the
    // program's name beside a small Info.plist naming the identifier.
    constexpr uid_t other = 4242;
    auto planted = directory / "Somewhere/Talvo.app";
    TalvoTest::createFile(planted / "Contents/Info.plist",
                          PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", bundleID},
                                                                {"CFBundleExecutable", "Talvo"}})
                              .xml());
    ASSERT_LE(fs::file_size(planted / "Contents/Info.plist"), 512U);
    started.push_back(TalvoTest::startProgram(thinFile.get(), {thinProgram}, other));
    started.push_back(TalvoTest::startProgram(sliceInMemory.get(), {universalProgram}, other));
    started.push_back(TalvoTest::startProgram(
        sleepFile.get(), {(planted / "Contents/MacOS/Talvo").string(), "300"}, other));
  }

  auto running = Platform::Workspace::runningApplications(bundleID);
  std::vector<pid_t> found;
  for (const auto& application : running) {
    found.push_back(application.processIdentifier);
  }
  EXPECT_EQ(found, (std::vector<pid_t>{std::min(direct, opened.application->processIdentifier),
                                       std::max(direct, opened.application->processIdentifier)}));
  for (const auto& application : running) {
    EXPECT_EQ(application.bundleURL,
              application.processIdentifier == direct ? thin : universalBundle);
    EXPECT_EQ(application.bundleIdentifier, bundleID);
  }
  // This user's own run of the universal program's slice from memory is Talvo too.
  auto byHand = TalvoTest::startProgram(sliceInMemory.get(), {universalProgram});
  started.push_back(byHand);
  running = Platform::Workspace::runningApplications(bundleID);
  EXPECT_TRUE(std::any_of(running.begin(), running.end(),
                          [&](const auto& app) { return app.processIdentifier == byHand; }));
  EXPECT_EQ(running.size(), 3U);

  // A program removed and put back since it started (a copy replaced by the same release, say)
  // still runs as the bundle's.
  fs::remove(thinProgram);
  TalvoTest::createFile(thinProgram, program, 0755);
  running = Platform::Workspace::runningApplications(bundleID);
  EXPECT_TRUE(std::any_of(running.begin(), running.end(),
                          [&](const auto& app) { return app.processIdentifier == direct; }));
}

// A copy left running while its bundle was removed by hand, or replaced by another copy, is still
// the application at the installation's target: its program file is gone, so nothing else tells.
TEST_F(Workspace, CountsWhatStillRunsFromATargetThatWasRemovedOrReplaced) {
  const std::string program = TalvoTest::readFile(TEST_APPLICATION);
  auto ids = [](const std::vector<RunningApplication>& running) {
    std::vector<pid_t> found;
    for (const auto& application : running) {
      found.push_back(application.processIdentifier);
    }
    return found;
  };
  auto at = [&](const fs::path& target) {
    return ids(Platform::Workspace::runningApplications(bundleID, target,
                                                        target / "Contents/MacOS/Talvo"));
  };

  // Started by path, then its whole bundle removed.
  auto removed = makeBundle("Removed", program);
  const pid_t direct = startByPath(removed / "Contents/MacOS/Talvo");
  report(removed);
  // Opened from its universal file's slice in memory, then its bundle removed.
  auto universalBundle = makeBundle("Universal", universal(program,
                                                           "\x7f"
                                                           "ELF not for here",
                                                           false));
  auto opened = open(universalBundle);
  ASSERT_TRUE(opened.application);
  report(universalBundle);
  const pid_t inMemory = opened.application->processIdentifier;
  // Started by path, then its bundle replaced by one whose Info.plist names another program.
  auto replaced = makeBundle("Replaced", program);
  const pid_t before = startByPath(replaced / "Contents/MacOS/Talvo");
  report(replaced);
  // `sleep` from memory naming the universal bundle's program, while that bundle is still there.
  auto sleepInMemory = memoryProgram(TalvoTest::readFile("/bin/sleep"));
  const auto universalProgram = (universalBundle / "Contents/MacOS/Talvo").string();
  const pid_t impostor = TalvoTest::startProgram(sleepInMemory.get(), {universalProgram, "300"});
  started.push_back(impostor);
  // While the bundles are there, the target adds nothing to what their Info.plists tell.
  const auto whileThere = ids(Platform::Workspace::runningApplications(bundleID));
  EXPECT_EQ(whileThere.size(), 3U);
  EXPECT_EQ(at(universalBundle), whileThere);
  EXPECT_EQ(std::count(whileThere.begin(), whileThere.end(), impostor), 0);

  fs::remove_all(removed);
  fs::remove_all(universalBundle);
  fs::remove_all(replaced);
  makeBundle("Replaced", program, 0755, {{"CFBundleExecutable", "Other"}});
  TalvoTest::createFile(replaced / "Contents/MacOS/Other", program, 0755);
  // What the bundles' Info.plists said is gone with them.
  EXPECT_TRUE(Platform::Workspace::runningApplications(bundleID).empty());

  EXPECT_EQ(at(removed), (std::vector<pid_t>{direct}));
  EXPECT_EQ(at(replaced), (std::vector<pid_t>{before}));
  // With the bundle gone, a run from memory counts by the program it names: the impostor too,
  // there being nothing left to tell it from the application.
  EXPECT_EQ(at(universalBundle),
            (std::vector<pid_t>{std::min(inMemory, impostor), std::max(inMemory, impostor)}));
  // Only at the target asked about.
  EXPECT_EQ(at(directory / "Elsewhere.app"), std::vector<pid_t>{});
  if (::geteuid() == 0) {
    // Another account's run from memory naming the removed program never counts.
    const pid_t other =
        TalvoTest::startProgram(sleepInMemory.get(), {universalProgram, "300"}, 4242);
    started.push_back(other);
    const auto found = at(universalBundle);
    EXPECT_EQ(std::count(found.begin(), found.end(), other), 0);
  }
}

TEST_F(Workspace, OpensTheSampleApplicationMadeUniversal) {
  const fs::path built = fs::path(TALVO_OUTPUT_DIR) / "SampleApp" / "Talvo.app";
  if (!fs::exists(built / "Contents" / "MacOS" / "Talvo")) {
    GTEST_SKIP() << "the sample application is not built";
  }
  auto bundle = directory / "Talvo.app";
  auto copied = TalvoTest::runTool(TalvoTest::toolPath("ditto"), {built.string(), bundle.string()});
  ASSERT_EQ(copied.status, 0) << copied.error;
  auto executable = bundle / "Contents" / "MacOS" / "Talvo";
  auto universalFile = universal(TalvoTest::readFile(executable),
                                 "\x7f"
                                 "ELF not for here",
                                 false);
  TalvoTest::createFile(executable, universalFile, 0755);
  // An identifier of this test's own, so that no other copy of the sample is mistaken for it.
  auto info = PropertyList::read(bundle / "Contents" / "Info.plist");
  (*info.dictionary())["CFBundleIdentifier"] = bundleID;
  TalvoTest::createFile(bundle / "Contents" / "Info.plist", info.xml());

  // The application inherits this environment: a home of the test's own, no display needed, and
  // an end of its own should the test die before it stops it.
  auto home = directory / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("TALVO_SAMPLE_QUIT_AFTER", "300", 1);

  auto outcome = open(bundle);
  ASSERT_FALSE(outcome.error);
  ASSERT_TRUE(outcome.application);
  const pid_t pid = outcome.application->processIdentifier;

  // The record is one appended line; it is complete once its line feed is there.
  auto launches = home / ".talvo-sample" / "launches.jsonl";
  auto recorded = [&] {
    std::error_code error;
    return fs::exists(launches, error) && TalvoTest::readFile(launches).ends_with("\n");
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!recorded() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(recorded()) << "the sample application recorded no launch";
  auto record = nlohmann::json::parse(TalvoTest::readFile(launches));
  EXPECT_EQ(record.at("pid").get<long>(), static_cast<long>(pid));
  EXPECT_EQ(record.at("executable").get<std::string>(), executable.string());
  EXPECT_EQ(
      record.at("version").get<std::string>(),
      *PropertyList::read(built / "Contents" / "Info.plist").string("CFBundleShortVersionString"));

  auto running = Platform::Workspace::runningApplications(bundleID);
  ASSERT_EQ(running.size(), 1U);
  EXPECT_EQ(running.front().processIdentifier, pid);
}

}  // namespace
