#include "TalvoInstaller/MainThreadWatchdog.hpp"

#include <glib.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <atomic>

#include "Platform/ProcessInfo.hpp"

namespace TalvoInstaller {
namespace {

constexpr auto timerInterval = std::chrono::milliseconds(2);

// GLib's poll hook takes no data of its own: the watchdog it tells, the poll it wraps and the
// thread whose loop it is are kept here, for the one watchdog that holds the hook.
struct PollHook {
  std::atomic<MainThreadWatchdog*> watchdog{nullptr};
  GPollFunc original = nullptr;
  Qt::HANDLE thread = nullptr;
};

PollHook& pollHook() {
  static PollHook hook;
  return hook;
}

bool loopIsGLibs() {
  const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  return dispatcher != nullptr && dispatcher->inherits("QEventDispatcherGlib");
}

}  // namespace

MainThreadWatchdog::MainThreadWatchdog(QObject* parent) : QObject(parent) {
  skipUntilNow();
  PollHook& hook = pollHook();
  // The main thread's loop polls GLib's default context.
  if (QCoreApplication::instance() != nullptr &&
      QThread::currentThread() == QCoreApplication::instance()->thread() && loopIsGLibs() &&
      hook.watchdog.load() == nullptr) {
    GMainContext* context = g_main_context_default();
    hook.original = g_main_context_get_poll_func(context);
    hook.thread = QThread::currentThreadId();
    hook.watchdog = this;
    g_main_context_set_poll_func(context, &MainThreadWatchdog::poll);
    toldByTheLoop_ = true;
    return;
  }
  // A precise timer: a coarse one may come late by design, which would count as a step.
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &MainThreadWatchdog::timerFired);
  timer_.start(timerInterval);
}

MainThreadWatchdog::~MainThreadWatchdog() {
  if (toldByTheLoop_) {
    PollHook& hook = pollHook();
    g_main_context_set_poll_func(g_main_context_default(), hook.original);
    hook.watchdog = nullptr;
  }
}

int MainThreadWatchdog::poll(_GPollFD* descriptors, unsigned count, int timeout) {
  PollHook& hook = pollHook();
  MainThreadWatchdog* watchdog =
      QThread::currentThreadId() == hook.thread ? hook.watchdog.load() : nullptr;
  if (watchdog != nullptr) {
    watchdog->loopWaits();
  }
  const int result = hook.original(descriptors, count, timeout);
  if (watchdog != nullptr) {
    watchdog->loopWakes();
  }
  return result;
}

std::chrono::milliseconds MainThreadWatchdog::worstStep() const {
  auto worst = worst_;
  if (busySince_) {
    worst = std::max(worst, busyFor(Clock::now(), Platform::threadProcessorWait()));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(worst);
}

void MainThreadWatchdog::restart() {
  worst_ = std::chrono::nanoseconds(0);
  if (busySince_) {
    skipUntilNow();
  }
}

void MainThreadWatchdog::skipUntilNow() {
  busySince_ = Clock::now();
  waitedBefore_ = Platform::threadProcessorWait();
}

void MainThreadWatchdog::loopWakes() {
  skipUntilNow();
}

void MainThreadWatchdog::loopWaits() {
  if (busySince_) {
    worst_ = std::max(worst_, busyFor(Clock::now(), Platform::threadProcessorWait()));
    busySince_.reset();
  }
}

void MainThreadWatchdog::timerFired() {
  // The time since the timer last fired, less its own interval: how late it came.
  const auto now = Clock::now();
  const auto waited = Platform::threadProcessorWait();
  worst_ = std::max(worst_, busyFor(now, waited) - timerInterval);
  busySince_ = now;
  waitedBefore_ = waited;
}

std::chrono::nanoseconds MainThreadWatchdog::busyFor(
    Clock::time_point now, std::optional<std::chrono::nanoseconds> waited) const {
  auto busy = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *busySince_);
  if (waited && waitedBefore_) {
    busy -= *waited - *waitedBefore_;
  }
  return std::max(busy, std::chrono::nanoseconds(0));
}

}  // namespace TalvoInstaller
