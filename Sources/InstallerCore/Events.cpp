#include "InstallerCore/Events.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "InstallerCore/TextShapes.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/SystemLog.hpp"
#include "Platform/UUID.hpp"

namespace InstallerCore::InstallerEvents {
namespace {

constexpr std::int64_t sizeCap = 1'000'000;

std::mutex& appendLock() {
  static std::mutex lock;
  return lock;
}

double millisecondsSinceEpoch() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count() * 1000.0;
}

// A failure's description as it is kept: any text that reaches an error (a file name, a server's
// words) is turned into well-formed UTF-8, so that the record is never lost for it, and bounded,
// so that one failure cannot fill the log.
std::string boundedError(std::string_view text) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD", ellipsis = "\xE2\x80\xA6";
  std::string kept;
  while (!text.empty()) {
    const std::size_t length = TextShapes::wellFormedLength(text);
    const std::string_view piece = length != 0 ? text.substr(0, length) : replacement;
    if (kept.size() + piece.size() > errorLengthLimit) {
      while (kept.size() + ellipsis.size() > errorLengthLimit) {
        // Whole characters go: continuation bytes, then their lead.
        while ((static_cast<unsigned char>(kept.back()) & 0xC0) == 0x80) {
          kept.pop_back();
        }
        kept.pop_back();
      }
      return kept.append(ellipsis);
    }
    kept.append(piece);
    text.remove_prefix(length != 0 ? length : 1);
  }
  return kept;
}

void append(const Platform::System& system, const std::string& event,
            const std::optional<std::string>& version, const std::string* error) {
  const auto log = privateCache(system) / "events.jsonl";

  if (auto found = Platform::linkStatus(log)) {
    // A pipe or a device in its place would block or swallow the record.
    require(found->isRegular() || found->isLink(), "Unsafe event log");
    if (found->size > sizeCap) {
      Platform::removeFile(log);
    }
  }
  // O_NOFOLLOW: a link at the name is refused, never written through.
  Platform::FileDescriptor file;
  try {
    file = Platform::openForAppend(log, 0600);
  } catch (const std::system_error& error) {
    require(error.code() != std::errc::too_many_symbolic_link_levels, "Unsafe event log");
    throw;
  }
  require(Platform::fileStatus(file.get(), log).isRegular(), "Unsafe event log");

  nlohmann::json record = {
      {"event", event},
      {"sessionId", sessionIdentifier()},
      {"platform", "macos"},
      {"timestamp", millisecondsSinceEpoch()},
  };
  if (version) {
    record["appVersion"] = *version;
  }
  if (error != nullptr) {
    record["error"] = boundedError(*error);
  }
  std::string line = record.dump();
  line.push_back('\n');

  // The descriptor appends: the record goes whole after whatever another process wrote.
  Platform::writeAll(file.get(), line, log);
}

}  // namespace

const std::string& sessionIdentifier() {
  static const std::string session = Platform::randomUUID(Platform::UUIDLetters::lower);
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
    append(system, event, version, nullptr);
  } catch (...) {
    Platform::systemLog("Installer event could not be persisted", "");
  }
}

void record(const std::string& event, const std::optional<std::string>& version,
            const std::string& error) {
  try {
    record(Platform::System::current(), event, version, error);
  } catch (...) {
    Platform::systemLog("Installer event could not be persisted", "");
  }
}

void record(const Platform::System& system, const std::string& event,
            const std::optional<std::string>& version, const std::string& error) {
  try {
    std::lock_guard guard(appendLock());
    append(system, event, version, &error);
  } catch (...) {
    Platform::systemLog("Installer event could not be persisted", "");
  }
}

}  // namespace InstallerCore::InstallerEvents
