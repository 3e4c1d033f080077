// Termination signals taken as the installer takes them, in a probe process: each of the three
// ends the process by its own default action; an end asked for while a deferral runs comes the
// moment the last deferral ends, never before; a signal sent before the listener existed is
// taken by it; and there is one listener per process.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/PipedProcess.hpp"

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

}  // namespace
