/*
 * Runs real programs through InstallerCore::run and Platform::Process and checks what comes back:
 * output bytes, error type and text, and the state the child starts in. Most cases launch a probe
 * that carries out its arguments as commands in order, so one argument list can write output and
 * then fail. Several tests change state shared by the whole process, such as standard error, a
 * signal's disposition or open descriptors, and put it back before they end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <csignal>
#include <system_error>
#include <thread>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/Process.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

using InstallerCore::InstallerError;
using InstallerCore::run;

namespace {

// The path comes from a macro the build must define. The failure tests expect the name
// runner-probe in messages, so renaming the program breaks them.
const std::string probe = RUNNER_PROBE;

// Must produce the same bytes as the probe's print command, where byte i is i % 251. Because 251
// does not divide a power of two, a lost or repeated block shifts the sequence: 4096 % 251 is 80,
// so the comparison fails from that point on.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i % 251);
  }
  return bytes;
}

TEST(Runner, ReturnsEverythingTheToolWrote) {
  EXPECT_EQ(run(probe, {}), "");
  EXPECT_EQ(run(probe, {"print", "10"}), pattern(10));
  // Far more than a pipe holds: the output must be drained while the tool still runs.
  const std::size_t large = 8 * 1024 * 1024 + 17;
  // The odd 17 bytes make the probe finish with a short write after 128 full chunks of 65536, so
  // the tail is checked too.
  EXPECT_EQ(run(probe, {"print", std::to_string(large)}), pattern(large));
}

TEST(Runner, PassesArgumentsAsTheyAreWithoutAShell) {
  std::vector<std::string> arguments = {"two words",   "'single'", "\"double\"", "*",
                                        "$HOME",       "",         "a;b|c&&d",   "-n",
                                        "back\\slash", "`id`",     "line\nbreak"};
  // The probe's args command takes everything after it, so it has to come first and nothing can
  // follow the tested arguments.
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::string output = run(probe, command);
  std::vector<std::string> received;
  // Each argument ends in a NUL, so the empty one arrives as a zero-length piece and is still
  // counted. The assertion also keeps the loop finite: npos + 1 wraps to 0 and would start the
  // scan again.
  for (std::size_t start = 0; start < output.size();) {
    auto end = output.find('\0', start);
    ASSERT_NE(end, std::string::npos);
    received.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(received, arguments);
}

TEST(Runner, NonZeroStatusNamesTheToolAndTheStatus) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Each case needs at least two arguments, since the failure text below reads the second. The
  // print case shows that output already written does not hide a later non-zero status.
  const Case cases[] = {
      {{"exit", "1"}, "System verification or installation failed (runner-probe: 1)"},
      {{"print", "100", "exit", "2"},
       "System verification or installation failed (runner-probe: 2)"},
      {{"exit", "255"}, "System verification or installation failed (runner-probe: 255)"},
      // A tool killed by a signal reports the signal's number, as the platform's task does.
      {{"signal", std::to_string(SIGKILL)},
       "System verification or installation failed (runner-probe: 9)"},
  };
  for (const auto& c : cases) {
    try {
      run(probe, c.arguments);
      ADD_FAILURE() << "no error for " << c.arguments.front() << " " << c.arguments[1];
    } catch (const InstallerError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST(Runner, LaunchFailuresAreThePlatformsOwnError) {
  TalvoTest::TemporaryDirectory directory;
  TalvoTest::createFile(directory / "not-executable", "#!/bin/sh\nexit 0\n", 0644);
  // The explicit length matches two control bytes plus the seven letters. The file may be executed
  // but has neither a #! line nor a known binary format, so it fails later than the permission
  // cases do.
  TalvoTest::createFile(directory / "garbage", std::string("\x7f\x01garbage", 9), 0755);
  struct Case {
    std::string executable;
    std::errc error;
  };
  const Case cases[] = {
      {(directory / "missing").string(), std::errc::no_such_file_or_directory},
      {(directory / "not-executable").string(), std::errc::permission_denied},
      {directory.path().string(), std::errc::permission_denied},
      {(directory / "garbage").string(), std::errc::executable_format_error},
      {"bin/true", std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    try {
      run(c.executable, {});
      ADD_FAILURE() << "no error for " << c.executable;
    } catch (const InstallerError& error) {
      ADD_FAILURE() << c.executable << " gave the runner's own error: " << error.message();
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), c.error) << c.executable << ": " << error.what();
    }
  }
}

// The installer's tools run only from where no other account could have put or changed them:
// a tool in a folder anyone may write to is refused before it starts.
TEST(Runner, APlantedToolIsRefusedAndNeverRuns) {
  TalvoTest::TemporaryDirectory directory;
  const auto folder = directory / "tools";
  // The script creates this file when it runs, so its absence proves that nothing was started.
  const auto mark = directory / "ran";
  TalvoTest::createFile(folder / "hdiutil", "#!/bin/sh\ntouch '" + mark.string() + "'\n", 0755);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  try {
    run((folder / "hdiutil").string(), {"info", "-plist"});
    ADD_FAILURE() << "a tool in a world-writable folder was run";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::operation_not_permitted) << error.what();
    EXPECT_NE(std::string(error.what()).find(folder.string() + " is writable by others"),
              std::string::npos)
        << error.what();
  }
  // Has to be checked before the second run below, which creates the file.
  EXPECT_FALSE(std::filesystem::exists(mark));
  // Only the folder's mode changes between the two runs, so the refusal can be pinned on that mode
  // and not on the script.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(run((folder / "hdiutil").string(), {}), "");
  EXPECT_TRUE(std::filesystem::exists(mark)) << "the same tool in a folder of the user's runs";
}

// The installer blocks its termination signals in every thread but one; a tool it starts must
// not inherit that, nor a signal the installer ignores: it ends on SIGTERM as any program does.
TEST(Runner, AToolStartsWithNoSignalBlockedOrIgnored) {
  std::string output;
  // A signal mask belongs to one thread, so blocking in a separate thread leaves the test's own
  // thread alone. A failed assertion only leaves the lambda; the output then stays empty and the
  // line count below fails the test.
  std::thread starter([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGUSR1}) {
      sigaddset(&blocked, signal);
    }
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
    struct sigaction ignore {
    }, previous{};
    // Unlike the mask, a disposition is shared by the whole process, so the previous one is saved
    // here and restored after the run.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);
    output = run(probe, {"signals"});
    ::sigaction(SIGUSR2, &previous, nullptr);
  });
  starter.join();
  const auto lines = TalvoTest::lines(output);
  ASSERT_EQ(lines.size(), 2U) << output;
  // The standard signals, 1 to 31 (the C library keeps two real-time ones of its own).
  for (const auto& line : lines) {
    // The value after the tab is hexadecimal, with signal n at bit n - 1. A leaked SIGTERM, 15,
    // would show as 0x4000.
    const auto mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
    EXPECT_EQ(mask & 0x7FFFFFFFULL, 0U) << line;
  }
}

TEST(Runner, StandardErrorGoesStraightThrough) {
  TalvoTest::TemporaryDirectory directory;
  auto capture = directory / "stderr";
  int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Keeps the real standard error so that it can be restored on both the normal and the throwing
  // path; otherwise later diagnostics would land in the capture file.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  std::string output;
  try {
    output = run(probe, {"stderr", "a diagnostic line\n", "print", "5"});
  } catch (...) {
    ::dup2(saved, STDERR_FILENO);
    throw;
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(output, pattern(5));
  EXPECT_EQ(TalvoTest::runTool("/bin/cat", {capture.string()}).output, "a diagnostic line\n");
}

TEST(Runner, ToolsInheritNoDescriptors) {
  // Opened without close-on-exec, as careless code elsewhere in a process might.
  int plain = ::open("/dev/null", O_RDONLY);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_GE(plain, 0);
  // The probe lists descriptors from 3 up, so its own standard streams do not appear and an empty
  // result means neither the file nor the pipe got through.
  EXPECT_EQ(run(probe, {"fds"}), "");
  ::close(plain);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(Runner, ConcurrentCallsAreIndependent) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so no element moves while they write, and each thread touches
  // only its own. The lengths differ, 100000 to 800000, so swapped results would show.
  std::vector<std::string> outputs(8);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([i, &outputs] {
      outputs[i] = run(probe, {"print", std::to_string(100000 * (i + 1))});
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i], pattern(100000 * (i + 1)));
  }
}

// The process object under the runner, with the options the other tools' callers use.
TEST(Process, HonoursItsOptions) {
  auto capture = [](const std::vector<std::string>& arguments, Platform::ProcessOptions options) {
    options.output = Platform::StandardStream::pipe;
    options.error = Platform::StandardStream::pipe;
    Platform::Process process(probe, arguments, options);
    // Reading comes before waiting: a child blocked on a full pipe would never exit.
    auto streams = process.readOutputAndError();
    EXPECT_EQ(process.wait().status, 0);
    return streams;
  };
  TalvoTest::TemporaryDirectory directory;
  Platform::ProcessOptions inFolder;
  inFolder.workingDirectory = directory.path();
  // The probe reports getcwd, which has symbolic links resolved, so the temporary directory's path
  // must contain none.
  EXPECT_EQ(capture({"cwd"}, inFolder).output, directory.path().string() + "\n");

  Platform::ProcessOptions ownEnvironment;
  // The list replaces the inherited environment instead of adding to it, which is why HOME comes
  // back unset.
  ownEnvironment.environment = std::vector<std::string>{"TALVO_PROBE=given"};
  EXPECT_EQ(capture({"env", "TALVO_PROBE", "env", "HOME"}, ownEnvironment).output,
            "given\n<unset>\n");

  Platform::ProcessOptions session;
  EXPECT_EQ(capture({"session"}, session).output, "member\n");
  session.newSession = true;
  EXPECT_EQ(capture({"session"}, session).output, "leader\n");

  Platform::ProcessOptions nullInput;
  nullInput.input = Platform::StandardStream::nullDevice;
  EXPECT_EQ(capture({"stdin"}, nullInput).output, "");

  // Both streams at once, each far larger than a pipe holds, neither stalling the other.
  auto both = capture({"print", "300000", "stderr", std::string(100000, 'e').c_str()}, {});
  EXPECT_EQ(both.output, pattern(300000));
  EXPECT_EQ(both.error, std::string(100000, 'e'));
}

TEST(Process, ADestroyedProcessIsWaitedForAndADetachedOneRunsOn) {
  pid_t pid = 0;
  {
    Platform::ProcessOptions options;
    options.output = Platform::StandardStream::pipe;
    Platform::Process process(probe, {"print", "1000000"}, options);
    pid = process.pid();
    // Destroyed without reading: the closed pipe ends the writer, and the child is reaped.
  }
  // Signal 0 only tests whether the process exists. An exited child that nobody waited for would
  // still be found, so ESRCH shows it was reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  Platform::Process sleeper("/bin/sleep", {"1000"});
  pid = sleeper.pid();
  sleeper.detach();
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  int status = 0;
  // After detaching, the sleeper is still this process's child, so the test must kill and reap it.
  // Getting its pid back shows that nothing else had waited for it.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
