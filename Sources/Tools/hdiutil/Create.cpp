#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "DiskImage.hpp"
#include "ImagePaths.hpp"
#include "IsoWriter.hpp"
#include "Platform/FileIO.hpp"

namespace DiskImage {
namespace {

namespace fs = std::filesystem;

// The tree below `folder` as image nodes, parents holding their children. Links are recorded as
// links, never followed; anything that is not a file, folder or link is refused.
void collect(const fs::path& folder, const std::string& relative, IsoNode& node) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; it != end; it.increment(error)) {
    if (error) {
      break;
    }
    auto child = std::make_unique<IsoNode>();
    child->name = it->path().filename().string();
    child->source = it->path();
    const std::string path = relative.empty() ? child->name : relative + "/" + child->name;
    if (auto problem = entryPathProblem(path)) {
      throw Failure(*problem);
    }
    if (::lstat(it->path().c_str(), &child->info) != 0) {
      throw Failure("cannot read " + it->path().string() + ": " + std::strerror(errno));
    }
    switch (child->info.st_mode & S_IFMT) {
      case S_IFDIR:
        collect(it->path(), path, *child);
        break;
      case S_IFREG:
        break;
      case S_IFLNK: {
        std::string target(static_cast<std::size_t>(child->info.st_size) + 1, '\0');
        ssize_t length = ::readlink(it->path().c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
          throw Failure("cannot read the link " + it->path().string());
        }
        target.resize(static_cast<std::size_t>(length));
        // An image that could not be attached is refused now, not when it is attached.
        if (auto problem = linkTargetProblem(path, target)) {
          throw Failure(*problem);
        }
        child->linkTarget = std::move(target);
        break;
      }
      default:
        throw Failure(it->path().string() +
                      " is not a file, folder or link and cannot go into an image");
    }
    node.children.push_back(std::move(child));
  }
  if (error) {
    throw Failure("cannot read " + folder.string() + ": " + error.message());
  }
}

}  // namespace

void create(const fs::path& sourceFolder, const std::string& volumeName, const fs::path& output,
            bool overwrite) {
  if (auto problem = volumeNameProblem(volumeName)) {
    throw Failure(*problem);
  }
  IsoNode root;
  if (::stat(sourceFolder.c_str(), &root.info) != 0 || !S_ISDIR(root.info.st_mode)) {
    throw Failure(sourceFolder.string() + " is not a folder");
  }
  struct stat outputInfo {};
  if (::lstat(output.c_str(), &outputInfo) == 0 && !overwrite) {
    throw Failure(output.string() + " already exists");
  }
  collect(sourceFolder, "", root);

  // Written beside the output and renamed over it: a failed run leaves no partial image.
  try {
    Platform::AtomicReplacement image(fs::absolute(output), 0644);
    writeIsoImage(image.fd(), root, volumeName);
    image.commit();
  } catch (const fs::filesystem_error& error) {
    throw Failure("cannot write " + output.string() + ": " + error.code().message());
  }
}

}  // namespace DiskImage
