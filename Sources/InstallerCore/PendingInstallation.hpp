#pragma once

#include <filesystem>
#include <string>

// The marker of an installation that was begun and not finished: "pending-install" in the
// private cache directory, holding the feed address the attempt was begun for.
namespace InstallerCore::PendingInstallation {

// Writes the marker (the address's UTF-8 bytes, nothing else) atomically; a regular file
// replaces whatever stood at its name. Throws the file-system error.
void begin(const std::filesystem::path& directory, const std::string& channelURL);

// True when an unfinished installation for this channel should be resumed: the marker names
// the same channel, or, without a marker, a non-empty downloaded image is in the directory.
// Throws the file-system error when the marker or the directory cannot be read.
bool shouldResume(const std::filesystem::path& directory, const std::string& channelURL);

// Removes the marker. Never throws: a failure is written to the system log and the marker
// stays, so that the next start resumes.
void complete(const std::filesystem::path& directory);

}  // namespace InstallerCore::PendingInstallation
