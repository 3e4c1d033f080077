#include "Platform/Termination.hpp"

namespace Platform {

namespace TerminationSignals {
// Ends the process by the signal's default action; defined beside the signal thread, which knows
// how this system does that.
[[noreturn]] void endBySignal(int signal);
}  // namespace TerminationSignals

TerminationGate& TerminationGate::process() {
  static TerminationGate gate;
  return gate;
}

void TerminationGate::enter() {
  const std::lock_guard guard(lock_);
  ++deferrals_;
}

void TerminationGate::leave() {
  std::unique_lock guard(lock_);
  if (--deferrals_ > 0) {
    return;
  }
  if (ending_) {
    // Still under the lock, so that no new deferral can begin before the process is gone.
    TerminationSignals::endBySignal(*ending_);
  }
  guard.unlock();
  settled_.notify_all();
}

void TerminationGate::waitUntilSettled() {
  std::unique_lock guard(lock_);
  settled_.wait(guard, [this] { return deferrals_ == 0; });
}

void TerminationGate::endProcess(int signal) {
  const std::lock_guard guard(lock_);
  if (deferrals_ > 0) {
    if (!ending_) {
      ending_ = signal;
    }
    return;
  }
  TerminationSignals::endBySignal(signal);
}

}  // namespace Platform
