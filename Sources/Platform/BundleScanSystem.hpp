#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// The calls of the bundle scan that differ between systems, for BundleScan.cpp alone: one file per
// system implements them (BundleScan_linux.cpp here; BundleScan_mac.cpp for macOS). Both listings
// behave as listxattr does: with a null buffer the size the list needs, else the bytes stored
// (NUL-separated names), -1 with errno set on failure (ERANGE when the buffer is too small).
namespace Platform::BundleScanSystem {

// The extended attributes of `name` in the open directory `parent` itself, never through a link.
ssize_t listAttributesAt(int parent, const std::string& name, char* buffer,
                         std::size_t size) noexcept;

// The extended attributes of the open file or directory.
ssize_t listAttributesOf(int fd, char* buffer, std::size_t size) noexcept;

// Whether a signed bundle may not carry the attribute `name`, one that changes what its file can
// do or is beside what was sealed.
bool isRefusedAttribute(std::string_view name) noexcept;

}  // namespace Platform::BundleScanSystem
