/*
 * Answers questions about the user and the running program from the environment, the password
 * database and /proc. Language lookup gathers candidates from the environment, passes each through
 * one normalising helper and drops repeats, while the overload without arguments merely supplies
 * getenv as the lookup. Bundle lookup goes from the executable's path to the bundle and then to
 * its resources, an empty optional passing through each step. Nothing is cached, so each call
 * reads its source again.
 */
#include "Platform/ProcessInfo.hpp"

#include "Platform/FileDescriptor.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

namespace Platform {
namespace {

// "ja_JP.UTF-8@euro" -> "ja-JP"; "C", "POSIX" and empty texts -> nothing.
std::optional<std::string> languageTag(std::string posix) {
  if (auto end = posix.find_first_of(".@"); end != std::string::npos) {
    posix.erase(end);
  }
  // Tested after the cut above, so that "C.UTF-8" has already become "C" and counts as no
  // preference too.
  if (posix.empty() || posix == "C" || posix == "POSIX") {
    return std::nullopt;
  }
  for (char& c : posix) {
    if (c == '_') {
      c = '-';
    }
  }
  return posix;
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) {
    return home;
  }
  // sysconf returns -1 when it has no fixed limit to report, hence the fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns its error instead of setting errno, and a user without an entry gives 0
  // with a null `found`; that case is reported as ENOENT.
  if (error != 0 || !found || !found->pw_dir) {
    throw std::system_error(error ? error : ENOENT, std::generic_category(),
                            "No home directory for the current user");
  }
  // pw_dir points into `buffer`, so the path returned must be built as a copy before the buffer
  // goes away.
  return found->pw_dir;
}

std::vector<std::string> preferredLanguages(
    const std::function<std::optional<std::string>(const char*)>& environment) {
  std::vector<std::string> languages;
  // LANGUAGE is a priority list, but only honoured when a locale is set at all, as gettext does;
  // we accept it on its own too, since it is the most explicit statement of preference.
  if (auto list = environment("LANGUAGE"); list && !list->empty()) {
    std::size_t start = 0;
    // For "ja:en" (size 5) the pieces start at 0 and 3, then start becomes 6 and the loop ends.
    // Empty pieces, as in "ja::en", yield no tag.
    while (start <= list->size()) {
      auto end = list->find(':', start);
      if (end == std::string::npos) {
        end = list->size();
      }
      if (auto tag = languageTag(list->substr(start, end - start))) {
        languages.push_back(*tag);
      }
      start = end + 1;
    }
  }
  // The first non-empty variable ends the search even when it gives no tag: LC_ALL=C hides
  // LANG=ja_JP.UTF-8.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = environment(name); value && !value->empty()) {
      if (auto tag = languageTag(*value)) {
        languages.push_back(*tag);
      }
      // The first one set decides the locale, as the C library does.
      break;
    }
  }
  std::vector<std::string> unique;
  for (auto& language : languages) {
    // Keeps the first occurrence, and so the order of preference. Only identical tags are merged:
    // "ja" and "ja-JP" both stay.
    if (std::find(unique.begin(), unique.end(), language) == unique.end()) {
      unique.push_back(language);
    }
  }
  return unique;
}

std::vector<std::string> preferredLanguages() {
  return preferredLanguages([](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) {
      return std::string(value);
    }
    return std::nullopt;
  });
}

// Judges by the path's text alone, without touching the disk: "/opt/X.app/Contents/MacOS/tool"
// gives "/opt/X.app".
std::optional<std::filesystem::path> bundleContaining(const std::filesystem::path& executable) {
  auto macOS = executable.parent_path();
  auto contents = macOS.parent_path();
  auto bundle = contents.parent_path();
  if (macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app") {
    return std::nullopt;
  }
  return bundle;
}

std::optional<std::filesystem::path> mainBundle() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::nullopt;
  }
  return bundleContaining(executable);
}

std::optional<std::filesystem::path> mainBundleResources() {
  if (auto bundle = mainBundle()) {
    return *bundle / "Contents" / "Resources";
  }
  return std::nullopt;
}

std::string machineName() {
  utsname name{};
  if (uname(&name) != 0) {
    throw std::system_error(errno, std::generic_category(), "uname");
  }
  return name.machine;
}

std::optional<std::chrono::nanoseconds> threadProcessorWait() noexcept {
  // "<time on a processor> <time waiting for one> <time slices>", in nanoseconds; the kernel's
  // own file of this thread, read in one bounded read.
  const FileDescriptor file(
      ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    return std::nullopt;
  }
  std::array<char, 128> buffer{};
  const ssize_t length = ::read(file.get(), buffer.data(), buffer.size());
  if (length <= 0) {
    return std::nullopt;
  }
  const char* const end = buffer.data() + length;
  const char* const position = std::find(static_cast<const char*>(buffer.data()), end, ' ');
  if (position == end) {
    return std::nullopt;
  }
  long long waited = 0;
  // from_chars skips no white space, so parsing starts just past the first space and stops at the
  // next: "500 120 3" gives 120.
  const auto [last, error] = std::from_chars(position + 1, end, waited);
  if (error != std::errc() || last == position + 1 || waited < 0) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(waited);
}

}  // namespace Platform
