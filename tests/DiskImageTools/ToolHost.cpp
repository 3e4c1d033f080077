/*
 * Gathers what the tools left on disk in a form that tests can compare and print. volumeNames
 * lists the volume folders, treeFacts turns a directory tree into a map keyed by relative path,
 * and the stream operator shows one entry of it in a failure message.
 */
#include "ToolHost.hpp"

#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "Platform/DiskImageInfo.hpp"
#include "Platform/FileIO.hpp"

namespace TalvoTest {

namespace fs = std::filesystem;

// A Volumes folder that does not exist yields an empty list, not an exception. Names are sorted
// because directory iteration has no fixed order.
std::vector<std::string> ToolHost::volumeNames() const {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(root / "Volumes", error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TreeFacts treeFacts(const fs::path& root) {
  TreeFacts facts;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    struct stat info {};
    // lstat describes a link itself, so a dangling link is still recorded.
    if (::lstat(it->path().c_str(), &info) != 0) {
      continue;
    }
    EntryFacts entry;
    entry.mode = info.st_mode & 07777;
    entry.mtime = info.st_mtim.tv_sec;
    if (S_ISDIR(info.st_mode)) {
      entry.type = 'd';
      entry.mtime = 0;  // a folder's time moves whenever something is made in it
    } else if (S_ISLNK(info.st_mode)) {
      entry.type = 'l';
      entry.mode = 0;
      entry.content = fs::read_symlink(it->path()).string();
    } else if (S_ISFIFO(info.st_mode)) {
      entry.type = 'p';
    } else if (S_ISREG(info.st_mode)) {
      entry.type = 'f';
      entry.content = TalvoTest::readFile(it->path());
    }
    // Keys leave out the root, so trees in different places compare equal.
    facts.emplace(it->path().lexically_relative(root).generic_string(), entry);
  }
  return facts;
}

std::ostream& operator<<(std::ostream& stream, const EntryFacts& facts) {
  return stream << facts.type << " " << std::oct << facts.mode << std::dec << " t=" << facts.mtime
                << " "
                << (facts.content.size() > 40 ? facts.content.substr(0, 40) + "..."
                                              : facts.content);
}

// Gives an empty string when there is no mount point.
std::string mountPointOf(const Platform::PropertyList& attachOutput) {
  const auto mountPoints = Platform::DiskImageInfo::mountPoints(attachOutput);
  return mountPoints && !mountPoints->empty() ? mountPoints->front() : "";
}

}  // namespace TalvoTest
