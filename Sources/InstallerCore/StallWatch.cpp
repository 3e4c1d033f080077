#include "InstallerCore/StallWatch.hpp"

#include <algorithm>

namespace InstallerCore {

StallWatch::StallWatch(std::chrono::milliseconds window, std::int64_t bytes,
                       Clock::time_point start)
    : window_(window),
      spacing_(std::max(std::chrono::milliseconds(1), window / 32)),
      bytes_(bytes),
      samples_{{start, 0}} {}

bool StallWatch::stalled(std::int64_t received, Clock::time_point now) {
  if (now - samples_.back().time >= spacing_) {
    samples_.push_back({now, received});
  }
  const auto windowStart = now - window_;
  // The newest sample at or before the window's start is the baseline; older ones go.
  while (samples_.size() > 1 && samples_[1].time <= windowStart) {
    samples_.pop_front();
  }
  // A baseline taken before the window's start counts more time than the window, so the bytes
  // of the window are never under-counted.
  return samples_.front().time <= windowStart && received - samples_.front().received < bytes_;
}

}  // namespace InstallerCore
