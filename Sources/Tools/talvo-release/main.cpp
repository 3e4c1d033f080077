// talvo-release: the publisher's release tool.
//   talvo-release identity --team TEAMID --name NAME --out DIR
//   talvo-release build --app Talvo.app --version X.Y.Z --bundle-id ID --identity DIR --out DIR
//                       [--min-os X.Y] [--arch arm64,x64] [--replace] [--verbose] [--feed-days N]
//   talvo-release refresh DIR --identity DIR [--feed-days N]
//   talvo-release verify DIR --config CONFIG.json [--anchors PEM]
// `identity` makes a throw-away publisher certificate authority; `build` signs the application,
// writes one disk image per architecture and latest-mac.yml (signed by the identity), and prints
// the paths it wrote; `refresh` signs the feed anew with a later serial and expiry; `verify` checks
// a release folder as the installer built for CONFIG.json will, one line per check. The tools it
// calls (hdiutil, lipo) are taken from $TALVO_TOOLS_DIR when set, else from the folder this program
// is in when they stand there (the build tree), else from the installed stand-in system
// (../libexec/talvo-platform). Exit status: 0 done, 1 failed, 2 bad usage.

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FeedSigning.hpp"
#include "Platform/CodeSigner.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/System.hpp"
#include "ReleaseBuilder.hpp"
#include "ReleaseVerifier.hpp"
#include "SourceDate.hpp"
#include "StandardOptions.hpp"
#include "Tools/certificates/PublisherIdentity.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int failed = 1;
constexpr int badUsage = 2;
constexpr const char* usage =
    "usage: talvo-release identity --team TEAMID --name NAME --out DIR | talvo-release build "
    "--app Talvo.app --version X.Y.Z --bundle-id ID --identity DIR --out DIR [--min-os X.Y] "
    "[--arch arm64,x64] [--replace] [--verbose] [--feed-days N] | talvo-release refresh DIR "
    "--identity DIR [--feed-days N] | talvo-release verify DIR --config CONFIG.json [--anchors "
    "PEM]";

constexpr const char* help =
    "usage: talvo-release identity --team TEAMID --name NAME --out DIR\n"
    "       talvo-release build --app Talvo.app --version X.Y.Z --bundle-id ID --identity DIR\n"
    "                           --out DIR [--min-os X.Y] [--arch arm64,x64] [--replace]\n"
    "                           [--verbose] [--feed-days N]\n"
    "       talvo-release refresh DIR --identity DIR [--feed-days N]\n"
    "       talvo-release verify DIR --config CONFIG.json [--anchors PEM]\n"
    "\n"
    "identity  makes a throw-away publisher in DIR: root.pem (the anchor to trust),\n"
    "          intermediate.pem, leaf.pem (\"Developer ID Application: NAME (TEAMID)\", subject\n"
    "          OU TEAMID), leaf.key and chain.pem. A real publisher puts its own leaf.key,\n"
    "          leaf.pem and chain.pem (and root.pem for the self-check) in such a folder.\n"
    "build     copies Talvo.app once per architecture, sets its version and identifier (and\n"
    "          minimum system version), signs it with the identity, checks it, and writes\n"
    "          Talvo-X.Y.Z-arm64.dmg, Talvo-X.Y.Z.dmg, their .blockmap files and latest-mac.yml\n"
    "          into the output folder, printing the paths it wrote. It refuses a folder that\n"
    "          already holds images of that version (a published image never changes under\n"
    "          its name) unless --replace. The same inputs give the same files byte for byte;\n"
    "          their time is $SOURCE_DATE_EPOCH, else the newest time in Talvo.app. Before\n"
    "          anything reaches the folder it checks what it made as the installer will (sizes,\n"
    "          digests, signatures up to the identity's root.pem, identifier, version,\n"
    "          architecture). On a terminal, or with --verbose, it tells each step and check\n"
    "          on standard error. The feed is signed by the identity (a last line\n"
    "          \"# signature: \"), with feedSerial (the signing time, or one more than the\n"
    "          feed it replaces) and feedExpires, --feed-days (30) after the signing time,\n"
    "          which is $SOURCE_DATE_EPOCH, else now; a feed that would expire within a day\n"
    "          is refused.\n"
    "refresh   signs DIR/latest-mac.yml anew now: feedSerial max(serial + 1, now), feedExpires\n"
    "          --feed-days (30) from now, every other byte kept. Its present signature must\n"
    "          verify by the identity's team (up to its root.pem, else anchors.pem in the\n"
    "          platform root). Run it daily or weekly, so that a current feed never expires.\n"
    "verify    checks the release folder DIR as the installer built for CONFIG.json (the\n"
    "          document given to TALVO_CONFIG_JSON) will: the feed under its URL policy, each\n"
    "          image's size and SHA-512, the feed's signature, expiry and serial, and the\n"
    "          application in each image. One line per check,\n"
    "          PASS or FAIL with the file and the reason; a check that cannot be made is a FAIL\n"
    "          that says why (\"not run: ...\"). Signatures are trusted up to the roots in\n"
    "          PEM, else anchors.pem in the platform root.\n"
    "\n"
    "The system tools are taken from $TALVO_TOOLS_DIR, else from beside this program, else\n"
    "from ../libexec/talvo-platform.\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 bad usage.\n";

struct UsageError {
  std::string message;
};

// "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  }
  return text;
}

// "--name value" pairs; every option takes a value and may appear once. A command line that
// lacks several required options is told all of them at once, in the order of the usage, so that
// one correction is enough; `missing` holds what is already known to be missing (the release
// folder of verify).
std::map<std::string, std::string> options(const std::vector<std::string>& arguments,
                                           const std::set<std::string>& allowed,
                                           const std::vector<std::string>& required,
                                           std::size_t first = 1,
                                           std::vector<std::string> missing = {}) {
  std::map<std::string, std::string> values;
  for (std::size_t i = first; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (!allowed.count(name)) {
      throw UsageError{"unknown argument " + name};
    }
    if (i + 1 >= arguments.size()) {
      throw UsageError{name + " needs a value"};
    }
    if (!values.emplace(name, arguments[++i]).second) {
      throw UsageError{name + " given twice"};
    }
    if (values[name].empty()) {
      throw UsageError{name + " needs a value"};
    }
  }
  for (const auto& name : required) {
    if (!values.count(name)) {
      missing.push_back(name);
    }
  }
  if (!missing.empty()) {
    throw UsageError{"missing " + listed(missing)};
  }
  return values;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) {
      return items;
    }
    start = comma + 1;
  }
}

bool isExecutableFile(const fs::path& file) {
  std::error_code error;
  return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

// The build tree puts the tools beside this program; an installation puts this program in
// bin/ and the tools in the stand-in system's own folder.
fs::path toolsDirectory() {
  if (const char* directory = std::getenv("TALVO_TOOLS_DIR"); directory && *directory) {
    return directory;
  }
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    throw std::runtime_error("Cannot find the folder of talvo-release");
  }
  fs::path beside = self.parent_path();
  if (isExecutableFile(beside / "hdiutil") && isExecutableFile(beside / "lipo")) {
    return beside;
  }
  return (beside / TALVO_RELATIVE_TOOLS_DIR).lexically_normal();
}

bool isPrintable(const std::string& text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

int identity(const std::vector<std::string>& arguments) {
  auto values = options(arguments, {"--team", "--name", "--out"}, {"--team", "--name", "--out"});
  const std::string& team = values["--team"];
  const std::string& name = values["--name"];
  if (!Platform::CodeSigning::isValidIdentifier(team) || team.find('.') != std::string::npos) {
    throw UsageError{"--team may hold only letters, digits, '-' and '_'"};
  }
  if (!isPrintable(name) || name.find('"') != std::string::npos) {
    throw UsageError{"--name must be printable text without double quotes"};
  }
  fs::path out = values["--out"];
  PublisherIdentity::write(PublisherIdentity::create(team, name), out);
  for (const char* file : {"root.pem", "intermediate.pem", "leaf.pem", "leaf.key", "chain.pem"}) {
    std::cout << (out / file).string() << "\n";
  }
  return 0;
}

// A --feed-days value: a whole number of days.
int feedDays(const std::string& text) {
  if (text.empty() || text.size() > 6 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError{"--feed-days must be a number of days"};
  }
  return std::stoi(text);
}

int build(std::vector<std::string> arguments) {
  // The options without a value: --verbose tells the steps and checks on standard error even
  // when it is not a terminal (on a terminal they are always shown); --replace lets images of
  // the same version in the output folder be replaced.
  bool verbose = false, replace = false;
  for (auto it = arguments.begin() + 1; it != arguments.end();) {
    if (*it == "--verbose" || *it == "--replace") {
      (*it == "--verbose" ? verbose : replace) = true;
      it = arguments.erase(it);
    } else {
      it = it + 1 == arguments.end() ? it + 1 : it + 2;
    }
  }
  auto values = options(arguments,
                        {"--app", "--version", "--bundle-id", "--identity", "--out", "--min-os",
                         "--arch", "--feed-days"},
                        {"--app", "--version", "--bundle-id", "--identity", "--out"});
  ReleaseBuilder::Request request;
  request.app = values["--app"];
  request.version = values["--version"];
  request.bundleID = values["--bundle-id"];
  request.identity = values["--identity"];
  request.output = values["--out"];
  if (values.count("--min-os")) {
    request.minimumSystemVersion = values["--min-os"];
  }
  if (values.count("--arch")) {
    request.architectures = split(values["--arch"]);
  }
  if (values.count("--feed-days")) {
    request.feedDays = feedDays(values["--feed-days"]);
  }
  try {
    ReleaseBuilder::validate(request);
  } catch (const std::invalid_argument& error) {
    throw UsageError{error.what()};
  }
  request.replace = replace;
  try {
    request.sourceDate = ToolOptions::sourceDateEpoch();
  } catch (const std::invalid_argument& error) {
    throw UsageError{error.what()};
  }
  request.toolsDirectory = toolsDirectory();
  ProgressDisplay display(::isatty(STDERR_FILENO) == 1, verbose);
  request.progress = display.progress();
  auto result = ReleaseBuilder::build(request);
  for (const auto& image : result.images) {
    std::cout << image.string() << "\n";
  }
  std::cout << result.feed.string() << "\n";
  return 0;
}

int refresh(const std::vector<std::string>& arguments) {
  const bool folderGiven = arguments.size() >= 2 && !arguments[1].empty() && arguments[1][0] != '-';
  auto values =
      options(arguments, {"--identity", "--feed-days"}, {"--identity"}, folderGiven ? 2 : 1,
              folderGiven ? std::vector<std::string>{}
                          : std::vector<std::string>{"the release folder DIR"});
  const int days =
      values.count("--feed-days") ? feedDays(values["--feed-days"]) : FeedSigning::defaultFeedDays;
  if (days < 1 || days > FeedSigning::maximumFeedDays) {
    throw UsageError{"--feed-days must be a number of days from 1 to " +
                     std::to_string(FeedSigning::maximumFeedDays)};
  }
  const fs::path folder = arguments[1], identityFolder = values["--identity"];
  const fs::path feed = folder / "latest-mac.yml";
  auto identity = Platform::CodeSigning::SigningIdentity::read(
      identityFolder / "leaf.key", identityFolder / "leaf.pem", identityFolder / "chain.pem");
  const fs::path anchors = fs::exists(identityFolder / "root.pem")
                               ? identityFolder / "root.pem"
                               : Platform::System::current().codeSigningAnchors;
  const std::string text = Platform::readFile(feed, 131'072);
  Platform::writeFileAtomically(
      feed, FeedSigning::refreshFeed(text, identity, anchors, std::time(nullptr), days), 0644);
  std::cout << feed.string() << "\n";
  return 0;
}

int verify(const std::vector<std::string>& arguments) {
  // The release folder comes first; without it, whatever follows is read as the options.
  const bool folderGiven = arguments.size() >= 2 && !arguments[1].empty() && arguments[1][0] != '-';
  auto values = options(arguments, {"--config", "--anchors"}, {"--config"}, folderGiven ? 2 : 1,
                        folderGiven ? std::vector<std::string>{}
                                    : std::vector<std::string>{"the release folder DIR"});
  ReleaseVerifier::Request request;
  request.folder = arguments[1];
  request.configuration = values["--config"];
  if (values.count("--anchors")) {
    request.anchors = values["--anchors"];
  }
  request.toolsDirectory = toolsDirectory();
  CheckLog log([](const CheckOutcome& outcome) { std::cout << describe(outcome) << std::endl; });
  if (ReleaseVerifier::verify(request, log)) {
    return 0;
  }
  std::cerr << "talvo-release: " << log.failures() << " of " << log.checks() << " checks failed in "
            << request.folder.string() << "\n";
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = ToolOptions::answerStandardOption(argc, argv, "talvo-release", help)) {
    return *answered;
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    if (arguments.empty()) {
      throw UsageError{"no command"};
    }
    if (arguments[0] == "identity") {
      return identity(arguments);
    }
    if (arguments[0] == "build") {
      return build(arguments);
    }
    if (arguments[0] == "refresh") {
      return refresh(arguments);
    }
    if (arguments[0] == "verify") {
      return verify(arguments);
    }
    throw UsageError{"unknown command " + arguments[0]};
  } catch (const UsageError& error) {
    std::cerr << "talvo-release: " << error.message << " (" << usage << ")\n";
    return badUsage;
  } catch (const std::exception& error) {
    std::cerr << "talvo-release: " << error.what() << "\n";
    return failed;
  }
}
