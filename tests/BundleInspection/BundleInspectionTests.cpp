/*
 * Checks two readings the installer makes of an application: the processors named in a Mach-O
 * header, and the identifier and short version in a bundle's Info.plist. The header tests turn
 * each result or refusal into one comparable value, run it over fixture files, then hold the same
 * bytes against the platform's own universal-header reader, so the two cannot drift apart. The
 * metadata tests write small bundles into a temporary directory and read them back. They separate
 * the installer's own error, for a property list without a usable identity, from parse and file
 * system errors, which must arrive unchanged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <variant>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/PropertyListError.hpp"
#include "Platform/UniversalBinary.hpp"
#include "support/HostileFiles.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestNames.hpp"
#include "support/Tools.hpp"

using InstallerCore::ApplicationMetadata;
using InstallerCore::InstallerError;
using InstallerCore::machOArchitectures;
using Platform::PropertyList;

namespace {

namespace fs = std::filesystem;

using Architectures = std::set<std::string>;
// What reading a header should give: its architectures, or the InstallerError message.
using Reading = std::variant<Architectures, std::string>;

// Folds a returned set and a thrown InstallerError into one value, so a table can list successes
// and refusals side by side. Any other exception type escapes and fails the test that called it.
Reading read(std::string_view bytes) {
  try {
    return machOArchitectures(bytes);
  } catch (const InstallerError& error) {
    return error.message();
  }
}

// Used for failure messages. Names come out in the set's sorted order, so arm64 and x64 give "{
// arm64 x64 }", and an empty set gives "{ }", which stays distinct from an error.
std::string describe(const Reading& reading) {
  if (const auto* message = std::get_if<std::string>(&reading)) {
    return "error \"" + *message + "\"";
  }
  std::string names = "{";
  for (const auto& name : std::get<Architectures>(reading)) {
    names += " " + name;
  }
  return names + " }";
}

// These texts are compared exactly, so rewording an installer message means changing it here too.
const std::string invalidHeader = "Invalid Mach-O header";
const std::string unsupported = "Unsupported Mach-O format";
const std::string invalidCount = "Invalid Mach-O architecture count";

// A header that is well formed but names no supported processor gives an empty set, not an error;
// PowerPC and the i386/armv7 pair show this. Two arm64 subtypes collapse into one name. The entry
// count is accepted at 64 and refused at 0 and 65, with a message of its own.
TEST(MachOArchitectures, ReadsTheHeaderCorpus) {
  const std::pair<const char*, Reading> cases[] = {
      {"empty.bin", invalidHeader},
      {"three-bytes.bin", invalidHeader},
      {"thin64-arm64-le.bin", Architectures{"arm64"}},
      {"thin64-x86_64-le.bin", Architectures{"x64"}},
      {"thin64-arm64-be.bin", Architectures{"arm64"}},
      {"thin64-powerpc64.bin", Architectures{}},
      {"thin64-magic-only.bin", invalidHeader},
      {"thin64-truncated-cpu-type.bin", invalidHeader},
      {"thin32-be.bin", unsupported},
      {"thin32-le.bin", unsupported},
      {"elf-executable.bin", unsupported},
      {"fat-arm64-x86_64.bin", Architectures{"arm64", "x64"}},
      {"fat-two-arm64-subtypes.bin", Architectures{"arm64"}},
      {"fat-i386-armv7-only.bin", Architectures{}},
      {"fat-swapped-arm64-x86_64.bin", Architectures{"arm64", "x64"}},
      {"fat64-arm64-x86_64.bin", Architectures{"arm64", "x64"}},
      {"fat64-swapped-x86_64.bin", Architectures{"x64"}},
      {"fat-header-only.bin", invalidHeader},
      {"fat-zero-entries.bin", invalidCount},
      {"fat-64-entries.bin", Architectures{"arm64"}},
      {"fat-65-entries.bin", invalidCount},
      {"fat-count-all-ones.bin", invalidCount},
      {"fat-table-truncated.bin", invalidHeader},
      {"fat64-64-entries-one-byte-short.bin", invalidHeader},
  };
  const fs::path corpus = fs::path(TALVO_FIXTURES_DIR) / "macho";
  for (const auto& [name, expected] : cases) {
    auto bytes = TalvoTest::readFile(corpus / name);
    auto actual = read(bytes);
    // Variants compare by alternative first, so an error text can never equal a set of names.
    EXPECT_EQ(actual, expected) << name << ": got " << describe(actual) << ", expected "
                                << describe(expected);
  }
}

TEST(MachOArchitectures, ReadsNothingPastTheEntryTable) {
  // A whole 64-entry table of 32-byte entries is exactly 2,056 bytes; what follows is never read.
  auto table = TalvoTest::readFile(fs::path(TALVO_FIXTURES_DIR) / "macho" /
                                   "fat64-64-entries-one-byte-short.bin");
  // The fixture holds 2,055 bytes: an 8-byte header and 64 entries of 32 bytes need 8 + 64 * 32 =
  // 2,056. This one byte turns the "Invalid Mach-O header" refusal of the corpus test into a
  // successful read.
  table.push_back('\0');
  EXPECT_EQ(read(table), Reading(Architectures{"x64"}));
  // Bytes after a thin header's CPU type (subtype, load commands) do not matter either.
  EXPECT_EQ(read(std::string("\xcf\xfa\xed\xfe\x0c\x00\x00\x01", 8)),
            Reading(Architectures{"arm64"}));
}

TEST(MachOArchitectures, UniversalTablesAreThePlatformReadersOwn) {
  // One reader of universal headers: the installer's architectures are its slices' processors,
  // and its refusals are the installer's two errors.
  using Problem = Platform::UniversalHeaderProblem;
  // Each fixture expects either a slice count or the problem reported. The counts are of table
  // entries, not distinct processors: fat-64-entries.bin has 64 slices yet reads as arm64 alone.
  const std::pair<const char*, std::variant<Problem, std::size_t>> cases[] = {
      {"fat-arm64-x86_64.bin", 2U},
      {"fat64-swapped-x86_64.bin", 1U},
      {"fat-64-entries.bin", 64U},
      {"fat-header-only.bin", Problem::cutShort},
      {"fat-table-truncated.bin", Problem::cutShort},
      {"fat64-64-entries-one-byte-short.bin", Problem::cutShort},
      {"fat-zero-entries.bin", Problem::sliceCount},
      {"fat-65-entries.bin", Problem::sliceCount},
  };
  const fs::path corpus = fs::path(TALVO_FIXTURES_DIR) / "macho";
  for (const auto& [name, expected] : cases) {
    const auto bytes = TalvoTest::readFile(corpus / name);
    try {
      // No file size is given, because these fixtures are judged by their tables and not by where
      // the slices lie.
      const auto slices = Platform::readUniversalHeader(bytes, std::nullopt);
      // An empty result would mean the bytes are not a universal file at all, which none of these
      // fixtures should be.
      ASSERT_TRUE(slices) << name;
      // If a problem was expected but the header was read, std::get throws
      // std::bad_variant_access. The handler below does not catch that, so the test still fails.
      ASSERT_EQ(std::get<std::size_t>(expected), slices->size()) << name;
      Architectures named;
      // Rebuilds the installer's answer from the raw slices. Processors other than these two add
      // no name, and the set drops repeats.
      for (const auto& slice : *slices) {
        if (slice.cpuType == Platform::cpuTypeARM64) {
          named.insert("arm64");
        } else if (slice.cpuType == Platform::cpuTypeX86_64) {
          named.insert("x64");
        }
      }
      EXPECT_EQ(read(bytes), Reading(named)) << name;
    } catch (const Platform::UniversalHeaderError& error) {
      // Must come before the std::get below, which would throw if a slice count had been expected.
      ASSERT_TRUE(std::holds_alternative<Problem>(expected)) << name << ": " << error.what();
      EXPECT_EQ(error.problem(), std::get<Problem>(expected)) << name;
      EXPECT_EQ(error.code(), std::errc::executable_format_error);
      // The platform's problems map onto two installer messages: a bad slice count keeps its own,
      // and the rest of those listed here become the invalid header message.
      EXPECT_EQ(read(bytes),
                Reading(error.problem() == Problem::sliceCount ? invalidCount : invalidHeader))
          << name;
    }
  }
}

TEST(MachOArchitectures, SlicesBeyondTheBytesReadAreNamedButNotLaunched) {
  // The installer reads the first 4096 bytes of the executable: its slices lie further on, which
  // only a reader that knows the file's size can check.
  std::vector<Platform::UniversalSlice> slices(2);
  slices[0].cpuType = Platform::cpuTypeARM64;
  slices[1].cpuType = Platform::cpuTypeX86_64;
  slices[0].size = slices[1].size = 1 << 20;
  slices[0].alignment = slices[1].alignment = 14;
  // Besides returning the header bytes, this call fills in the slices' offsets, which the file
  // size below depends on.
  const auto header = Platform::layOutUniversalFile(slices);
  EXPECT_EQ(read(header), Reading(Architectures{"arm64", "x64"}));
  // The end of the last slice is the smallest file size that holds both, so this size must pass
  // and one byte less must fail.
  const auto fileSize = slices[1].offset + slices[1].size;
  EXPECT_EQ(Platform::readUniversalHeader(header, fileSize)->size(), 2U);
  try {
    Platform::readUniversalHeader(header, fileSize - 1);
    FAIL() << "a slice past the end of the file was accepted";
  } catch (const Platform::UniversalHeaderError& error) {
    EXPECT_EQ(error.problem(), Platform::UniversalHeaderProblem::sliceOutsideFile);
  }
  // A universal magic with no count after it is a header cut short, not a thin file.
  EXPECT_THROW(Platform::readUniversalHeader(header.substr(0, 4), std::nullopt),
               Platform::UniversalHeaderError);
  // Three bytes cannot hold the four-byte magic, so the platform reader returns no result instead
  // of throwing. The installer's reader does refuse three bytes, as three-bytes.bin shows.
  EXPECT_FALSE(Platform::readUniversalHeader(header.substr(0, 3), std::nullopt));
}

// The expectation is chosen when the test is compiled, so the test and the library must be built
// for the same architecture.
TEST(NativeArch, NamesTheProcessorThisTestWasBuiltFor) {
#if defined(__aarch64__)
  EXPECT_EQ(InstallerCore::nativeArch(), "arm64");
#elif defined(__x86_64__)
  EXPECT_EQ(InstallerCore::nativeArch(), "x64");
#else
  EXPECT_EQ(InstallerCore::nativeArch(), "x64");  // every other machine counts as Intel
#endif
}

// A bundle directory whose Contents/Info.plist holds `bytes`.
fs::path bundleWithInfo(const TalvoTest::TemporaryDirectory& directory, const std::string& name,
                        const std::string& bytes) {
  // The name becomes the directory name, so cases sharing one temporary directory need distinct
  // names. The Contents directory is not made here; createFile has to provide it.
  auto bundle = directory / (name + ".app");
  TalvoTest::createFile(bundle / "Contents" / "Info.plist", bytes);
  return bundle;
}

// Wraps the entries as an XML property list; cases that need the binary form or another top-level
// type build the PropertyList themselves.
std::string info(PropertyList::Dictionary entries) {
  return PropertyList(std::move(entries)).xml();
}

// The first case also carries a CFBundleVersion of 9999, which would surface as the version if the
// build number were read instead of the short version. XML and binary lists sit under the same
// file name, so the format has to be told from the content.
TEST(ApplicationMetadata, ReadsIdentifierAndShortVersion) {
  TalvoTest::TemporaryDirectory directory;
  struct Case {
    std::string name, plist, bundleID, version;
  };
  const Case cases[] = {
      {"xml",
       info({{"CFBundleIdentifier", "com.talvo.desktop"},
             {"CFBundleShortVersionString", "2.4.1"},
             {"CFBundleVersion", "9999"},
             {"CFBundleName", "Talvo"}}),
       "com.talvo.desktop", "2.4.1"},
      {"binary",
       PropertyList(PropertyList::Dictionary{{"CFBundleIdentifier", "com.talvo.desktop"},
                                             {"CFBundleShortVersionString", "3.0.0"}})
           .binary(),
       "com.talvo.desktop", "3.0.0"},
      // Returned exactly as written: no trimming, no case folding.
      {"untrimmed",
       info(
           {{"CFBundleIdentifier", " Com.Talvo.Desktop "}, {"CFBundleShortVersionString", "1.0 "}}),
       " Com.Talvo.Desktop ", "1.0 "},
  };
  for (const auto& c : cases) {
    auto metadata = ApplicationMetadata::read(bundleWithInfo(directory, c.name, c.plist));
    EXPECT_EQ(metadata.bundleID, c.bundleID) << c.name;
    EXPECT_EQ(metadata.version, c.version) << c.name;
  }
}

// Absent, empty and wrongly typed values all end in the same message. Nothing is converted or
// substituted: the integer 1 does not become the version "1", and CFBundleVersion does not stand
// in for a missing short version.
TEST(ApplicationMetadata, RefusesAMissingOrMalformedIdentity) {
  TalvoTest::TemporaryDirectory directory;
  const std::pair<std::string, std::string> cases[] = {
      {"empty-version",
       info({{"CFBundleIdentifier", "com.talvo.desktop"}, {"CFBundleShortVersionString", ""}})},
      {"empty-identifier",
       info({{"CFBundleIdentifier", ""}, {"CFBundleShortVersionString", "1.0.0"}})},
      {"no-identifier", info({{"CFBundleShortVersionString", "1.0.0"}})},
      {"no-version",
       info({{"CFBundleIdentifier", "com.talvo.desktop"}, {"CFBundleVersion", "1.0.0"}})},
      {"identifier-not-string",
       info({{"CFBundleIdentifier", 42}, {"CFBundleShortVersionString", "1.0.0"}})},
      {"version-not-string",
       info({{"CFBundleIdentifier", "com.talvo.desktop"}, {"CFBundleShortVersionString", 1}})},
      {"version-is-array", info({{"CFBundleIdentifier", "com.talvo.desktop"},
                                 {"CFBundleShortVersionString", PropertyList::Array{"1.0"}}})},
      {"top-level-array", PropertyList(PropertyList::Array{"com.talvo.desktop", "1.0.0"}).xml()},
      {"top-level-string", PropertyList("com.talvo.desktop").xml()},
  };
  for (const auto& [name, plist] : cases) {
    try {
      ApplicationMetadata::read(bundleWithInfo(directory, name, plist));
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << name << ": no error";
    } catch (const InstallerError& error) {
      EXPECT_EQ(error.message(), "Missing application identity or version") << name;
    }
  }
}

// Callers can tell a broken or unreadable file from a bundle that merely lacks an identity,
// because these errors keep their platform types and codes.
TEST(ApplicationMetadata, PassesPlatformErrorsThrough) {
  TalvoTest::TemporaryDirectory directory;
  auto unparsable = bundleWithInfo(directory, "unparsable", "<plist><dict><key>");
  EXPECT_THROW(ApplicationMetadata::read(unparsable), Platform::PropertyListError);

  // The code is compared with a portable std::errc condition, so the check does not depend on the
  // error category that was thrown. An exception of another type escapes the lambda and fails the
  // test.
  auto expectErrno = [](const fs::path& bundle, std::errc expected) {
    try {
      ApplicationMetadata::read(bundle);
      ADD_FAILURE() << bundle << ": no error";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), expected) << bundle;
    }
  };
  // Contents exists but Info.plist does not. This must give the same code as the next case, where
  // the whole bundle is absent.
  fs::create_directories(directory / "Empty.app" / "Contents");
  expectErrno(directory / "Empty.app", std::errc::no_such_file_or_directory);
  expectErrno(directory / "Missing.app", std::errc::no_such_file_or_directory);
  // What another account may plant as a bundle's Info.plist is refused at once.
  for (const auto& planted : TalvoTest::hostileFiles()) {
    const auto bundle = directory / (TalvoTest::testName(planted.name) + ".app");
    // The parent directories have to exist before the entry is planted at the Info.plist path.
    fs::create_directories(bundle / "Contents");
    planted.plant(bundle / "Contents" / "Info.plist");
    // Each kind of planted entry carries the error code it should produce, so a new kind added to
    // hostileFiles() is covered here without further changes.
    expectErrno(bundle, planted.refusal);
  }
  if (::geteuid() != 0) {  // root reads any file
    auto locked =
        bundleWithInfo(directory, "Locked",
                       info({{"CFBundleIdentifier", "a"}, {"CFBundleShortVersionString", "1"}}));
    // With all permission bits cleared even the owner cannot open the file. The directories keep
    // theirs, so the temporary tree can still be removed afterwards.
    fs::permissions(locked / "Contents" / "Info.plist", fs::perms::none);
    expectErrno(locked, std::errc::permission_denied);
  }
}

}  // namespace
