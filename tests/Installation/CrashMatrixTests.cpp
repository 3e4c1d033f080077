// Kills an installation with SIGKILL after each of its steps, from the creation of the staging
// directory to the last verification, settles the folder as the next start would, and shows
// that the user is left with an intact application (the old one or the new one) and can install
// again. Each installation is a process of its own, the install step program, stopped at its
// step and ended there; every wait on it has a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>

#include "Installation/StepChild.hpp"
#include "Installation/TransactionFixture.hpp"

namespace {

using namespace InstallationTest;

InstallJob jobFor(const Host& host, const Release& release, const std::string& stopAfter = "") {
  return {host.config(), host.system, release.image, release.artifact, stopAfter};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += (text.empty() ? "" : " | ") + line;
  }
  return text;
}

// The steps an installation reports, in order, from a run that is not interrupted.
std::vector<std::string> installSteps(const Host& host, const Release& release) {
  StepChild child(jobFor(host, release), host.work() / "steps.json");
  std::vector<std::string> lines;
  EXPECT_TRUE(child.readUntil("installed", lines)) << joined(lines);
  EXPECT_EQ(child.wait().status, 0);
  return stepsOf(lines);
}

// A point inside the copy: the copy tool kills the installer when it has copied part of the
// application.
const std::string duringTheCopy = "during the copy";

// Runs an installation that stops after `step` and is killed there (or, for duringTheCopy, is
// killed by its copy tool). Fails the test and returns false unless it died by SIGKILL there.
bool installAndKillAfter(const Host& host, const Release& release, const std::string& step) {
  auto job = jobFor(host, release, step == duringTheCopy ? "" : step);
  if (step == duringTheCopy) {
    job.system.ditto = host.script("killing-ditto",
                                   "mkdir -p \"$5/Contents/MacOS\"\n"
                                   "cp \"$4/Contents/Info.plist\" \"$5/Contents/\"\n"
                                   "kill -9 $PPID\nexit 1\n")
                           .string();
  }
  StepChild child(job, host.work() / "job.json");
  std::vector<std::string> lines;
  // The copy tool's kill ends the reports before any end of the run is reported.
  const bool stopped = child.readUntil("stopped", lines);
  const bool reached = step == duringTheCopy
                           ? !stopped && !lines.empty() && lines.back() == "step journal copying"
                           : stopped;
  child.signal(SIGKILL);
  const auto ending = child.wait();
  const bool killed =
      ending.reason == Platform::Termination::Reason::uncaughtSignal && ending.status == SIGKILL;
  EXPECT_TRUE(reached && killed) << "stop at " << step << ": " << joined(lines);
  return reached && killed;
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

TEST(InstallCrash, EveryCrashPointLeavesAnIntactApplicationAndAWayForward) {
  std::ostringstream matrix;
  matrix << std::left << std::setw(16) << "scenario" << std::setw(28) << "killed after"
         << std::setw(30) << "journal found" << std::setw(8) << "launch"
         << "outcome\n";
  int broken = 0;
  for (bool update : {false, true}) {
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

    auto steps = installSteps(host, release);
    ASSERT_GE(steps.size(), 10U);
    EXPECT_EQ(steps.front(), "staging directory created");
    EXPECT_EQ(steps.back(), "installation verified");
    steps.insert(std::find(steps.begin(), steps.end(), "copied"), duringTheCopy);

    for (const auto& step : steps) {
      for (bool launchConfirmed : {false, true}) {
        SCOPED_TRACE(step + (update ? " (update)" : " (first installation)") +
                     (launchConfirmed ? " launch confirmed" : ""));
        restoreFolder(host, template_);
        ASSERT_TRUE(installAndKillAfter(host, release, step));
        host.detachAll();  // the killed process never detached its image

        std::vector<fs::path> interrupted;
        for (const auto& directory : host.stagingDirectories()) {
          if (!earlier.contains(directory)) {
            interrupted.push_back(directory);
          }
        }
        const auto found = phaseFound(interrupted);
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
        // Never a broken copy, never none when there was one. A first installation killed
        // before its copy was moved in has none, as before; killed after the previous copy was
        // "set aside" (there was none) its journal reads "replacing" with no application and
        // no backup: the row that clears the application, recorded as such.
        bool acceptable = outcome.find("failed") == std::string::npos && (!present || intact);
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
        broken += acceptable && installedAgain ? 0 : 1;

        matrix << std::setw(16) << (update ? "update" : "first install") << std::setw(28) << step
               << std::setw(30) << found << std::setw(8) << (launchConfirmed ? "yes" : "no")
               << outcome << "\n";
      }
    }
  }
  matrix << "broken or missing applications: " << broken << "\n";
  std::cout << matrix.str();
}

}  // namespace
