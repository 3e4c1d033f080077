#include "TalvoInstaller/MainThreadWatchdog.hpp"

#include <algorithm>

#include "Platform/ProcessInfo.hpp"

namespace TalvoInstaller {
namespace {

constexpr auto interval = std::chrono::milliseconds(2);

}  // namespace

MainThreadWatchdog::MainThreadWatchdog(QObject* parent) : QObject(parent) {
  skipUntilNow();
  // A precise timer: a coarse one may come late by design, which would count as a step.
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &MainThreadWatchdog::turned);
  timer_.start(interval);
}

std::chrono::milliseconds MainThreadWatchdog::worstStep() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(worst_, stepSince(Clock::now(), Platform::threadProcessorWait())));
}

void MainThreadWatchdog::restart() {
  worst_ = std::chrono::nanoseconds(0);
  skipUntilNow();
}

void MainThreadWatchdog::skipUntilNow() {
  last_ = Clock::now();
  lastWait_ = Platform::threadProcessorWait();
}

std::chrono::nanoseconds MainThreadWatchdog::stepSince(
    Clock::time_point now, std::optional<std::chrono::nanoseconds> wait) const {
  // The time since the loop last turned, less the timer's own interval and the time the thread
  // waited for a processor meanwhile.
  auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_) - interval;
  if (wait && lastWait_) {
    step -= *wait - *lastWait_;
  }
  return std::max(step, std::chrono::nanoseconds(0));
}

void MainThreadWatchdog::turned() {
  const auto now = Clock::now();
  const auto wait = Platform::threadProcessorWait();
  worst_ = std::max(worst_, stepSince(now, wait));
  last_ = now;
  lastWait_ = wait;
}

}  // namespace TalvoInstaller
