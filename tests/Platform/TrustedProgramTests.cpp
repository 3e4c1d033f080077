// Tools run only from where no other account could have put or changed them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "Platform/TrustedProgram.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestNames.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;

// Chown takes a bare number, so no account with this id has to exist. The cases that use it run
// with effective user 0, so it is always another user than the one running the test.
constexpr uid_t otherUser = 4242;

// A tools folder `tools` with the tool `hdiutil` in it, below `base`, each private to this user;
// each case then changes what it is about.
struct Layout {
  // The order of declaration matters: members are initialized in it, and the constructor derives
  // `tools` from `base`.
  fs::path base, tools, tool;
  explicit Layout(const fs::path& where) : base(where / "base"), tools(base / "tools") {
    tool = tools / "hdiutil";
    // Creates `base` on the way, since `tools` lies inside it.
    fs::create_directories(tools);
    // Modes are set explicitly so that the umask can't alter the starting point. `base` becomes
    // 0750: its group may list and enter it but not write, which the unchanged layout needs in
    // order to be accepted.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::permissions(tools, fs::perms::owner_all);
    TalvoTest::createFile(tool, "#!/bin/sh\nexit 0\n", 0755);
  }
};

// An ASSERT leaves just the function it stands in, so after a failed chmod the calling lambda
// still goes on, but the failure is recorded and the case can't pass.
void chmodOrFail(const fs::path& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}
// Uses lchown, which changes a symbolic link itself instead of its target; the case with another
// user's link depends on that. The same number is given as the group.
void chownOrFail(const fs::path& path, uid_t owner) {
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
}

// One way to arrange the layout and the verdict expected for it. `set` runs before `refused`, and
// both see the same layout.
struct TrustCase {
  std::string name;
  bool needsRoot;                                  // handing a file to another user
  std::function<fs::path(const Layout&)> set;      // changes the layout; returns the program to run
  std::function<fs::path(const Layout&)> refused;  // the entry named, or empty when accepted
};

class TrustedProgram : public testing::TestWithParam<TrustCase> {};

TEST_P(TrustedProgram, IsRunOnlyWhenNoOtherAccountCouldHaveChangedIt) {
  const auto& c = GetParam();
  // Asks for the effective user, because that is what decides whether chown may give a file away.
  if (c.needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "handing a file to another user needs root";
  }
  TalvoTest::TemporaryDirectory directory{"talvo-trust"};
  Layout layout(directory.path());
  const auto program = c.set(layout);
  const auto refused = c.refused(layout);
  try {
    Platform::requireTrustedProgram(program);
    // Reached when the call returned normally, so the case must have expected acceptance, which an
    // empty path stands for.
    EXPECT_TRUE(refused.empty()) << "accepted " << program;
  } catch (const std::system_error& error) {
    // Stops here when an accepted case threw: with no refused entry there is no message to
    // compare.
    ASSERT_FALSE(refused.empty()) << error.what();
    EXPECT_EQ(error.code(), std::errc::operation_not_permitted) << error.what();
    const std::string expected = "Refusing to run " + program.string() + ": " + refused.string();
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
    // reason that follows the refused path in the message is left open.
    EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0U) << error.what();
  }
}

// An empty path as the refused entry marks a case that must be accepted.
const auto none = [](const Layout&) { return fs::path(); };

INSTANTIATE_TEST_SUITE_P(
    Layouts, TrustedProgram,
    testing::Values(TrustCase{"a private tools folder", false,
                              [](const Layout& l) { return l.tool; }, none},
                    TrustCase{"a world-writable tools folder", false,
                              [](const Layout& l) {
                                // Mode 0777 has no sticky bit, so any account could rename the
                                // tool away and put its own there, though the tool itself is still
                                // 0755.
                                chmodOrFail(l.tools, 0777);
                                return l.tool;
                              },
                              [](const Layout& l) { return l.tools; }},
                    TrustCase{"a group-writable folder above the tools", false,
                              [](const Layout& l) {
                                // Write permission on a folder is enough to replace what it holds,
                                // so the group could swap the whole `tools` folder. The folder
                                // above must therefore be named, not the tool.
                                chmodOrFail(l.base, 0775);
                                return l.tool;
                              },
                              [](const Layout& l) { return l.base; }},
                    TrustCase{"a world-writable tool", false,
                              [](const Layout& l) {
                                // 0757 gives write permission to others but not to the group,
                                // which tests that bit by itself; the next case does the same for
                                // the group with 0775.
                                chmodOrFail(l.tool, 0757);
                                return l.tool;
                              },
                              [](const Layout& l) { return l.tool; }},
                    TrustCase{"a group-writable tool", false,
                              [](const Layout& l) {
                                chmodOrFail(l.tool, 0775);
                                return l.tool;
                              },
                              [](const Layout& l) { return l.tool; }},
                    TrustCase{"a sticky world-writable folder above a folder of the user's", false,
                              [](const Layout& l) {
                                // In a sticky folder an entry can be renamed or removed only by
                                // its owner, the folder's owner or root. `tools` belongs to this
                                // user, so other accounts can't replace it despite the 0777 part.
                                chmodOrFail(l.base, 01777);
                                return l.tool;
                              },
                              none},
                    TrustCase{"a tools folder owned by another user", true,
                              [](const Layout& l) {
                                // The mode stays 0700, yet an owner can always change what is in
                                // its folder or loosen the mode, so ownership alone must lead to
                                // refusal.
                                chownOrFail(l.tools, otherUser);
                                return l.tool;
                              },
                              [](const Layout& l) { return l.tools; }},
                    TrustCase{"a tool owned by another user", true,
                              [](const Layout& l) {
                                chownOrFail(l.tool, otherUser);
                                return l.tool;
                              },
                              [](const Layout& l) { return l.tool; }},
                    TrustCase{"a sticky world-writable folder above another user's folder", true,
                              [](const Layout& l) {
                                chmodOrFail(l.base, 01777);
                                // The counterpart of the accepted sticky case: here the entry's
                                // owner is the other user, whom the sticky bit still lets rename
                                // it. The refusal names `tools`, not the sticky folder.
                                chownOrFail(l.tools, otherUser);
                                return l.tool;
                              },
                              [](const Layout& l) { return l.tools; }},
                    TrustCase{"a link of the user's to a tool in a world-writable folder", false,
                              [](const Layout& l) {
                                auto open = l.base / "open";
                                fs::create_directory(open);
                                // Set after creation because the umask may take bits from the mode
                                // of a new folder.
                                chmodOrFail(open, 0777);
                                TalvoTest::createFile(open / "hdiutil", "#!/bin/sh\n", 0755);
                                // The name must be free first, since creating a symbolic link
                                // fails on an existing entry.
                                fs::remove(l.tool);
                                fs::create_symlink(open / "hdiutil", l.tool);
                                return l.tool;
                              },
                              [](const Layout& l) { return l.base / "open"; }},
                    TrustCase{"another user's link to a trusted tool", true,
                              [](const Layout& l) {
                                fs::create_symlink(l.tool, l.tools / "link");
                                // Only the link changes hands; the tool it points to and the
                                // folder around it remain this user's. The link must be named, so
                                // it is checked as an entry of its own.
                                chownOrFail(l.tools / "link", otherUser);
                                return l.tools / "link";
                              },
                              [](const Layout& l) { return l.tools / "link"; }}),
    [](const auto& info) { return TalvoTest::testName(info.param.name); });

TEST(TrustedProgramErrors, AreThoseOfTheLookOrOfAPathThatIsNotAbsolute) {
  TalvoTest::TemporaryDirectory directory{"talvo-trust"};
  // Turns the outcome into a value: the thrown code, or an empty code when the program is
  // accepted. An exception of another type isn't caught and fails the test.
  auto errorOf = [](const fs::path& program) {
    try {
      Platform::requireTrustedProgram(program);
    } catch (const std::system_error& error) {
      return error.code();
    }
    return std::error_code();
  };
  EXPECT_EQ(errorOf(directory / "missing"), std::errc::no_such_file_or_directory);
  // A relative path is an invalid argument whatever the working directory holds, which is a
  // different error from the missing file above.
  EXPECT_EQ(errorOf("bin/true"), std::errc::invalid_argument);
  EXPECT_EQ(errorOf("/bin/sh"), std::error_code()) << "the system's own tools";
  EXPECT_EQ(errorOf(TalvoTest::toolPath("hdiutil")), std::error_code()) << "the build tree's";
}

}  // namespace
