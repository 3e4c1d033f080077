#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Platform/Process.hpp"

extern char** environ;

namespace Platform {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (int error = posix_spawnattr_init(&attributes_)) {
      throwErrno(error, "posix_spawnattr_init");
    }
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (int error = posix_spawn_file_actions_init(&actions_)) {
      throwErrno(error, "posix_spawn_file_actions_init");
    }
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The posix_spawn helpers return their error number instead of setting errno, so the result itself
// is what gets thrown.
void check(int error, const char* what) {
  if (error != 0) {
    throwErrno(error, what);
  }
}

void connectToNullDevice(SpawnFileActions& actions, int fd, int flags) {
  check(posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0),
        "posix_spawn_file_actions_addopen");
}

// The children that end with the program. Each leads a process group of its own, whose id is its
// pid; that id stays the child's, even after it ended, until it is reaped, and a child is
// forgotten here before it is reaped, under the same lock as the end: so the end never signals
// a group that has become someone else's.
class RunningChildren {
 public:
  // One per process, as its children are.
  static RunningChildren& process() {
    static RunningChildren children;
    return children;
  }

  // Starts a child with `spawn` (which returns its pid) and keeps it, unless the end has begun.
  template <class Spawn>
  pid_t start(Spawn spawn) {
    const std::lock_guard guard(lock_);
    if (ending_) {
      throwErrno(ECANCELED, "The program is ending; no tool starts");
    }
    const pid_t pid = spawn();
    children_.insert(pid);
    return pid;
  }

  // The child has ended (and is not reaped yet).
  void forget(pid_t pid) {
    const std::lock_guard guard(lock_);
    children_.erase(pid);
  }

  void endAll(std::chrono::milliseconds grace) {
    // Held to the end, so that no child is reaped (or starts) meanwhile.
    const std::lock_guard guard(lock_);
    ending_ = true;
    signalGroups(SIGTERM);
    waitForAll(std::chrono::steady_clock::now() + grace);
    signalGroups(SIGKILL);
    waitForAll(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }

 private:
  std::mutex lock_;
  bool ending_ = false;
  std::set<pid_t> children_;

  void signalGroups(int signal) const {
    for (const pid_t pid : children_) {
      ::killpg(pid, signal);
    }
  }

  bool allEnded() const {
    for (const pid_t pid : children_) {
      siginfo_t info{};
      // Without reaping: the owner of the child does that.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == 0) {
        return false;
      }
    }
    return true;
  }

  void waitForAll(std::chrono::steady_clock::time_point deadline) const {
    while (!allEnded() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace

void endChildProcesses(std::chrono::milliseconds grace) {
  RunningChildren::process().endAll(grace);
}

Process::Process(const std::string& executable, const std::vector<std::string>& arguments,
                 const ProcessOptions& options) {
  if (executable.empty() || executable.front() != '/') {
    throwErrno(EINVAL, "Not an absolute executable path: " + executable);
  }
  if (options.input == StandardStream::pipe) {
    throw std::invalid_argument("Standard input cannot be connected to a pipe");
  }

  SpawnFileActions actions;
  if (options.input == StandardStream::nullDevice) {
    connectToNullDevice(actions, STDIN_FILENO, O_RDONLY);
  }
  FileDescriptor outputWriteEnd, errorWriteEnd;
  auto connect = [&](StandardStream stream, int fd, FileDescriptor& readEnd,
                     FileDescriptor& writeEnd) {
    if (stream == StandardStream::pipe) {
      int ends[2];
      // Close-on-exec on both ends: only the duplicate on the child's own descriptor survives.
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwErrno(errno, "pipe2");
      }
      readEnd.reset(ends[0]);
      writeEnd.reset(ends[1]);
      check(posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), fd),
            "posix_spawn_file_actions_adddup2");
    } else if (stream == StandardStream::nullDevice) {
      connectToNullDevice(actions, fd, O_WRONLY);
    }
  };
  connect(options.output, STDOUT_FILENO, output_, outputWriteEnd);
  connect(options.error, STDERR_FILENO, error_, errorWriteEnd);
  // Descriptors that other code opened without close-on-exec (a lock file, a socket) must not
  // leak into the tool either: a leaked locked descriptor would keep the lock alive.
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
        "posix_spawn_file_actions_addclosefrom_np");
  if (options.workingDirectory) {
    check(posix_spawn_file_actions_addchdir_np(actions.get(), options.workingDirectory->c_str()),
          "posix_spawn_file_actions_addchdir_np");
  }

  SpawnAttributes attributes;
  sigset_t noSignals, allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // A group of its own, so that the end of the program reaches whatever the tool started too.
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(attributes.get(), 0), "posix_spawnattr_setpgroup");
  }
  check(posix_spawnattr_setflags(attributes.get(), flags), "posix_spawnattr_setflags");
  check(posix_spawnattr_setsigmask(attributes.get(), &noSignals), "posix_spawnattr_setsigmask");
  check(posix_spawnattr_setsigdefault(attributes.get(), &allSignals),
        "posix_spawnattr_setsigdefault");

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> environment;
  if (options.environment) {
    environment.reserve(options.environment->size() + 1);
    for (const auto& entry : *options.environment) {
      environment.push_back(const_cast<char*>(entry.c_str()));
    }
    environment.push_back(nullptr);
  }

  // glibc reports a failed exec (missing file, no permission, not an executable) as the result
  // of posix_spawn itself, so a launch failure is known here and never seen as an exit status.
  auto spawn = [&] {
    pid_t pid = -1;
    int error = posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                            options.environment ? environment.data() : environ);
    if (error != 0) {
      output_.reset();
      error_.reset();
      throwErrno(error, "Cannot launch " + executable);
    }
    return pid;
  };
  if (options.newSession) {
    pid_ = spawn();
  } else {
    pid_ = RunningChildren::process().start(spawn);
    tracked_ = true;
  }
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      tracked_(std::exchange(other.tracked_, false)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Process::~Process() {
  output_.reset();
  error_.reset();
  if (pid_ > 0) {
    int status = 0;
    reap(status);
  }
}

int Process::reap(int& status) noexcept {
  if (tracked_) {
    // Forgotten once it has ended and before it is reaped (see RunningChildren).
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    RunningChildren::process().forget(pid_);
    tracked_ = false;
  }
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

std::string Process::readOutput() {
  // With error_ on a pipe too, reading output alone could deadlock once the child filled the other
  // pipe. A second call also throws, because the first closes output_ at end of file.
  if (!output_ || error_) {
    throw std::logic_error("readOutput needs standard output, and only it, on a pipe");
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(output_.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwErrno(errno, "Cannot read the output of a tool");
    }
    if (count == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  output_.reset();
  return bytes;
}

// Drains both pipes as data arrives, so neither can fill up while the other is read. Returns once
// both are closed, or at once with empty strings when neither was a pipe.
ProcessOutput Process::readOutputAndError() {
  ProcessOutput result;
  struct Stream {
    FileDescriptor* fd;
    std::string* bytes;
  };
  Stream streams[] = {{&output_, &result.output}, {&error_, &result.error}};
  char buffer[65536];
  for (;;) {
    // Open streams are packed to the front, and owners maps each slot back to its stream. After
    // output_ closes, polled[0] is the error pipe and owners[0] points to streams[1].
    pollfd polled[2];
    Stream* owners[2];
    nfds_t count = 0;
    for (auto& stream : streams) {
      if (*stream.fd) {
        polled[count] = {stream.fd->get(), POLLIN, 0};
        owners[count++] = &stream;
      }
    }
    if (count == 0) {
      return result;
    }
    if (::poll(polled, count, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwErrno(errno, "poll");
    }
    for (nfds_t index = 0; index < count; ++index) {
      // Any event leads to a read, not just POLLIN: a hang-up without data makes read return 0,
      // which closes the stream and lets the loop end.
      if (polled[index].revents == 0) {
        continue;
      }
      ssize_t read = ::read(polled[index].fd, buffer, sizeof buffer);
      if (read < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        throwErrno(errno, "Cannot read the output of a tool");
      }
      if (read == 0) {
        owners[index]->fd->reset();
      } else {
        owners[index]->bytes->append(buffer, static_cast<std::size_t>(read));
      }
    }
  }
}

Termination Process::wait() {
  if (pid_ <= 0) {
    throw std::logic_error("The process was already waited for or detached");
  }
  int status = 0;
  if (const int error = reap(status)) {
    throwErrno(error, "waitpid");
  }
  pid_ = -1;
  if (WIFSIGNALED(status)) {
    return {Termination::Reason::uncaughtSignal, WTERMSIG(status)};
  }
  return {Termination::Reason::exit, WEXITSTATUS(status)};
}

void Process::detach() noexcept {
  if (tracked_) {
    RunningChildren::process().forget(pid_);
    tracked_ = false;
  }
  pid_ = -1;
  output_.reset();
  error_.reset();
}

}  // namespace Platform
