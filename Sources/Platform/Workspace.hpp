#pragma once

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// A running process of an application bundle.
struct RunningApplication {
  pid_t processIdentifier = 0;
  std::string bundleIdentifier;         // the bundle's CFBundleIdentifier ("" when it has none)
  std::filesystem::path bundleURL;      // the X.app folder
  std::filesystem::path executableURL;  // X.app/Contents/MacOS/<CFBundleExecutable>
};

// Opening applications and finding running ones, as the system's workspace does.
namespace Workspace {

// Called once, on a thread of its own, with the started application or the error that kept it
// from starting (exactly one of the two is set). It must not throw.
using OpenCompletion =
    std::function<void(std::optional<RunningApplication> application, std::exception_ptr error)>;

// Starts the application in `bundle` and reports the outcome to `completion` asynchronously.
// Throws std::system_error only when no thread can be started for the work.
void openApplication(const std::filesystem::path& bundle, OpenCompletion completion);

// Starts the application in `bundle` and returns once its program runs: detached from this
// process, in a session of its own, in "/", with /dev/null as its standard streams and none of
// this process's other descriptors. A universal executable runs from the slice for this
// processor. Errors: the Info.plist's read or parse error (std::filesystem::filesystem_error,
// PropertyListError, also for a missing or unusable CFBundleExecutable), and std::system_error
// with the errno of a program that cannot run (ENOENT, EACCES, ENOEXEC for a wrong format or no
// slice for this processor).
RunningApplication launchApplication(const std::filesystem::path& bundle);

// Every process of this user (real and effective user id) that runs the program of an
// application bundle with this CFBundleIdentifier (X.app/Contents/MacOS/<CFBundleExecutable>), in
// order of process identifier. A process runs that program when what it executes is that very
// file (or was, when the file was removed since it started), or, for a universal file's slice
// run from memory, when its argv[0] names the program and what it executes holds the bytes of
// one of the program's slices. What a process calls itself never counts by itself, nor does any
// process of another user; Info.plist files are read through the bounded read.
std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier);

// As above, and also this user's processes that ran from the bundle `target` (where an
// installation puts the application, its program being `targetProgram`) before that bundle was
// removed or replaced, whose Info.plist can no longer say what they are: a process whose program,
// as the system names it, lay inside `target` and has been removed since; and, while nothing is at
// `target`, a process running from a memory file whose argv[0] names `targetProgram`. That last
// one counts by what it says of itself, there being no file left to compare it with; another
// account's processes still never count.
std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier,
                                                    const std::filesystem::path& target,
                                                    const std::filesystem::path& targetProgram);

}  // namespace Workspace
}  // namespace Platform
