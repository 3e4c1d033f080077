// hdiutil create -srcfolder DIR -volname NAME [-ov] OUT.dmg
// hdiutil attach [-readonly] [-nobrowse] [-plist] IMAGE
// hdiutil detach MOUNTPOINT|DEVICE [-force]      (also: eject)
// hdiutil info [-plist]
//
// Exit status 0 on success, 16 when a volume to detach is in use, 1 for anything else, always
// with one line on standard error saying what went wrong.
#include <ctime>
#include <iostream>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DiskImage.hpp"
#include "ParentDeath.hpp"
#include "SourceDate.hpp"
#include "StandardOptions.hpp"

namespace {

// Kept apart from other errors so that main can append the usage text; the run functions throw it
// for bad arguments before they start any work.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// On one line with the complaint: a bad usage is reported in one line, as every failure is.
constexpr const char* usage =
    "usage: hdiutil create -srcfolder DIR -volname NAME [-ov] OUT.dmg | attach [-readonly] "
    "[-nobrowse] [-plist] IMAGE | detach [-force] MOUNTPOINT | info [-plist]";

constexpr const char* help =
    "usage: hdiutil create -srcfolder DIR -volname NAME [-ov] OUT.dmg\n"
    "       hdiutil attach [-readonly] [-nobrowse] [-plist] IMAGE\n"
    "       hdiutil detach [-force] MOUNTPOINT\n"
    "       hdiutil info [-plist]\n"
    "\n"
    "create writes an ISO 9660 image with Rock Ridge of DIR's contents. attach unpacks an image\n"
    "read-only into a new folder under Volumes/ in the platform root ($TALVO_PLATFORM_ROOT, else\n"
    "~/.local/share/talvo-platform) and prints where; detach removes it; info lists the attached\n"
    "images. -plist prints property lists.\n"
    "\n"
    "Exit status: 0 done, 16 when a volume to detach is in use, 1 otherwise.\n";

void runCreate(const std::vector<std::string>& arguments) {
  std::string source, volumeName, output;
  bool overwrite = false;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const auto& argument = arguments[index];
    // Moves the loop's own index onto the value, so the loop does not read it again as an
    // argument. Whatever follows is taken, even with a leading dash: in "-volname -ov Out.dmg" the
    // volume is named "-ov" and overwriting stays off. A repeated option replaces the earlier
    // value.
    auto value = [&]() -> const std::string& {
      if (index + 1 >= arguments.size()) {
        throw UsageError(argument + " needs a value");
      }
      return arguments[++index];
    };
    if (argument == "-srcfolder") {
      source = value();
    } else if (argument == "-volname") {
      volumeName = value();
    } else if (argument == "-ov") {
      overwrite = true;
    } else if (!argument.empty() && argument.front() == '-') {
      throw UsageError("unknown option " + argument);
    } else if (output.empty()) {
      // An empty argument lands here too and leaves output empty, so a later path can still take
      // its place; without one, the check after the loop refuses the command.
      output = argument;
    } else {
      throw UsageError("more than one output image given");
    }
  }
  if (source.empty() || output.empty()) {
    throw UsageError("create needs -srcfolder and an output image");
  }
  if (volumeName.empty()) {
    volumeName = std::filesystem::path(source).lexically_normal().filename().string();
  }
  std::optional<std::time_t> sourceDate;
  try {
    sourceDate = ToolOptions::sourceDateEpoch();
  } catch (const std::invalid_argument& error) {
    // Turned into a usage error so that a bad source date is reported with the usage text, before
    // create is called.
    throw UsageError(error.what());
  }
  DiskImage::create(source, volumeName, output, overwrite, sourceDate);
  std::cout << "created: " << std::filesystem::absolute(output).string() << "\n";
}

void runAttach(const std::vector<std::string>& arguments) {
  bool plist = false;
  std::string image;
  for (const auto& argument : arguments) {
    if (argument == "-plist") {
      plist = true;
    } else if (argument == "-readonly" || argument == "-nobrowse" || argument == "-noverify" ||
               argument == "-noautoopen") {
      // An image's volume is always read-only and never shown in a file browser here.
    } else if (!argument.empty() && argument.front() == '-') {
      throw UsageError("unknown option " + argument);
    } else if (image.empty()) {
      image = argument;
    } else {
      throw UsageError("more than one image given");
    }
  }
  if (image.empty()) {
    throw UsageError("attach needs an image");
  }
  // Has to come before attach, so that the limit is in place when the image is unpacked. An
  // allocation that then fails surfaces as std::bad_alloc, which main reports with a message of
  // its own.
  DiskImage::limitAttachMemory();
  DiskImage::attach(image, plist);
}

void runDetach(const std::vector<std::string>& arguments) {
  bool force = false;
  std::string target;
  for (const auto& argument : arguments) {
    if (argument == "-force") {
      force = true;
    } else if (!argument.empty() && argument.front() == '-') {
      throw UsageError("unknown option " + argument);
    } else if (target.empty()) {
      // The target is passed on as given, mount point or device; telling them apart is left to
      // DiskImage::detach. -force may stand before or after it.
      target = argument;
    } else {
      throw UsageError("more than one volume given");
    }
  }
  if (target.empty()) {
    throw UsageError("detach needs a mount point");
  }
  DiskImage::detach(target, force);
}

void runInfo(const std::vector<std::string>& arguments) {
  bool plist = false;
  for (const auto& argument : arguments) {
    if (argument == "-plist") {
      plist = true;
    } else {
      // Unlike the other verbs, info takes no operand, so anything but -plist is refused, with or
      // without a dash.
      throw UsageError("unknown argument " + argument);
    }
  }
  DiskImage::info(plist);
}

}  // namespace

int main(int argc, char** argv) {
  ToolOptions::endWithParent();
  // A value here is the exit status of an option already answered, so main ends before that option
  // could be taken for a verb.
  if (auto answered = ToolOptions::answerStandardOption(argc, argv, "hdiutil", help)) {
    return *answered;
  }
  std::string verb = argc > 1 ? argv[1] : "";
  // Without a verb both ends of the range are argv + 1 and the list is empty; for "hdiutil detach
  // X", argc is 3 and the list holds just "X".
  std::vector<std::string> arguments(argv + (argc > 1 ? 2 : 1), argv + argc);
  try {
    if (verb == "create") {
      runCreate(arguments);
    } else if (verb == "attach") {
      runAttach(arguments);
    } else if (verb == "detach" || verb == "eject") {
      runDetach(arguments);
    } else if (verb == "info") {
      runInfo(arguments);
    } else {
      throw UsageError(verb.empty() ? "no verb given" : "unknown verb " + verb);
    }
    return 0;
  } catch (const UsageError& error) {
    // UsageError and std::bad_alloc derive from std::exception, so their handlers must stay above
    // the last one, or the usage text and the memory message would be lost.
    std::cerr << "hdiutil: " << error.what() << " (" << usage << ")\n";
    return 1;
  } catch (const std::bad_alloc&) {
    // Only an attach limits its memory.
    std::cerr << "hdiutil: " << verb << " failed - " << DiskImage::attachMemoryExceeded << "\n";
    return 1;
  } catch (const DiskImage::Failure& error) {
    std::cerr << "hdiutil: " << verb << " failed - " << error.what() << "\n";
    // The failure brings its own exit status, which lets a busy volume end with 16 where the other
    // handlers return 1.
    return error.status();
  } catch (const std::exception& error) {
    std::cerr << "hdiutil: " << verb << " failed - " << error.what() << "\n";
    return 1;
  }
}
