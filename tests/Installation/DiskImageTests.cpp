/*
 * Attaches and detaches disk images through InstallerDiskImage and checks the mount points, the
 * arguments given to the tool and the errors raised. Each test builds its own Host, whose `system`
 * names the tools that the tested code runs. Where the tool's answer matters, a test points
 * `system.hdiutil` at a shell script or at a path that does not exist. The Host's own listing and
 * clean-up look the tool up separately, so they still work on the real attachments after such a
 * replacement.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Installation/InstallationHost.hpp"
#include "InstallerCore/InstallerDiskImage.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/PropertyListError.hpp"

namespace {

using InstallationTest::Host;
namespace fs = std::filesystem;
namespace DiskImage = InstallerCore::InstallerDiskImage;

TEST(DiskImageAttach, AttachesReadOnlyBelowTheVolumesAndDetaches) {
  Host host;
  auto release = host.release();
  auto mountPoint = DiskImage::attach(release.image, host.system);
  // The expected folder is resolved first, so a symbolic link in the path of the test's directory
  // does not make two names of one folder compare unequal.
  EXPECT_EQ(fs::path(mountPoint).parent_path(), fs::canonical(host.platformRoot() / "Volumes"));
  EXPECT_EQ(host.attachedVolumes(), std::vector<std::string>{mountPoint});
  EXPECT_TRUE(host.accepts(fs::path(mountPoint) / "Talvo.app"));

  DiskImage::detach(mountPoint, host.system);
  EXPECT_TRUE(host.attachedVolumes().empty());
  EXPECT_FALSE(fs::exists(mountPoint));
  // Detaching again fails in the tool, which is only logged.
  EXPECT_NO_THROW(DiskImage::detach(mountPoint, host.system));
  host.system.hdiutil = (host.work() / "missing-hdiutil").string();
  EXPECT_NO_THROW(DiskImage::detach(mountPoint, host.system));
}

TEST(DiskImageAttach, AnImageTheToolRefusesIsTheRunnersError) {
  Host host;
  // The file exists and is readable, so the refusal comes from the tool looking at its content.
  // The expected text carries the tool's name and its exit status, 1.
  TalvoTest::writeFile(host.work() / "garbage.dmg", std::string(70000, 'x'));
  try {
    DiskImage::attach(host.work() / "garbage.dmg", host.system);
    FAIL() << "attached garbage";
  } catch (const InstallerCore::InstallerError& error) {
    EXPECT_EQ(error.message(), "System verification or installation failed (hdiutil: 1)");
  }
  EXPECT_TRUE(host.attachedVolumes().empty());
}

TEST(DiskImageAttach, TheMountPointIsTheFirstMountedEntityInOrder) {
  Host host;
  const std::string header =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  // Each output is what the tool prints on success. Entities are taken in order: with /Volumes/A
  // and /Volumes/B the answer is /Volumes/A, and a dictionary without a mount point is passed
  // over. An entity that is not a dictionary spoils the whole list, even when a later one has a
  // usable mount point.
  struct Case {
    const char* name;
    std::string output;
    std::string mountPoint;  // "" when attach must fail with "Cannot mount application package"
  } cases[] = {
      {"SecondEntityMounted",
       header +
           "<key>system-entities</key><array><dict><key>dev-entry</key><string>/dev/disk9</string>"
           "</dict><dict><key>mount-point</key><string>/Volumes/Talvo</string></dict></array>"
           "</dict></plist>",
       "/Volumes/Talvo"},
      {"TwoMounted",
       header + "<key>system-entities</key><array><dict><key>mount-point</key><string>/Volumes/A</"
                "string>"
                "</dict><dict><key>mount-point</key><string>/Volumes/B</string></dict></array>"
                "</dict></plist>",
       "/Volumes/A"},
      {"MountPointNotAString",
       header + "<key>system-entities</key><array><dict><key>mount-point</key><integer>1</integer>"
                "</dict></array></dict></plist>",
       ""},
      {"NoEntities", header + "<key>images</key><array/></dict></plist>", ""},
      {"EntitiesNotAnArray",
       header + "<key>system-entities</key><string>/Volumes/Talvo</string></dict></plist>", ""},
      {"EntityNotADictionary",
       header + "<key>system-entities</key><array><string>x</string><dict><key>mount-point</key>"
                "<string>/Volumes/Talvo</string></dict></array></dict></plist>",
       ""},
      {"TopLevelArray",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict><key>mount-point</key>"
       "<string>/Volumes/Talvo</string></dict></array></plist>",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TalvoTest::writeFile(host.work() / "attach-output.plist", c.output);
    // The script prints the prepared list whatever its arguments are and exits with 0, so any.dmg
    // need not exist.
    host.system.hdiutil =
        host.script("scripted-hdiutil",
                    "cat '" + (host.work() / "attach-output.plist").string() + "'\n")
            .string();
    if (c.mountPoint.empty()) {
      try {
        DiskImage::attach(host.work() / "any.dmg", host.system);
        ADD_FAILURE() << "attached";
      } catch (const InstallerCore::InstallerError& error) {
        EXPECT_EQ(error.message(), "Cannot mount application package");
      }
    } else {
      EXPECT_EQ(DiskImage::attach(host.work() / "any.dmg", host.system), c.mountPoint);
    }
  }
  // Text that is no property list at all surfaces as the parser's error, unlike a readable list
  // without a usable mount point.
  host.system.hdiutil = host.script("chatty-hdiutil", "echo attached\n").string();
  EXPECT_THROW(DiskImage::attach(host.work() / "any.dmg", host.system),
               Platform::PropertyListError);
}

TEST(DiskImageAttach, TheToolIsGivenTheImageAsOneArgument) {
  Host host;
  auto arguments = host.work() / "arguments";
  // One line per argument makes a split name visible: broken at its spaces, the name would take
  // several lines. Exit status 1 makes attach throw once the arguments are recorded, so the script
  // needs no mount point to report.
  host.system.hdiutil =
      host.script("recording-hdiutil", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                                           arguments.string() + "'; done\nexit 1\n")
          .string();
  EXPECT_THROW(DiskImage::attach(host.work() / "name with spaces; $(x).dmg", host.system),
               InstallerCore::InstallerError);
  EXPECT_EQ(TalvoTest::readFile(arguments),
            "attach\n-readonly\n-nobrowse\n-plist\n" +
                (host.work() / "name with spaces; $(x).dmg").string() + "\n");
}

}  // namespace

namespace {

TEST(DiskImageLeftovers, OnlyImagesOfThePrivateCacheAreDetached) {
  Host host;
  auto release = host.release();
  const fs::path cache = host.work() / "cache";
  fs::create_directories(cache / "inner");
  fs::copy_file(release.image, cache / "a.dmg");
  fs::copy_file(release.image, cache / "inner" / "b.dmg");
  // Two runs killed while the first image was attached, and images that are not the cache's.
  std::vector<std::string> leftovers{DiskImage::attach(cache / "a.dmg", host.system),
                                     DiskImage::attach(cache / "a.dmg", host.system)};
  // This image lies in a subfolder of the cache and stays attached: only images directly in the
  // cache folder count as leftovers. Of the four attachments, the two of a.dmg go and two remain.
  const auto inner = DiskImage::attach(cache / "inner" / "b.dmg", host.system);
  const auto elsewhere = DiskImage::attach(release.image, host.system);
  ASSERT_EQ(host.attachedVolumes().size(), 4U);

  DiskImage::detachLeftovers(cache, host.system);
  auto attached = host.attachedVolumes();
  std::sort(attached.begin(), attached.end());
  std::vector<std::string> expected{inner, elsewhere};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(attached, expected);
  for (const auto& volume : leftovers) {
    EXPECT_FALSE(fs::exists(volume));
  }

  // Nothing of the cache's left: nothing happens, and a tool that cannot run is only logged.
  DiskImage::detachLeftovers(cache, host.system);
  host.system.hdiutil = (host.work() / "missing-hdiutil").string();
  DiskImage::detachLeftovers(cache, host.system);
  // The lookup behind this call does not use the replaced `system.hdiutil`, so the two remaining
  // images can still be detached.
  host.detachAll();
}

}  // namespace
