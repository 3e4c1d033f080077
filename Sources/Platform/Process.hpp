#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileDescriptor.hpp"

namespace Platform {

// How one of a child's standard streams is connected.
enum class StandardStream {
  inherit,     // the parent's own stream
  nullDevice,  // /dev/null
  pipe,        // a pipe to the parent (standard output and error only)
};

struct ProcessOptions {
  StandardStream input = StandardStream::inherit;
  StandardStream output = StandardStream::inherit;
  StandardStream error = StandardStream::inherit;
  // The child's working directory; the parent's when not set.
  std::optional<std::filesystem::path> workingDirectory;
  // The child's whole environment ("NAME=value" entries); the parent's when not set.
  std::optional<std::vector<std::string>> environment;
  // Starts the child as the leader of a new session, away from the parent's terminal, to
  // outlive this program. Every other child leads a process group of its own and ends with the
  // program (endChildProcesses).
  bool newSession = false;
};

// What a child wrote to the streams connected to pipes.
struct ProcessOutput {
  std::string output, error;
};

// How a child ended: its exit status, or the number of the signal that ended it.
struct Termination {
  enum class Reason { exit, uncaughtSignal };
  Reason reason = Reason::exit;
  int status = 0;
};

// A child process started by absolute path with separate arguments, never through a shell.
// The child inherits no descriptor of the parent but its three standard streams, and starts
// with default signal handling and an empty signal mask. The destructor closes the output pipe
// and waits for the child unless it was waited for or detached. Throws std::system_error with
// ECANCELED once endChildProcesses has begun.
class Process {
 public:
  // `arguments` excludes argv[0], which is `executable`. Throws std::system_error with the errno
  // of the failure when the program cannot be started (ENOENT, EACCES, ENOEXEC, ...); EINVAL
  // when `executable` is not an absolute path.
  Process(const std::string& executable, const std::vector<std::string>& arguments,
          const ProcessOptions& options = {});
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const noexcept { return pid_; }

  // Every byte the child writes to its standard output until it closes it, in order. Only for
  // output == pipe with error not a pipe; throws std::system_error on a read failure.
  std::string readOutput();
  // Both piped streams read to their ends at once, so that neither can fill up and stall the
  // child. Throws std::system_error on a read failure.
  ProcessOutput readOutputAndError();
  // Waits for the child to end. Throws std::system_error when it cannot be waited for.
  Termination wait();
  // Leaves the child running on its own; it is never waited for by this object, nor ended by
  // endChildProcesses.
  void detach() noexcept;

 private:
  pid_t pid_ = -1;
  bool tracked_ = false;  // ends with the program
  FileDescriptor output_, error_;

  // Waits for the child to end and reaps it; the errno of a failure, else 0.
  int reap(int& status) noexcept;
};

// Ends every child that this program is running, but those started in a session of their own:
// SIGTERM to each one's process group, SIGKILL to the group once `grace` has passed (and to the
// groups of those that ended, for anything they left running), and returns once each child has
// ended, or after five seconds more for one that not even SIGKILL ends. From then on no child
// starts. For the end of the program: a signal's, or its event loop's.
void endChildProcesses(std::chrono::milliseconds grace = std::chrono::seconds(1));

}  // namespace Platform
