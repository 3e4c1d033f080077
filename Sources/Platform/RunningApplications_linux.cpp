// Finding the running processes of an application bundle in /proc.
//
// Security-critical: whether Talvo "is running" decides whether an installation may go ahead,
// and everything a process says about itself (its name, its first argument) is its own choice.
// A process counts only when it runs as this user and its program is the bundle's program: the
// very file, or, for a universal file's slice run from memory, the same bytes as that slice. The
// one exception is a run from memory of the installation's target after that bundle was removed,
// which is counted by the program it names, there being nothing left to compare it with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/UniversalBinary.hpp"
#include "Platform/Workspace.hpp"

namespace Platform::Workspace {
namespace {

namespace fs = std::filesystem;

// The bundle's identifier and the path of its program (Contents/MacOS/<CFBundleExecutable>).
struct BundleProgram {
  std::string identifier;
  fs::path executable;
};

// The bundle whose executable `path` would be (X.app/Contents/MacOS/<file>), if any.
std::optional<fs::path> bundleOfExecutable(const fs::path& path) {
  if (!path.is_absolute()) {
    return std::nullopt;
  }
  auto normal = path.lexically_normal();
  auto macOS = normal.parent_path();
  auto contents = macOS.parent_path();
  auto bundle = contents.parent_path();
  if (normal.filename().empty() || macOS.filename() != "MacOS" ||
      contents.filename() != "Contents" || bundle.extension() != ".app") {
    return std::nullopt;
  }
  return bundle;
}

// Each bundle's Info.plist, read once per scan through the bounded read: an Info.plist that is
// a FIFO, a device or a huge file names no application.
class Bundles {
 public:
  const std::optional<BundleProgram>& program(const fs::path& bundle) {
    auto found = programs_.find(bundle);
    if (found == programs_.end()) {
      found = programs_.emplace(bundle, read(bundle)).first;
    }
    return found->second;
  }

 private:
  static std::optional<BundleProgram> read(const fs::path& bundle) {
    try {
      const auto info = PropertyList::read(bundle / "Contents" / "Info.plist");
      const auto* identifier = info.string("CFBundleIdentifier");
      const auto* name = info.string("CFBundleExecutable");
      if (!identifier || !name || name->empty() || *name == "." || *name == ".." ||
          name->find('/') != std::string::npos) {
        return std::nullopt;
      }
      return BundleProgram{*identifier, bundle / "Contents" / "MacOS" / *name};
    } catch (const std::exception&) {
      return std::nullopt;  // an unreadable bundle names no application
    }
  }

  std::map<fs::path, std::optional<BundleProgram>> programs_;
};

// One process, its /proc folder held open so that every fact read is about the same process
// (a number reused meanwhile leaves this descriptor reading nothing).
class Process {
 public:
  Process(int proc, const std::string& name)
      : name_(name), folder_(::openat(proc, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

  explicit operator bool() const { return static_cast<bool>(folder_); }
  pid_t pid() const { return static_cast<pid_t>(std::stol(name_)); }

  // Whether its real and effective user are `user`.
  bool runsAs(uid_t user) const {
    std::string status;
    try {
      FileDescriptor file(::openat(folder_.get(), "status", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (!file) {
        return false;
      }
      status = readOpenFile(file.get(), "/proc/" + name_ + "/status", 64 * 1024);
    } catch (const std::exception&) {
      return false;
    }
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream ids(line.substr(4));
        long long real = -1, effective = -1;
        ids >> real >> effective;
        return ids && real == static_cast<long long>(user) &&
               effective == static_cast<long long>(user);
      }
    }
    return false;
  }

  // What /proc/PID/exe names: the path of the program, "/memfd:NAME (deleted)" for one run from
  // a memory file.
  std::optional<std::string> programName() const {
    char target[PATH_MAX + 1];
    const ssize_t length = ::readlinkat(folder_.get(), "exe", target, PATH_MAX);
    if (length <= 0) {
      return std::nullopt;
    }
    return std::string(target, static_cast<std::size_t>(length));
  }

  // The file behind /proc/PID/exe, which stays the running program even when it was renamed or
  // removed since.
  std::optional<struct stat> programStatus() const {
    struct stat status {};
    if (::fstatat(folder_.get(), "exe", &status, 0) != 0) {
      return std::nullopt;
    }
    return status;
  }

  FileDescriptor openProgram() const {
    return FileDescriptor(::openat(folder_.get(), "exe", O_RDONLY | O_CLOEXEC));
  }

  // argv[0], which the process chose itself: only ever a claim to be checked.
  std::optional<std::string> firstArgument() const {
    FileDescriptor file(::openat(folder_.get(), "cmdline", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
      return std::nullopt;
    }
    // Only the first argument is wanted, and no path is longer than PATH_MAX.
    std::string bytes(PATH_MAX + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size() &&
           std::string_view(bytes.data(), filled).find('\0') == std::string_view::npos) {
      const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
      if (count < 0 && errno == EINTR) {
        continue;
      }
      if (count <= 0) {
        break;
      }
      filled += static_cast<std::size_t>(count);
    }
    const auto end = std::string_view(bytes.data(), filled).find('\0');
    if (end == std::string::npos || end == 0) {
      return std::nullopt;
    }
    bytes.resize(end);
    return bytes;
  }

 private:
  std::string name_;
  FileDescriptor folder_;
};

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Whether `length` bytes of `a` from `offsetA` equal those of `b` from the start.
bool sameBytes(int a, std::uint64_t offsetA, int b, std::uint64_t length) {
  std::vector<char> left(1 << 20), right(1 << 20);
  for (std::uint64_t done = 0; done < length;) {
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(left.size(), length - done));
    const ssize_t got = ::pread(a, left.data(), wanted, static_cast<off_t>(offsetA + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    const auto size = static_cast<std::size_t>(got);
    for (std::size_t filled = 0; filled < size;) {
      const ssize_t read =
          ::pread(b, right.data() + filled, size - filled, static_cast<off_t>(done + filled));
      if (read < 0 && errno == EINTR) {
        continue;
      }
      if (read <= 0) {
        return false;
      }
      filled += static_cast<std::size_t>(read);
    }
    if (!std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(size),
                    right.begin())) {
      return false;
    }
    done += size;
  }
  return true;
}

// Whether the program the process runs from memory holds exactly the bytes of a slice of the
// universal file `executable`.
bool runsSliceOf(const Process& process, const fs::path& executable) {
  FileDescriptor file(::open(executable.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  FileDescriptor running = process.openProgram();
  struct stat fileStatus {
  }, runningStatus{};
  if (!file || !running || ::fstat(file.get(), &fileStatus) != 0 ||
      ::fstat(running.get(), &runningStatus) != 0 || !S_ISREG(fileStatus.st_mode) ||
      !S_ISREG(runningStatus.st_mode)) {
    return false;
  }
  std::string header(maximumUniversalHeaderSize, '\0');
  const ssize_t count = ::pread(file.get(), header.data(), header.size(), 0);
  if (count <= 0) {
    return false;
  }
  header.resize(static_cast<std::size_t>(count));
  std::optional<std::vector<UniversalSlice>> slices;
  try {
    slices = readUniversalHeader(header, static_cast<std::uint64_t>(fileStatus.st_size));
  } catch (const std::system_error&) {
    return false;
  }
  if (!slices) {
    return false;
  }
  const auto size = static_cast<std::uint64_t>(runningStatus.st_size);
  return std::any_of(slices->begin(), slices->end(), [&](const UniversalSlice& slice) {
    return slice.size == size && sameBytes(file.get(), slice.offset, running.get(), size);
  });
}

// Where an installation puts the application, and whether that bundle is gone.
struct Target {
  fs::path bundle, program;
  bool gone = false;
};

bool isInside(const fs::path& path, const fs::path& bundle) {
  const std::string prefix = bundle.string() + "/";
  return path.string().compare(0, prefix.size(), prefix) == 0;
}

// The bundle program that the process runs, if it runs one of `bundleIdentifier`, or, with a
// target, one that ran from the target bundle before it was removed or replaced.
std::optional<RunningApplication> applicationOf(const Process& process,
                                                std::string_view bundleIdentifier, Bundles& bundles,
                                                const Target* target) {
  const auto name = process.programName();
  const auto running = process.programStatus();
  if (!name || !running) {
    return std::nullopt;
  }
  // Which file the process claims to run: the program's own path, or, for a memory file, the
  // path it was started as.
  const bool inMemory = name->rfind("/memfd:", 0) == 0;
  // A program removed since it started (replaced by a newer copy, say) still runs as what it
  // was; a file merely named so is still linked, and is judged by that name.
  const std::string_view deleted = " (deleted)";
  const bool removed = !inMemory && running->st_nlink == 0 && endsWith(*name, deleted);
  std::string claimed;
  if (inMemory) {
    auto argument = process.firstArgument();
    if (!argument) {
      return std::nullopt;
    }
    claimed = *argument;
  } else {
    claimed = removed ? name->substr(0, name->size() - deleted.size()) : *name;
  }
  if (target) {
    // Nothing is left to read of a bundle that was removed (and a bundle put in its place says
    // nothing of what ran before): a program of the target's that was removed since it started,
    // or, while the target is gone, a run from memory that names the target's program, is the
    // application still. The latter counts by its first argument alone, there being no file left
    // to compare its bytes with.
    const auto path = fs::path(claimed).lexically_normal();
    if ((removed && isInside(path, target->bundle)) ||
        (inMemory && target->gone && path == target->program)) {
      return RunningApplication{process.pid(), std::string(bundleIdentifier), target->bundle, path};
    }
  }
  const auto bundle = bundleOfExecutable(claimed);
  if (!bundle) {
    return std::nullopt;
  }
  const auto& program = bundles.program(*bundle);
  if (!program || program->identifier != bundleIdentifier ||
      fs::path(claimed).lexically_normal() != program->executable) {
    return std::nullopt;
  }
  bool executesProgram = false;
  if (inMemory) {
    executesProgram = runsSliceOf(process, program->executable);
  } else if (removed) {
    executesProgram = true;  // nothing left to compare with; its path was the program's
  } else {
    struct stat file {};
    executesProgram = ::stat(program->executable.c_str(), &file) == 0 &&
                      file.st_dev == running->st_dev && file.st_ino == running->st_ino;
  }
  if (!executesProgram) {
    return std::nullopt;
  }
  return RunningApplication{process.pid(), program->identifier, *bundle, program->executable};
}

}  // namespace

namespace {

std::vector<RunningApplication> scan(std::string_view bundleIdentifier, const Target* target) {
  std::vector<RunningApplication> applications;
  FileDescriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) {
    return applications;
  }
  Bundles bundles;
  const uid_t user = ::geteuid();
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.size() > 10 ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const Process process(proc.get(), name);
    // Another account's processes never count, whatever they claim to be.
    if (!process || !process.runsAs(user)) {
      continue;
    }
    if (auto application = applicationOf(process, bundleIdentifier, bundles, target)) {
      applications.push_back(std::move(*application));
    }
  }
  std::sort(applications.begin(), applications.end(),
            [](const auto& a, const auto& b) { return a.processIdentifier < b.processIdentifier; });
  return applications;
}

}  // namespace

std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier) {
  return scan(bundleIdentifier, nullptr);
}

std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier,
                                                    const fs::path& target,
                                                    const fs::path& targetProgram) {
  Target where{target.lexically_normal(), targetProgram.lexically_normal()};
  struct stat status {};
  where.gone = ::lstat(where.bundle.c_str(), &status) != 0 && errno == ENOENT;
  return scan(bundleIdentifier, &where);
}

}  // namespace Platform::Workspace
