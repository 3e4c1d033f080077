#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/PropertyListError.hpp"
#include "Platform/UniversalBinary.hpp"
#include "Platform/Workspace.hpp"

extern char** environ;

namespace Platform::Workspace {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// What the launching children tell the parent through the status pipe.
struct Message {
  enum Kind : int {
    started,
    failedSession,
    failedFork,
    failedDirectory,
    failedStreams,
    failedExec
  };
  int kind;
  int value;  // the process identifier for `started`, else the errno
};

void send(int fd, Message message) {
  // A pipe write this small is atomic; nothing more can be done if it fails.
  [[maybe_unused]] ssize_t written = ::write(fd, &message, sizeof message);
}

// The executable, ready to run: a descriptor of its own file, or of a memory file holding the
// slice for this processor when it is universal.
struct Program {
  FileDescriptor fd;
  bool inMemory = false;
  bool script = false;  // starts with "#!": its interpreter reads it again through /dev/fd
};

Program prepare(const fs::path& executable) {
  Program program;
  program.fd.reset(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!program.fd) {
    throwErrno(errno, "Cannot open " + executable.string());
  }
  struct stat info {};
  if (::fstat(program.fd.get(), &info) != 0) {
    throwErrno(errno, "Cannot read " + executable.string());
  }
  if (!S_ISREG(info.st_mode) || ::faccessat(AT_FDCWD, executable.c_str(), X_OK, AT_EACCESS) != 0) {
    throwErrno(EACCES, "Not an executable file: " + executable.string());
  }
  std::string header(maximumUniversalHeaderSize, '\0');
  ssize_t count = ::pread(program.fd.get(), header.data(), header.size(), 0);
  if (count < 0) {
    throwErrno(errno, "Cannot read " + executable.string());
  }
  header.resize(static_cast<std::size_t>(count));
  auto slices = readUniversalHeader(header, static_cast<std::uint64_t>(info.st_size));
  if (!slices) {
    program.script = header.rfind("#!", 0) == 0;
    return program;
  }

  // The kernel of the real system picks the slice for this processor; here it is copied into a
  // sealed memory file and run from there.
  const auto cpuType = hostCPUType();
  auto slice = std::find_if(slices->begin(), slices->end(), [&](const UniversalSlice& candidate) {
    return cpuType && candidate.cpuType == *cpuType;
  });
  if (slice == slices->end()) {
    throwErrno(ENOEXEC, "No code for this processor in " + executable.string());
  }
  char start[2] = {};
  program.script = slice->size >= 2 &&
                   ::pread(program.fd.get(), start, 2, static_cast<off_t>(slice->offset)) == 2 &&
                   start[0] == '#' && start[1] == '!';
  FileDescriptor memory(::memfd_create(executable.filename().c_str(),
                                       (program.script ? 0 : MFD_CLOEXEC) | MFD_ALLOW_SEALING));
  if (!memory) {
    throwErrno(errno, "memfd_create");
  }
  std::vector<char> buffer(1 << 20);
  for (std::uint64_t copied = 0; copied < slice->size;) {
    auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), slice->size - copied));
    ssize_t read = ::pread(program.fd.get(), buffer.data(), wanted,
                           static_cast<off_t>(slice->offset + copied));
    if (read < 0 && errno == EINTR) {
      continue;
    }
    if (read <= 0) {
      throwErrno(read < 0 ? errno : EIO, "Cannot read " + executable.string());
    }
    try {
      writeAll(memory.get(), std::string_view(buffer.data(), static_cast<std::size_t>(read)),
               executable);
    } catch (const std::system_error& error) {
      throwErrno(error.code().value(), "Cannot copy the program");
    }
    copied += static_cast<std::uint64_t>(read);
  }
  ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  program.fd = std::move(memory);
  program.inMemory = true;
  return program;
}

// Marks every descriptor from 3 up close-on-exec. Only async-signal-safe calls: it runs between
// fork and exec.
void closeOnExecFrom3() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  long limit = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

// The grandchild: becomes the application. Never returns.
[[noreturn]] void becomeApplication(int status, const Program& program, const char* path,
                                    char* const argv[]) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal = 1; signal < NSIG; ++signal) {
    ::signal(signal, SIG_DFL);
  }
  if (::chdir("/") != 0) {
    send(status, {Message::failedDirectory, errno});
    ::_exit(127);
  }
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
      ::dup2(null, STDERR_FILENO) < 0) {
    send(status, {Message::failedStreams, errno});
    ::_exit(127);
  }
  // Nothing of the opener's survives into the application (a lock held through an inherited
  // descriptor would outlive the opener); the status pipe closes itself when exec succeeds.
  closeOnExecFrom3();
  if (program.inMemory && program.script) {
    ::fcntl(program.fd.get(), F_SETFD, 0);  // its interpreter opens it again by /dev/fd
  }
  if (program.inMemory || !program.script) {
    ::fexecve(program.fd.get(), argv, environ);
  } else {
    ::execve(path, argv, environ);
  }
  send(status, {Message::failedExec, errno});
  ::_exit(127);
}

pid_t spawnDetached(const Program& program, const fs::path& executable) {
  std::string path = executable.string();
  char* const argv[] = {path.data(), nullptr};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throwErrno(errno, "pipe2");
  }
  FileDescriptor reader(ends[0]), writer(ends[1]);

  pid_t middle = ::fork();
  if (middle < 0) {
    throwErrno(errno, "fork");
  }
  if (middle == 0) {
    // The intermediate child starts a new session and forks the application, then leaves at
    // once, so that the application is nobody's child here and never becomes a zombie of ours.
    ::close(reader.get());
    if (::setsid() < 0) {
      send(writer.get(), {Message::failedSession, errno});
      ::_exit(1);
    }
    pid_t application = ::fork();
    if (application < 0) {
      send(writer.get(), {Message::failedFork, errno});
      ::_exit(1);
    }
    if (application == 0) {
      becomeApplication(writer.get(), program, path.c_str(), argv);
    }
    send(writer.get(), {Message::started, static_cast<int>(application)});
    ::_exit(0);
  }
  writer.reset();
  int waitStatus = 0;
  while (::waitpid(middle, &waitStatus, 0) < 0 && errno == EINTR) {
  }

  // The pipe reaches end of file once the application's exec succeeded (its end was
  // close-on-exec) or the children reported why it failed.
  pid_t application = -1;
  std::optional<Message> failure;
  Message message{};
  for (;;) {
    ssize_t count = ::read(reader.get(), &message, sizeof message);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count != static_cast<ssize_t>(sizeof message)) {
      break;
    }
    if (message.kind == Message::started) {
      application = message.value;
    } else {
      failure = message;
    }
  }
  if (failure) {
    const char* what = failure->kind == Message::failedExec        ? "Cannot run "
                       : failure->kind == Message::failedDirectory ? "Cannot enter / for "
                       : failure->kind == Message::failedStreams   ? "Cannot set up streams for "
                                                                   : "Cannot start a process for ";
    throwErrno(failure->value, what + path);
  }
  if (application <= 0) {
    throwErrno(ECHILD, "The process that starts " + path + " ended early");
  }
  return application;
}

std::string infoString(const PropertyList& info, const char* key) {
  const auto* value = info.string(key);
  return value ? *value : std::string();
}

}  // namespace

RunningApplication launchApplication(const fs::path& bundle) {
  const auto bundlePath = fs::absolute(bundle).lexically_normal();
  auto info = PropertyList::read(bundlePath / "Contents" / "Info.plist");
  const std::string name = infoString(info, "CFBundleExecutable");
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw PropertyListError("The bundle " + bundlePath.string() +
                            " names no executable (CFBundleExecutable)");
  }
  const auto executable = bundlePath / "Contents" / "MacOS" / name;
  Program program = prepare(executable);
  pid_t pid = spawnDetached(program, executable);
  return {pid, infoString(info, "CFBundleIdentifier"), bundlePath, executable};
}

void openApplication(const fs::path& bundle, OpenCompletion completion) {
  std::thread([bundle, completion = std::move(completion)] {
    std::optional<RunningApplication> application;
    std::exception_ptr error;
    try {
      application = launchApplication(bundle);
    } catch (...) {
      error = std::current_exception();
    }
    completion(std::move(application), error);
  }).detach();
}

}  // namespace Platform::Workspace
