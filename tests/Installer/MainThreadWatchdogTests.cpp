#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <thread>

#include "TalvoInstaller/MainThreadWatchdog.hpp"

namespace {

using namespace std::chrono_literals;
using TalvoInstaller::MainThreadWatchdog;

// Runs this thread's events for `duration`, with `work` posted as a step of its own at the start.
void runEventsFor(std::chrono::milliseconds duration, std::function<void()> work = {}) {
  QEventLoop loop;
  if (work) {
    QTimer::singleShot(0, &loop, std::move(work));
  }
  QTimer::singleShot(duration, &loop, &QEventLoop::quit);
  loop.exec();
}

// A step that blocks the thread (here in a sleep, as in a read from a slow disk) counts whole:
// only the time the thread waited for a processor is left out, never the time it was blocked.
TEST(MainThreadWatchdog, CountsAStepThatBlocksTheThread) {
  MainThreadWatchdog watchdog;
  runEventsFor(20ms);
  runEventsFor(50ms, [] { std::this_thread::sleep_for(120ms); });
  // The watchdog's timer may see up to one interval of the step as its own wait.
  EXPECT_GE(watchdog.worstStep(), 118ms);
}

TEST(MainThreadWatchdog, ANewPhaseAndTheCallersOwnWorkStartFromNothing) {
  MainThreadWatchdog watchdog;
  runEventsFor(20ms, [] { std::this_thread::sleep_for(600ms); });
  ASSERT_GE(watchdog.worstStep(), 598ms);
  watchdog.restart();
  EXPECT_LT(watchdog.worstStep(), 500ms);

  // Work of the caller's own between turns of the loop, as a test's, is no step.
  std::this_thread::sleep_for(600ms);
  watchdog.skipUntilNow();
  runEventsFor(20ms);
  EXPECT_LT(watchdog.worstStep(), 500ms);
}

}  // namespace
