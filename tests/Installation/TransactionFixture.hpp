#pragma once

// Running install() against a host and looking at what it did: the progress it reported, the
// disk image tool's attach and detach calls, and the Applications folder afterwards.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Installation/InstallationHost.hpp"
#include "InstallerCore/Localization.hpp"

namespace InstallationTest {

struct InstallOutcome {
  std::optional<fs::path> installed;  // the returned target
  std::string error;                  // "" on success; see describeError
  std::vector<InstallerCore::InstallerMessage> progress;
};

// What an installation says while the installed application is running.
inline const std::string runningMessage =
    "Close Talvo after saving your work, then retry. Recordings will not be interrupted.";

// The message of an InstallerError, or the kind and text of any other error.
std::string describeError(std::exception_ptr error);

// Runs install() of `release` into the host's Applications folder. `onProgress` runs inside the
// progress callback (after the message is recorded).
InstallOutcome runInstall(
    const Host& host, const Release& release,
    const std::function<void(InstallerCore::InstallerMessage)>& onProgress = nullptr);

// Puts a disk image tool in front of the real one that records each verb it is given, one a
// line, in `log`.
void recordImageToolCalls(Host& host, const fs::path& log);
// How often the recorded tool was asked to `verb`.
int imageToolCalls(const fs::path& log, const std::string& verb);

// The members of a staging directory's journal.
std::map<std::string, std::string> journalOf(const fs::path& staging);

}  // namespace InstallationTest
