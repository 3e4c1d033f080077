#include "ReleaseBuilder.hpp"

#include <fcntl.h>
#include <openssl/objects.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "FeedSigning.hpp"
#include "Platform/CodeSigner.hpp"
#include "Platform/CodeSigning.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Process.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/Regex.hpp"
#include "Platform/TrustedProgram.hpp"
#include "Platform/UniversalBinary.hpp"
#include "ReleaseFeed.hpp"
#include "ReleaseVerifier.hpp"

namespace ReleaseBuilder {
namespace {

namespace fs = std::filesystem;
namespace CS = Platform::CodeSigning;

// A private working directory inside the output directory (so that finished files are moved
// into place by rename), removed with its contents at the end.
class Staging {
 public:
  explicit Staging(const fs::path& output) {
    std::string pattern = (output / ".talvo-release-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      throw std::system_error(errno, std::generic_category(), "Cannot create a staging folder");
    }
    path_ = pattern;
  }
  ~Staging() {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(path_, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory(error) && !it->is_symlink(error)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
      }
    }
    fs::remove_all(path_, error);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool matches(const char* pattern, const std::string& text) {
  return Platform::Regex(pattern).search(text);
}

// Sets the modification (and access) time of `path` itself, a link's own included.
void setTime(const fs::path& path, std::time_t time) {
  const struct timespec times[2] = {{time, 0}, {time, 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot set the time of " + path.string());
  }
}

std::time_t modificationTime(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
  }
  return info.st_mtim.tv_sec;
}

// The newest modification time of anything in the tree, links themselves included.
std::time_t newestTime(const fs::path& root) {
  std::time_t newest = modificationTime(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    newest = std::max(newest, modificationTime(it->path()));
  }
  return newest;
}

// Gives every entry of the tree a time no later than `time`; what was written since `started`
// (the signature, the new Info.plist, the universal program, the folders they changed) takes
// `time` itself, so that the image holds no trace of when it was built.
void stampTimes(const fs::path& root, std::time_t time, std::time_t started) {
  auto stamp = [&](const fs::path& path) {
    const std::time_t current = modificationTime(path);
    setTime(path, current >= started ? time : std::min(current, time));
  };
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    stamp(it->path());
  }
  stamp(root);
}

// Copies the tree without following any link: links are copied as links, modes and modification
// times are kept, and anything but files, directories and links is refused.
void copyTree(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  fs::permissions(to, fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::path target = to / entry.path().filename();
    auto status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      fs::copy_symlink(entry.path(), target);
    } else if (fs::is_directory(status)) {
      copyTree(entry.path(), target);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(entry.path(), target);
      fs::permissions(target, status.permissions());
    } else {
      throw std::runtime_error(entry.path().string() +
                               " is neither a file, a directory nor a link");
    }
    if (!fs::is_directory(status)) {
      setTime(target, modificationTime(entry.path()));
    }
  }
  // The copy is signed in place, so its folders stay writable by the publisher.
  fs::permissions(to, fs::symlink_status(from).permissions() | fs::perms::owner_write);
  setTime(to, modificationTime(from));
}

void runTool(const fs::path& tool, const std::vector<std::string>& arguments) {
  Platform::ProcessOptions options;
  options.input = Platform::StandardStream::nullDevice;
  options.output = Platform::StandardStream::nullDevice;
  // Nothing that another account could have planted or changed is run.
  Platform::requireTrustedProgram(tool);
  Platform::Process process(tool.string(), arguments, options);
  auto termination = process.wait();
  if (termination.reason != Platform::Termination::Reason::exit || termination.status != 0) {
    throw std::runtime_error(tool.filename().string() + " failed (" +
                             (termination.reason == Platform::Termination::Reason::exit
                                  ? "status " + std::to_string(termination.status)
                                  : "signal " + std::to_string(termination.status)) +
                             ")");
  }
}

std::string executableName(const Platform::PropertyList& info) {
  const std::string* name = info.string("CFBundleExecutable");
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." ||
      *name == "..") {
    throw std::runtime_error("Info.plist has no usable CFBundleExecutable");
  }
  return *name;
}

// The programs that go into the architectures' slices. A universal input gives each
// architecture its own slice; a thin 64-bit Mach-O serves its own architecture only; any other
// program (on Linux an ELF file built for this machine, since no other processor's build is at
// hand) serves every architecture as it is.
class Programs {
 public:
  explicit Programs(const fs::path& program) : path_(program) {
    if (!fs::is_regular_file(fs::symlink_status(program))) {
      throw std::runtime_error(program.string() + " is not a regular file");
    }
    // A universal file's 32-bit offsets end at 4 GiB: no program to slice is larger.
    bytes_ = Platform::readFile(program, std::size_t{4} << 30);
    if (auto slices = Platform::readUniversalHeader(bytes_, bytes_.size())) {
      for (const auto& slice : *slices) {
        slices_[slice.cpuType] = bytes_.substr(slice.offset, slice.size);
      }
      universal_ = true;
    } else if (bytes_.size() >= 8 && (bytes_.compare(0, 4, "\xCF\xFA\xED\xFE") == 0 ||
                                      bytes_.compare(0, 4, "\xFE\xED\xFA\xCF") == 0)) {
      bool little = bytes_[0] == '\xCF';
      std::uint32_t cpu = 0;
      for (int i = 0; i < 4; ++i) {
        auto byte = static_cast<unsigned char>(bytes_[4 + (little ? 3 - i : i)]);
        cpu = cpu << 8 | byte;
      }
      slices_[cpu] = bytes_;
      universal_ = true;
    } else if (bytes_.size() >= 4 && (bytes_.compare(0, 4, "\xFE\xED\xFA\xCE") == 0 ||
                                      bytes_.compare(0, 4, "\xCE\xFA\xED\xFE") == 0)) {
      throw std::runtime_error(program.string() + " is a 32-bit Mach-O file");
    }
  }

  // Writes the program for `architecture` ("arm64" or "x64") to `file`.
  void write(const std::string& architecture, const fs::path& file) const {
    if (!universal_) {
      Platform::writeFileAtomically(file, bytes_, 0755);
      return;
    }
    auto cpu = architecture == "arm64" ? Platform::cpuTypeARM64 : Platform::cpuTypeX86_64;
    auto found = slices_.find(cpu);
    if (found == slices_.end()) {
      throw std::runtime_error(path_.string() + " has no " + architecture + " slice");
    }
    Platform::writeFileAtomically(file, found->second, 0755);
  }

 private:
  fs::path path_;
  std::string bytes_;
  bool universal_ = false;
  std::map<std::uint32_t, std::string> slices_;
};

void setIdentity(const fs::path& bundle, const Request& request) {
  fs::path infoFile = bundle / "Contents/Info.plist";
  auto info = Platform::PropertyList::read(infoFile);
  auto* dictionary = info.dictionary();
  if (!dictionary) {
    throw std::runtime_error("Info.plist is not a dictionary");
  }
  (*dictionary)["CFBundleShortVersionString"] = request.version;
  (*dictionary)["CFBundleVersion"] = request.version;
  (*dictionary)["CFBundleIdentifier"] = request.bundleID;
  if (request.minimumSystemVersion) {
    (*dictionary)["LSMinimumSystemVersion"] = *request.minimumSystemVersion;
  }
  Platform::writeFileAtomically(infoFile, info.xml(), 0644);
}

std::string imageName(const Request& request, const std::string& architecture) {
  return "Talvo-" + request.version + (architecture == "arm64" ? "-arm64" : "") + ".dmg";
}

using FeedSigning::teamOf;

void tell(const Request& request, const std::string& step) {
  if (request.progress.step) {
    request.progress.step(step);
  }
}

ReleaseFeed::ReadProgress reading(const Request& request, const std::string& step) {
  if (!request.progress.bytes) {
    return {};
  }
  return [&request, step](std::int64_t done, std::int64_t total) {
    request.progress.bytes(step, done, total);
  };
}

// The roots a release is checked against: the identity's own root when it has one, else
// whatever this host trusts: a release whose chain ends nowhere trusted is refused here, not by
// every installer.
fs::path anchorsFor(const Request& request) {
  if (fs::exists(request.identity / "root.pem")) {
    return request.identity / "root.pem";
  }
  return Platform::System::current().codeSigningAnchors;
}

// The signed copy must pass the very check the installer makes before anything is published.
void selfCheck(const fs::path& bundle, const Request& request,
               const CS::SigningIdentity& identity) {
  std::string text = "anchor apple generic and identifier \"" + request.bundleID +
                     "\" and certificate leaf[subject.OU] = \"" + teamOf(identity) + "\"";
  Platform::System system = Platform::System::current();
  system.codeSigningAnchors = anchorsFor(request);
  auto requirement = CS::createRequirement(text);
  auto code = CS::createStaticCode(bundle);
  std::string detail;
  if (requirement.status != CS::success || code.status != CS::success ||
      CS::checkValidity(*code.value, 25, requirement.value, system, &detail) != CS::success) {
    throw std::runtime_error("The signed application does not verify: " + detail);
  }
}

}  // namespace

void validate(const Request& request) {
  if (!matches("^[0-9]{1,9}\\.[0-9]{1,9}\\.[0-9]{1,9}$", request.version) ||
      request.version.back() == '\n') {
    throw std::invalid_argument("--version must be X.Y.Z (decimal numbers)");
  }
  if (!CS::isValidIdentifier(request.bundleID)) {
    throw std::invalid_argument("--bundle-id may hold only letters, digits, '.', '-' and '_'");
  }
  if (request.minimumSystemVersion &&
      (!matches("^[0-9]{1,9}(\\.[0-9]{1,9}){0,2}$", *request.minimumSystemVersion) ||
       request.minimumSystemVersion->back() == '\n')) {
    throw std::invalid_argument("--min-os must be X, X.Y or X.Y.Z (decimal numbers)");
  }
  if (request.feedDays < 1 || request.feedDays > FeedSigning::maximumFeedDays) {
    throw std::invalid_argument("--feed-days must be a number of days from 1 to " +
                                std::to_string(FeedSigning::maximumFeedDays));
  }
  if (request.architectures.empty()) {
    throw std::invalid_argument("--arch names no architecture");
  }
  std::set<std::string> seen;
  for (const auto& architecture : request.architectures) {
    if (architecture != "arm64" && architecture != "x64") {
      throw std::invalid_argument("--arch takes arm64 and x64, not \"" + architecture + "\"");
    }
    if (!seen.insert(architecture).second) {
      throw std::invalid_argument("--arch names " + architecture + " twice");
    }
  }
}

void validateExpiry(const Request& request) {
  const std::time_t now = std::time(nullptr);
  FeedSigning::requireLastingExpiry(request.sourceDate.value_or(now), request.feedDays, now);
}

namespace {

// A published image must never change under its name: an output folder that already holds this
// version's images is refused, unless the publisher asked to replace them.
void refuseExistingVersion(const Request& request) {
  if (request.replace) {
    return;
  }
  for (const char* architecture : {"arm64", "x64"}) {
    const fs::path image = request.output / imageName(request, architecture);
    if (Platform::linkStatus(image)) {
      throw std::runtime_error(request.output.string() + " already holds " +
                               image.filename().string() + " of release " + request.version +
                               ": a published image must never change under its name; build "
                               "into a fresh folder, or pass --replace");
    }
  }
}

// Moves a finished file into the output folder; without --replace it never takes the place of
// a file that appeared there meanwhile.
void moveIntoPlace(const fs::path& from, const fs::path& to, bool replace) {
  if (replace) {
    fs::rename(from, to);
    return;
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throw std::system_error(
        errno, std::generic_category(),
        "Cannot move " + to.filename().string() + " into " + to.parent_path().string());
  }
}

}  // namespace

Result build(const Request& request) {
  validate(request);
  validateExpiry(request);
  refuseExistingVersion(request);
  if (CS::createStaticCode(request.app).status != CS::success) {
    throw std::runtime_error(request.app.string() + " is not an application bundle");
  }
  auto info = Platform::PropertyList::read(request.app / "Contents/Info.plist");
  std::string executable = executableName(info);
  Programs programs(request.app / "Contents/MacOS" / executable);
  auto identity = CS::SigningIdentity::read(
      request.identity / "leaf.key", request.identity / "leaf.pem", request.identity / "chain.pem");
  fs::path hdiutil = request.toolsDirectory / "hdiutil", lipo = request.toolsDirectory / "lipo";

  // The release's time: what the publisher states, else what its input says.
  const std::time_t started = std::time(nullptr);
  const std::time_t released = request.sourceDate.value_or(newestTime(request.app));
  // The feed is signed at the stated time, else now, and its serial goes on from the feed it
  // replaces.
  const std::time_t feedSigned = request.sourceDate.value_or(started);
  const std::int64_t serial = FeedSigning::nextSerial(
      feedSigned, FeedSigning::statedSerial(request.output / "latest-mac.yml"));

  fs::create_directories(request.output);
  Staging staging(request.output);
  std::vector<std::string> order;
  for (const char* architecture : {"arm64", "x64"}) {
    if (std::find(request.architectures.begin(), request.architectures.end(), architecture) !=
        request.architectures.end()) {
      order.push_back(architecture);
    }
  }
  std::vector<std::pair<fs::path, fs::path>> finished;  // staged file -> final place
  std::vector<ReleaseFeed::PublishedFile> published;
  ReleaseVerifier::Built built;
  for (const auto& architecture : order) {
    fs::path work = staging.path() / architecture;
    fs::path volume = work / "volume";
    fs::path bundle = volume / "Talvo.app";
    fs::create_directories(volume);
    tell(request, "Copying " + request.app.filename().string() + " for " + architecture);
    copyTree(request.app, bundle);
    setIdentity(bundle, request);
    // The bundle's executable becomes a universal file whose one slice is the program for this
    // architecture (the system runs the slice that matches its processor).
    fs::path program = work / "program", universal = work / "universal";
    programs.write(architecture, program);
    runTool(lipo, {"-create", "-arch", architecture == "arm64" ? "arm64" : "x86_64",
                   program.string(), "-output", universal.string()});
    fs::permissions(universal, fs::perms(0755));
    fs::rename(universal, bundle / "Contents/MacOS" / executable);
    tell(request, "Signing Talvo.app for " + architecture + " as " + request.bundleID);
    CS::signBundle(bundle, identity, request.bundleID, true, released);
    stampTimes(volume, released, started);
    selfCheck(bundle, request, identity);

    std::string name = imageName(request, architecture);
    fs::path image = work / name;
    tell(request, "Imaging " + name);
    runTool(hdiutil,
            {"create", "-srcfolder", volume.string(), "-volname", "Talvo", image.string()});
    ReleaseFeed::PublishedFile file;
    file.url = name;
    tell(request, "Hashing " + name);
    file.sha512 = ReleaseFeed::sha512Base64(image, reading(request, "Hashing " + name));
    file.size = static_cast<std::int64_t>(fs::file_size(image));
    tell(request, "Writing the block map of " + name);
    file.blockMapSize =
        ReleaseFeed::writeBlockMap(image, reading(request, "Writing the block map of " + name));
    built.images[name] = image;
    published.push_back(file);
    finished.emplace_back(image, request.output / name);
    fs::path blockMap = image;
    blockMap += ".blockmap";
    finished.emplace_back(blockMap, request.output / (name + ".blockmap"));
  }
  fs::path feed = staging.path() / "latest-mac.yml";
  Platform::writeFileAtomically(
      feed,
      FeedSigning::signFeed(
          ReleaseFeed::feedText(request.version, published, request.minimumSystemVersion, released),
          identity, feedSigned, serial, request.feedDays),
      0644);
  tell(request, "Checking the release as the installer will");
  built.feed = feed;
  built.bundleID = request.bundleID;
  built.team = teamOf(identity);
  built.anchors = anchorsFor(request);
  built.toolsDirectory = request.toolsDirectory;
  std::optional<CheckOutcome> firstFailure;
  CheckLog log([&](const CheckOutcome& outcome) {
    if (request.progress.check) {
      request.progress.check(outcome);
    }
    if (outcome.failure && !firstFailure) {
      firstFailure = outcome;
    }
  });
  if (!ReleaseVerifier::verifyBuilt(built, log)) {
    throw std::runtime_error("The release fails its checks: " +
                             (firstFailure ? describe(*firstFailure) : std::string("no checks")));
  }
  // The images first, then the feed that names them, so that a reader of the directory never
  // sees a feed whose files are not there yet.
  Result result;
  for (const auto& [from, to] : finished) {
    moveIntoPlace(from, to, request.replace);
    if (to.extension() == ".dmg") {
      result.images.push_back(to);
    }
  }
  result.feed = request.output / "latest-mac.yml";
  fs::rename(feed, result.feed);  // the feed names the newest release: it is replaced
  return result;
}

}  // namespace ReleaseBuilder
