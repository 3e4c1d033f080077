#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The journal of one installation, "transaction.json" in its hidden staging directory next to
// the target: a JSON object of strings naming the target ("Talvo.app"), the phase reached
// ("copying", "replacing", "installed") and the version being installed.
namespace InstallerCore::InstallJournal {

inline constexpr std::string_view fileName = "transaction.json";
// The largest journal read: a real one is a few hundred bytes.
inline constexpr std::size_t maximumSize = 1 << 20;
inline constexpr std::string_view stagingPrefix = ".talvo-install-";
inline constexpr std::string_view targetName = "Talvo.app";
inline constexpr std::string_view backupName = "previous.app";

inline constexpr std::string_view copying = "copying";
inline constexpr std::string_view replacing = "replacing";
inline constexpr std::string_view installed = "installed";

// True for ".talvo-install-" followed by a UUID (either case), the only names of staging
// directories.
bool isStagingName(std::string_view name);

// Replaces the journal of `stagingDirectory` whole and atomically (temporary file, flush,
// rename, flush of the directory). Throws nlohmann::json::exception when the version cannot be
// written as JSON and the file-system error when the file cannot be written.
void write(const std::filesystem::path& stagingDirectory, std::string_view phase,
           const std::string& version);

// A journal as read back: every member, all strings.
struct Journal {
  std::map<std::string, std::string, std::less<>> members;
  // "phase", or "" when absent.
  std::string phase() const;
  std::optional<std::string> version() const;
};

// Reads a journal's bytes. Throws nlohmann::json::parse_error when they are not JSON, and
// InstallerError("Invalid installation journal") unless they are an object whose values are
// all strings and whose "target" is "Talvo.app".
Journal parse(std::string_view bytes);

}  // namespace InstallerCore::InstallJournal
