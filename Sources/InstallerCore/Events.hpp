#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "Platform/System.hpp"

// The local event log: one compact JSON object per line in "events.jsonl" of the private cache
// directory, each carrying the event, this run's session identifier, the platform and the time.
namespace InstallerCore::InstallerEvents {

// Appends one record; `version` adds "appVersion". Never throws: any failure loses the record
// and writes the one line "Installer event could not be persisted" to the system log.
// Callable from any thread; the appends of one process are serialised.
void record(const std::string& event, const std::optional<std::string>& version = std::nullopt);

// The same, in the private cache directory of the given host profile (for tests).
void record(const Platform::System& system, const std::string& event,
            const std::optional<std::string>& version = std::nullopt);

// The most bytes of a failure's description that a record keeps in "error".
inline constexpr std::size_t errorLengthLimit = 1024;

// The same with the reason of a failure in "error", so that whoever reads the log on the machine
// sees why: `error` as UTF-8 (ill-formed sequences become U+FFFD) of at most `errorLengthLimit`
// bytes; a longer one is cut at a character's boundary and ends with "…".
void record(const std::string& event, const std::optional<std::string>& version,
            const std::string& error);
void record(const Platform::System& system, const std::string& event,
            const std::optional<std::string>& version, const std::string& error);

// This process run's session identifier: a random (version 4) UUID, lower case, made once.
const std::string& sessionIdentifier();

}  // namespace InstallerCore::InstallerEvents
