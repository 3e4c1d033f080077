/*
 * Checks how the host profile, the main bundle and the preferred languages follow from environment
 * variables, planted files and the place of the executable. Most facts come from a separate probe
 * program that prints them as a property list: a Host supplies a home and root of its own, probe
 * runs the program in that environment, and fact picks a value out of the parsed output. Files the
 * profile depends on must be planted before the probe starts. Tool selection, version normalising
 * and language parsing are also called directly, and the last test measures processor waiting with
 * two threads.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "Platform/ProcessInfo.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/System.hpp"
#include "support/HostileFiles.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;

// The profile as a separate process sees it: System::current() is read once per process, so
// each environment gets a process of its own.
Platform::PropertyList probe(const std::map<std::string, std::string>& environment,
                             const std::string& executable = SYSTEM_PROBE,
                             const std::vector<std::string>& arguments = {}) {
  // A failed run is recorded but does not stop here. Its output still goes to parse, which throws
  // if it is not a property list.
  auto result = TalvoTest::runTool(executable, arguments, environment);
  EXPECT_EQ(result.status, 0) << result.error;
  return Platform::PropertyList::parse(result.output);
}

// A missing key and a value that is not a string both come back as a readable marker, so a
// comparison fails with a message instead of dereferencing null.
std::string fact(const Platform::PropertyList& facts, const char* key) {
  const auto* value = facts.string(key);
  return value ? *value : "<missing " + std::string(key) + ">";
}

// The paths are built from directory, so it has to be declared before them. Both folders exist
// once the constructor is done, and a test can plant files in root right away.
struct Host {
  TalvoTest::TemporaryDirectory directory{"talvo-system"};
  fs::path home = directory / "home";
  fs::path root = directory / "root";
  Host() {
    fs::create_directories(home);
    fs::create_directories(root);
  }
  std::map<std::string, std::string> environment(std::map<std::string, std::string> extra = {}) {
    // emplace leaves a key alone that is already there, so values passed in extra win over these
    // defaults. An empty XDG_CACHE_HOME counts as not set.
    extra.emplace("HOME", home.string());
    extra.emplace("TALVO_PLATFORM_ROOT", root.string());
    extra.emplace("XDG_CACHE_HOME", "");
    return extra;
  }
};

TEST(System, LinuxProfileUnderAGivenHomeAndRoot) {
  Host host;
  auto facts = probe(host.environment());
  EXPECT_EQ(fact(facts, "home"), host.home.string());
  EXPECT_EQ(fact(facts, "applicationsDirectory"), (host.home / "Applications").string());
  EXPECT_EQ(fact(facts, "cachesDirectory"), (host.home / ".cache").string());
  // Appending an empty component gives the path a trailing slash, and the comparison is made on
  // strings, so the slash is part of what is expected.
  EXPECT_EQ(fact(facts, "volumesRoot"), (host.root / "Volumes" / "").string());
  EXPECT_EQ(fact(facts, "codeSigningAnchors"), (host.root / "anchors.pem").string());
  EXPECT_EQ(fact(facts, "platformRoot"), host.root.string());
  const fs::path tools(TALVO_TOOLS_DIR);
  EXPECT_EQ(fact(facts, "hdiutil"), (tools / "hdiutil").string());
  EXPECT_EQ(fact(facts, "ditto"), (tools / "ditto").string());
  EXPECT_EQ(fact(facts, "spctl"), (tools / "spctl").string());
  EXPECT_EQ(fact(facts, "sh"), "/bin/sh");
  EXPECT_EQ(fact(facts, "kill"), "/bin/kill");
  EXPECT_EQ(fact(facts, "sleep"), "/bin/sleep");
  EXPECT_EQ(fact(facts, "logger"), "/usr/bin/logger");
  EXPECT_EQ(fact(facts, "osVersion"), "15.0.0");
  // The Applications folder exists afterwards, as it always does on the real system.
  struct stat info {};
  ASSERT_EQ(::stat((host.home / "Applications").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The umask can be read only by setting it, so it is put back at once. The probe inherited the
  // same mask: with 022 the folder gets 0755, with 077 it gets 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0755U & ~mask);
}

TEST(System, CachesFollowAnAbsoluteXDGCacheHomeOnly) {
  Host host;
  auto xdg = host.directory / "xdg-cache";
  // An absolute path is used exactly as given, with nothing appended. A relative one is ignored in
  // favour of .cache in the home.
  EXPECT_EQ(fact(probe(host.environment({{"XDG_CACHE_HOME", xdg.string()}})), "cachesDirectory"),
            xdg.string());
  EXPECT_EQ(
      fact(probe(host.environment({{"XDG_CACHE_HOME", "relative/cache"}})), "cachesDirectory"),
      (host.home / ".cache").string());
}

TEST(System, PlatformRootDefaultsToTheUsersDataDirectory) {
  Host host;
  // An empty root counts as not set, so the root is derived from HOME, and the volumes folder
  // moves along with it.
  auto facts = probe({{"HOME", host.home.string()}, {"TALVO_PLATFORM_ROOT", ""}});
  auto expected = host.home / ".local" / "share" / "talvo-platform";
  EXPECT_EQ(fact(facts, "platformRoot"), expected.string());
  EXPECT_EQ(fact(facts, "volumesRoot"), (expected / "Volumes" / "").string());
}

TEST(System, HomeFallsBackToThePasswordDatabase) {
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Only the process facts: the whole profile would create the Applications folder in the
  // user's real home, which a test run must leave untouched.
  auto facts = probe({{"HOME", ""}, {"TALVO_PLATFORM_ROOT", ""}}, SYSTEM_PROBE, {"--process-only"});
  EXPECT_EQ(fact(facts, "homeDirectory"), entry->pw_dir);
}

TEST(System, VersionComesFromSystemVersionPlist) {
  struct Case {
    std::string plist;
    std::string version;
  };
  // Taking a PropertyList lets a case store the version as a string or as an integer. "15" is
  // filled up to 15.0.0, while the integer 15 is ignored and gives the same text as the default.
  auto withVersion = [](Platform::PropertyList value) {
    return Platform::PropertyList(Platform::PropertyList::Dictionary{{"ProductVersion", value}})
        .xml();
  };
  const Case cases[] = {
      {withVersion("14.2"), "14.2.0"},
      {withVersion("13.6.1"), "13.6.1"},
      {withVersion("15"), "15.0.0"},
      {withVersion(15), "15.0.0"},  // not a string: the default
      {Platform::PropertyList(Platform::PropertyList::Dictionary{{"Other", "1.0"}}).xml(),
       "15.0.0"},
      {"not a property list", "15.0.0"},
      {withVersion("14.x"), "14.x"},  // kept as written, so that version checks refuse it
  };
  for (const auto& c : cases) {
    Host host;
    TalvoTest::createFile(host.root / "SystemVersion.plist", c.plist);
    EXPECT_EQ(fact(probe(host.environment()), "osVersion"), c.version) << c.plist;
  }
  // A FIFO, a device, a sparse gibibyte or a folder in its place is no version, and no wait.
  for (const auto& planted : TalvoTest::hostileFiles()) {
    Host host;
    // A probe that tried to read a FIFO here would hang, so the absence of a wait shows in the
    // test coming to its end.
    planted.plant(host.root / "SystemVersion.plist");
    EXPECT_EQ(fact(probe(host.environment()), "osVersion"), "15.0.0") << planted.name;
  }
}

TEST(System, ToolsAreTheInstalledOnesOrTheBuildTreesNeverThoseBesideTheProgram) {
  TalvoTest::TemporaryDirectory directory{"talvo-tool-places"};
  auto installTools = [&](const fs::path& folder, std::vector<std::string> names) {
    for (const auto& name : names) {
      TalvoTest::createFile(folder / name, "#!/bin/sh\n", 0755);
    }
  };
  const fs::path build = directory / "build", installed = directory / "prefix/libexec/tools";
  const fs::path empty = directory / "empty/libexec/tools";
  const fs::path partial = directory / "partial/libexec/tools";
  const fs::path notExecutable = directory / "plain/libexec/tools";
  installTools(build / "bin", {"hdiutil", "ditto", "spctl"});
  installTools(installed, {"hdiutil", "ditto", "spctl"});
  // ditto is missing here, and the next set has a spctl that is not executable. Either defect
  // rules out the whole folder; tools are not mixed from two places.
  installTools(partial, {"hdiutil", "spctl"});
  installTools(notExecutable, {"hdiutil", "ditto"});
  TalvoTest::createFile(notExecutable / "spctl", "", 0644);
  fs::create_directories(empty);
  // A program on a disk image, with a set of tools beside it that must not be used.
  const fs::path image = directory / "Volumes/Installer/Installer.app/Contents/MacOS";
  installTools(image, {"hdiutil", "ditto", "spctl"});
  // A program started through this link still belongs to the build tree, so the comparison has to
  // resolve links first.
  fs::create_directory_symlink(build, directory / "linked-build");
  // The name begins with "build" without lying inside that folder. Comparing paths as plain
  // strings would take it for the build tree.
  fs::create_directories(directory / "build-other/bin");

  struct Case {
    fs::path executable, installedTools, expected;
  };
  // A program inside the build tree gets build/bin even when a complete installed set exists.
  // Elsewhere the installed set is used if its three tools are there and executable, and build/bin
  // otherwise. An empty executable path counts as outside the tree.
  const Case cases[] = {
      {build / "TalvoInstaller.app/Contents/MacOS/TalvoInstaller", installed, build / "bin"},
      {directory / "linked-build/bin/talvo-release", installed, build / "bin"},
      {image / "Installer", installed, installed},
      {directory / "prefix/lib/Installer.app/Contents/MacOS/Installer", installed, installed},
      {directory / "build-other/bin/program", installed, installed},
      {image / "Installer", empty, build / "bin"},
      {image / "Installer", partial, build / "bin"},
      {image / "Installer", notExecutable, build / "bin"},
      {image / "Installer", directory / "missing", build / "bin"},
      {image / "Installer", "", build / "bin"},
      {"", installed, installed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        Platform::systemToolsDirectory({build, build / "bin", c.installedTools}, c.executable),
        c.expected)
        << c.executable << " with " << c.installedTools;
  }
}

TEST(System, AProgramCopiedOutOfTheBuildTreeDoesNotUseToolsBesideIt) {
  Host host;
  auto bundle = host.directory / "Volumes" / "Installer" / "Probe.app" / "Contents" / "MacOS";
  fs::create_directories(bundle);
  // The program is copied, not linked, so that its real location is outside the build tree.
  fs::copy_file(SYSTEM_PROBE, bundle / "system-probe");
  for (const char* tool : {"hdiutil", "ditto", "spctl"}) {
    TalvoTest::createFile(bundle / tool, "#!/bin/sh\nexit 0\n", 0755);
  }
  auto facts = probe(host.environment(), (bundle / "system-probe").string());
  for (const char* tool : {"hdiutil", "ditto", "spctl"}) {
    fs::path chosen = fact(facts, tool);
    // The marker that fact returns for a missing key is not an absolute path, so this also catches
    // a tool that was not reported.
    EXPECT_TRUE(chosen.is_absolute()) << chosen;
    EXPECT_EQ(chosen.filename(), tool);
    EXPECT_NE(chosen.parent_path(), bundle) << tool;
  }
}

TEST(System, NormalizedSystemVersionAlwaysHasThreeParts) {
  // One or two numeric parts are filled up with zeros, so "15" becomes "15.0.0". Anything else
  // comes back unchanged, be it three parts, four parts, an empty part, a letter or white space,
  // which leaves the refusal to whoever compares versions.
  const std::pair<std::string, std::string> cases[] = {
      {"15", "15.0.0"},   {"15.1", "15.1.0"},       {"15.1.2", "15.1.2"}, {"10.15.7", "10.15.7"},
      {"", ""},           {"15.1.2.3", "15.1.2.3"}, {"15.", "15."},       {".15", ".15"},
      {"15..1", "15..1"}, {"15.1b", "15.1b"},       {" 15.1", " 15.1"},   {"15.1\n", "15.1\n"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(Platform::normalizedSystemVersion(input), expected) << "'" << input << "'";
  }
}

TEST(ProcessInfo, MainBundleIsTheAppAroundTheExecutable) {
  Host host;
  auto bundle = host.directory / "Probe.app";
  auto executable = bundle / "Contents" / "MacOS" / "system-probe";
  fs::create_directories(executable.parent_path());
  // The bundle is recognised by the path of the executable alone. No Resources folder is created
  // here, yet its path is reported.
  fs::copy_file(SYSTEM_PROBE, executable);
  auto inside = probe(host.environment(), executable.string());
  EXPECT_EQ(fact(inside, "mainBundle"), bundle.string());
  EXPECT_EQ(fact(inside, "mainBundleResources"), (bundle / "Contents" / "Resources").string());

  // Not laid out as a bundle: no main bundle at all.
  auto loose = host.directory / "NotABundle" / "Contents" / "MacOS" / "system-probe";
  // The inner folders match a bundle's, but the outer one lacks the .app ending, and that is
  // enough for there to be no bundle.
  fs::create_directories(loose.parent_path());
  fs::copy_file(SYSTEM_PROBE, loose);
  for (const auto& path : {loose.string(), std::string(SYSTEM_PROBE)}) {
    auto outside = probe(host.environment(), path);
    // The probe leaves the key out when there is no bundle, so null here means that the function
    // returned nothing.
    EXPECT_EQ(outside.value("mainBundle"), nullptr) << path;
    EXPECT_EQ(outside.value("mainBundleResources"), nullptr) << path;
  }
}

TEST(ProcessInfo, PreferredLanguagesFromTheLocaleVariables) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> languages;
  };
  // The encoding after the dot and the modifier after the at sign are dropped, and the underscore
  // becomes a hyphen: sr_RS.UTF-8@latin gives sr-RS. C and POSIX name no language. An empty
  // variable counts as not set, so the next one decides, whereas LC_ALL=C is set and hides LANG.
  const Case cases[] = {
      {{}, {}},
      {{{"LANG", "ja_JP.UTF-8"}}, {"ja-JP"}},
      {{{"LANG", "de_DE@euro"}}, {"de-DE"}},
      {{{"LANG", "sr_RS.UTF-8@latin"}}, {"sr-RS"}},
      {{{"LANG", "fr"}}, {"fr"}},
      {{{"LANG", "C"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", ""}}, {}},
      // The first of LC_ALL, LC_MESSAGES, LANG that is set decides, as in the C library.
      {{{"LC_ALL", "es_ES.UTF-8"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "ja_JP"}}, {"es-ES"}},
      {{{"LC_MESSAGES", "it_IT"}, {"LANG", "ja_JP"}}, {"it-IT"}},
      {{{"LC_ALL", ""}, {"LANG", "ja_JP"}}, {"ja-JP"}},
      {{{"LC_ALL", "C"}, {"LANG", "ja_JP"}}, {}},
      // LANGUAGE is a priority list ahead of the locale; duplicates collapse, empties are skipped.
      {{{"LANGUAGE", "pt_BR:pt::en"}, {"LANG", "en_US.UTF-8"}}, {"pt-BR", "pt", "en", "en-US"}},
      {{{"LANGUAGE", "ja:ja"}, {"LANG", "ja.UTF-8"}}, {"ja"}},
      {{{"LANGUAGE", "C:fr"}}, {"fr"}},
  };
  for (const auto& c : cases) {
    // The function asks this lookup instead of the real environment, so the locale of the machine
    // running the tests does not matter. An absent variable is nullopt and an empty one is an
    // empty string.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto found = c.environment.find(name);
      if (found == c.environment.end()) {
        return std::nullopt;
      }
      return found->second;
    };
    std::string description;
    for (const auto& [name, value] : c.environment) {
      description += name + "=" + value + " ";
    }
    EXPECT_EQ(Platform::preferredLanguages(lookup), c.languages) << description;
  }
  // The live reading takes the same variables from the environment.
  Host host;
  // LANGUAGE and LC_ALL are emptied so that values from the surrounding environment cannot take
  // precedence. LC_MESSAGES then decides, and LANG adds nothing, hence a single entry.
  auto facts = probe(host.environment(
      {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", "fi_FI.UTF-8"}, {"LANG", "en_GB.UTF-8"}}));
  ASSERT_NE(facts.array("preferredLanguages"), nullptr);
  EXPECT_EQ(facts.array("preferredLanguages")->size(), 1U);
  EXPECT_EQ(*facts.array("preferredLanguages")->front().string(), "fi-FI");
}

// Two threads that each need 50 ms of processor time on one processor: the one that finishes
// last has waited at least as long as the other ran.
TEST(ProcessInfo, AThreadIsToldHowLongItWaitedForAProcessor) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int shared = 0;
  // Processor 0 may be outside the set this process is allowed to use, so the first permitted one
  // is taken. Both threads must be pinned to the same one, or neither would have to wait.
  while (!CPU_ISSET(shared, &allowed)) {
    ++shared;
  }
  std::barrier start(2);
  // Starts at zero. Each thread writes its own element, and the main thread reads them after both
  // joins, so no lock is needed.
  std::chrono::nanoseconds waited[2]{};
  auto spin = [&](int index) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(shared, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);
    // The first reading is taken after pinning and before the barrier, so the time spent competing
    // for the processor falls between the two readings.
    const auto first = Platform::threadProcessorWait();
    ASSERT_TRUE(first.has_value());
    start.arrive_and_wait();
    timespec used{};
    do {
      // This clock advances only while the thread itself is running, so the loop ends after 50 ms
      // of processor time, however long that takes on the wall clock.
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    } while (used.tv_sec == 0 && used.tv_nsec < 50'000'000);
    const auto last = Platform::threadProcessorWait();
    ASSERT_TRUE(last.has_value());
    waited[index] = *last - *first;
  };
  std::thread one(spin, 0), other(spin, 1);
  one.join();
  other.join();
  // The thread that finished last waited at least while the other ran without it.
  EXPECT_GE(std::max(waited[0], waited[1]), std::chrono::milliseconds(25));
  // The difference between two readings cannot be negative, because the total waiting time does
  // not shrink.
  EXPECT_GE(std::min(waited[0], waited[1]), std::chrono::nanoseconds(0));
}

}  // namespace
