// Ends an installation after each of its steps, from the creation of the staging directory to
// the last verification (or each step of the swap run backwards when that fails), where names
// are exchanged and where the file system takes two renames, by SIGKILL (a crash) or SIGTERM (a
// logout, a window manager's kill),
// and shows that the user is left with an intact application (the old one or the new one)
// offline and online, and can install again. Each installation is a process of its own, the
// install step program, which takes termination signals as the installer does; every wait on it
// has a deadline. After each ending an offline run does what the installer does at its next
// start without the network (the start-up search, then an attempt whose feed cannot be
// fetched); then recovery settles the folder and the new version is installed again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>

#include "Installation/StepChild.hpp"
#include "Installation/TransactionFixture.hpp"
#include "InstallerCore/DownloadTiming.hpp"
#include "InstallerCore/PendingInstallation.hpp"
#include "Platform/FileDescriptor.hpp"
#include "TalvoInstaller/InstallAttempt.hpp"

namespace {

using namespace InstallationTest;

// What the installation meets besides its ending.
struct Scenario {
  const char* name;
  bool update;          // version 1.0.0 is installed before
  bool noExchange;      // the file system cannot exchange names: the two renames
  bool failFinalCheck;  // the installed copy is changed before its final check: the swap is
                        // run backwards
};

InstallJob jobFor(const Host& host, const Release& release, const Scenario& scenario,
                  const std::string& stopAfter = "") {
  InstallJob job{host.config(), host.system, release.image, release.artifact, stopAfter};
  job.noExchange = scenario.noExchange;
  job.failFinalCheck = scenario.failFinalCheck;
  return job;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += (text.empty() ? "" : " | ") + line;
  }
  return text;
}

// The steps an installation reports, in order, from a run that is not interrupted; it ends
// "installed", or "failed ..." when its final check fails.
std::vector<std::string> installSteps(const Host& host, const Release& release,
                                      const Scenario& scenario) {
  StepChild child(jobFor(host, release, scenario), host.work() / "steps.json");
  std::vector<std::string> lines;
  while (auto line = child.nextLine()) {
    lines.push_back(*line);
  }
  EXPECT_FALSE(lines.empty());
  if (!lines.empty()) {
    EXPECT_EQ(lines.back().starts_with("failed"), scenario.failFinalCheck) << joined(lines);
  }
  EXPECT_EQ(child.wait().status, 0);
  return stepsOf(lines);
}

// A point inside the copy: the copy tool sends the signal to the installer when it has copied
// part of the application.
const std::string duringTheCopy = "during the copy";

// The steps from the exchange (or the first rename) to the last journal: a termination request
// that arrives there waits until the swap is over, and the process ends right after its last
// journal. One that arrives while the swap runs backwards waits until it is undone.
bool inTheSwap(const std::string& step) {
  static const std::set<std::string> steps = {"exchanged", "previous set aside", "copy moved in",
                                              "folders flushed", "journal installed"};
  return steps.contains(step) || step.starts_with("rollback: ");
}

// How a run ends.
struct Ending {
  const char* name;
  int signal;
};

// The last step that the installation reached before `ending` ended it after `step`, in a run
// whose uninterrupted steps are `steps`.
std::string lastStepBeforeTheEnd(const Ending& ending, const std::string& step,
                                 const std::vector<std::string>& steps) {
  if (step == duringTheCopy) {
    return "journal copying";
  }
  if (ending.signal != SIGTERM || !inTheSwap(step)) {
    return step;
  }
  return step.starts_with("rollback: ") ? steps.back() : "journal installed";
}

// Runs an installation that stops after `step` and is sent the ending's signal there (or, for
// duringTheCopy, is sent it by its copy tool). Fails the test and returns false unless the
// process died by that signal, after the step where it should have.
bool installAndEndAfter(const Host& host, const Release& release, const Scenario& scenario,
                        const std::vector<std::string>& steps, const std::string& step,
                        const Ending& ending) {
  auto job = jobFor(host, release, scenario, step == duringTheCopy ? "" : step);
  const std::string signal = std::to_string(ending.signal);
  if (step == duringTheCopy) {
    // The tool waits (boundedly) for its parent to go, so that it never reports a failed copy
    // to an installer still alive.
    job.system.ditto = host.script("ending-ditto",
                                   "mkdir -p \"$5/Contents/MacOS\"\n"
                                   "cp \"$4/Contents/Info.plist\" \"$5/Contents/\"\n"
                                   "kill -" +
                                       signal +
                                       " $PPID\n"
                                       "for i in $(seq 200); do kill -0 $PPID 2>/dev/null || "
                                       "break; sleep 0.05; done\nexit 1\n")
                           .string();
  }
  StepChild child(job, host.work() / "job.json");
  std::vector<std::string> lines;
  const bool stopped = child.readUntil("stopped", lines);
  bool reached = step == duringTheCopy ? !stopped : stopped;
  if (stopped) {
    child.signal(ending.signal);
    if (ending.signal != SIGKILL && inTheSwap(step)) {
      // Taken and held off: the installation goes on to the end of its swap.
      reached = child.taken(ending.signal);
      child.goOn();
    }
  }
  while (auto line = child.nextLine()) {
    lines.push_back(*line);
  }
  const auto end = child.wait();
  const bool killed =
      end.reason == Platform::Termination::Reason::uncaughtSignal && end.status == ending.signal;
  const auto reported = stepsOf(lines);
  // A request held off by the swap is carried out as the swap ends, by the thread that took it:
  // when that thread comes late, the installation may get a step further (into the final check,
  // and from a failed one into the rollback, which holds it off again) before it ends.
  const auto expected = lastStepBeforeTheEnd(ending, step, steps);
  const auto position = [&](const std::string& name) {
    return std::find(steps.begin(), steps.end(), name) - steps.begin();
  };
  const bool heldOff = ending.signal == SIGTERM && inTheSwap(step);
  const bool where =
      !reported.empty() &&
      (heldOff ? position(reported.back()) >= position(expected) &&
                     position(reported.back()) < static_cast<std::ptrdiff_t>(steps.size())
               : reported.back() == expected);
  EXPECT_TRUE(reached && killed && where)
      << ending.name << " after " << step << ": " << joined(lines);
  return reached && killed && where;
}

// The phase of the journal in a staging directory, as a reader finds it.
std::string phaseFound(const std::vector<fs::path>& staging) {
  if (staging.empty()) {
    return "no staging";
  }
  std::string phases;
  for (const auto& directory : staging) {
    std::string phase = !fs::exists(directory / "transaction.json")
                            ? "no journal"
                            : journalOf(directory).at("phase");
    phases += (phases.empty() ? "" : "+") + phase;
  }
  return phases;
}

// Replaces the Applications folder's contents with those of `folder`.
void restoreFolder(const Host& host, const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(host.applications())) {
    fs::remove_all(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    Host::copyBundle(entry.path(), host.applications() / entry.path().filename());
  }
}

// A loopback port that refuses every connection: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::system_error(errno, std::generic_category(), "a refusing port");
    }
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }

 private:
  Platform::FileDescriptor socket_;
  int port_ = 0;
};

// The installer's next start without the network: the start-up search (which puts a missing
// application back from its backup), then, unless it found a copy to open, an attempt whose
// feed cannot be fetched. Returns what the user gets: "opened VERSION" (or "opened BROKEN
// VERSION" for a copy that does not verify) or "error: MESSAGE".
std::string offlineRun(const Host& host, const RefusingPort& offline) {
  TalvoInstaller::AttemptSettings settings{
      host.config(), host.system, host.applications(),
      InstallerCore::TransportOptions{
          {"releases.example.com:443:127.0.0.1:" + std::to_string(offline.port())}, ""},
      std::make_shared<InstallerCore::Cancellation>()};
  // The downloader's pauses between the feed's attempts are taken over: offline, each attempt
  // is refused at once, and the pauses would only make the run long.
  InstallerCore::DownloadTiming timing;
  timing.pause = [](std::chrono::milliseconds, const InstallerCore::Cancellation& cancel) {
    cancel.check();
  };
  settings.downloadTiming = timing;
  auto opened = [&](const fs::path& application) {
    return "opened " + std::string(host.accepts(application) ? "" : "BROKEN ") +
           Host::versionOf(application);
  };
  std::string outcome;
  try {
    auto found = TalvoInstaller::searchInstalledCopy(settings);
    if (found.copy) {
      return opened(*found.copy);
    }
    settings.restored = found.restored;
  } catch (...) {
    return "search failed: " + describeError(std::current_exception());
  }
  TalvoInstaller::AttemptCallbacks callbacks;
  callbacks.progress = [](std::int64_t, std::int64_t) {};
  callbacks.enterInstallPhase = [] {};
  callbacks.installMessage = [](InstallerCore::InstallerMessage) {};
  callbacks.alreadyInstalled = [&](const fs::path& application) { outcome = opened(application); };
  callbacks.succeeded = [&](const fs::path&) { outcome = "INSTALLED OFFLINE"; };
  callbacks.failed = [&](std::exception_ptr error) { outcome = "error: " + describeError(error); };
  TalvoInstaller::runInstallAttempt(settings, callbacks);
  return outcome;
}

class InstallCrash : public testing::TestWithParam<Ending> {};

TEST_P(InstallCrash, EveryCrashPointLeavesAnIntactApplicationAndAWayForward) {
  const Ending& ending = GetParam();
  const RefusingPort offline;
  std::ostringstream matrix;
  matrix << std::left << std::setw(24) << "scenario" << std::setw(8) << "ending" << std::setw(27)
         << "after" << std::setw(22) << "journal found" << std::setw(28) << "offline run"
         << std::setw(7) << "launch"
         << "outcome\n";
  int broken = 0;
  const Scenario scenarios[] = {
      {"first install", false, false, false},       {"update", true, false, false},
      {"update, two renames", true, true, false},   {"update, check fails", true, false, true},
      {"update, renames, fails", true, true, true},
  };
  for (const auto& scenario : scenarios) {
    const bool update = scenario.update;
    Host host;
    // What the folder holds before the installation: nothing, or version 1.0.0 installed by an
    // earlier run (its finished staging directory included).
    if (update) {
      ASSERT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
    }
    const auto template_ = host.work() / "folder-before";
    fs::create_directory(template_);
    for (const auto& entry : fs::directory_iterator(host.applications())) {
      Host::copyBundle(entry.path(), template_ / entry.path().filename());
    }
    std::set<fs::path> earlier;
    for (const auto& directory : host.stagingDirectories()) {
      earlier.insert(host.applications() / directory.filename());
    }
    const auto release = host.release(version("2.0.0"));
    const auto cache = InstallerCore::privateCache(host.system);

    auto steps = installSteps(host, release, scenario);
    ASSERT_GE(steps.size(), 10U);
    EXPECT_EQ(steps.front(), "staging directory created");
    EXPECT_EQ(steps.back().starts_with("rollback: "), scenario.failFinalCheck) << joined(steps);
    EXPECT_EQ(steps.back() == "installation verified", !scenario.failFinalCheck) << joined(steps);
    steps.insert(std::find(steps.begin(), steps.end(), "copied"), duringTheCopy);

    for (const auto& step : steps) {
      for (bool launchConfirmed : {false, true}) {
        SCOPED_TRACE(std::string(ending.name) + " after " + step + " (" + scenario.name + ")" +
                     (launchConfirmed ? " launch confirmed" : ""));
        restoreFolder(host, template_);
        // The attempt marks the installation as begun before it downloads.
        InstallerCore::PendingInstallation::begin(cache, host.config().channelURL);
        ASSERT_TRUE(installAndEndAfter(host, release, scenario, steps, step, ending));
        host.detachAll();  // the ended process never detached its image

        std::vector<fs::path> interrupted;
        for (const auto& directory : host.stagingDirectories()) {
          if (!earlier.contains(directory)) {
            interrupted.push_back(directory);
          }
        }
        const auto found = phaseFound(interrupted);
        // A new copy that verifies in place must never give way to an older one.
        const bool newerInPlace = fs::exists(host.target()) &&
                                  Host::versionOf(host.target()) == "2.0.0" &&
                                  host.accepts(host.target());

        // Offline, the user is never left without the Talvo they had: what the run opens
        // verifies, and with the network down only a first installation may show the error.
        const auto offlineOutcome = offlineRun(host, offline);
        const bool offlineSound = offlineOutcome.find("BROKEN") == std::string::npos &&
                                  offlineOutcome.find("failed") == std::string::npos &&
                                  offlineOutcome != "INSTALLED OFFLINE" &&
                                  (!update || offlineOutcome.starts_with("opened") ||
                                   (fs::exists(host.target()) && host.accepts(host.target())));
        EXPECT_TRUE(offlineSound) << offlineOutcome;

        const auto eventsBefore = host.events().size();
        std::string outcome;
        try {
          host.installation().recover(host.applications(), launchConfirmed);
        } catch (...) {
          outcome = "recovery failed: " + describeError(std::current_exception());
        }
        const auto events = host.events();
        const bool present = fs::exists(host.target());
        const auto installed = present ? Host::versionOf(host.target()) : "";
        const bool intact = present && host.accepts(host.target());
        if (outcome.empty()) {
          outcome = !present ? "no application" : !intact ? "BROKEN " + installed : installed;
          if (events.size() > eventsBefore) {
            outcome += " (" + events.back() + ")";
          }
        }
        // Never a broken copy, never none when there was one. A first installation ended
        // before its copy was moved in has none, as before; ended after the previous copy was
        // "set aside" (there was none) its journal reads "replacing" with no application and
        // no backup: the row that clears the application, recorded as such.
        bool acceptable = outcome.find("failed") == std::string::npos && (!present || intact);
        if (newerInPlace) {
          acceptable = acceptable && installed == "2.0.0";
        }
        if (update) {
          acceptable = acceptable && present && (installed == "1.0.0" || installed == "2.0.0");
        } else if (!present) {
          acceptable = acceptable && (events.size() == eventsBefore ||
                                      events.back() == "recovery_missing_app_cleared");
        }

        // After recovery, installing the new version again succeeds.
        auto again = runInstall(host, release);
        const bool installedAgain = again.error.empty() &&
                                    Host::versionOf(host.target()) == "2.0.0" &&
                                    host.accepts(host.target());
        outcome += installedAgain ? "; reinstalled" : "; REINSTALL FAILED: " + again.error;
        EXPECT_TRUE(acceptable) << outcome;
        EXPECT_TRUE(installedAgain) << outcome;
        EXPECT_TRUE(host.attachedVolumes().empty());
        broken += acceptable && installedAgain && offlineSound ? 0 : 1;

        matrix << std::setw(24) << scenario.name << std::setw(8) << ending.name << std::setw(27)
               << step << std::setw(22) << found << std::setw(28) << offlineOutcome.substr(0, 27)
               << std::setw(7) << (launchConfirmed ? "yes" : "no") << outcome << "\n";
      }
    }
  }
  matrix << "broken or missing applications: " << broken << "\n";
  std::cout << matrix.str();
}

INSTANTIATE_TEST_SUITE_P(, InstallCrash,
                         testing::Values(Ending{"SIGKILL", SIGKILL}, Ending{"SIGTERM", SIGTERM}),
                         [](const testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
