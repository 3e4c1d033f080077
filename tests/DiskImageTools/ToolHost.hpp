#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/PropertyList.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace TalvoTest {

// A stand-in system of its own for each test: home, platform root and volumes in a fresh
// temporary directory, handed to the tools through their environment.
struct ToolHost {
  TemporaryDirectory directory{"talvo-tools"};
  std::filesystem::path home = directory / "home";
  std::filesystem::path root = directory / "platform";

  ToolHost() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root);
  }
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home.string()}, {"TALVO_PLATFORM_ROOT", root.string()}};
  }
  std::filesystem::path volumes() const { return std::filesystem::canonical(root) / "Volumes"; }
  ToolResult tool(const std::string& name, const std::vector<std::string>& arguments) const {
    return runTool(toolPath(name), arguments, environment());
  }
  // The names of the folders under the volumes root.
  std::vector<std::string> volumeNames() const;
};

// What a tree holds, entry by entry: type and permission bits, content or link target, and the
// modification time in whole seconds.
struct EntryFacts {
  char type = '?';  // 'd', 'f', 'l', 'p'
  unsigned mode = 0;
  std::string content;
  long long mtime = 0;
  friend bool operator==(const EntryFacts&, const EntryFacts&) = default;
};
using TreeFacts = std::map<std::string, EntryFacts>;
TreeFacts treeFacts(const std::filesystem::path& root);
std::ostream& operator<<(std::ostream& stream, const EntryFacts& facts);

// The mount point of an attach output: the first "mount-point" string among the entities.
std::string mountPointOf(const Platform::PropertyList& attachOutput);

}  // namespace TalvoTest
