// The flow's transition function, phase by phase: each phase takes exactly the events of its row,
// and every other event leaves it where it is.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "TalvoInstaller/FlowPhase.hpp"

namespace InstallerTest {
namespace {

using TalvoInstaller::Event;
using TalvoInstaller::Phase;
using TalvoInstaller::transition;

// The loop in the test tries these events against each row, and a refusal is checked only for
// events listed here. A new enumerator has to be added by hand: nothing fails when one is left
// out, and even a row that maps it would never have that entry compared.
const std::vector<Event> everyEvent{Event::launched,
                                    Event::startupEnded,
                                    Event::copyFound,
                                    Event::nothingFound,
                                    Event::searchFailed,
                                    Event::downloadProgressed,
                                    Event::installPhaseRequested,
                                    Event::installMessage,
                                    Event::alreadyInstalled,
                                    Event::installed,
                                    Event::attemptFailed,
                                    Event::opened,
                                    Event::openFailed,
                                    Event::retrySearch,
                                    Event::retryAttempt,
                                    Event::retryOpen,
                                    Event::close,
                                    Event::terminationSignal};

// One parameter of the suite: a phase and its complete set of accepted events. Staying put is not
// the same as refusing: installing maps close to installing, so transition must return a value
// there, while retryAttempt is absent from that row and must give an empty optional.
struct PhaseRow {
  Phase from;
  // The keys are unique: if a row names the same event twice, the map keeps the first entry and
  // drops the second without a warning.
  std::map<Event, Phase> takes;  // every other event is refused
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// PhaseRow; without it a failing parameter would be printed as raw bytes.
void PrintTo(const PhaseRow& row, std::ostream* out) {
  *out << TalvoInstaller::name(row.from);
}

class TheFlowsTransitions : public ::testing::TestWithParam<PhaseRow> {};

// Each event starts afresh from the row's own phase, so one result never feeds the next and the
// order of the events does not matter.
TEST_P(TheFlowsTransitions, TakeExactlyTheirEvents) {
  const PhaseRow& row = GetParam();
  for (const Event event : everyEvent) {
    const auto expected = row.takes.find(event);
    const auto next = transition(row.from, event);
    if (expected == row.takes.end()) {
      // The message is built only on failure, when next does hold a phase; the fallback of
      // value_or just keeps the expression valid.
      EXPECT_FALSE(next.has_value())
          << name(event) << " is taken, into " << name(next.value_or(row.from));
    } else {
      // An assertion rather than an expectation, because the next check dereferences the optional.
      // It ends this row at the first wrongly refused event; the other rows are tests of their own
      // and still run.
      ASSERT_TRUE(next.has_value()) << name(event) << " is refused";
      EXPECT_EQ(*next, expected->second)
          << name(event) << " leads to " << name(*next) << ", not " << name(expected->second);
    }
  }
}

// A phase without a row here goes untested. Read together, the rows trace a first installation:
// launched leads from idle to searching, nothingFound to checking, downloadProgressed to
// downloading, installPhaseRequested to installing, installed to opening and opened to quitting. A
// termination signal while downloading leads to closing, and a second one from there to quitting,
// whereas a repeated close stays in closing. The phase's name becomes the test's suffix, so it
// must be a valid test name and two rows cannot share a phase.
INSTANTIATE_TEST_SUITE_P(
    Flow, TheFlowsTransitions,
    ::testing::Values(
        PhaseRow{Phase::idle,
                 {{Event::launched, Phase::searching},
                  {Event::startupEnded, Phase::quitting},
                  {Event::close, Phase::quitting},
                  {Event::terminationSignal, Phase::quitting}}},
        // The search has no cancellation point: a close waits for it; a signal ends at once.
        PhaseRow{Phase::searching,
                 {{Event::copyFound, Phase::opening},
                  {Event::nothingFound, Phase::checking},
                  {Event::searchFailed, Phase::failed},
                  {Event::close, Phase::closing},
                  {Event::terminationSignal, Phase::quitting}}},
        PhaseRow{Phase::checking,
                 {{Event::downloadProgressed, Phase::downloading},
                  {Event::installPhaseRequested, Phase::installing},
                  {Event::alreadyInstalled, Phase::opening},
                  {Event::attemptFailed, Phase::failed},
                  {Event::close, Phase::closing},
                  {Event::terminationSignal, Phase::closing}}},
        PhaseRow{Phase::downloading,
                 {{Event::downloadProgressed, Phase::downloading},
                  {Event::installPhaseRequested, Phase::installing},
                  {Event::alreadyInstalled, Phase::opening},
                  {Event::attemptFailed, Phase::failed},
                  {Event::close, Phase::closing},
                  {Event::terminationSignal, Phase::closing}}},
        // Neither progress over the saving status nor an install once the user asked to leave;
        // the work's answer ends the installer, unless it brings a copy to open.
        PhaseRow{Phase::closing,
                 {{Event::copyFound, Phase::opening},
                  {Event::alreadyInstalled, Phase::opening},
                  {Event::nothingFound, Phase::quitting},
                  {Event::searchFailed, Phase::quitting},
                  {Event::attemptFailed, Phase::quitting},
                  {Event::close, Phase::closing},
                  {Event::terminationSignal, Phase::quitting}}},
        // A close only beeps; no Retry, no second install.
        PhaseRow{Phase::installing,
                 {{Event::installMessage, Phase::installing},
                  {Event::installed, Phase::opening},
                  {Event::attemptFailed, Phase::failed},
                  {Event::close, Phase::installing},
                  {Event::terminationSignal, Phase::quitting}}},
        PhaseRow{Phase::opening,
                 {{Event::opened, Phase::quitting},
                  {Event::openFailed, Phase::failed},
                  {Event::close, Phase::quitting},
                  {Event::terminationSignal, Phase::quitting}}},
        PhaseRow{Phase::failed,
                 {{Event::retrySearch, Phase::searching},
                  {Event::retryAttempt, Phase::checking},
                  {Event::retryOpen, Phase::opening},
                  {Event::close, Phase::quitting},
                  {Event::terminationSignal, Phase::quitting}}},
        // Once decided, nothing brings the installer back; an application that started as it
        // quit is still reported.
        PhaseRow{Phase::quitting,
                 {{Event::opened, Phase::quitting},
                  {Event::close, Phase::quitting},
                  {Event::terminationSignal, Phase::quitting}}}),
    [](const auto& info) { return std::string(TalvoInstaller::name(info.param.from)); });

}  // namespace
}  // namespace InstallerTest
