// The signal thread on Linux: a signalfd for the three termination signals, read by one thread
// that also watches an eventfd by which its owner stops it.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "Platform/Process.hpp"
#include "Platform/Termination.hpp"

namespace Platform::TerminationSignals {
namespace {

[[noreturn]] void throwErrno(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  return set;
}

// One listener per process: two would race for the same signals.
std::atomic<bool> listening{false};

}  // namespace

void block() {
  const sigset_t set = terminationSignals();
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr)) {
    throwErrno(error, "pthread_sigmask");
  }
}

void endBySignal(int signal) {
  // The tools it runs end with it, and before it: none goes on writing where the next run looks.
  endChildProcesses();
  // The default action, as if the signal had never been blocked: the process ends killed by it,
  // which is what a shell or a session manager that sent it expects to see.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal, &standard, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_kill(::pthread_self(), signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  // Not reached unless the signal's action could not be restored.
  ::_exit(128 + signal);
}

Listener::Listener(Handler handler) : handler_(std::move(handler)) {
  if (listening.exchange(true)) {
    throwErrno(EBUSY, "termination signals are taken already");
  }
  try {
    const sigset_t set = terminationSignals();
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!signals_) {
      throwErrno(errno, "signalfd");
    }
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!stop_) {
      throwErrno(errno, "eventfd");
    }
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    listening = false;
    throw;
  }
}

Listener::~Listener() {
  const std::uint64_t one = 1;
  while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  listening = false;
}

void Listener::run() {
  for (;;) {
    pollfd watched[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // nothing to wait on any more; the signals stay blocked and pending
    }
    if (watched[1].revents != 0) {
      return;
    }
    if ((watched[0].revents & POLLIN) == 0) {
      continue;
    }
    signalfd_siginfo received{};
    const ssize_t count = ::read(signals_.get(), &received, sizeof received);
    if (count != static_cast<ssize_t>(sizeof received)) {
      continue;
    }
    // Work that must not be cut finishes first; the request is handed over right after.
    TerminationGate::process().waitUntilSettled();
    handler_(static_cast<int>(received.ssi_signo));
  }
}

}  // namespace Platform::TerminationSignals
