#include <glib.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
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

// The loop's poll, made to wake late once, as a loaded machine may wake an idle thread.
GPollFunc realPoll = nullptr;
std::atomic<bool> wakeLate{false};

gint pollThatWakesLate(GPollFD* descriptors, guint count, gint timeout) {
  if (timeout != 0 && wakeLate.exchange(false)) {
    std::this_thread::sleep_for(500ms);
  }
  return realPoll(descriptors, count, timeout);
}

// A wait for events that ends late is the machine's, not a step: the loop was idle meanwhile.
TEST(MainThreadWatchdog, AWaitThatEndsLateIsNoStep) {
  GMainContext* context = g_main_context_default();
  realPoll = g_main_context_get_poll_func(context);
  g_main_context_set_poll_func(context, &pollThatWakesLate);
  {
    MainThreadWatchdog watchdog;
    runEventsFor(20ms);
    wakeLate = true;
    runEventsFor(100ms);
    EXPECT_FALSE(wakeLate);
    EXPECT_LT(watchdog.worstStep(), 400ms);
  }
  g_main_context_set_poll_func(context, realPoll);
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
