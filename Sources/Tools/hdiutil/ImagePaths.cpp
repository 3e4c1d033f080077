/*
 * Judges paths, link targets and volume names as plain strings, without looking at a file system.
 * The three checks return a message for the first rule that a name breaks, or nothing, while the
 * remaining public function repairs a name instead of refusing it. Both path checks split at
 * slashes in the same way and keep empty parts, so that each can decide what an empty part means.
 */
#include "ImagePaths.hpp"

#include <vector>

namespace DiskImage {
namespace {

// Keeps empty parts: "a//b" gives "a", "", "b", and "a/" gives "a", "". An empty path gives one
// empty part, so the result holds at least one element.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    parts.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) {
      return parts;
    }
    start = slash + 1;
  }
}

// Takes an unsigned char because a plain char may be negative for bytes from 0x80 up, which would
// then count as below 0x20.
bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

}  // namespace

std::optional<std::string> entryPathProblem(const std::string& path) {
  if (path.empty()) {
    return "an entry has an empty name";
  }
  if (path.front() == '/') {
    return "the entry " + path + " has an absolute path";
  }
  for (const auto& part : components(path)) {
    if (part.empty() || part == "." || part == "..") {
      return "the entry " + path + " has a \".\", \"..\" or empty component";
    }
  }
  return std::nullopt;
}

std::optional<std::string> linkTargetProblem(const std::string& linkPath,
                                             const std::string& target) {
  if (target.empty()) {
    return "the link " + linkPath + " has an empty target";
  }
  if (target.front() == '/') {
    return "the link " + linkPath + " points to the absolute path " + target;
  }
  // Depth of the directory holding the link, below the volume root.
  auto depth = static_cast<long>(components(linkPath).size()) - 1;
  // A link at "a/b/l" starts at depth 2: "../../x" brings it to 0 and passes, a third ".." would
  // make it -1 and is refused.
  bool descended = false;
  for (const auto& part : components(target)) {
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (descended || --depth < 0) {
        return "the link " + linkPath + " points out of the volume (" + target + ")";
      }
    } else {
      descended = true;
    }
  }
  return std::nullopt;
}

std::string mountableVolumeName(const std::string& name) {
  std::string mountable = name;
  // Blanks go first, so that a name of blanks alone ends up empty and gets the fallback below.
  while (!mountable.empty() && mountable.back() == ' ') {
    mountable.pop_back();
  }
  for (char& c : mountable) {
    if (c == '/') {
      c = ':';
    } else if (isControl(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  if (mountable.empty() || mountable == "." || mountable == "..") {
    return "Untitled";
  }
  return mountable;
}

std::optional<std::string> volumeNameProblem(const std::string& name) {
  if (name.empty()) {
    return "the volume name is empty";
  }
  if (name.size() > 32) {
    return "the volume name is longer than 32 bytes";
  }
  if (name.back() == ' ') {
    return "the volume name ends in a blank";
  }
  for (char c : name) {
    if (c == '/' || isControl(static_cast<unsigned char>(c))) {
      return "the volume name holds \"/\" or a control character";
    }
  }
  if (name == "." || name == "..") {
    return "the volume name cannot be \".\" or \"..\"";
  }
  return std::nullopt;
}

}  // namespace DiskImage
