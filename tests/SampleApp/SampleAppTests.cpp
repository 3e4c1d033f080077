#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SampleLaunch.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path sampleBundle = TALVO_SAMPLE_BUNDLE_DIR;

std::vector<nlohmann::ordered_json> launches(const fs::path& home) {
  std::vector<nlohmann::ordered_json> records;
  std::string text = TalvoTest::readFile(home / ".talvo-sample/launches.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every record ends its line";
    records.push_back(nlohmann::ordered_json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return records;
}

TEST(SampleApp, RecordsEachLaunchAndQuitsByItself) {
  TalvoTest::TemporaryDirectory home{"talvo-sample-home"};
  // A copy with a version of its own, as a release would carry.
  fs::path app = home / "Applications/Talvo.app";
  fs::create_directories(app.parent_path());
  fs::copy(sampleBundle, app, fs::copy_options::recursive);
  std::string info = TalvoTest::readFile(app / "Contents/Info.plist");
  info.replace(info.find("<string>1.0.0</string>"), 23, "<string>2.14.0</string>");
  TalvoTest::writeFile(app / "Contents/Info.plist", info);
  std::string executable = (app / "Contents/MacOS/Talvo").string();
  std::map<std::string, std::string> environment{{"HOME", home.path().string()},
                                                 {"QT_QPA_PLATFORM", "offscreen"},
                                                 {"TALVO_SAMPLE_QUIT_AFTER", "0.2"}};
  for (int launch = 0; launch < 2; ++launch) {
    auto result = TalvoTest::runTool(executable, {}, environment);
    ASSERT_EQ(result.status, 0) << result.error;
  }
  auto records = launches(home.path());
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.at("version"), "2.14.0");
    EXPECT_EQ(record.at("executable"), executable);
    EXPECT_GT(record.at("pid").get<long>(), 0);
    EXPECT_EQ(record.begin().key(), "version") << "fields in their documented order";
  }
  EXPECT_NE(records[0].at("pid"), records[1].at("pid"));
  EXPECT_EQ(fs::status(home / ".talvo-sample").permissions() & fs::perms::all, fs::perms(0700));
}

TEST(SampleApp, ReadsItsBundle) {
  EXPECT_EQ(SampleLaunch::bundleOf("/a/Talvo.app/Contents/MacOS/Talvo"), fs::path("/a/Talvo.app"));
  EXPECT_EQ(SampleLaunch::bundleOf("/a/Talvo/Contents/MacOS/Talvo"), std::nullopt);
  EXPECT_EQ(SampleLaunch::bundleOf("/usr/bin/talvo"), std::nullopt);
  EXPECT_EQ(SampleLaunch::bundleVersion(sampleBundle), "1.0.0");
  EXPECT_EQ(SampleLaunch::bundleVersion("/nonexistent/Talvo.app"), std::nullopt);
}

TEST(SampleApp, QuitDelayIsANumberOfSeconds) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {{"2", 2.0},
               {"0.5", 0.5},
               {"0", 0.0},
               {nullptr, std::nullopt},
               {"", std::nullopt},
               {"-1", std::nullopt},
               {"1e3", std::nullopt},
               {"inf", std::nullopt},
               {"5s", std::nullopt},
               {" 5", std::nullopt},
               {"1.2.3", std::nullopt},
               {"100000", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(SampleLaunch::quitAfter(c.text), c.seconds) << (c.text ? c.text : "(unset)");
  }
}

}  // namespace
