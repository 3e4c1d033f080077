/*
 * Runs the ditto tool on a small application tree and inspects the copies with direct system
 * calls. The fixture builds a source holding the awkward cases: set-ID bits, hard and symbolic
 * links, a dangling link, a pipe and fixed timestamps. The tests then compare copy and source for
 * metadata, for attributes under different options, for a copy from a read-only volume and for
 * destinations that contain links. Further tests cover refused arguments and the copying of a
 * single file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "Platform/FileIO.hpp"
#include "ToolHost.hpp"

namespace {

namespace fs = std::filesystem;
using TalvoTest::ToolHost;

// Sets access and modification time alike, and acts on a link itself instead of its target, which
// is what lets the fixture date a symbolic link.
void setTime(const fs::path& path, long long seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Reports failure to the caller instead of failing the test, since not every file system supports
// attributes; errno still holds the reason.
bool setAttribute(const fs::path& path, const std::string& name, const std::string& value) {
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

// Any failure gives none: a missing attribute, but also a value longer than the 1024-byte buffer.
std::optional<std::string> attribute(const fs::path& path, const std::string& name) {
  char buffer[1024];
  ssize_t size = ::getxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
  if (size < 0) {
    return std::nullopt;
  }
  return std::string(buffer, static_cast<std::size_t>(size));
}

// A POSIX access ACL granting user 4242 read access, in the kernel's attribute encoding.
std::string aclGrantingUser4242() {
  std::string acl;
  // Both helpers write the low byte first, whatever the host's byte order. As 32 bits, 4242
  // (0x1092) becomes 92 10 00 00.
  auto put16 = [&](unsigned v) {
    acl += static_cast<char>(v & 0xFF), acl += static_cast<char>(v >> 8);
  };
  auto put32 = [&](unsigned v) {
    for (int i = 0; i < 4; ++i)
      acl += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put32(2);  // version
  // Each entry is a tag, permission bits and an id: owner, named user, owning group, mask and
  // others. The kernel wants them in this order and demands a mask as soon as a named user is
  // present. The id 0xFFFFFFFF means none, as only the named user has one.
  const unsigned entries[][3] = {{0x01, 6, 0xFFFFFFFF},
                                 {0x02, 4, 4242},
                                 {0x04, 4, 0xFFFFFFFF},
                                 {0x10, 4, 0xFFFFFFFF},
                                 {0x20, 4, 0xFFFFFFFF}};
  for (const auto& entry : entries) {
    put16(entry[0]);
    put16(entry[1]);
    put32(entry[2]);
  }
  return acl;
}

// Uses lstat, so a symbolic link is described itself and not what it points to.
struct stat statOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

class Ditto : public testing::Test {
 protected:
  ToolHost host;
  // Derived from host.directory, so host has to stay declared above it.
  fs::path source = host.directory / "Source.app";

  void SetUp() override {
    auto contents = source / "Contents";
    TalvoTest::createFile(contents / "MacOS" / "Talvo", "#!/bin/sh\n", 0755);
    TalvoTest::createFile(contents / "Resources" / "secret", "s", 0600);
    TalvoTest::createFile(contents / "Resources" / "helper", "h", 04755);
    fs::create_directories(contents / "Empty");
    fs::create_symlink("../MacOS/Talvo", contents / "Resources" / "link");
    fs::create_symlink("does-not-exist", contents / "dangling");
    // A second name for the same file, used to see whether the copy keeps one file or makes two.
    ASSERT_EQ(::link((contents / "MacOS" / "Talvo").c_str(), (contents / "hardlink").c_str()), 0);
    ASSERT_EQ(::mkfifo((contents / "pipe").c_str(), 0640), 0);
    // Times are set last, and the folder's after its contents, because creating an entry in
    // Resources would overwrite the folder's own modification time.
    setTime(contents / "MacOS" / "Talvo", 1500000000, 123456789);
    setTime(contents / "Resources" / "link", 1400000000, 5);
    setTime(contents / "Resources", 1300000000, 42);
  }

  // The options are taken by value because the two operands are appended to them; source comes
  // before destination on the command line.
  TalvoTest::ToolResult ditto(const fs::path& from, const fs::path& to,
                              std::vector<std::string> options = {"--rsrc", "--extattr", "--acl"}) {
    options.push_back(from.string());
    options.push_back(to.string());
    return host.tool("ditto", options);
  }
};

TEST_F(Ditto, CopiesTheWholeTreeWithItsMetadata) {
  // Neither staging nor deeper exists yet, so the tool has to create the parents too.
  auto destination = host.directory / "staging" / "deeper" / "Talvo.app";
  auto result = ditto(source, destination);
  ASSERT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(TalvoTest::treeFacts(destination), TalvoTest::treeFacts(source));

  auto contents = destination / "Contents";
  // Times to the nanosecond, for files, links and folders alike.
  auto file = statOf(contents / "MacOS" / "Talvo");
  EXPECT_EQ(file.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(file.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(statOf(contents / "Resources" / "link").st_mtim.tv_nsec, 5);
  EXPECT_EQ(statOf(contents / "Resources").st_mtim.tv_nsec, 42);
  // Set-ID bits survive; hard links stay one file.
  EXPECT_EQ(statOf(contents / "Resources" / "helper").st_mode & 07777, 04755U);
  EXPECT_EQ(statOf(contents / "hardlink").st_ino, file.st_ino);
  EXPECT_TRUE(S_ISFIFO(statOf(contents / "pipe").st_mode));
  EXPECT_EQ(fs::read_symlink(contents / "dangling"), "does-not-exist");
}

TEST_F(Ditto, CopiesExtendedAttributesForksAndACLsAsAsked) {
  auto file = source / "Contents" / "MacOS" / "Talvo";
  // The first attribute doubles as a probe: where the file system refuses it, the test is skipped.
  if (!setAttribute(file, "user.talvo.note", "hello")) {
    GTEST_SKIP() << "no extended attributes here: " << std::strerror(errno);
  }
  ASSERT_TRUE(setAttribute(file, "user.com.apple.ResourceFork", "fork"));
  ASSERT_TRUE(setAttribute(source / "Contents", "user.talvo.folder", "folder"));
  // ACLs may be unsupported even where user attributes work, so they are compared only if this
  // succeeds.
  const bool acls = setAttribute(file, "system.posix_acl_access", aclGrantingUser4242());

  auto all = host.directory / "all.app";
  ASSERT_EQ(ditto(source, all).status, 0);
  auto copied = all / "Contents" / "MacOS" / "Talvo";
  EXPECT_EQ(attribute(copied, "user.talvo.note"), "hello");
  EXPECT_EQ(attribute(copied, "user.com.apple.ResourceFork"), "fork");
  EXPECT_EQ(attribute(all / "Contents", "user.talvo.folder"), "folder");
  if (acls) {
    EXPECT_EQ(attribute(copied, "system.posix_acl_access"),
              attribute(file, "system.posix_acl_access"));
  }

  // A second copy with all three kinds switched off must carry none of them.
  auto none = host.directory / "none.app";
  ASSERT_EQ(ditto(source, none, {"--norsrc", "--noextattr", "--noacl"}).status, 0);
  copied = none / "Contents" / "MacOS" / "Talvo";
  EXPECT_EQ(attribute(copied, "user.talvo.note"), std::nullopt);
  EXPECT_EQ(attribute(copied, "user.com.apple.ResourceFork"), std::nullopt);
  EXPECT_EQ(attribute(copied, "system.posix_acl_access"), std::nullopt);

  // The fork is stored as an attribute but follows --rsrc, not --extattr: it arrives here while
  // the ordinary note stays behind.
  auto forkOnly = host.directory / "fork.app";
  ASSERT_EQ(ditto(source, forkOnly, {"--rsrc", "--noextattr", "--noacl"}).status, 0);
  copied = forkOnly / "Contents" / "MacOS" / "Talvo";
  EXPECT_EQ(attribute(copied, "user.com.apple.ResourceFork"), "fork");
  EXPECT_EQ(attribute(copied, "user.talvo.note"), std::nullopt);
}

TEST_F(Ditto, ACopyOfAReadOnlyVolumeCanBeMovedAndRemoved) {
  fs::remove(source / "Contents" / "pipe");  // an image holds no pipes
  auto image = (host.directory / "app.dmg").string();
  ASSERT_EQ(host.tool("hdiutil", {"create", "-srcfolder", (host.directory / "Source.app").string(),
                                  "-volname", "App", image})
                .status,
            0);
  auto attached = host.tool("hdiutil", {"attach", "-readonly", "-nobrowse", "-plist", image});
  ASSERT_EQ(attached.status, 0) << attached.error;
  auto mountPoint = TalvoTest::mountPointOf(Platform::PropertyList::parse(attached.output));
  auto copy = host.directory / "Applications" / "Talvo.app";
  auto result = ditto(mountPoint, copy);
  ASSERT_EQ(result.status, 0) << result.error;
  // Moving or removing entries needs write permission on the folder that holds them, so each
  // folder in the copy must give its owner full access although it came from a read-only volume.
  // is_directory follows links, hence the separate check that leaves them out.
  for (fs::recursive_directory_iterator it(copy), end; it != end; ++it) {
    if (it->is_directory() && !it->is_symlink()) {
      EXPECT_EQ(statOf(it->path()).st_mode & 0700, 0700U) << it->path();
    }
  }
  // Files keep the volume's modes.
  EXPECT_EQ(statOf(copy / "Contents" / "MacOS" / "Talvo").st_mode & 0777, 0555U);
  fs::rename(copy, host.directory / "moved.app");
  // remove_all returns the number of entries removed; a folder without write permission would make
  // it throw for an ordinary user.
  EXPECT_GT(fs::remove_all(host.directory / "moved.app"), 0U);
  EXPECT_EQ(host.tool("hdiutil", {"detach", mountPoint}).status, 0);
}

TEST_F(Ditto, NeverWritesThroughALinkInTheDestination) {
  auto outside = host.directory / "outside";
  TalvoTest::createFile(outside / "victim", "untouched");
  auto destination = host.directory / "dest.app";
  // An earlier copy whose entries were swapped for links leading out.
  fs::create_directories(destination / "Contents" / "MacOS");
  // Opening this path for writing without care would follow the link and overwrite the victim.
  fs::create_symlink(outside / "victim", destination / "Contents" / "MacOS" / "Talvo");
  // Here the link stands where a folder belongs, so files meant for Resources would land in
  // outside.
  fs::create_directory_symlink(outside, destination / "Contents" / "Resources");
  auto result = ditto(source, destination);
  ASSERT_EQ(result.status, 0) << result.error;
  EXPECT_EQ(TalvoTest::readFile(outside / "victim"), "untouched");
  // Still one entry, the victim: nothing was added next to it.
  EXPECT_EQ(TalvoTest::treeFacts(outside).size(), 1U);
  EXPECT_FALSE(fs::is_symlink(destination / "Contents" / "MacOS" / "Talvo"));
  EXPECT_FALSE(fs::is_symlink(destination / "Contents" / "Resources"));
  EXPECT_EQ(TalvoTest::treeFacts(destination), TalvoTest::treeFacts(source));

  // A destination that is itself a link to a folder is refused outright.
  auto linked = host.directory / "linked.app";
  fs::create_directory_symlink(outside, linked);
  // Links inside the destination are replaced, but a link given as the destination itself ends the
  // run with status 1 and leaves its target as it was.
  EXPECT_EQ(ditto(source, linked).status, 1);
  EXPECT_EQ(TalvoTest::treeFacts(outside).size(), 1U);
}

TEST_F(Ditto, RefusesWhatItCannotCopy) {
  TalvoTest::createFile(host.directory / "a-file", "x");
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
  };
  // Each row must end with status 1 and a message. Copying a folder into itself is among them
  // because the copy would become part of its own source.
  const Case cases[] = {
      {"missing source",
       {"--rsrc", (host.directory / "missing").string(), (host.directory / "out").string()}},
      {"folder onto a file", {source.string(), (host.directory / "a-file").string()}},
      {"into itself", {source.string(), (source / "Contents" / "copy").string()}},
      {"one operand", {source.string()}},
      {"three operands", {source.string(), "a", "b"}},
      {"unknown option", {"--bogus", source.string(), (host.directory / "out").string()}},
  };
  for (const auto& c : cases) {
    auto result = host.tool("ditto", c.arguments);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_FALSE(result.error.empty()) << c.name;
  }
  // A refusal must leave no trace: no output path was created, and the existing file kept its
  // contents.
  EXPECT_FALSE(fs::exists(host.directory / "out"));
  EXPECT_FALSE(fs::exists(source / "Contents" / "copy"));
  EXPECT_EQ(TalvoTest::readFile(host.directory / "a-file"), "x");
}

TEST_F(Ditto, CopiesASingleFileToAPathOrIntoAFolder) {
  auto file = source / "Contents" / "MacOS" / "Talvo";
  // The last component of a path that does not exist names the copy, and the missing parent is
  // created.
  auto named = host.directory / "new" / "copy";
  ASSERT_EQ(ditto(file, named).status, 0);
  EXPECT_EQ(TalvoTest::readFile(named), "#!/bin/sh\n");
  EXPECT_EQ(statOf(named).st_mode & 0777, 0755U);
  // An existing folder as destination receives the file under its own name, here folder/Talvo.
  fs::create_directories(host.directory / "folder");
  ASSERT_EQ(ditto(file, host.directory / "folder").status, 0);
  EXPECT_EQ(TalvoTest::readFile(host.directory / "folder" / "Talvo"), "#!/bin/sh\n");
}

}  // namespace
