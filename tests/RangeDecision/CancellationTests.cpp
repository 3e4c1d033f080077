/*
 * Checks that a cancellation, once made, stays made and reaches other threads, and that errors
 * carry their text unchanged. cancel() sets the state that isCancelled() reports and that check()
 * turns into an InstallerError. require() throws the same type for a false condition, with the
 * text it was given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "InstallerCore/Download.hpp"
#include "InstallerCore/Manifest.hpp"

namespace {

using InstallerCore::Cancellation;
using InstallerCore::InstallerError;

TEST(Cancellation, IsOneWay) {
  Cancellation cancellation;
  EXPECT_FALSE(cancellation.isCancelled());
  EXPECT_NO_THROW(cancellation.check());
  cancellation.cancel();
  cancellation.cancel();
  EXPECT_TRUE(cancellation.isCancelled());
  // Repeated because a throw must not use up the cancellation: each later check() has to throw the
  // same message.
  for (int i = 0; i < 3; ++i) {
    try {
      cancellation.check();
      FAIL() << "check() returned after cancel()";
    } catch (const InstallerError& error) {
      EXPECT_EQ(error.message(), "Download paused. Open the installer again to resume.");
      EXPECT_STREQ(error.what(), "Download paused. Open the installer again to resume.");
    }
  }
}

// The watcher first sees the flag clear, then the cancellation made on another thread; a flag
// that another thread never sees fails after the deadline instead of hanging the suite.
TEST(Cancellation, IsSeenByOtherThreads) {
  auto cancellation = std::make_shared<Cancellation>();
  std::atomic<bool> watching{false};
  bool seenClear = false, seenCancelled = false;
  std::thread watcher([&] {
    seenClear = !cancellation->isCancelled();
    // Set after the first look. The main thread spins on it before it cancels, so seenClear cannot
    // lose a race with cancel().
    watching = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cancellation->isCancelled() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Read again because the loop also ends at the deadline, in which case this stays false.
    seenCancelled = cancellation->isCancelled();
    EXPECT_THROW(cancellation->check(), InstallerError);
  });
  while (!watching) {
    std::this_thread::yield();
  }
  cancellation->cancel();
  // The two plain bools may be read only after the join, which orders the watcher's writes before
  // the reads below.
  watcher.join();
  EXPECT_TRUE(seenClear);
  EXPECT_TRUE(seenCancelled);
}

TEST(InstallerError, DescriptionIsTheMessageVerbatim) {
  const InstallerError error("Invalid feed field");
  EXPECT_EQ(error.message(), "Invalid feed field");
  EXPECT_STREQ(error.what(), "Invalid feed field");
  // Read through the base class, as a handler that knows only std::exception would.
  const std::exception& base = error;
  EXPECT_STREQ(base.what(), "Invalid feed field");
}

TEST(Require, ThrowsOnlyWhenFalse) {
  EXPECT_NO_THROW(InstallerCore::require(true, "unused"));
  try {
    InstallerCore::require(false, "Untrusted download URL");
    FAIL();
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message(), "Untrusted download URL");
  }
}

}  // namespace
