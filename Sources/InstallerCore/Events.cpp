#include "InstallerCore/Events.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/SystemLog.hpp"

namespace InstallerCore::InstallerEvents {
namespace {

constexpr std::int64_t sizeCap = 1'000'000;

std::mutex& appendLock() {
  static std::mutex lock;
  return lock;
}

std::string randomUUID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("No random bytes for the session identifier");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text.push_back('-');
    }
    text.push_back(hexDigits[bytes[i] >> 4]);
    text.push_back(hexDigits[bytes[i] & 0x0f]);
  }
  return text;
}

double millisecondsSinceEpoch() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count() * 1000.0;
}

void append(const Platform::System& system, const std::string& event,
            const std::optional<std::string>& version) {
  const auto log = privateCache(system) / "events.jsonl";

  struct stat status {};
  if (::lstat(log.c_str(), &status) == 0 && status.st_size > sizeCap) {
    if (::unlink(log.c_str()) != 0) {
      Platform::throwFileError("Cannot remove oversized event log", log);
    }
  }
  if (::lstat(log.c_str(), &status) != 0 && errno == ENOENT) {
    // Whether this worked shows when the record is written below.
    Platform::FileDescriptor(
        ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (::lstat(log.c_str(), &status) != 0) {
    Platform::throwFileError("Cannot read event log attributes", log);
  }
  require(!S_ISLNK(status.st_mode), "Unsafe event log");

  nlohmann::json record = {
      {"event", event},
      {"sessionId", sessionIdentifier()},
      {"platform", "macos"},
      {"timestamp", millisecondsSinceEpoch()},
  };
  if (version) {
    record["appVersion"] = *version;
  }
  std::string line = record.dump();
  line.push_back('\n');

  // O_NOFOLLOW: a link swapped in after the check above is refused, never written through.
  Platform::FileDescriptor file(::open(log.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    Platform::throwFileError("Cannot open event log", log);
  }
  // One write, so that the record is never split; a short write is a failure like any other.
  ssize_t written = ::write(file.get(), line.data(), line.size());
  if (written < 0) {
    Platform::throwFileError("Cannot append to event log", log);
  }
  if (static_cast<std::size_t>(written) != line.size()) {
    Platform::throwFileError("Cannot append to event log", log, EIO);
  }
}

}  // namespace

const std::string& sessionIdentifier() {
  static const std::string session = randomUUID();
  return session;
}

void record(const std::string& event, const std::optional<std::string>& version) {
  try {
    record(Platform::System::current(), event, version);
  } catch (...) {
    // Reading the host profile failed; the record is lost like any other failed one.
    Platform::systemLog("Installer event could not be persisted", "");
  }
}

void record(const Platform::System& system, const std::string& event,
            const std::optional<std::string>& version) {
  // Best effort: the log is a record on the user's machine and must never fail an install.
  try {
    std::lock_guard guard(appendLock());
    append(system, event, version);
  } catch (...) {
    Platform::systemLog("Installer event could not be persisted", "");
  }
}

}  // namespace InstallerCore::InstallerEvents
