#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace InstallerCore {

// What the thread's body asks whether it should stop.
class StopToken {
 public:
  explicit StopToken(const std::atomic<bool>& flag) noexcept : flag_(&flag) {}
  bool stopRequested() const noexcept { return flag_->load(std::memory_order_acquire); }

 private:
  const std::atomic<bool>* flag_;
};

// A thread that is asked to stop and joined when it goes, the part of std::jthread that every
// standard library has (libc++ 16 has no jthread). Unlike jthread's stop token, the flag does not
// wake a condition variable by itself: a body that waits checks stopRequested() in its wait's
// predicate, and the owner stops it with requestStop(mutex, condition), which sets the flag under
// the mutex the body waits with, so that the wake-up cannot fall between the body's check and
// its sleep. The destructor only sets the flag before it joins, so an owner whose body may be
// asleep calls requestStop(mutex, condition) in its own destructor.
class StoppableThread {
 public:
  StoppableThread() = default;
  // Runs `body(StopToken)`, or `body()` for a thread that is only joined.
  template <typename Body>
  explicit StoppableThread(Body body) : stop_(std::make_unique<std::atomic<bool>>(false)) {
    if constexpr (std::is_invocable_v<Body&, StopToken>) {
      thread_ = std::thread(
          [body = std::move(body), token = StopToken(*stop_)]() mutable { body(token); });
    } else {
      thread_ = std::thread(std::move(body));
    }
  }
  // Asks the thread to stop and waits for it.
  ~StoppableThread() { stopAndJoin(); }
  StoppableThread(StoppableThread&&) noexcept = default;
  StoppableThread& operator=(StoppableThread&& other) noexcept {
    if (this != &other) {
      stopAndJoin();
      stop_ = std::move(other.stop_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }

  // Sets the flag for a body that does not wait on a condition variable (or polls it).
  void requestStop() noexcept {
    if (stop_) {
      stop_->store(true, std::memory_order_release);
    }
  }
  // Sets the flag under `mutex` and wakes every waiter of `condition`.
  template <typename Mutex, typename Condition>
  void requestStop(Mutex& mutex, Condition& condition) {
    {
      std::lock_guard guard(mutex);
      requestStop();
    }
    condition.notify_all();
  }

 private:
  void stopAndJoin() noexcept {
    if (thread_.joinable()) {
      requestStop();
      thread_.join();
    }
  }

  std::unique_ptr<std::atomic<bool>> stop_;  // on the heap: the token keeps pointing at it
  std::thread thread_;
};

}  // namespace InstallerCore
