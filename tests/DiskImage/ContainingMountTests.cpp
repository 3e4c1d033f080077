/*
 * Checks which mount point containingMount picks for a bundle path, given a property list of
 * attached disk images. Small builders nest mount points into entities, entities into images and
 * images into the information dictionary. Each row of the table hands one such tree and one bundle
 * path to the parameterized test, which compares the answer with the expected mount or with none.
 * A separate test changes the volumes root, to show that the folder comes from the profile and is
 * not fixed to /Volumes/.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "InstallerCore/InstallerDiskImage.hpp"
#include "Platform/PropertyList.hpp"

namespace {

namespace DiskImage = InstallerCore::InstallerDiskImage;
using Platform::PropertyList;

// Takes a PropertyList instead of a string, so that a row can also pass a mount point of the wrong
// type, such as the number 42.
PropertyList entity(PropertyList mountPoint) {
  return PropertyList::Dictionary{{"content-hint", "Apple_HFS"}, {"mount-point", mountPoint}};
}
PropertyList entityWithoutMountPoint() {
  return PropertyList::Dictionary{{"content-hint", "GUID_partition_scheme"}};
}
PropertyList image(PropertyList entities) {
  return PropertyList::Dictionary{{"image-path", "/Users/me/Downloads/x.dmg"},
                                  {"system-entities", entities}};
}
PropertyList information(PropertyList images) {
  return PropertyList::Dictionary{{"framework", "1.0"}, {"images", images}};
}
// One image per mount point, each with a partition entity before its volume.
PropertyList attached(const std::vector<std::string>& mountPoints) {
  PropertyList::Array images;
  for (const auto& mountPoint : mountPoints) {
    // The entity without a mount point comes first, so a lookup that stopped at an image's first
    // entity would find nothing in these rows.
    images.push_back(image(PropertyList::Array{entityWithoutMountPoint(), entity(mountPoint)}));
  }
  return information(images);
}

struct MountCase {
  const char* what;
  PropertyList information;
  std::string bundle;
  std::optional<std::string> mount;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's description
// where it would otherwise dump the bytes of the struct.
void PrintTo(const MountCase& row, std::ostream* out) {
  *out << row.what;
}

class ContainingMount : public ::testing::TestWithParam<MountCase> {
 protected:
  // Fills in just the volumes root; the other fields of the system keep their defaults.
  static Platform::System macOS() {
    Platform::System system;
    system.volumesRoot = "/Volumes/";
    return system;
  }
};

TEST_P(ContainingMount, FindsTheVolumeThatHoldsTheBundle) {
  EXPECT_EQ(DiskImage::containingMount(GetParam().information, GetParam().bundle, macOS()),
            GetParam().mount);
}

// Has no trailing slash, so that rows can append " 2" to name a sibling volume as well as
// "/Installer.app" to name something inside.
const std::string setup = "/Volumes/Setup";

// Paths are compared by whole components after dots are resolved. "/Volumes/Setup 2/Installer.app"
// begins with the text "/Volumes/Setup" but is not inside it;
// "/Volumes/Setup/../../Users/Setup/Installer.app" reduces to "/Users/Setup/Installer.app", which
// lies outside the volumes folder. A value of the wrong type costs the list that holds it: a stray
// among the entities empties that one image and the search goes on to the next, while a stray
// among the images leaves no images at all.
INSTANTIATE_TEST_SUITE_P(
    Rows, ContainingMount,
    ::testing::Values(
        MountCase{"bundle on the volume", attached({setup}), setup + "/Installer.app", setup},
        MountCase{"bundle deeper on the volume", attached({setup}), setup + "/Talvo/Installer.app/",
                  setup},
        MountCase{"bundle outside the volumes folder", attached({setup, "/Users/me"}),
                  "/Users/me/Installer.app", std::nullopt},
        MountCase{"sibling volume whose name begins with the mount point", attached({setup}),
                  setup + " 2/Installer.app", std::nullopt},
        MountCase{"the right one of two siblings", attached({setup, setup + " 2"}),
                  setup + " 2/Installer.app", setup + " 2"},
        MountCase{"the mount point itself is no bundle inside it", attached({setup}), setup,
                  std::nullopt},
        MountCase{"a mount point outside the volumes folder", attached({"/Volumes"}),
                  setup + "/Installer.app", std::nullopt},
        MountCase{"a mount point elsewhere", attached({"/private/tmp/mnt"}),
                  "/private/tmp/mnt/Installer.app", std::nullopt},
        MountCase{"dot components are removed", attached({setup}),
                  "/Volumes/Other/.././Setup/./Installer.app", setup},
        MountCase{"dot-dot leaves the volumes folder", attached({setup}),
                  setup + "/../../Users/Setup/Installer.app", std::nullopt},
        MountCase{"first entity without a mount point, second with one",
                  information(PropertyList::Array{
                      image(PropertyList::Array{entityWithoutMountPoint(), entity(setup)})}),
                  setup + "/Installer.app", setup},
        MountCase{"a mount point that is not a string is skipped",
                  information(PropertyList::Array{
                      image(PropertyList::Array{entity(PropertyList(42)), entity(setup)})}),
                  setup + "/Installer.app", setup},
        MountCase{"the first matching image in order",
                  information(PropertyList::Array{image(PropertyList::Array{entity("/Volumes/A")}),
                                                  image(PropertyList::Array{entity(setup)}),
                                                  image(PropertyList::Array{entity(setup)})}),
                  setup + "/Installer.app", setup},
        MountCase{"entities of another type make that image empty",
                  information(PropertyList::Array{
                      image(PropertyList("entities")),
                      image(PropertyList::Array{entity(setup), PropertyList("stray")}),
                      image(PropertyList::Array{entity(setup)})}),
                  setup + "/Installer.app", setup},
        MountCase{
            "images of another type count as none",
            information(PropertyList::Dictionary{{"0", image(PropertyList::Array{entity(setup)})}}),
            setup + "/Installer.app", std::nullopt},
        MountCase{"an array of images holding a stray value counts as none",
                  information(PropertyList::Array{image(PropertyList::Array{entity(setup)}),
                                                  PropertyList(true)}),
                  setup + "/Installer.app", std::nullopt},
        MountCase{"no images key", PropertyList(), setup + "/Installer.app", std::nullopt},
        MountCase{"information that is no dictionary", PropertyList(PropertyList::Array{}),
                  setup + "/Installer.app", std::nullopt}));

TEST(ContainingMountOnLinux, BelowTheVolumesFolderMeansBelowTheProfilesVolumesRoot) {
  Platform::System system;
  system.volumesRoot = "/home/me/.local/share/talvo-platform/Volumes/";
  const std::string mount = "/home/me/.local/share/talvo-platform/Volumes/Setup";
  // Both volumes are attached in every check below, so the volumes root alone decides which bundle
  // is found.
  auto info = attached({setup, mount});
  EXPECT_EQ(DiskImage::containingMount(info, mount + "/Installer.app", system), mount);
  EXPECT_EQ(DiskImage::containingMount(info, setup + "/Installer.app", system), std::nullopt)
      << "/Volumes/ is not this profile's volumes folder";

  system.volumesRoot = "/home/me/.local/share/talvo-platform/Volumes";  // no trailing slash
  // The root works with or without its final slash; the result is the same mount point.
  EXPECT_EQ(DiskImage::containingMount(info, mount + "/Installer.app", system), mount);

  // An empty root has to match nothing. Used as a plain text prefix it would match every path, and
  // the attached volume would wrongly be found.
  system.volumesRoot.clear();
  EXPECT_EQ(DiskImage::containingMount(info, mount + "/Installer.app", system), std::nullopt)
      << "a profile without a volumes folder has no volumes";
}

}  // namespace
