// The tree an image's entries make, judged before anything is written: its limits at their edges,
// each name counted once whatever the depth of its folder.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DiskImage.hpp"
#include "ImageTree.hpp"

namespace {

using DiskImage::ImageLimits;
using DiskImage::ImageTree;

const std::string damaged = "the image is damaged: ";

std::string failure(const std::function<void()>& work) {
  try {
    work();
  } catch (const DiskImage::Failure& error) {
    return error.what();
  }
  return {};
}

TEST(ImageTree, TakesWhatTheLimitsAllowAndRefusesOneMore) {
  {
    ImageTree tree;
    std::string path;
    for (std::size_t level = 1; level <= ImageLimits::levels; ++level) {
      path += (level == 1 ? "" : "/") + std::string("d");
      tree.add(path, ImageTree::Kind::folder);
    }
    EXPECT_EQ(failure([&] { tree.add(path + "/d", ImageTree::Kind::file); }),
              damaged + "it nests entries more than 64 levels deep");
  }
  {
    ImageTree tree;
    const std::string folder(ImageLimits::pathBytes - 2, 'f');
    tree.add(folder, ImageTree::Kind::folder);
    tree.add(folder + "/a", ImageTree::Kind::file);
    EXPECT_EQ(failure([&] { tree.add(folder + "/bb", ImageTree::Kind::file); }),
              damaged + "it holds a path longer than 1,024 bytes");
    tree.addLinkTarget(std::string(ImageLimits::pathBytes, 't'));
    EXPECT_EQ(failure([&] { tree.addLinkTarget(std::string(ImageLimits::pathBytes + 1, 't')); }),
              damaged + "it holds a path longer than 1,024 bytes");
    // A hard link to a path that no entry can have is a link to nothing.
    EXPECT_NE(failure([&] {
                tree.requireLinkableFile("h", std::string(5000, 'x'));
              }).find("is a hard link to"),
              std::string::npos);
  }
  {
    ImageTree tree;
    for (std::size_t index = 0; index < ImageLimits::entries; ++index) {
      tree.add(std::to_string(index), ImageTree::Kind::file);
    }
    EXPECT_EQ(failure([&] { tree.add("one more", ImageTree::Kind::file); }),
              damaged + "it holds more than 100,000 entries");
  }
}

// 16 MiB of names in files of 500-byte names inside a folder of a 500-byte name: counting each
// entry's whole path would stop at half of it.
TEST(ImageTree, CountsEachNameOnceWithTheLinkTargets) {
  ImageTree tree;
  const std::string folder(500, 'f');
  tree.add(folder, ImageTree::Kind::folder);
  std::size_t used = folder.size();
  for (std::size_t index = 0; used + 500 <= ImageLimits::nameBytes; ++index, used += 500) {
    std::string name = std::to_string(index);
    name.resize(500, 'n');
    tree.add(folder + "/" + name, ImageTree::Kind::file);
  }
  tree.addLinkTarget(std::string(ImageLimits::nameBytes - used, 't'));
  EXPECT_EQ(failure([&] { tree.add("x", ImageTree::Kind::file); }),
            damaged + "its names take more than 16 MiB");
  EXPECT_EQ(failure([&] { tree.addLinkTarget("x"); }), damaged + "its names take more than 16 MiB");
}

// What the tree refuses as unsafe: an entry that would make the unpacker invent a folder, or write
// through a file or link, or a second entry of a name.
TEST(ImageTree, RefusesEntriesOutsideTheFoldersItHolds) {
  ImageTree tree;
  tree.add("folder", ImageTree::Kind::folder);
  tree.add("folder/file", ImageTree::Kind::file);
  tree.add("link", ImageTree::Kind::link);
  const struct Case {
    const char* path;
    const char* problem;
  } cases[] = {
      {"missing/file", "the entry missing/file lies in a folder that the image does not hold"},
      {"folder/file/x", "the entry folder/file/x lies beneath folder/file, which is not a folder"},
      {"link/x", "the entry link/x lies beneath link, which is not a folder"},
      {"folder/file", "two entries are named folder/file"},
      {"folder", "two entries are named folder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { tree.add(c.path, ImageTree::Kind::file); }),
              std::string("the image is unsafe: ") + c.problem);
  }
  EXPECT_EQ(failure([&] { tree.requireLinkableFile("h", "folder/file"); }), "");
  EXPECT_NE(failure([&] { tree.requireLinkableFile("h", "folder"); }), "");
  EXPECT_NE(failure([&] { tree.requireLinkableFile("h", "link"); }), "");
}

}  // namespace
