#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "IsoBuilder.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Process.hpp"
#include "Platform/PropertyList.hpp"
#include "ToolHost.hpp"
#include "support/HostileFiles.hpp"
#include "support/TestNames.hpp"

namespace {

namespace fs = std::filesystem;
using Platform::PropertyList;
using TalvoTest::IsoEntry;
using TalvoTest::ToolHost;

void setTime(const fs::path& path, long long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A small application bundle with the kinds of entries real ones have.
fs::path makeSourceFolder(const fs::path& folder) {
  auto app = folder / "Talvo.app" / "Contents";
  TalvoTest::createFile(app / "Info.plist", "<plist><dict/></plist>\n", 0644);
  TalvoTest::createFile(app / "MacOS" / "Talvo", "#!/bin/sh\necho talvo\n", 0755);
  TalvoTest::createFile(app / "Resources" / "private.key", "secret", 0600);
  TalvoTest::createFile(app / "Resources" / "empty", "", 0644);
  std::string large(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>(i * 7 % 256);
  }
  TalvoTest::createFile(app / "Resources" / "large.bin", large, 0644);
  TalvoTest::createFile(app / "Resources" / "日本語 ümlaut name.txt", "unicode", 0644);
  TalvoTest::createFile(app / "Resources" / std::string(120, 'n'), "long name", 0644);
  fs::path deep = app / "Resources";
  for (int level = 0; level < 12; ++level) {
    deep /= "level" + std::to_string(level);
  }
  TalvoTest::createFile(deep / "bottom.txt", "deep", 0644);
  auto framework = app / "Frameworks" / "Kit.framework";
  TalvoTest::createFile(framework / "Versions" / "A" / "Kit", "kit", 0755);
  fs::create_directory_symlink("A", framework / "Versions" / "Current");
  fs::create_symlink("Versions/Current/Kit", framework / "Kit");
  fs::create_symlink("../../Resources/empty", app / "Frameworks" / "Kit.framework" / "res");
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    setTime(it->path(), 1600000000 + static_cast<long long>(it.depth()));
  }
  return folder;
}

// Every permission bit but write ones, which a read-only volume never shows.
TalvoTest::TreeFacts withoutWriteBits(TalvoTest::TreeFacts facts) {
  for (auto& [name, entry] : facts) {
    entry.mode &= ~0222U;
  }
  return facts;
}

class Hdiutil : public testing::Test {
 protected:
  ToolHost host;

  std::string createImage(const fs::path& source, const std::string& volumeName,
                          const std::string& name = "image.dmg") {
    auto image = (host.directory / name).string();
    auto result = host.tool(
        "hdiutil", {"create", "-srcfolder", source.string(), "-volname", volumeName, image});
    EXPECT_EQ(result.status, 0) << result.error;
    return image;
  }

  PropertyList attach(const std::string& image) {
    auto result = host.tool("hdiutil", {"attach", "-readonly", "-nobrowse", "-plist", image});
    EXPECT_EQ(result.status, 0) << result.error;
    return result.status == 0 ? PropertyList::parse(result.output) : PropertyList();
  }

  PropertyList info() {
    auto result = host.tool("hdiutil", {"info", "-plist"});
    EXPECT_EQ(result.status, 0) << result.error;
    return PropertyList::parse(result.output);
  }

  std::vector<std::string> attachedMountPoints() {
    std::vector<std::string> mountPoints;
    auto listing = info();
    if (const auto* images = listing.array("images")) {
      for (const auto& image : *images) {
        mountPoints.push_back(TalvoTest::mountPointOf(image));
      }
    }
    return mountPoints;
  }
};

TEST_F(Hdiutil, AttachShowsTheImagesTreeReadOnly) {
  auto source = makeSourceFolder(host.directory / "source");
  auto image = createImage(source, "Talvo 1.2.3");
  auto output = attach(image);

  // The installer's reading: entities in order, the first with a mount point wins.
  const auto* entities = output.array("system-entities");
  ASSERT_NE(entities, nullptr);
  ASSERT_EQ(entities->size(), 2U);
  EXPECT_EQ((*entities)[0].string("mount-point"), nullptr);
  ASSERT_NE((*entities)[1].string("mount-point"), nullptr);
  const fs::path mountPoint = *(*entities)[1].string("mount-point");
  EXPECT_EQ(mountPoint, host.volumes() / "Talvo 1.2.3");

  auto expected = withoutWriteBits(TalvoTest::treeFacts(source));
  auto actual = TalvoTest::treeFacts(mountPoint);
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto& [name, facts] : expected) {
    auto found = actual.find(name);
    ASSERT_NE(found, actual.end()) << name << " is missing";
    EXPECT_EQ(found->second, facts) << name;
  }
  struct stat info {};
  ASSERT_EQ(::stat(mountPoint.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0555U);
  if (::geteuid() != 0) {  // root writes through any mode
    EXPECT_FALSE(std::ofstream(mountPoint / "Talvo.app" / "added"));
  }
}

long long modificationTime(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mtim.tv_sec;
}

// A copy of the tree made entry by entry in the reverse order of names, with the same modes and
// modification times: new inodes, another order on disk, newer access and change times.
void reverseCopy(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(from)) {
    entries.push_back(entry.path());
  }
  std::sort(entries.rbegin(), entries.rend());
  for (const auto& entry : entries) {
    const auto target = to / entry.filename();
    const auto status = fs::symlink_status(entry);
    if (fs::is_symlink(status)) {
      fs::copy_symlink(entry, target);
    } else if (fs::is_directory(status)) {
      reverseCopy(entry, target);
    } else {
      fs::copy_file(entry, target);
    }
    if (!fs::is_symlink(status)) {
      fs::permissions(target, status.permissions());
    }
    setTime(target, modificationTime(entry));
  }
  setTime(to, modificationTime(from));
}

// Released images must be reproducible: the same tree gives the same bytes, however the file
// system lists it and whenever it is written; only the modification times count, and
// SOURCE_DATE_EPOCH caps them and dates the volume.
TEST_F(Hdiutil, TheSameTreeGivesTheSameImageByteForByte) {
  auto source = makeSourceFolder(host.directory / "source");
  auto first = createImage(source, "Talvo", "first.dmg");
  reverseCopy(source, host.directory / "copy");
  // Read and changed since: access and change times move on, modification times do not.
  (void)TalvoTest::readFile(source / "Talvo.app/Contents/Info.plist");
  fs::permissions(source / "Talvo.app/Contents/Info.plist", fs::perms(0600));
  fs::permissions(source / "Talvo.app/Contents/Info.plist", fs::perms(0644));
  EXPECT_EQ(TalvoTest::readFile(createImage(source, "Talvo", "again.dmg")),
            TalvoTest::readFile(first));
  EXPECT_EQ(TalvoTest::readFile(createImage(host.directory / "copy", "Talvo", "copy.dmg")),
            TalvoTest::readFile(first));

  auto environment = host.environment();
  environment["SOURCE_DATE_EPOCH"] = "1500000000";  // before every time in the tree
  const auto dated = (host.directory / "dated.dmg").string();
  auto made = TalvoTest::runTool(
      TalvoTest::toolPath("hdiutil"),
      {"create", "-srcfolder", source.string(), "-volname", "Talvo", dated}, environment);
  ASSERT_EQ(made.status, 0) << made.error;
  // The volume's creation and modification dates, as ISO 9660 digits in GMT.
  const auto bytes = TalvoTest::readFile(dated);
  EXPECT_EQ(bytes.substr(32768 + 813, 16), "2017071402400000");
  EXPECT_EQ(bytes.substr(32768 + 830, 16), "2017071402400000");
  const fs::path mountPoint = TalvoTest::mountPointOf(attach(dated));
  for (const auto& [name, facts] : TalvoTest::treeFacts(mountPoint)) {
    if (facts.type != 'd') {  // a folder's time is its making on attach
      EXPECT_EQ(facts.mtime, 1500000000) << name;
    }
  }

  environment["SOURCE_DATE_EPOCH"] = "yesterday";
  auto refused = TalvoTest::runTool(
      TalvoTest::toolPath("hdiutil"),
      {"create", "-srcfolder", source.string(), "-volname", "Talvo", dated + ".x"}, environment);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.error.find("SOURCE_DATE_EPOCH"), std::string::npos) << refused.error;
  EXPECT_FALSE(fs::exists(dated + ".x"));
}

TEST_F(Hdiutil, InfoListsWhatIsAttachedAndDetachRemovesIt) {
  auto source = host.directory / "source";
  TalvoTest::createFile(source / "Setup.app" / "Contents" / "Info.plist", "x");
  auto image = createImage(source, "Setup");
  auto first = TalvoTest::mountPointOf(attach(image));
  auto second = TalvoTest::mountPointOf(attach(image));
  EXPECT_EQ(first, (host.volumes() / "Setup").string());
  EXPECT_EQ(second, (host.volumes() / "Setup 1").string());

  auto listing = info();
  const auto* images = listing.array("images");
  ASSERT_NE(images, nullptr);
  ASSERT_EQ(images->size(), 2U);
  for (const auto& entry : *images) {
    ASSERT_NE(entry.string("image-path"), nullptr);
    EXPECT_EQ(*entry.string("image-path"), fs::canonical(image).string());
    ASSERT_NE(entry.array("system-entities"), nullptr);
  }
  EXPECT_EQ(attachedMountPoints(), (std::vector<std::string>{first, second}));

  // A trailing slash names the same volume.
  auto detached = host.tool("hdiutil", {"detach", first + "/"});
  EXPECT_EQ(detached.status, 0) << detached.error;
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(attachedMountPoints(), (std::vector<std::string>{second}));
  EXPECT_EQ(host.volumeNames(), (std::vector<std::string>{"Setup 1"}));

  // The freed name is used again.
  EXPECT_EQ(TalvoTest::mountPointOf(attach(image)), first);
  for (const auto& mountPoint : {first, second}) {
    EXPECT_EQ(host.tool("hdiutil", {"detach", mountPoint}).status, 0);
  }
  EXPECT_TRUE(attachedMountPoints().empty());
  EXPECT_TRUE(host.volumeNames().empty());
}

TEST_F(Hdiutil, DetachOfWhatIsNotAttachedFails) {
  auto source = host.directory / "source";
  TalvoTest::createFile(source / "file", "x");
  auto mountPoint = TalvoTest::mountPointOf(attach(createImage(source, "Disk")));
  fs::create_directories(host.volumes() / "Stray");

  const std::string targets[] = {
      (host.volumes() / "Missing").string(),
      (host.volumes() / "Stray").string(),  // a folder, but nothing attached there
      host.directory.path().string(),
      (fs::path(mountPoint) / "file").string(),
  };
  for (const auto& target : targets) {
    auto result = host.tool("hdiutil", {"detach", target});
    EXPECT_EQ(result.status, 1) << target;
    EXPECT_NE(result.error.find("detach failed"), std::string::npos) << result.error;
  }
  EXPECT_TRUE(fs::exists(host.volumes() / "Stray"));
  EXPECT_TRUE(fs::exists(mountPoint));

  EXPECT_EQ(host.tool("hdiutil", {"detach", mountPoint}).status, 0);
  EXPECT_EQ(host.tool("hdiutil", {"detach", mountPoint}).status, 1);

  // A volume removed behind the tool's back is forgotten, not reported as attached.
  auto again = TalvoTest::mountPointOf(attach(createImage(source, "Disk", "again.dmg")));
  fs::permissions(again, fs::perms::owner_all, fs::perm_options::add);
  for (fs::recursive_directory_iterator it(again), end; it != end; ++it) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
  }
  fs::remove_all(again);
  EXPECT_TRUE(attachedMountPoints().empty());
  EXPECT_EQ(host.tool("hdiutil", {"detach", again}).status, 1);
}

// Whatever another account put at the state record's name stops every verb at once with a
// message: no wait on a FIFO, no endless read of a device, no gibibyte read into memory.
TEST_F(Hdiutil, APlantedStateRecordIsRefusedWithoutBlocking) {
  const auto state = host.root / "hdiutil-state.plist";
  for (const auto& planted : TalvoTest::hostileFiles()) {
    SCOPED_TRACE(planted.name);
    planted.plant(state);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"info", "-plist"},
          {"detach", (host.volumes() / "Disk").string()}}) {
      auto result = host.tool("hdiutil", arguments);
      EXPECT_EQ(result.status, 1) << arguments[0];
      EXPECT_NE(result.error.find(state.filename().string()), std::string::npos) << result.error;
    }
    fs::remove_all(state);
  }
}

// A record can only ever name a folder directly under the volumes root for detach to remove:
// one whose mount point leads elsewhere ("<root>/Volumes/.." is the platform root) is refused,
// by its path and by its device, and nothing is removed.
TEST_F(Hdiutil, DetachRefusesARecordWhoseMountPointIsNotAVolumeFolder) {
  const auto volumes = host.volumes();
  fs::create_directories(volumes / "a" / "b");
  fs::create_directories(volumes / "Disk");
  TalvoTest::createFile(host.root / "anchors.pem", "keep");
  TalvoTest::createFile(host.root / "hdiutil-state.lock", "", 0600);
  const std::string mountPoints[] = {
      (volumes / "..").string(),         (volumes / ".").string(),
      (volumes / "a" / "b").string(),    (volumes / "a" / "..").string(),
      (volumes / "Disk").string() + "/", volumes.string() + "//Disk",
  };
  for (const auto& mountPoint : mountPoints) {
    SCOPED_TRACE(mountPoint);
    PropertyList::Array images{PropertyList::Dictionary{{"image-path", "/nowhere/image.dmg"},
                                                        {"mount-point", mountPoint},
                                                        {"volume-name", "Disk"},
                                                        {"device", 7}}};
    TalvoTest::createFile(host.root / "hdiutil-state.plist",
                          PropertyList(PropertyList::Dictionary{{"images", images}}).xml(), 0600);
    const auto before = TalvoTest::treeFacts(host.root);
    for (const auto& target : {mountPoint, std::string("/dev/disk7")}) {
      auto result = host.tool("hdiutil", {"detach", target});
      EXPECT_EQ(result.status, 1) << target;
      EXPECT_EQ(TalvoTest::treeFacts(host.root), before) << target << ": " << result.error;
    }
  }
  EXPECT_EQ(TalvoTest::readFile(host.root / "anchors.pem"), "keep");
  EXPECT_TRUE(fs::is_directory(volumes / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(volumes / "Disk"));
}

TEST_F(Hdiutil, DetachWaitsForAVolumeInUse) {
  auto source = host.directory / "source";
  TalvoTest::createFile(source / "App.app" / "Contents" / "MacOS" / "App", "x");
  auto mountPoint = TalvoTest::mountPointOf(attach(createImage(source, "Busy")));
  ASSERT_FALSE(mountPoint.empty());

  auto expectBusy = [&](const char* why) {
    auto result = host.tool("hdiutil", {"detach", mountPoint});
    EXPECT_EQ(result.status, 16) << why;
    EXPECT_NE(result.error.find("Resource busy"), std::string::npos) << result.error;
    EXPECT_TRUE(fs::exists(mountPoint)) << why;
  };
  {
    // A process working inside the volume.
    Platform::ProcessOptions options;
    options.workingDirectory = fs::path(mountPoint) / "App.app";
    Platform::Process sleeper("/bin/sleep", {"1000"}, options);
    expectBusy("a working directory inside");
    ::kill(sleeper.pid(), SIGKILL);
    sleeper.wait();
  }
  {
    // A file on the volume held open (by this test process).
    std::ifstream held(fs::path(mountPoint) / "App.app" / "Contents" / "MacOS" / "App");
    ASSERT_TRUE(held);
    expectBusy("an open file");
    // -force takes it away regardless.
    auto forced = host.tool("hdiutil", {"detach", "-force", mountPoint});
    EXPECT_EQ(forced.status, 0) << forced.error;
  }
  EXPECT_FALSE(fs::exists(mountPoint));
  EXPECT_TRUE(attachedMountPoints().empty());
}

TEST_F(Hdiutil, DetachAcceptsTheDeviceEntry) {
  auto source = host.directory / "source";
  TalvoTest::createFile(source / "file", "x");
  auto output = attach(createImage(source, "Device"));
  const auto* entities = output.array("system-entities");
  ASSERT_NE(entities, nullptr);
  ASSERT_NE(entities->front().string("dev-entry"), nullptr);
  auto result = host.tool("hdiutil", {"detach", *entities->front().string("dev-entry")});
  EXPECT_EQ(result.status, 0) << result.error;
  EXPECT_TRUE(attachedMountPoints().empty());
}

TEST_F(Hdiutil, HostileImagesAreRefusedAndLeaveNothingBehind) {
  const auto outside = host.directory / "outside";
  struct Case {
    std::string name;
    std::vector<IsoEntry> entries;
    std::vector<std::pair<std::string, std::string>> patches;
  };
  const std::string absoluteTarget = (outside / "absolute").string();
  const std::vector<Case> cases = {
      {"dot-dot entry",
       {{"d", IsoEntry::Type::directory, "", 0755}, {"d/mkdotdotesc", IsoEntry::Type::file, "x"}},
       {{"mkdotdotesc", "../../esc.x"}}},
      {"absolute entry",
       {{std::string(absoluteTarget.size(), 'm'), IsoEntry::Type::file, "x"}},
       {{std::string(absoluteTarget.size(), 'm'), absoluteTarget}}},
      {"link to an absolute path", {{"etc", IsoEntry::Type::symlink, outside.string()}}, {}},
      {"link climbing out", {{"up", IsoEntry::Type::symlink, "../../.."}}, {}},
      {"link climbing out of a folder",
       {{"a", IsoEntry::Type::directory, "", 0755}, {"a/l", IsoEntry::Type::symlink, "../.."}},
       {}},
      // Each link alone stays inside; together they would lead out.
      {"link chain",
       {{"d", IsoEntry::Type::directory, "", 0755},
        {"d/up", IsoEntry::Type::symlink, ".."},
        {"d/esc", IsoEntry::Type::symlink, "up/.."}},
       {}},
      // A folder renamed to a link's name: its file would be written through the link.
      {"entry through a link",
       {{"lnk", IsoEntry::Type::symlink, "real"},
        {"real", IsoEntry::Type::directory, "", 0755},
        {"zzz", IsoEntry::Type::directory, "", 0755},
        {"zzz/payload", IsoEntry::Type::file, "x"}},
       {{"zzz", "lnk"}}},
      // A name holding a slash makes the unpacker create "lnk" as a folder on its own; the link
      // of that name would then be skipped without a word.
      {"entry in a folder the image does not hold",
       {{"lnkay", IsoEntry::Type::file, "x"}, {"lnk", IsoEntry::Type::symlink, "elsewhere"}},
       {{"lnkay", "lnk/y"}}},
      {"entry beneath a file",
       {{"fil", IsoEntry::Type::file, "x"}, {"filay", IsoEntry::Type::file, "y"}},
       {{"filay", "fil/y"}}},
      {"device node", {{"null", IsoEntry::Type::characterDevice, "", 0666}}, {}},
      {"pipe", {{"pipe", IsoEntry::Type::fifo, "", 0644}}, {}},
  };
  for (const auto& c : cases) {
    auto image = host.directory / "hostile.dmg";
    fs::remove(image);
    TalvoTest::writeIsoImage(image, c.entries);
    for (const auto& [from, to] : c.patches) {
      ASSERT_GT(TalvoTest::patchBytes(image, from, to), 0) << c.name;
    }
    auto result =
        host.tool("hdiutil", {"attach", "-readonly", "-nobrowse", "-plist", image.string()});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_NE(result.error.find("attach failed - the image is unsafe"), std::string::npos)
        << c.name << ": " << result.error;
    EXPECT_TRUE(host.volumeNames().empty()) << c.name;
    EXPECT_TRUE(attachedMountPoints().empty()) << c.name;
    EXPECT_FALSE(fs::exists(outside)) << c.name;
    EXPECT_FALSE(fs::exists(host.root / "Volumes" / "esc.x")) << c.name;
    EXPECT_FALSE(fs::exists(host.root / "esc.x")) << c.name;
  }
}

// A compressed image can claim far more data than it carries; attaching it must cost no more
// than the image's own size, on the volumes' disk or in the time of whoever reads the volume.
TEST_F(Hdiutil, AttachRefusesFilesLargerThanTheImage) {
  auto image = host.directory / "bomb.dmg";
  const std::string zeros(64 << 20, '\0');
  TalvoTest::writeIsoImage(image,
                           {{"a", IsoEntry::Type::file, zeros}, {"b", IsoEntry::Type::file, zeros}},
                           /*compressed=*/true);
  ASSERT_LT(fs::file_size(image), zeros.size() / 8);
  auto result =
      host.tool("hdiutil", {"attach", "-readonly", "-nobrowse", "-plist", image.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_NE(result.error.find("attach failed - the image is unsafe: its files would unpack to "
                              "more data than the image holds"),
            std::string::npos)
      << result.error;
  EXPECT_TRUE(host.volumeNames().empty());
  EXPECT_TRUE(attachedMountPoints().empty());

  // Compression as such is not refused: files that fit in the image come out whole.
  auto small = host.directory / "small.dmg";
  TalvoTest::writeIsoImage(small, {{"text", IsoEntry::Type::file, std::string(100000, 't')}},
                           /*compressed=*/true);
  auto mountPoint = fs::path(TalvoTest::mountPointOf(attach(small.string())));
  EXPECT_EQ(TalvoTest::readFile(mountPoint / "text"), std::string(100000, 't'));
}

// A few bytes of the primary volume descriptor can claim a root directory of 4 GiB, which the
// image reader would allocate at once, or a volume of terabytes, within which it would read any
// other directory: each claim beyond the image's end is refused before the reader sees it, as are
// blocks of a size that no writer uses and the other checks do not count in.
TEST_F(Hdiutil, AttachRefusesVolumeDescriptorsThatClaimMoreThanTheImage) {
  constexpr std::streamoff descriptor = 16 * 2048;
  const std::string beyond = "its volume descriptor claims more than the image holds";
  const struct Case {
    const char* name;
    std::streamoff offset;  // of a both-endian field of the descriptor
    int width;              // in bytes, of each of its two halves
    std::uint32_t value;
    std::string problem;
  } cases[] = {
      {"root directory of 4 GiB", descriptor + 156 + 10, 4, 0xFA000800, beyond},
      {"root directory beyond the end", descriptor + 156 + 2, 4, 0x00100000, beyond},
      {"volume beyond the end", descriptor + 80, 4, 0x7FFFFFFF, beyond},
      {"blocks of 512 bytes", descriptor + 128, 2, 512,
       "its volume descriptor claims blocks of other than 2048 bytes"},
  };
  for (const auto& c : cases) {
    auto image = host.directory / "claims.dmg";
    fs::remove(image);
    TalvoTest::writeIsoImage(image, {{"file", IsoEntry::Type::file, "x"}});
    {
      std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
      std::string field(2 * static_cast<std::size_t>(c.width), '\0');
      for (int i = 0; i < c.width; ++i) {
        field[static_cast<std::size_t>(i)] = field[field.size() - 1 - static_cast<std::size_t>(i)] =
            static_cast<char>((c.value >> (8 * i)) & 0xFF);
      }
      file.seekp(c.offset);
      file.write(field.data(), static_cast<std::streamsize>(field.size()));
      ASSERT_TRUE(file.good()) << c.name;
    }
    auto result =
        host.tool("hdiutil", {"attach", "-readonly", "-nobrowse", "-plist", image.string()});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.output, "") << c.name;
    EXPECT_EQ(result.error, "hdiutil: attach failed - the image is damaged: " + c.problem + "\n")
        << c.name;
    EXPECT_TRUE(host.volumeNames().empty()) << c.name;
    EXPECT_TRUE(attachedMountPoints().empty()) << c.name;
  }
}

// The image reader gives no reason for some failures of an image's data (an image found by the
// disk-image fuzzer): attach still reports the image as damaged and leaves nothing behind.
TEST_F(Hdiutil, AttachReportsDamageThatTheReaderGivesNoReasonFor) {
  const auto image = fs::path(TALVO_FIXTURES_DIR) / "images/file-data-failing-without-a-reason.dmg";
  auto result =
      host.tool("hdiutil", {"attach", "-readonly", "-nobrowse", "-plist", image.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.error, "hdiutil: attach failed - the image is damaged: no reason given\n");
  EXPECT_TRUE(host.volumeNames().empty());
  EXPECT_TRUE(attachedMountPoints().empty());
}

std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// A Rock Ridge continuation entry ("CE"): the block, offset and length of the area that holds a
// record's further entries, each both-endian.
std::string continuationEntry(std::uint32_t block, std::uint32_t offset, std::uint32_t length) {
  std::string entry = {'C', 'E', 28, 1};
  for (std::uint32_t value : {block, offset, length}) {
    for (int i = 0; i < 4; ++i) {
      entry += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    for (int i = 3; i >= 0; --i) {
      entry += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  }
  return entry;
}

// Continuation areas that keep the image reader going round for ever (an area naming a
// continuation in its own block, as the disk-image fuzzer found) or double its work with each
// area, and chains longer than any writer makes, are refused before the reader reads them;
// continuations as a writer makes them still attach.
TEST_F(Hdiutil, AttachRefusesContinuationsThatWouldKeepTheReaderGoing) {
  constexpr std::size_t block = 2048;
  const std::string longName(200, 'd');
  const std::string data(40 * block, 'Z');
  const std::string padding = {'P', 'D', 4, 1};  // an entry the reader accepts and ignores
  // The reader reads continuation areas in the blocks straight after a directory, one block
  // after another for as long as an area names one in the next block. In the images made here
  // that is the root's continuation block and the file's data after it: a chain of `areas`
  // areas from there, each naming the next `width` times, the last holding padding only.
  auto chain = [&](int areas, int width) {
    return [=](std::string& image, std::size_t record, std::uint32_t area) {
      const auto length = static_cast<std::uint32_t>(28 * width);
      image.replace(record, 28, continuationEntry(area, 0, length));
      for (int index = 0; index + 1 < areas; ++index) {
        std::string entries;
        for (int i = 0; i < width; ++i) {
          entries += continuationEntry(area + static_cast<std::uint32_t>(index) + 1, 0, length);
        }
        image.replace((area + static_cast<std::uint32_t>(index)) * block, entries.size(), entries);
      }
      image.replace((area + static_cast<std::uint32_t>(areas) - 1) * block, padding.size(),
                    padding);
    };
  };
  using Craft = std::function<void(std::string & image, std::size_t record, std::uint32_t area)>;
  const struct Case {
    const char* name;
    const char* fixture;  // an image found by the fuzzer, else one made and changed by `craft`
    Craft craft;
    const char* problem;  // nullptr: the image attaches
  } cases[] = {
      {"area naming its own block (found by the fuzzer)",
       "rock-ridge-continuation-loop.dmg",
       {},
       "a Rock Ridge continuation names the block it lies in"},
      {"area naming itself", nullptr,
       [](std::string& image, std::size_t record, std::uint32_t area) {
         const auto offset = littleEndian32(image, record + 12);
         image.replace(area * block + offset, 28, continuationEntry(area, offset, 28));
       },
       "a Rock Ridge continuation names the block it lies in"},
      {"areas each naming the next twice", nullptr, chain(36, 2),
       "a Rock Ridge area names two continuations"},
      {"a chain of 17 areas", nullptr, chain(17, 1),
       "its Rock Ridge continuations form a chain of more than 16 areas"},
      {"continuations as the writer makes them", nullptr,
       [](std::string&, std::size_t, std::uint32_t) {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = host.directory / "continuations.dmg";
    fs::remove(image);
    if (c.fixture) {
      fs::copy_file(fs::path(TALVO_FIXTURES_DIR) / "images" / c.fixture, image);
    } else {
      // The root's first record takes a continuation for its extension reference, the folder's
      // record one for its long name.
      TalvoTest::writeIsoImage(image, {{longName, IsoEntry::Type::directory, "", 0755},
                                       {"data", IsoEntry::Type::file, data}});
      std::string bytes = TalvoTest::readFile(image);
      const auto record = bytes.find(std::string{'C', 'E', 28, 1});
      const auto first = bytes.find(data);
      ASSERT_NE(record, std::string::npos);
      ASSERT_NE(first, std::string::npos);
      const auto area = littleEndian32(bytes, record + 4);
      ASSERT_EQ(area * block + block, first) << "the file's data follows the root's continuation";
      c.craft(bytes, record, area);
      TalvoTest::createFile(image, bytes, 0644);
    }
    auto result =
        host.tool("hdiutil", {"attach", "-readonly", "-nobrowse", "-plist", image.string()});
    if (!c.problem) {
      ASSERT_EQ(result.status, 0) << result.error;
      const auto mountPoints = attachedMountPoints();
      ASSERT_EQ(mountPoints.size(), 1U);
      EXPECT_TRUE(fs::is_directory(fs::path(mountPoints.front()) / longName));
      EXPECT_EQ(TalvoTest::readFile(fs::path(mountPoints.front()) / "data"), data);
      ASSERT_EQ(host.tool("hdiutil", {"detach", mountPoints.front()}).status, 0);
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error,
              std::string("hdiutil: attach failed - the image is damaged: ") + c.problem + "\n");
    EXPECT_TRUE(host.volumeNames().empty());
    EXPECT_TRUE(attachedMountPoints().empty());
  }
}

TEST_F(Hdiutil, VolumeNamesFromImagesAreMadeSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"../../evil", "..:..:evil"},
      {"..", "Untitled"},
      {std::string("tab\tname", 8), "tab_name"},
  };
  for (const auto& [volumeName, mounted] : cases) {
    auto image = host.directory / "named.dmg";
    fs::remove(image);
    TalvoTest::writeIsoImage(image, {{"file", IsoEntry::Type::file, "x"}});
    // The writer's default volume identifier, replaced in place.
    std::string field = volumeName;
    field.resize(32, ' ');
    ASSERT_EQ(TalvoTest::patchBytes(image, "CDROM" + std::string(27, ' '), field), 1);
    auto mountPoint = TalvoTest::mountPointOf(attach(image.string()));
    EXPECT_EQ(mountPoint, (host.volumes() / mounted).string()) << volumeName;
    EXPECT_EQ(host.tool("hdiutil", {"detach", mountPoint}).status, 0);
  }
}

TEST_F(Hdiutil, AttachRefusesWhatIsNotAnImage) {
  TalvoTest::createFile(host.directory / "random.dmg", std::string(70000, 'r'));
  TalvoTest::createFile(host.directory / "empty.dmg", "");
  fs::create_directories(host.directory / "folder.dmg");
  std::vector<std::string> names = {"random.dmg", "empty.dmg", "folder.dmg", "missing.dmg"};
  // What another account can leave at an image's name: each is refused at once.
  for (const auto& planted : TalvoTest::hostileFiles()) {
    names.push_back(TalvoTest::testName(planted.name) + ".dmg");
    planted.plant(host.directory / names.back());
  }
  for (const auto& name : names) {
    auto result = host.tool("hdiutil", {"attach", "-readonly", "-nobrowse", "-plist",
                                        (host.directory / name).string()});
    EXPECT_EQ(result.status, 1) << name;
    EXPECT_NE(result.error.find("attach failed"), std::string::npos) << result.error;
    EXPECT_TRUE(host.volumeNames().empty()) << name;
  }
}

TEST_F(Hdiutil, CreateRefusesWhatCouldNotBeAttached) {
  auto source = host.directory / "source";
  TalvoTest::createFile(source / "file", "x");
  const std::string image = (host.directory / "out.dmg").string();
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
  };
  auto outwardLink = host.directory / "linked";
  TalvoTest::createFile(outwardLink / "file", "x");
  fs::create_symlink("/etc/passwd", outwardLink / "passwd");
  auto climbing = host.directory / "climbing";
  TalvoTest::createFile(climbing / "file", "x");
  fs::create_symlink("../source", climbing / "up");
  const Case cases[] = {
      {"link out", {"create", "-srcfolder", outwardLink.string(), "-volname", "V", image}},
      {"link up", {"create", "-srcfolder", climbing.string(), "-volname", "V", image}},
      {"long name",
       {"create", "-srcfolder", source.string(), "-volname", std::string(33, 'v'), image}},
      {"slash in name", {"create", "-srcfolder", source.string(), "-volname", "a/b", image}},
      {"missing folder",
       {"create", "-srcfolder", (host.directory / "none").string(), "-volname", "V", image}},
      {"no output", {"create", "-srcfolder", source.string(), "-volname", "V"}},
      {"unknown option", {"create", "-srcfolder", source.string(), "-bogus", image}},
      {"no verb", {}},
      {"unknown verb", {"mount", image}},
      {"attach without image", {"attach", "-plist"}},
      {"detach without target", {"detach"}},
  };
  for (const auto& c : cases) {
    auto result = host.tool("hdiutil", c.arguments);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_FALSE(result.error.empty()) << c.name;
    EXPECT_FALSE(fs::exists(image)) << c.name;
  }
  // Nothing but the source folders was left in the directory (no temporary images).
  for (const auto& entry : fs::directory_iterator(host.directory.path())) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }

  // An existing image is replaced only when asked to.
  TalvoTest::createFile(image, "keep");
  EXPECT_EQ(host.tool("hdiutil", {"create", "-srcfolder", source.string(), "-volname", "V", image})
                .status,
            1);
  EXPECT_EQ(TalvoTest::readFile(image), "keep");
  EXPECT_EQ(
      host.tool("hdiutil", {"create", "-ov", "-srcfolder", source.string(), "-volname", "V", image})
          .status,
      0);
  EXPECT_NE(TalvoTest::readFile(image), "keep");
}

}  // namespace
