/*
 * Decides under a mutex, against the time of the last admitted report, whether another may pass;
 * refused reports leave that time unchanged.
 */
#include "TalvoInstaller/ProgressThrottle.hpp"

namespace TalvoInstaller {

ProgressThrottle::ProgressThrottle(std::chrono::milliseconds interval,
                                   std::function<Clock::time_point()> now)
    : interval_(interval), now_(std::move(now)) {}

bool ProgressThrottle::admit(std::int64_t received, std::int64_t total) {
  const auto now = now_();
  const std::lock_guard guard(lock_);
  // With 200 ms, 5 of 10 bytes after 150 ms is refused, 10 of 10 passes.
  if (last_ && now - *last_ < interval_ && received < total) {
    return false;
  }
  last_ = now;
  return true;
}

}  // namespace TalvoInstaller
