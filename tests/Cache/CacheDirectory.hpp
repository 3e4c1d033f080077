#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "support/TemporaryDirectory.hpp"
#include "support/Unprivileged.hpp"

namespace TalvoTest {

// A private cache directory of its own for each test, with builders for the entries that the
// marker and the maintenance rules judge.
struct CacheDirectory {
  TemporaryDirectory root{"talvo-cache"};
  std::filesystem::path path = root / "cache";
  // Targets of links live beside the cache, never in it.
  std::filesystem::path outside = root / "outside";

  CacheDirectory();
  std::filesystem::path operator/(const std::string& name) const { return path / name; }

  // A regular file of `size` bytes (sparse beyond the first), mode 0600.
  std::filesystem::path file(const std::string& name, std::int64_t size = 1) const;
  std::filesystem::path link(const std::string& name, const std::filesystem::path& target) const;
  std::filesystem::path directory(const std::string& name) const;
};

// Sets an entry's modification time `age` into the past, without following a link.
void setAge(const std::filesystem::path& entry, std::chrono::seconds age);
std::chrono::seconds days(double count);

// The modification time of an entry itself (a link's own, not its target's), in nanoseconds.
long long modificationTime(const std::filesystem::path& entry);

// True when something (a dangling link too) stands at `entry`.
bool standsAt(const std::filesystem::path& entry);

// Image names: 64 or 128 lower-case hexadecimal digits, then ".dmg".
std::string imageName(char digit = 'a', std::size_t digits = 128);

// What `action` wrote to standard error, where the system log's lines go too.
std::string capturedLog(const std::function<void()>& action);

}  // namespace TalvoTest
