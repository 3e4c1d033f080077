/*
 * Runs the lipo tool on small made-up slices and checks the universal file it writes, both by
 * reading the big-endian header directly and through the installer's own machOArchitectures. The
 * fixture gives each test a fresh ToolHost with two slices and an output path that does not exist
 * yet. The refusal test relies on that: it looks for the output after each bad call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "InstallerCore/Installation.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/FileIO.hpp"
#include "ToolHost.hpp"

namespace {

namespace fs = std::filesystem;
using TalvoTest::ToolHost;

// Shifts in four bytes, highest first, so CA FE BA BE gives 0xCAFEBABE. The unsigned cast keeps
// bytes from 0x80 up from being sign-extended over the others, and at() throws when the file is
// too short.
std::uint32_t bigEndian(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
  }
  return value;
}

class Lipo : public testing::Test {
 protected:
  ToolHost host;
  fs::path arm = host.directory / "arm-slice";
  fs::path intel = host.directory / "intel-slice";
  fs::path output = host.directory / "Universal";

  void SetUp() override {
    // The literal is split after "\x7f" because the E of "ELF" is a hex digit and would be taken
    // into the escape. The slices differ in length and text, so swapped ones are noticed.
    TalvoTest::createFile(arm,
                          "\x7f"
                          "ELF arm slice " +
                              std::string(5000, 'a'),
                          0755);
    TalvoTest::createFile(intel,
                          "\x7f"
                          "ELF intel slice " +
                              std::string(300, 'i'),
                          0755);
  }
};

TEST_F(Lipo, WritesAUniversalFileOfTheGivenSlices) {
  auto result = host.tool("lipo", {"-create", "-arch", "x86_64", intel.string(), "-arch", "arm64",
                                   arm.string(), "-output", output.string()});
  ASSERT_EQ(result.status, 0) << result.error;
  auto bytes = TalvoTest::readFile(output);
  EXPECT_EQ(bigEndian(bytes, 0), 0xCAFEBABEU);
  EXPECT_EQ(bigEndian(bytes, 4), 2U);
  struct Expected {
    std::uint32_t cpuType;
    fs::path file;
  };
  const Expected slices[] = {{0x01000007, intel}, {0x0100000C, arm}};
  for (std::size_t index = 0; index < 2; ++index) {
    // An 8-byte header comes before entries of 20 bytes, so the second entry starts at 28, with
    // its offset at 36, size at 40 and alignment at 44.
    const std::size_t entry = 8 + 20 * index;
    EXPECT_EQ(bigEndian(bytes, entry), slices[index].cpuType);
    const auto offset = bigEndian(bytes, entry + 8);
    const auto size = bigEndian(bytes, entry + 12);
    const auto alignment = bigEndian(bytes, entry + 16);
    // The alignment field is a power of two: a value of 14 would require an offset divisible by
    // 16384.
    EXPECT_EQ(offset % (1U << alignment), 0U);
    EXPECT_EQ(bytes.substr(offset, size), TalvoTest::readFile(slices[index].file));
  }
  // What the installer reads from the first bytes of such a file.
  EXPECT_EQ(InstallerCore::machOArchitectures(std::string_view(bytes).substr(0, 4096)),
            (std::set<std::string>{"arm64", "x64"}));
  struct stat info {};
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755U);
}

// Both rounds pass the same slice, so the reported architecture must come from the flag and not
// from the contents. The second round writes over the output of the first.
TEST_F(Lipo, EitherArchitectureAlone) {
  const std::pair<std::string, std::string> cases[] = {{"arm64", "arm64"}, {"x86_64", "x64"}};
  for (const auto& [flag, name] : cases) {
    auto result =
        host.tool("lipo", {"-create", "-arch", flag, arm.string(), "-output", output.string()});
    ASSERT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(InstallerCore::machOArchitectures(TalvoTest::readFile(output)),
              std::set<std::string>{name});
  }
}

TEST_F(Lipo, RefusesBadArgumentsAndInputs) {
  auto universal = host.directory / "already-universal";
  ASSERT_EQ(
      host.tool("lipo", {"-create", "-arch", "arm64", arm.string(), "-output", universal.string()})
          .status,
      0);
  auto thinIntel = host.directory / "thin-intel";
  // The length of 8 is explicit because the literal holds zero bytes and would otherwise end at
  // the first. The bytes are a little-endian 64-bit Mach-O magic and CPU type 0x01000007, the
  // Intel one, which contradicts the arm64 flag used below.
  TalvoTest::createFile(
      thinIntel, std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8) + std::string(100, '\0'));
  TalvoTest::createFile(host.directory / "empty", "");
  const std::string out = output.string();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-create", "-output", out},
      {"-create", "-arch", "arm64", arm.string()},
      {"-arch", "arm64", arm.string(), "-output", out},
      {"-create", "-arch", "ppc", arm.string(), "-output", out},
      {"-create", "-arch", "arm64", arm.string(), "-arch", "arm64", intel.string(), "-output", out},
      {"-create", "-arch", "arm64", (host.directory / "missing").string(), "-output", out},
      {"-create", "-arch", "arm64", host.directory.path().string(), "-output", out},
      {"-create", "-arch", "arm64", (host.directory / "empty").string(), "-output", out},
      {"-create", "-arch", "arm64", universal.string(), "-output", out},
      {"-create", "-arch", "arm64", thinIntel.string(), "-output", out},
      {"-create", "-arch", "arm64"},
      {"-create", "-arch", "arm64", arm.string(), "-output"},
      {"-create", "-arch", "arm64", arm.string(), "-output", out, "-bogus"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    for (const auto& argument : arguments) {
      shown += argument + " ";
    }
    auto result = host.tool("lipo", arguments);
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_FALSE(result.error.empty()) << shown;
    // Holds for each case only because no earlier call in this test wrote to this path; the
    // accepted call therefore comes last.
    EXPECT_FALSE(fs::exists(output)) << shown;
  }
  // The matching thin Mach-O file is a fine slice.
  EXPECT_EQ(
      host.tool("lipo", {"-create", "-arch", "x86_64", thinIntel.string(), "-output", out}).status,
      0);
}

}  // namespace
