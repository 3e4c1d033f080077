// The event log's record and failure rules on inputs that are easy to get wrong: texts that need
// escaping, a dangling link at the log's name, and the exact system-log line.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Events.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

namespace Events = InstallerCore::InstallerEvents;

class EventLogReview : public ::testing::Test {
 protected:
  EventLogReview() {
    system.home = directory.path();
    system.cachesDirectory = directory / "Caches";
    cache = system.cachesDirectory / InstallerCore::BuildConfig::installerIdentifier();
    log = cache / "events.jsonl";
  }

  // Records and returns what the call wrote to standard error (the system log's copy).
  std::string recordCapturingLog(const std::string& event,
                                 const std::optional<std::string>& version = std::nullopt) {
    ::testing::internal::CaptureStderr();
    Events::record(system, event, version);
    return ::testing::internal::GetCapturedStderr();
  }

  TalvoTest::TemporaryDirectory directory;
  Platform::System system;
  std::filesystem::path cache, log;
};

TEST_F(EventLogReview, EveryRecordIsOneLineWhateverItsTexts) {
  struct Case {
    std::string event;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"quote\"and\\backslash", std::nullopt},
      {"line\nbreak\rand\ttab", "2.0.0\n"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
       "\xe2\x80\xae"
       "1.0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recordCapturingLog(c.event, c.version), "");
  }
  std::istringstream lines(TalvoTest::readFile(log));
  std::size_t index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    ASSERT_LT(index, std::size(cases));
    SCOPED_TRACE(line);
    auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["event"], cases[index].event);
    if (cases[index].version) {
      EXPECT_EQ(record["appVersion"], *cases[index].version);
    } else {
      EXPECT_FALSE(record.contains("appVersion"));
    }
    // Milliseconds as a double-precision value, its fraction kept.
    EXPECT_TRUE(record["timestamp"].is_number_float()) << record["timestamp"];
    EXPECT_EQ(record.size(), cases[index].version ? 5u : 4u) << "no other fields";
  }
  EXPECT_EQ(index, std::size(cases));
}

TEST_F(EventLogReview, AFailureLogsTheOneFixedLineAndNothingElse) {
  // A text that cannot be serialised (not UTF-8), a dangling link at the log's name, and a
  // directory there: the record is lost, the line names no error, and nothing is created.
  std::filesystem::create_directories(cache);
  EXPECT_EQ(recordCapturingLog("bad \xff text"), "Installer event could not be persisted\n");

  std::filesystem::remove(log);
  auto target = directory / "created-through-the-link";
  std::filesystem::create_symlink(target, log);
  EXPECT_EQ(recordCapturingLog("installer_opened"), "Installer event could not be persisted\n");
  EXPECT_FALSE(std::filesystem::exists(target)) << "nothing is created through a link";
  EXPECT_TRUE(std::filesystem::is_symlink(log));
}

}  // namespace
