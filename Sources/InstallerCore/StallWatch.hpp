#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

// Whether an exchange still moves: a server that sends a byte now and then never falls silent
// for the idle limit, and without this would hold an attempt for as long as the whole exchange
// may take. Pure: the caller gives the times.
namespace InstallerCore {

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // An exchange that started at `start` has stalled once fewer than `bytes` arrived in the last
  // `window`; the first judgement comes a whole window after the start.
  StallWatch(std::chrono::milliseconds window, std::int64_t bytes, Clock::time_point start);

  // Takes `received`, the bytes that have arrived since the start, at `now` (never earlier than
  // the time of the call before) and says whether the exchange has stalled. A stall may be seen
  // up to a 32nd of the window late, never early.
  bool stalled(std::int64_t received, Clock::time_point now);

 private:
  struct Sample {
    Clock::time_point time;
    std::int64_t received;
  };

  std::chrono::milliseconds window_;
  std::chrono::milliseconds spacing_;
  std::int64_t bytes_;
  // At most one sample per spacing, the oldest at or before the window's start once there is
  // one: some 34 samples whatever the window and the rate.
  std::deque<Sample> samples_;
};

}  // namespace InstallerCore
