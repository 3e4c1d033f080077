/*
 * Checks the parts of the installation that judge a bundle or a volume without installing
 * anything: verifyApp, existing and checkSpace. Each test builds its own Host, makes or plants
 * bundles, and changes the host's system profile where the outcome should depend on it. Outcomes
 * pass mostly through failure(), which turns a thrown error into text, so that refusals by the
 * installer and errors of the platform can be told apart. After a profile change the tests ask the
 * host for a new installation object.
 */
#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "Installation/InstallationHost.hpp"
#include "support/Tools.hpp"

namespace {

using InstallationTest::AppSpec;
using InstallationTest::Host;
using InstallerCore::InstallerError;
namespace fs = std::filesystem;

// Starts from the default AppSpec, so a test names just the fields in which its bundle differs.
AppSpec spec(const std::function<void(AppSpec&)>& change) {
  AppSpec made;
  change(made);
  return made;
}

// The message of the InstallerError that `call` throws, "" when it returns, or the error's type
// for anything else.
std::string failure(const std::function<void()>& call) {
  // The order of the handlers matters: filesystem_error derives from system_error, so the general
  // handler placed first would catch both and the prefixes would be wrong. Something thrown that
  // is not a std::exception passes through.
  try {
    call();
    return "";
  } catch (const InstallerError& error) {
    return error.message();
  } catch (const fs::filesystem_error& error) {
    return "filesystem_error:" + error.code().message();
  } catch (const std::system_error& error) {
    return "system_error:" + error.code().message();
  } catch (const std::exception& error) {
    return std::string("exception:") + error.what();
  }
}

TEST(VerifyApp, ProvesSignatureIdentityVersionSystemAndAssessment) {
  // Declared before the table because one entry reads the host's bundle identifier while the table
  // is being built.
  Host host;
  struct Case {
    const char* name;
    AppSpec spec;
    std::string expectedVersion;
    std::function<void(Host&, const fs::path&)> damage;
    std::string message;
  } cases[] = {
      {"Valid", {}, "1.0.0", nullptr, ""},
      {"TamperedResource",
       {},
       "1.0.0",
       [](Host&, const fs::path& app) {
         TalvoTest::createFile(app / "Contents/Resources/readme.txt", "changed\n");
       },
       "Application signature or publisher mismatch"},
      {"TamperedNestedCode",
       {},
       "1.0.0",
       [](Host&, const fs::path& app) {
         // The mode stays 0755, so the nested program is still executable and the difference lies
         // in its contents.
         TalvoTest::createFile(app / "Contents/Frameworks/Helper.framework/Contents/MacOS/Helper",
                               "changed\n", 0755);
       },
       "Application signature or publisher mismatch"},
      {"UnsealedFileAdded",
       {},
       "1.0.0",
       [](Host&, const fs::path& app) {
         // No sealed file is altered here. An unlisted file is enough to make the signature check
         // fail.
         TalvoTest::createFile(app / "Contents/Resources/extra.txt", "extra\n");
       },
       "Application signature or publisher mismatch"},
      {"Unsigned", spec([](AppSpec& s) { s.sign = false; }), "1.0.0", nullptr,
       "Application signature or publisher mismatch"},
      {"ForeignTeam", spec([](AppSpec& s) { s.foreignTeam = true; }), "1.0.0", nullptr,
       "Application signature or publisher mismatch"},
      // Signed by the right team for another identifier: refused before Info.plist is read.
      {"OtherSigningIdentifier",
       spec([](AppSpec& s) { s.signingIdentifier = "com.example.other"; }), "1.0.0",
       [](Host&, const fs::path& app) { fs::remove(app / "Contents/Info.plist"); },
       "Application signature or publisher mismatch"},
      // Signed under our identifier while the property list names another.
      {"InfoPlistNamesAnotherIdentifier", spec([&](AppSpec& s) {
         s.bundleID = "com.example.other";
         s.signingIdentifier = host.bundleID();
       }),
       "1.0.0", nullptr, "Application identity mismatch"},
      {"ShortVersionDiffers", spec([](AppSpec& s) { s.version = "2.1"; }), "2.1.0", nullptr,
       "Application version mismatch"},
      {"MinimumEqualToSystem", spec([](AppSpec& s) { s.minimumSystemVersion = "15"; }), "1.0.0",
       nullptr, ""},
      {"MinimumBelowSystem", spec([](AppSpec& s) { s.minimumSystemVersion = "12.6"; }), "1.0.0",
       nullptr, ""},
      {"MinimumAboveSystem", spec([](AppSpec& s) { s.minimumSystemVersion = "15.0.1"; }), "1.0.0",
       nullptr, "This macOS version is not supported"},
      {"MinimumFourParts", spec([](AppSpec& s) { s.minimumSystemVersion = "1.2.3.4"; }), "1.0.0",
       nullptr, "Invalid minimum macOS version"},
      {"MinimumEmpty", spec([](AppSpec& s) { s.minimumSystemVersion = ""; }), "1.0.0", nullptr,
       "Invalid minimum macOS version"},
      {"MinimumOnlyDots", spec([](AppSpec& s) { s.minimumSystemVersion = ".."; }), "1.0.0", nullptr,
       "Invalid minimum macOS version"},
      {"NotABundle",
       {},
       "1.0.0",
       [](Host&, const fs::path& app) { fs::remove_all(app); },
       "Invalid application bundle"},
  };
  // The minimum versions bracket the host's system: 15 is accepted and 15.0.1 refused, so missing
  // parts count as zero. Four parts, an empty text or bare dots are malformed and give a different
  // message. The application version is compared as text, so 2.1 does not equal 2.1.0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bundle is made anew for each case, so damage done by one entry cannot reach the next.
    auto app = host.makeApp(c.spec);
    // Entries without damage hold a null function, and calling that would throw
    // std::bad_function_call.
    if (c.damage) {
      c.damage(host, app);
    }
    auto installation = host.installation();
    EXPECT_EQ(failure([&] { installation.verifyApp(app, c.expectedVersion); }), c.message);
  }
}

TEST(VerifyApp, TheSystemAssessmentHasTheLastWord) {
  Host host;
  auto app = host.makeApp();
  // The bundle itself is valid, so the verdict rests on the replaced tool. Its file name and exit
  // status both appear in the message.
  host.system.spctl = host.script("refusing-spctl", "exit 3\n").string();
  EXPECT_EQ(failure([&] { host.installation().verifyApp(app, "1.0.0"); }),
            "System verification or installation failed (refusing-spctl: 3)");
  // An assessment tool that cannot start is the platform's error, not a verdict.
  host.system.spctl = (host.work() / "missing-spctl").string();
  EXPECT_EQ(failure([&] { host.installation().verifyApp(app, "1.0.0"); }),
            "system_error:" + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(VerifyApp, OnlyTheProfilesAnchorsAreTrusted) {
  Host host;
  auto app = host.makeApp();
  // The bundle and its signature stay as they were. With the foreign root as the sole anchor, a
  // signature that verified before must now be refused.
  TalvoTest::writeFile(host.work() / "other-anchors.pem",
                       TalvoTest::readFile(host.work() / "foreign-identity/root.pem"));
  host.system.codeSigningAnchors = host.work() / "other-anchors.pem";
  EXPECT_EQ(failure([&] { host.installation().verifyApp(app, "1.0.0"); }),
            "Application signature or publisher mismatch");
}

TEST(VerifyApp, TheSystemVersionComesFromTheProfile) {
  Host host;
  auto app = host.makeApp(spec([](AppSpec& s) { s.minimumSystemVersion = "13.1"; }));
  // One bundle with minimum 13.1 meets a system just below it, one equal to it and one above it,
  // so equality has to count as supported.
  for (auto [system, message] : {std::pair{"13.0.0", "This macOS version is not supported"},
                                 std::pair{"13.1.0", ""}, std::pair{"14.0.0", ""}}) {
    host.system.osVersion = system;
    EXPECT_EQ(failure([&] { host.installation().verifyApp(app, "1.0.0"); }), message) << system;
  }
}

TEST(Existing, FindsOnlyATrustedCopyOfOurs) {
  Host host;
  // A new object is built for each call, because host.system changes between the calls.
  auto installation = [&] { return host.installation(); };
  // Nothing there.
  EXPECT_EQ(installation().existing(host.applications(), std::nullopt), std::nullopt);

  Host::copyBundle(host.makeApp(spec([](AppSpec& s) { s.version = "2.0.0"; })), host.target());
  EXPECT_EQ(installation().existing(host.applications(), std::nullopt), host.target());
  EXPECT_EQ(installation().existing(host.applications(), "2.0.0"), host.target());
  EXPECT_EQ(installation().existing(host.applications(), "1.9.9"), host.target());
  // An older copy counts as absent without being verified: an assessment tool that cannot
  // even start is never reached.
  auto system = host.system;
  // The missing tool acts as a tripwire: if the bundle were assessed, std::system_error would be
  // thrown instead of an empty result. Asking for 2.0.1 with 2.0.0 installed must therefore be
  // settled by version alone.
  host.system.spctl = (host.work() / "missing-spctl").string();
  EXPECT_EQ(installation().existing(host.applications(), "2.0.1"), std::nullopt);
  // A copy that is new enough is verified, and a platform error on the way passes through.
  EXPECT_THROW(installation().existing(host.applications(), "2.0.0"), std::system_error);
  // The working tool has to be back before the damaged copy is examined, otherwise its missing
  // file would raise an error and hide the empty result expected below.
  host.system = system;

  // A damaged copy of ours is not trusted, and not an error either: it is to be replaced.
  TalvoTest::createFile(host.target() / "Contents/Resources/readme.txt", "damaged\n");
  // The damaged 2.0.0 is new enough for both calls, so the empty result comes from the failed
  // verification and not from its age.
  EXPECT_EQ(installation().existing(host.applications(), std::nullopt), std::nullopt);
  EXPECT_EQ(installation().existing(host.applications(), "1.0.0"), std::nullopt);
}

TEST(Existing, ACopyWhoseVersionIsNoReleaseIsOlderThanAnyRelease) {
  Host host;
  Host::copyBundle(host.makeApp(spec([](AppSpec& s) { s.version = "2.0.0-beta.1"; })),
                   host.target());
  // Trusted as it is, so the start-up search opens it ...
  EXPECT_EQ(host.installation().existing(host.applications(), std::nullopt), host.target());
  // ... but it is never as new as a release, however small, so an installation replaces it.
  for (const char* release : {"0.0.0", "2.0.0", "1.0.0"}) {
    // Even 0.0.0 counts as newer than 2.0.0-beta.1, which shows that the suffix is not ranked
    // against the number.
    EXPECT_EQ(host.installation().existing(host.applications(), release), std::nullopt);
  }
  // A release's own version must still be one.
  EXPECT_EQ(failure([&] { host.installation().existing(host.applications(), "2.0"); }),
            "Invalid version");
}

TEST(Existing, AForeignApplicationOrAnUnreadableOneIsAnError) {
  Host host;
  Host::copyBundle(host.makeApp(spec([](AppSpec& s) { s.bundleID = "com.example.other"; })),
                   host.target());
  // A minimum of 99.0.0 would make the copy too old and give an empty result if versions came
  // first. The error shows that identity is checked before version.
  for (const auto& minimum : {std::optional<std::string>(), std::optional<std::string>("99.0.0")}) {
    EXPECT_EQ(failure([&] { host.installation().existing(host.applications(), minimum); }),
              "An unrelated application occupies Talvo.app");
  }
  fs::remove_all(host.target());
  // A Contents directory without an Info.plist: reading the list fails, and that error is passed
  // on instead of being taken for an absent copy.
  fs::create_directories(host.target() / "Contents");
  EXPECT_EQ(
      failure([&] { host.installation().existing(host.applications(), std::nullopt); }),
      "filesystem_error:" + std::make_error_code(std::errc::no_such_file_or_directory).message());
  TalvoTest::createFile(
      host.target() / "Contents/Info.plist",
      "<plist><dict><key>CFBundleIdentifier</key><string>x</string></dict></plist>");
  // The identifier x is not ours either, but the absent version is reported first, so both values
  // must be present before ownership is judged.
  EXPECT_EQ(failure([&] { host.installation().existing(host.applications(), std::nullopt); }),
            "Missing application identity or version");
}

TEST(CheckSpace, EqualIsEnoughOneByteMoreIsNot) {
  Host host;
  // A file system of its own, so that its free space holds still.
  if (!host.mountScratch(host.work() / "volume", "size=4m")) {
    GTEST_SKIP() << "mounting a scratch file system is not permitted here";
  }
  auto installation = host.installation();
  // Measured on the private volume, where nothing else writes, so the figure still holds when
  // checkSpace takes its own reading.
  const auto available = Host::freeBytes(host.work() / "volume");
  ASSERT_GT(available, 0);
  // Exactly the free amount passes, so checkSpace adds no margin of its own. A caller that needs
  // one has to include it in the number.
  EXPECT_NO_THROW(installation.checkSpace(host.work() / "volume", available));
  EXPECT_NO_THROW(installation.checkSpace(host.work() / "volume", 0));
  EXPECT_EQ(failure([&] { installation.checkSpace(host.work() / "volume", available + 1); }),
            "Not enough disk space");
}

TEST(CheckSpace, AMissingVolumeIsThePlatformsError) {
  Host host;
  EXPECT_EQ(
      failure([&] { host.installation().checkSpace(host.work() / "missing", 1); }),
      "filesystem_error:" + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(failure([&] {
              // The largest 64-bit value must simply be refused. Adding anything to it would
              // overflow, and a negative sum would look like a request that fits.
              host.installation().checkSpace(host.applications(),
                                             std::numeric_limits<std::int64_t>::max());
            }),
            "Not enough disk space");
}

}  // namespace
