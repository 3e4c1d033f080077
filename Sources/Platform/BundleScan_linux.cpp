// The parts of the bundle scan that are Linux's own: the attribute listings and which attributes
// a bundle may not carry.
#include <sys/xattr.h>

#include <string>

#include "Platform/BundleScanSystem.hpp"

namespace Platform::BundleScanSystem {
namespace {

constexpr std::string_view securityNamespace = "security.";
// The host's mandatory access control labels every file it stores; the label is the host's, not
// the bundle's.
constexpr std::string_view hostSecurityLabel = "security.selinux";

}  // namespace

ssize_t listAttributesAt(int parent, const std::string& name, char* buffer,
                         std::size_t size) noexcept {
  // The directory is named by its descriptor, so that the lookup starts from it; llistxattr
  // lists a link's own attributes.
  std::string path = "/proc/self/fd/" + std::to_string(parent) + "/" + name;
  return ::llistxattr(path.c_str(), buffer, size);
}

ssize_t listAttributesOf(int fd, char* buffer, std::size_t size) noexcept {
  return ::flistxattr(fd, buffer, size);
}

// File capabilities (security.capability) and every other attribute of the security namespace
// give a file powers that no seal covers.
bool isRefusedAttribute(std::string_view name) noexcept {
  return name.substr(0, securityNamespace.size()) == securityNamespace && name != hostSecurityLabel;
}

}  // namespace Platform::BundleScanSystem
