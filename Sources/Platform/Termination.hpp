#pragma once

// The system's requests that this process end: SIGTERM (a logout, a kill), SIGHUP (the session
// went away) and SIGINT (Ctrl-C in a terminal). They never interrupt whichever thread happens to
// run: they are blocked in every thread and taken by one thread of their own, which hands each to
// the program; and while a stretch of work that must not be cut runs (a TerminationDeferral
// exists), they wait until it is over and are handed over right after.
//
// Use: TerminationSignals::block() first thing in main, before any other thread starts (threads
// inherit the mask); then a TerminationSignals::Listener for as long as the program wants them.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/FileDescriptor.hpp"

namespace Platform {

// The process-wide termination state, the one object behind everything in this header: how
// many deferrals run, and an end that was asked for while they ran. Thread-safe; every member
// function may be called from any thread.
class TerminationGate {
 public:
  // The one gate of this process.
  static TerminationGate& process();

  // A deferral begins or ends; the end of the last one lets waiting requests through and carries
  // out an end asked for meanwhile.
  void enter();
  void leave();
  // Returns once no deferral runs (at once when none does).
  void waitUntilSettled();
  // Ends the process by `signal`'s default action (killed by it, as if it had never been
  // blocked): now, or, while a deferral runs, as soon as the last one ends, in which case this
  // returns at once and the process ends on the thread that ends that deferral.
  void endProcess(int signal);

 private:
  std::mutex lock_;
  std::condition_variable settled_;
  int deferrals_ = 0;
  std::optional<int> ending_;
};

// While one exists, anywhere in the process, termination requests and TerminationGate's
// endProcess() wait. For short work only: a rename pair, a rollback. Nestable; any thread.
class TerminationDeferral {
 public:
  TerminationDeferral() { TerminationGate::process().enter(); }
  ~TerminationDeferral() { TerminationGate::process().leave(); }
  TerminationDeferral(const TerminationDeferral&) = delete;
  TerminationDeferral& operator=(const TerminationDeferral&) = delete;
};

namespace TerminationSignals {

// Blocks SIGTERM, SIGHUP and SIGINT in the calling thread. Throws std::system_error.
void block();

// Ends the process by `signal` through the process's gate (see TerminationGate::endProcess).
inline void endProcess(int signal) {
  TerminationGate::process().endProcess(signal);
}

// The one thread that takes the three signals (which must be blocked in every thread). Each
// request is passed to `handler` on that thread, one at a time, and never while a deferral
// runs: one that arrives meanwhile is passed on as soon as the last deferral ends. A request
// that arrived before the listener existed is passed on at once. At most one listener per
// process. The destructor stops the thread; requests that arrive later stay pending.
class Listener {
 public:
  using Handler = std::function<void(int signal)>;
  // Throws std::system_error when the signals cannot be taken (or another listener exists).
  explicit Listener(Handler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  FileDescriptor signals_, stop_;
  Handler handler_;
  std::thread thread_;

  void run();
};

}  // namespace TerminationSignals
}  // namespace Platform
