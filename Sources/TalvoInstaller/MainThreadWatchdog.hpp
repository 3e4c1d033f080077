#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <optional>

namespace TalvoInstaller {

// Measures the longest step of the thread it is made on: the longest time that thread's event
// loop went without turning, seen from a timer due every two milliseconds (a step is counted
// up to two milliseconds short). Time in which the thread was ready to run while the machine ran
// other work is left out: that is the machine's load, not a step. Time the thread worked or
// waited for anything else (a file, a lock, another thread) counts.
class MainThreadWatchdog : public QObject {
 public:
  explicit MainThreadWatchdog(QObject* parent = nullptr);

  // The longest step so far, the one running now included (the caller's, when it asks from a
  // step of the thread's own).
  std::chrono::milliseconds worstStep() const;
  // Begins a new phase now: the longest step so far is forgotten, and the rest of the step
  // running now counts in the new phase only.
  void restart();
  // Leaves the time since the loop last turned out of every phase: for work of the caller's own
  // on this thread (a test's), which is no step of the installer.
  void skipUntilNow();

 private:
  using Clock = std::chrono::steady_clock;
  QTimer timer_;
  Clock::time_point last_;
  std::optional<std::chrono::nanoseconds> lastWait_;
  std::chrono::nanoseconds worst_{0};

  std::chrono::nanoseconds stepSince(Clock::time_point now,
                                     std::optional<std::chrono::nanoseconds> wait) const;
  void turned();
};

}  // namespace TalvoInstaller
