// Termination signals taken as the installer takes them, in a probe process: each of the three
// ends the process by its own default action; an end asked for while a deferral runs comes the
// moment the last deferral ends, never before; a signal sent before the listener existed is
// taken by it; and there is one listener per process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/PipedProcess.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using TalvoTest::PipedProcess;

struct Request {
  int signal;
  const char* name;
};

class TerminationSignal : public testing::TestWithParam<Request> {};

TEST_P(TerminationSignal, EndsTheProcessAsItsDefaultActionWould) {
  PipedProcess probe(TERMINATION_PROBE, {"listen"});
  ASSERT_TRUE(probe.says("listening"));
  probe.signal(GetParam().signal);
  EXPECT_EQ(probe.endingSignal(), GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignal,
                         testing::Values(Request{SIGTERM, "SIGTERM"}, Request{SIGHUP, "SIGHUP"},
                                         Request{SIGINT, "SIGINT"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerminationGate, AnEndAskedForDuringADeferralComesWhenItEnds) {
  PipedProcess probe(TERMINATION_PROBE, {"deferred-end"});
  ASSERT_TRUE(probe.says("end deferred"));
  probe.tell("");
  EXPECT_EQ(probe.endingSignal(), SIGTERM);
  EXPECT_TRUE(probe.says("deferral ends"));
  EXPECT_FALSE(probe.says("not ended"));
}

TEST(TerminationGate, NestedDeferralsHoldTheEndUntilTheOuterOneEnds) {
  PipedProcess probe(TERMINATION_PROBE, {"nested"});
  ASSERT_TRUE(probe.says("end deferred"));
  probe.tell("");
  EXPECT_EQ(probe.endingSignal(), SIGTERM);
  EXPECT_TRUE(probe.says("inner ends"));
  EXPECT_TRUE(probe.says("outer ends"));
  EXPECT_FALSE(probe.says("not ended"));
}

TEST(TerminationListener, TakesASignalSentBeforeItExisted) {
  PipedProcess probe(TERMINATION_PROBE, {"early"});
  ASSERT_TRUE(probe.says("sent"));
  EXPECT_EQ(probe.endingSignal(), SIGTERM);
}

TEST(TerminationListener, IsOnePerProcess) {
  PipedProcess probe(TERMINATION_PROBE, {"second-listener"});
  EXPECT_TRUE(probe.says("refused"));
  EXPECT_EQ(probe.endingSignal(), 0);
  EXPECT_EQ(probe.exitStatus(), 0);
}

// Whether process `pid` has ended (it is gone, or a zombie that no one has reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  const auto state = line.find(") ");
  return state == std::string::npos || line[state + 2] == 'Z' || line[state + 2] == 'X';
}

// Whether every one of `pids` ends within ten seconds.
bool allEnd(const std::vector<pid_t>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    for (pid_t pid : pids) {
      all = all && ended(pid);
    }
    if (all || std::chrono::steady_clock::now() > deadline) {
      return all;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The tools a program runs end with it when a signal ends it, even one that ignores SIGTERM and
// what a tool started; one started in a session of its own (the ejection script) is left alone.
TEST(TerminationSignal, EndsTheToolsTheProgramRunsButThoseOfTheirOwnSession) {
  TalvoTest::TemporaryDirectory folder;
  PipedProcess probe(TERMINATION_PROBE, {"tools", folder.path().string()});
  ASSERT_TRUE(probe.says("listening"));
  std::map<std::string, pid_t> pids;
  for (const auto& line : probe.said()) {
    std::istringstream words(line);
    std::string name;
    pid_t pid = 0;
    if (words >> name >> pid) {
      pids[name] = pid;
    }
  }
  // Whatever the outcome, nothing the probe started outlives the test.
  struct KillAll {
    std::map<std::string, pid_t>& pids;
    ~KillAll() {
      for (const auto& [name, pid] : pids) {
        if (pid > 0) {
          ::kill(pid, SIGKILL);
        }
      }
    }
  } killAll{pids};
  ASSERT_EQ(pids.size(), 5U) << testing::PrintToString(probe.said());
  for (const auto& [name, pid] : pids) {
    ASSERT_FALSE(ended(pid)) << name;
  }
  probe.signal(SIGTERM);
  EXPECT_EQ(probe.endingSignal(), SIGTERM);
  // The probe waited for its tools, so they ended before it; what a tool started was killed
  // with its group on the way out.
  for (const char* tool : {"plain", "stubborn", "parent"}) {
    EXPECT_TRUE(ended(pids[tool])) << tool << " outlived the program";
  }
  EXPECT_TRUE(allEnd({pids["grandchild"]})) << "what a tool started outlived the program";
  EXPECT_FALSE(ended(pids["session"])) << "the tool of its own session was ended";
}

}  // namespace
