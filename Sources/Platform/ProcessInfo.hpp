#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Platform {

// The user's home directory: $HOME when set and not empty, else the password database entry.
std::filesystem::path homeDirectory();

// The user's preferred languages, most preferred first, as BCP 47-style tags ("ja-JP"). Read from
// LANGUAGE (a colon-separated list), then LC_ALL, LC_MESSAGES and LANG; POSIX forms such as
// "ja_JP.UTF-8@euro" become "ja-JP", and "C" or "POSIX" mean no preference.
std::vector<std::string> preferredLanguages();
// The same rule over any environment lookup, for tests.
std::vector<std::string> preferredLanguages(
    const std::function<std::optional<std::string>(const char*)>& environment);

// The running program's bundle: the "X.app" directory whose Contents/MacOS holds the executable,
// or nothing when the program does not run from a bundle.
std::optional<std::filesystem::path> mainBundle();
// The "X.app" bundle whose Contents/MacOS holds `executable`, or nothing.
std::optional<std::filesystem::path> bundleContaining(const std::filesystem::path& executable);
// The bundle's Contents/Resources, or nothing without a bundle.
std::optional<std::filesystem::path> mainBundleResources();

// The user this process acts as (its effective user ID), who owns what it creates.
std::uint32_t currentUser() noexcept;

// This process's identifier.
std::int64_t processIdentifier() noexcept;

// The machine's processor as the kernel names it (uname's machine field, e.g. "x86_64").
std::string machineName();

// How long the calling thread has waited, ready to run, for a processor since it began (the
// scheduler's run delay): time in which the machine ran others, not time the thread spent
// working or blocked. Nothing where the system does not tell.
std::optional<std::chrono::nanoseconds> threadProcessorWait() noexcept;

}  // namespace Platform
