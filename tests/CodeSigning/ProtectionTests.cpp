#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "CodeSigning/SigningFixture.hpp"
#include "Platform/CodeSigning.hpp"
#include "Platform/FileDescriptor.hpp"

// What the seal cannot express about a bundle already on disk: who else may change it after it
// was checked. Strict validity refuses each such way in.

namespace {

namespace fs = std::filesystem;
namespace CS = Platform::CodeSigning;
using namespace SigningTest;

constexpr std::uint32_t installerFlags = 25;

class ProtectedBundle : public testing::Test {
 protected:
  void SetUp() override {
    identity = PublisherIdentity::create("ABCDE12345", "Example Publisher");
    system = systemTrusting(directory.path(), {&identity.root});
    app = makeBundle(directory.path());
  }

  void sign() { CS::signBundle(app, signingIdentity(identity), "com.example.talvo", true); }

  CS::Status check(std::uint32_t flags = installerFlags, std::string* detail = nullptr) const {
    auto code = CS::createStaticCode(app);
    EXPECT_EQ(code.status, CS::success);
    return code.value ? CS::checkValidity(*code.value, flags, std::nullopt, system, detail)
                      : code.status;
  }

  // The message with which signing refuses the bundle, or "" when it signs.
  std::string signingRefusal() {
    try {
      sign();
      return "";
    } catch (const Platform::CodeSigningError& error) {
      return error.what();
    }
  }

  TemporaryDirectory directory;
  PublisherIdentity::Identity identity;
  Platform::System system;
  fs::path app;
};

// A file capability lets the executable start with privileges that nothing in the seal shows.
std::string capabilityValue() {
  vfs_cap_data value{};
  value.magic_etc = VFS_CAP_REVISION_2;
  value.data[0].permitted = 1U << CAP_NET_BIND_SERVICE;
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

TEST_F(ProtectedBundle, SecurityAttributesAreRefused) {
  sign();
  const fs::path executable = app / "Contents/MacOS/Talvo";
  // Attributes of the user's own namespace are metadata that grants nothing.
  ASSERT_EQ(::setxattr(executable.c_str(), "user.comment", "x", 1, 0), 0) << std::strerror(errno);
  EXPECT_EQ(check(), CS::success);

  std::string capability = capabilityValue();
  if (::setxattr(executable.c_str(), "security.capability", capability.data(), capability.size(),
                 0) != 0) {
    GTEST_SKIP() << "cannot set file capabilities here: " << std::strerror(errno);
  }
  std::string detail;
  EXPECT_EQ(check(installerFlags, &detail), CS::badResource);
  EXPECT_EQ(detail, "Contents/MacOS/Talvo carries the attribute security.capability");
  EXPECT_EQ(check(CS::checkNestedCode), CS::success);  // not strict: the seal alone
  EXPECT_NE(signingRefusal().find("carries the attribute security.capability"), std::string::npos);

  // On a folder just the same.
  ASSERT_EQ(::removexattr(executable.c_str(), "security.capability"), 0);
  EXPECT_EQ(check(), CS::success);
  const fs::path folder = app / "Contents/Resources";
  if (::setxattr(folder.c_str(), "security.talvo", "x", 1, 0) != 0) {
    GTEST_SKIP() << "cannot set other security attributes here: " << std::strerror(errno);
  }
  EXPECT_EQ(check(installerFlags, &detail), CS::badResource);
  EXPECT_EQ(detail, "Contents/Resources carries the attribute security.talvo");
}

TEST_F(ProtectedBundle, HardLinksAreAcceptedOnlyWhenEveryNameIsInside) {
  fs::create_hard_link(app / "Contents/Resources/readme.txt", app / "Contents/Resources/copy.txt");
  sign();
  EXPECT_EQ(check(), CS::success);

  fs::create_hard_link(app / "Contents/Resources/readme.txt", directory / "outside");
  std::string detail;
  EXPECT_EQ(check(installerFlags, &detail), CS::badResource);
  EXPECT_EQ(detail, "Contents/Resources/copy.txt has hard links outside the bundle");
  EXPECT_NE(signingRefusal().find("has hard links outside the bundle"), std::string::npos);
}

TEST_F(ProtectedBundle, WhatStrictValidityRefusesIsNeverSigned) {
  fs::permissions(app / "Contents/Resources", fs::perms(0775));
  EXPECT_EQ(signingRefusal(), app.string() +
                                  ": Contents/Resources is writable by group or others, which a "
                                  "valid bundle may not be");
  fs::permissions(app / "Contents/Resources", fs::perms(0755));
  fs::permissions(app, fs::perms(0777));
  EXPECT_NE(signingRefusal().find("the bundle's folder is writable by group or others"),
            std::string::npos);
  fs::permissions(app, fs::perms(0755));
  EXPECT_EQ(signingRefusal(), "");
  EXPECT_EQ(check(), CS::success);
}

TEST_F(ProtectedBundle, FoldersAreSealedEmptyOrNot) {
  fs::create_directories(app / "Contents/Resources/empty");
  fs::permissions(app / "Contents/Resources/empty", fs::perms(0700));
  sign();
  EXPECT_EQ(check(), CS::success);

  fs::permissions(app / "Contents/Resources/empty", fs::perms(0750));
  EXPECT_EQ(check(), CS::badResource);
  fs::permissions(app / "Contents/Resources/empty", fs::perms(0500));  // the owner's write bit
  EXPECT_EQ(check(), CS::success);

  fs::remove(app / "Contents/Resources/empty");
  std::string detail;
  EXPECT_EQ(check(CS::checkNestedCode, &detail), CS::resourcesNotFound);
  EXPECT_EQ(detail, "Contents/Resources/empty: a sealed folder is missing");

  writeFile(app / "Contents/Resources/empty", "");
  EXPECT_EQ(check(CS::checkNestedCode, &detail), CS::badResource);
  EXPECT_EQ(detail, "Contents/Resources/empty: sealed as a folder, found a file");
}

// Watches a folder for files being opened.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd_ || ::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN) < 0) {
      throw std::system_error(errno, std::generic_category(), "inotify");
    }
  }
  // The names of the files (not folders) opened since the watch began.
  std::vector<std::string> openedFiles() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
      if (length <= 0) {
        return names;
      }
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (!(event->mask & IN_ISDIR) && event->len > 0) {
          names.emplace_back(event->name);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  Platform::FileDescriptor fd_;
};

// Checking a bundle costs what the bundle is, not what was added to it: the tree is compared
// with the seal by names before any file is read, so an unsealed file is refused unread, and so
// is every sealed one.
TEST_F(ProtectedBundle, NamesAreComparedBeforeAnyFileIsRead) {
  sign();
  writeFile(app / "Contents/Resources/unsealed.bin", std::string(1 << 20, '\0'));
  OpenWatch resources(app / "Contents/Resources");
  OpenWatch executables(app / "Contents/MacOS");
  EXPECT_EQ(check(), CS::resourcesNotSealed);
  EXPECT_EQ(resources.openedFiles(), std::vector<std::string>{});
  EXPECT_EQ(executables.openedFiles(), std::vector<std::string>{});

  // A valid bundle has each sealed file read.
  fs::remove(app / "Contents/Resources/unsealed.bin");
  EXPECT_EQ(check(), CS::success);
  auto opened = resources.openedFiles();
  EXPECT_NE(std::find(opened.begin(), opened.end(), "readme.txt"), opened.end());
}

}  // namespace
