#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "InstallerCore/StallWatch.hpp"

// The judgement of a moving exchange, on a clock the test moves.

namespace {

using InstallerCore::StallWatch;
using std::chrono::milliseconds;

constexpr milliseconds window(60'000);
constexpr std::int64_t bytes = 16 * 1024;

struct Step {
  milliseconds at;        // since the start
  std::int64_t received;  // since the start
  bool stalled;
};

TEST(StallWatch, AnExchangeStallsOnceAWindowBringsTooFewBytes) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing is judged before a whole window",
       {{milliseconds(0), 0, false},
        {milliseconds(30'000), 0, false},
        {milliseconds(59'999), 0, false},
        {milliseconds(60'000), 0, true}}},
      {"a byte every 20 seconds",
       {{milliseconds(20'000), 1, false},
        {milliseconds(40'000), 2, false},
        {milliseconds(60'000), 3, true}}},
      {"exactly the bytes a window asks for",
       {{milliseconds(30'000), bytes / 2, false}, {milliseconds(60'000), bytes, false}}},
      {"one byte fewer",
       {{milliseconds(30'000), bytes / 2, false}, {milliseconds(60'000), bytes - 1, true}}},
      // A good start does not carry a later trickle: the window slides.
      {"fast, then a trickle",
       {{milliseconds(10'000), 10 * bytes, false},
        {milliseconds(60'000), 10 * bytes + 10, false},
        {milliseconds(69'000), 10 * bytes + 20, false},
        {milliseconds(71'000), 10 * bytes + 30, true}}},
      {"a steady rate just above the limit",
       {{milliseconds(15'000), bytes / 4 + 1, false},
        {milliseconds(30'000), bytes / 2 + 2, false},
        {milliseconds(45'000), 3 * bytes / 4 + 3, false},
        {milliseconds(60'000), bytes + 4, false},
        {milliseconds(75'000), 5 * bytes / 4 + 5, false},
        {milliseconds(90'000), 3 * bytes / 2 + 6, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StallWatch::Clock::time_point start{};
    StallWatch watch(window, bytes, start);
    for (const auto& step : c.steps) {
      EXPECT_EQ(watch.stalled(step.received, start + step.at), step.stalled) << step.at.count();
    }
  }
}

// Looked at every 100 ms, the watch sees a stall late by less than a 32nd of the window, and
// never early: fast for a minute, then a trickle.
TEST(StallWatch, FrequentLooksSeeTheStallWithinAFractionOfTheWindow) {
  const StallWatch::Clock::time_point start{};
  StallWatch watch(window, bytes, start);
  std::vector<std::int64_t> history;  // received at each tenth of a second
  std::optional<milliseconds> truth, seen;
  for (milliseconds at(0); at < milliseconds(300'000) && !seen; at += milliseconds(100)) {
    const std::int64_t before = history.empty() ? 0 : history.back();
    history.push_back(before + (at < milliseconds(60'000) ? 1000 : 1));
    const auto tenths = static_cast<std::size_t>(at / milliseconds(100));
    if (!truth && at >= window) {
      const auto windowStart = tenths - static_cast<std::size_t>(window / milliseconds(100));
      if (history.back() - history[windowStart] < bytes) {
        truth = at;
      }
    }
    if (watch.stalled(history.back(), start + at)) {
      seen = at;
    }
  }
  ASSERT_TRUE(truth && seen);
  EXPECT_GE(*seen, *truth);
  EXPECT_LE(*seen, *truth + window / 32 + milliseconds(100));
}

}  // namespace
