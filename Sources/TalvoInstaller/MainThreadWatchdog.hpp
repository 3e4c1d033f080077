#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <optional>

struct _GPollFD;

namespace TalvoInstaller {

// Measures the longest step of the main thread: the longest time its event loop was busy between
// two waits for events. It is told by the loop itself (GLib's poll of the main context, through
// which the loop waits), so that a wait that ends late, because the machine woke the idle thread
// late, is no step; nor is time in which the thread was ready to run while the machine ran other
// work. Time the thread worked or was blocked (a file, a lock, another thread) counts.
// Where the loop is not GLib's, a timer due every two milliseconds stands in for it, and then
// a wakeup the machine delays counts too.
// One watchdog at a time is told by the loop; made on another thread, or while another one is,
// it falls back to the timer.
class MainThreadWatchdog : public QObject {
 public:
  explicit MainThreadWatchdog(QObject* parent = nullptr);
  ~MainThreadWatchdog() override;
  MainThreadWatchdog(const MainThreadWatchdog&) = delete;
  MainThreadWatchdog& operator=(const MainThreadWatchdog&) = delete;

  // The longest step so far, the one running now included (the caller's, when it asks from a
  // step of the thread's own).
  std::chrono::milliseconds worstStep() const;
  // Begins a new phase now: the longest step so far is forgotten, and the rest of the step
  // running now counts in the new phase only.
  void restart();
  // Leaves the time since the loop last woke out of every phase: for work of the caller's own
  // on this thread (a test's), which is no step of the installer.
  void skipUntilNow();

 private:
  using Clock = std::chrono::steady_clock;
  bool toldByTheLoop_ = false;
  QTimer timer_;
  // When the loop last woke (none while it waits), and how long the thread had waited for a
  // processor by then.
  std::optional<Clock::time_point> busySince_;
  std::optional<std::chrono::nanoseconds> waitedBefore_;
  std::chrono::nanoseconds worst_{0};

  static int poll(_GPollFD* descriptors, unsigned count, int timeout);
  void loopWakes();
  void loopWaits();
  void timerFired();
  std::chrono::nanoseconds busyFor(Clock::time_point now,
                                   std::optional<std::chrono::nanoseconds> waited) const;
};

}  // namespace TalvoInstaller
