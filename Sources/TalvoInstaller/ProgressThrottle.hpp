#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace TalvoInstaller {

// Lets download progress through at most once per interval, whatever the network speed; the
// report of a finished download (received equal to the total) always passes.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressThrottle(std::chrono::milliseconds interval = std::chrono::milliseconds(200),
                            std::function<Clock::time_point()> now = &Clock::now);

  // Whether this report is to be shown; a shown report starts a new interval.
  bool admit(std::int64_t received, std::int64_t total);

 private:
  std::chrono::milliseconds interval_;
  std::function<Clock::time_point()> now_;
  std::mutex lock_;
  std::optional<Clock::time_point> last_;  // none: nothing shown yet
};

}  // namespace TalvoInstaller
