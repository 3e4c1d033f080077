#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace TalvoTest {

// A small memory file system mounted over `folder` for the life of the object.
class SmallVolume {
 public:
  SmallVolume(const std::filesystem::path& folder, const std::string& options) : folder_(folder) {
    std::filesystem::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    error_ = errno;
  }
  ~SmallVolume() {
    if (mounted_) {
      ::umount2(folder_.c_str(), MNT_DETACH);
    }
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  bool mounted() const { return mounted_; }
  // New options for the mounted volume (its size or its number of files).
  void remount(const std::string& options) const {
    ASSERT_EQ(::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()), 0)
        << std::strerror(errno);
  }
  // The files the volume holds now.
  unsigned long filesUsed() const {
    struct statvfs volume {};
    EXPECT_EQ(::statvfs(folder_.c_str(), &volume), 0);
    return volume.f_files - volume.f_ffree;
  }
  std::string why() const { return std::strerror(error_); }

  // Writes a filler file until the volume is full.
  void fill() const {
    std::ofstream filler(folder_ / ".filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  int error_ = 0;
};

}  // namespace TalvoTest
