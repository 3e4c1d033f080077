/*
 * Runs scheduleEjection against recorded fakes and then against a real attached image. The
 * ScheduleEjection fixture replaces every tool, including the shell, so its tests can tell from
 * the call log how far the function got and from standard error whether it reported anything. The
 * RealImage fixture creates and attaches images with the project's disk image tool, runs a small
 * helper program as the installer and waits for the detached script that the helper leaves behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "FakeTools.hpp"
#include "InstallerCore/InstallerDiskImage.hpp"
#include "Platform/DiskImageInfo.hpp"
#include "Platform/PropertyList.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;
namespace DiskImage = InstallerCore::InstallerDiskImage;
using Platform::PropertyList;
using TalvoTest::FakeTools;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* deferredLine = "Installer disk image ejection deferred: ";
const std::string setup = "/Volumes/Setup";
const std::string bundle = setup + "/Talvo Installer.app";

// Builds the XML that the fake hdiutil prints for its info request: one image per mount point,
// each with an empty entity ahead of the volume.
std::string informationListing(const std::vector<std::string>& mountPoints) {
  PropertyList::Array images;
  for (const auto& mountPoint : mountPoints) {
    PropertyList::Dictionary volume;
    volume.emplace("mount-point", mountPoint);
    PropertyList::Array entities{PropertyList::Dictionary{}, std::move(volume)};
    PropertyList::Dictionary image;
    image.emplace("system-entities", std::move(entities));
    images.emplace_back(std::move(image));
  }
  PropertyList::Dictionary information;
  information.emplace("images", std::move(images));
  return PropertyList(std::move(information)).xml();
}

// The shell is never started unless every check before it passed: the fake shell records
// itself, and nothing else may run.
class ScheduleEjection : public ::testing::Test {
 protected:
  // recordShell changes tools.system.sh, so it has to run before a test passes or copies the
  // system.
  ScheduleEjection() {
    tools.system.volumesRoot = "/Volumes/";
    tools.recordShell();
  }
  // Returns what was written to standard error during the call; an empty string means the function
  // stayed silent.
  std::string schedule(const fs::path& location) {
    return TalvoTest::capturedLog([&] { DiskImage::scheduleEjection(location, tools.system); });
  }

  FakeTools tools;
};

// The one place where the test process adopts what a detached script leaves.
struct Subreaper {
  // Orphaned descendants are handed to this process instead of init, which lets waitForAnyChild
  // reap them. It has to be in force before the script's parent exits.
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  // Switched off again so that later tests in the same process do not collect orphans.
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(ScheduleEjection, StartsTheScriptDetachedWithItsDataAsParameters) {
  tools.answerInfo(informationListing({"/Volumes/Other", setup}));
  EXPECT_EQ(schedule(bundle), "");
  // scheduleEjection runs in this process, so the shell is a direct child and no Subreaper is
  // needed. The shell writes its records while running detached, so they can be read only after
  // this wait.
  ASSERT_EQ(TalvoTest::waitForAnyChild(std::chrono::seconds(20)), 0);

  EXPECT_THAT(tools.shellArguments(),
              ElementsAre("-c", DiskImage::ejectionScript(tools.system), "talvo-installer-eject",
                          std::to_string(::getpid()), setup));
  // A working directory on the volume would keep the volume busy and make the detach fail.
  EXPECT_EQ(tools.shellFact("cwd"), "/");
  // A session leader's session id equals its process id.
  EXPECT_EQ(tools.shellFact("session"), tools.shellFact("pid")) << "leads a session of its own";
  EXPECT_EQ(tools.shellFact("streams"), "/dev/null /dev/null /dev/null");
  EXPECT_EQ(tools.calls().front(), "hdiutil [info] [-plist]");
}

struct SilentCase {
  const char* what;
  std::string bundle, output;
  int status;
  std::vector<std::string> calls;
};

TEST_F(ScheduleEjection, ReturnsSilentlyWhenThereIsNothingToEject) {
  const std::vector<std::string> info = {"hdiutil [info] [-plist]"};
  // In the first two rows the path alone settles the matter, so not even the information tool
  // runs. "/Volumesx/Setup" begins with the text "/Volumes" but does not lie below "/Volumes/". In
  // the third row the listing would match, yet exit status 1 means it is not used.
  const std::vector<SilentCase> cases = {
      {"not on a volume", "/Users/me/Talvo Installer.app", informationListing({setup}), 0, {}},
      {"on a volume of another profile",
       "/Volumesx/Setup/Talvo Installer.app",
       informationListing({setup}),
       0,
       {}},
      {"information tool fails", bundle, informationListing({setup}), 1, info},
      {"information that is no dictionary", bundle, PropertyList(PropertyList::Array{}).xml(), 0,
       info},
      {"no image holds the bundle", bundle, informationListing({setup + " 2", "/Volumes/A"}), 0,
       info},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    // The fakes append to one log and all rows share it, so the calls of the previous row have to
    // go first.
    fs::remove(tools.folder / "calls.log");
    tools.answerInfo(row.output, row.status);
    EXPECT_EQ(schedule(row.bundle), "");
    EXPECT_EQ(tools.calls(), row.calls) << "the shell is not started";
  }
}

TEST_F(ScheduleEjection, LogsOnceAndReturnsWhenAToolCannotRunOrTheOutputDoesNotParse) {
  tools.answerInfo("this is no property list");
  auto log = schedule(bundle);
  EXPECT_THAT(log, HasSubstr(deferredLine));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  tools.answerInfo(informationListing({setup}));
  // Each variant is a copy with one tool changed, so a failure can come only from that tool. Here
  // the listing is read and matches, and starting the shell is what fails.
  auto missingShell = tools.system;
  missingShell.sh = (tools.folder / "absent-sh").string();
  log = TalvoTest::capturedLog([&] { DiskImage::scheduleEjection(bundle, missingShell); });
  EXPECT_THAT(log, HasSubstr(deferredLine));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  auto missingTool = tools.system;
  missingTool.hdiutil = (tools.folder / "absent-hdiutil").string();
  log = TalvoTest::capturedLog([&] { DiskImage::scheduleEjection(bundle, missingTool); });
  EXPECT_THAT(log, HasSubstr(deferredLine));

  auto relativeTool = tools.system;
  relativeTool.hdiutil = "hdiutil";
  log = TalvoTest::capturedLog([&] { DiskImage::scheduleEjection(bundle, relativeTool); });
  EXPECT_THAT(log, HasSubstr(deferredLine)) << "tools are started by absolute path only";
  // Covers all the attempts above: the fake shell would have written this file had any of them
  // started it.
  EXPECT_FALSE(fs::exists(tools.folder / "sh-arguments"));
}

// The real thing: an image made and attached by the disk image tool holds the "installer",
// which schedules the ejection and exits; the script then detaches the image by itself.
class RealImage : public ::testing::Test {
 protected:
  RealImage() {
    fs::create_directories(home);
    fs::create_directories(root);
    // Every tool run gets these variables, which keep its home, cache and platform root inside the
    // temporary directory.
    environment = {{"HOME", home.string()},
                   {"TALVO_PLATFORM_ROOT", root.string()},
                   {"XDG_CACHE_HOME", (home / ".cache").string()}};
  }
  TalvoTest::ToolResult hdiutil(const std::vector<std::string>& arguments) const {
    return TalvoTest::runTool(TalvoTest::toolPath("hdiutil"), arguments, environment);
  }
  // Makes an image holding an installer bundle and attaches it; returns the mount point.
  std::string attachInstallerImage(const std::string& volumeName) {
    // The volume name is part of the folder and image names, so one test can make several images
    // side by side.
    const auto source = directory / ("source-" + volumeName);
    TalvoTest::createFile(source / "Talvo Installer.app" / "Contents" / "Info.plist",
                          "<plist><dict/></plist>\n");
    TalvoTest::createFile(source / "Talvo Installer.app" / "Contents" / "MacOS" / "Installer",
                          "#!/bin/sh\n", 0755);
    const auto image = (directory / (volumeName + ".dmg")).string();
    auto created =
        hdiutil({"create", "-srcfolder", source.string(), "-volname", volumeName, image});
    EXPECT_EQ(created.status, 0) << created.error;
    auto attached = hdiutil({"attach", "-readonly", "-nobrowse", "-plist", image});
    EXPECT_EQ(attached.status, 0) << attached.error;
    const auto mountPoints =
        Platform::DiskImageInfo::mountPoints(PropertyList::parse(attached.output));
    // A helper that returns a value cannot use ASSERT, so it records the failure and returns an
    // empty path for the caller to check.
    if (!mountPoints || mountPoints->empty()) {
      ADD_FAILURE() << "no mount point in " << attached.output;
      return {};
    }
    return mountPoints->front();
  }
  std::vector<std::string> attachedMountPoints() const {
    auto info = hdiutil({"info", "-plist"});
    EXPECT_EQ(info.status, 0) << info.error;
    return Platform::DiskImageInfo::attachedMountPoints(PropertyList::parse(info.output));
  }

  TalvoTest::TemporaryDirectory directory{"talvo-eject-real"};
  fs::path home = directory / "home", root = directory / "platform";
  std::map<std::string, std::string> environment;
};

TEST_F(RealImage, TheScriptDetachesTheInstallersImageAfterTheInstallerHasExited) {
  const auto mountPoint = attachInstallerImage("Talvo Installer");
  const auto other = attachInstallerImage("Other");
  ASSERT_FALSE(mountPoint.empty());
  ASSERT_TRUE(fs::is_directory(fs::path(mountPoint) / "Talvo Installer.app"));
  // Appending an empty component gives the path its final slash: ".../Volumes/".
  const auto volumesRoot = fs::canonical(root) / "Volumes" / "";

  // Must exist before the helper runs. The helper exits at once, and its script would otherwise
  // pass to init, where this test could not wait for it.
  Subreaper adopting;
  auto installer = TalvoTest::runTool(
      TALVO_SCHEDULE_EJECTION,
      {TalvoTest::toolPath("hdiutil"), volumesRoot.string(), mountPoint + "/Talvo Installer.app"},
      environment);
  ASSERT_EQ(installer.status, 0) << installer.error;
  EXPECT_EQ(installer.error, "") << "nothing deferred";

  // The script polls once a second for the installer to be gone, then detaches.
  ASSERT_EQ(TalvoTest::waitForAnyChild(std::chrono::seconds(30)), 0);
  // Status 0 alone does not prove a detach, because the script also ends with 0 when it gives up
  // after ten probes. The vanished mount point and the listing below do.
  EXPECT_FALSE(fs::exists(mountPoint));
  EXPECT_THAT(attachedMountPoints(), ElementsAre(other)) << "only the installer's image goes";
}

}  // namespace
