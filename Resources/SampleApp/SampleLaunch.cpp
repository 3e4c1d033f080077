/*
 * Looks up the bundle and version of a program, appends launches to a log and parses a delay given
 * as text. The version lookup and the parser answer bad input with an empty optional, while
 * recordLaunch throws, so its caller must be ready to catch. The functions share no state and need
 * no order.
 */
#include "SampleLaunch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Platform/ProcessInfo.hpp"
#include "Platform/PropertyList.hpp"

namespace SampleLaunch {

std::optional<std::filesystem::path> bundleOf(const std::filesystem::path& executable) {
  return Platform::bundleContaining(executable);
}

std::optional<std::string> bundleVersion(const std::filesystem::path& bundle) {
  try {
    auto info = Platform::PropertyList::read(bundle / "Contents/Info.plist");
    if (const auto* version = info.string("CFBundleShortVersionString");
        version && !version->empty()) {
      return *version;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void recordLaunch(const std::filesystem::path& home, const std::string& version, long pid,
                  const std::string& executable) {
  auto folder = home / ".talvo-sample";
  // A folder that is already there is accepted and keeps the mode it has.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "Cannot create " + folder.string());
  }
  auto file = folder / "launches.jsonl";
  // With the replace handler, a path that is not valid UTF-8 is still logged, with substitute
  // characters; by default dump() would throw.
  std::string line =
      nlohmann::ordered_json{{"version", version}, {"pid", pid}, {"executable", executable}}.dump(
          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
      "\n";
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot open " + file.string());
  }
  ssize_t written = ::write(fd, line.data(), line.size());
  // Saved at once, because close() may overwrite errno.
  int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    throw std::system_error(written < 0 ? error : EIO, std::generic_category(),
                            "Cannot write " + file.string());
  }
}

std::optional<double> quitAfter(const char* text) {
  if (!text || !*text) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  double seconds = std::strtod(text, &end);
  // The upper limit of one day also keeps main's conversion to milliseconds, at most 86400000,
  // within an int.
  if (errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) {
    return std::nullopt;
  }
  // strtod also takes leading white space and forms such as "1e3", which would pass the range
  // check as 1000; here the "e" rejects it.
  for (const char* c = text; *c; ++c) {
    if (!(std::isdigit(static_cast<unsigned char>(*c)) || *c == '.')) {
      return std::nullopt;  // no signs, exponents, hexadecimal or "inf"
    }
  }
  return seconds;
}

}  // namespace SampleLaunch
