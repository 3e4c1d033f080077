/*
 * Writes events through the real recorder into a temporary caches directory, then reads the log
 * file back to check its records, permissions, size cap and failure handling. The fixture works
 * out the log's path as the recorder does and offers two routes to a result: the parsed lines of
 * the file, and the text a call left on standard error. A lost record shows up only as that text,
 * since the tests get no status from the call. One test runs a helper program twice to compare
 * sessions between processes, and the last writes from several threads at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Events.hpp"
#include "support/TemporaryDirectory.hpp"

// Handed to posix_spawn below, so that the helper process gets this process's environment.
extern char** environ;

namespace {

namespace Events = InstallerCore::InstallerEvents;
using TalvoTest::TemporaryDirectory;
using ::testing::HasSubstr;

// Held without its line end, for substring matches; AFailureLogsTheOneFixedLineAndNothingElse
// compares the whole output, line end included.
constexpr const char* failureLine = "Installer event could not be persisted";

class EventLog : public ::testing::Test {
 protected:
  // Only paths are set here and nothing is created on disk, so a test that records straight away
  // also relies on the recorder to make the missing directories. Tests that need something in
  // place first create it themselves.
  EventLog() {
    system.home = directory.path();
    system.cachesDirectory = directory / "Caches";
    cache = system.cachesDirectory / InstallerCore::BuildConfig::installerIdentifier();
    log = cache / "events.jsonl";
  }

  // Parses the log line by line. A line that is not valid JSON makes parse throw, which fails the
  // test, so this cannot read a log that holds filler text.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> result;
    std::istringstream lines(TalvoTest::readFile(log));
    for (std::string line; std::getline(lines, line);) {
      result.push_back(nlohmann::json::parse(line));
    }
    return result;
  }

  // Records and returns what the call wrote to standard error (the system log's copy).
  std::string recordCapturingLog(const std::string& event,
                                 const std::optional<std::string>& version = std::nullopt) {
    ::testing::internal::CaptureStderr();
    Events::record(system, event, version);
    return ::testing::internal::GetCapturedStderr();
  }

  TemporaryDirectory directory;
  Platform::System system;
  std::filesystem::path cache, log;
};

// Uses lstat, so a link would be measured itself and not its target. The mask drops the file type
// and keeps the permission, set-id and sticky bits. If lstat fails, the expectation is reported
// and the zeroed status gives 0.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(EventLog, RecordsAreCompactJsonLinesWithTheirFields) {
  const double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() *
      1000.0;
  Events::record(system, "installer_opened");
  Events::record(system, "manifest_resolved", "2.4.1");
  Events::record(system, "payload_started", "");

  auto text = TalvoTest::readFile(log);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Holds only because none of the recorded values contains a space; a value with one would fail
  // here without the format having changed.
  EXPECT_EQ(text.find(' '), std::string::npos) << "compact, no added spaces: " << text;
  auto lines = records();
  ASSERT_EQ(lines.size(), 3u);

  EXPECT_EQ(lines[0]["event"], "installer_opened");
  EXPECT_FALSE(lines[0].contains("appVersion"));
  EXPECT_EQ(lines[1]["appVersion"], "2.4.1");
  EXPECT_EQ(lines[2]["appVersion"], "") << "an empty version is still written";
  for (const auto& line : lines) {
    EXPECT_TRUE(line.is_object());
    EXPECT_EQ(line["platform"], "macos");
    ASSERT_TRUE(line["timestamp"].is_number());
    // Milliseconds, not seconds: within an hour of the time the test started.
    EXPECT_NEAR(line["timestamp"].get<double>(), before, 3600.0 * 1000.0);
    EXPECT_EQ(line["sessionId"], lines[0]["sessionId"]);
  }
  // The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(lines[0]["sessionId"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << lines[0]["sessionId"];
  EXPECT_EQ(lines[0]["sessionId"], Events::sessionIdentifier());
}

TEST_F(EventLog, EachProcessRunHasItsOwnSession) {
  for (int run = 0; run < 2; ++run) {
    // A named string, because the argument array points into its buffer and needs it alive and
    // writable until the spawn has returned.
    std::string caches = system.cachesDirectory.string();
    char* arguments[] = {const_cast<char*>(TALVO_RECORD_EVENT), caches.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, TALVO_RECORD_EVENT, nullptr, nullptr, arguments, environ), 0);
    int status = 0;
    // Waiting here keeps the two runs one after the other. The helper exits with 0 even when its
    // record is lost, so the line count below is what proves that both were written.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0]["sessionId"], lines[1]["sessionId"]);
  // This process has a session too, and neither child may share it.
  EXPECT_NE(lines[0]["sessionId"], Events::sessionIdentifier());
}

TEST_F(EventLog, NewLogsArePrivateAndExistingPermissionsStay) {
  Events::record(system, "installer_opened");
  EXPECT_EQ(modeOf(log), 0600);
  EXPECT_EQ(modeOf(cache), 0700);

  std::filesystem::remove(log);
  Events::record(system, "app_opened");
  EXPECT_EQ(modeOf(log), 0600) << "re-created after deletion";
  EXPECT_EQ(records().size(), 1u);

  // Wider permissions than the recorder gives a new log, to show that appending does not tighten
  // them again.
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  Events::record(system, "cancelled");
  EXPECT_EQ(modeOf(log), 0644);
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(EventLog, TheSizeCapDeletesOnlyALogAboveOneMillionBytes) {
  struct Case {
    std::size_t size;
    std::size_t linesAfter;
  };
  // The size is judged before the new record is added: a log of exactly 1,000,000 bytes stays and
  // grows past the cap, and one byte more has it deleted, leaving the new record alone.
  for (auto [size, linesAfter] : {Case{999'999, 2}, Case{1'000'000, 2}, Case{1'000'001, 1}}) {
    SCOPED_TRACE(size);
    std::filesystem::create_directories(cache);
    // One long line of filler, then the new record.
    TalvoTest::writeFile(log, std::string(size - 1, 'x') + "\n");
    Events::record(system, "payload_verified", "1.0.0");
    auto text = TalvoTest::readFile(log);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), linesAfter);
    if (linesAfter == 1) {
      EXPECT_EQ(nlohmann::json::parse(text)["event"], "payload_verified");
    } else {
      // The kept filler must be unchanged byte for byte, with the record after it.
      EXPECT_EQ(text.substr(0, size), std::string(size - 1, 'x') + "\n");
    }
  }
}

TEST_F(EventLog, NeverWritesThroughASymbolicLink) {
  std::filesystem::create_directories(cache);
  auto target = directory / "victim.txt";
  TalvoTest::writeFile(target, "precious\n");
  std::filesystem::create_symlink(target, log);

  EXPECT_THAT(recordCapturingLog("installer_opened"), HasSubstr(failureLine));
  EXPECT_EQ(TalvoTest::readFile(target), "precious\n");
  EXPECT_TRUE(std::filesystem::is_symlink(log));
}

TEST_F(EventLog, AnUnusableCacheDirectoryFailsQuietly) {
  std::filesystem::create_directories(system.cachesDirectory);
  auto elsewhere = directory / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The link leads to a usable directory, so a recorder that followed it would succeed and leave a
  // file in `elsewhere`.
  std::filesystem::create_directory_symlink(elsewhere, cache);

  EXPECT_THAT(recordCapturingLog("installer_opened"), HasSubstr(failureLine));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  // Removes the link itself, not the directory it points to, which frees the name for a plain
  // file.
  std::filesystem::remove(cache);
  TalvoTest::writeFile(cache, "a file where the directory belongs");
  EXPECT_THAT(recordCapturingLog("installer_opened"), HasSubstr(failureLine));
}

TEST_F(EventLog, ADirectoryInPlaceOfTheLogFailsQuietly) {
  std::filesystem::create_directories(log);
  EXPECT_THAT(recordCapturingLog("installer_opened"), HasSubstr(failureLine));
}

TEST_F(EventLog, EveryRecordIsOneLineWhateverItsTexts) {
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
    // Guards the indexing of `cases` below: a line break written unescaped would yield more lines
    // than there are cases.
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

// The limit counts bytes, the three of the ellipsis included. One byte over therefore keeps limit
// - 3 letters. With limit - 4 letters and two euro signs (limit + 2 bytes), the first sign would
// end past limit - 3, so it is dropped whole and the result is limit - 1 bytes. Each ill-formed
// byte gets a replacement of its own: the encoded surrogate ED A0 80 becomes three, and F4 90 80
// 80, beyond the last code point, four.
TEST_F(EventLog, AFailureCarriesItsReasonAsBoundedWellFormedText) {
  const std::size_t limit = Events::errorLengthLimit;
  const std::string ellipsis = "\xe2\x80\xa6", replacement = "\xef\xbf\xbd";
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    const char* name;
    std::string given, kept;
  };
  const Case cases[] = {
      {"plain", "SSL peer certificate or SSH remote key was not OK",
       "SSL peer certificate or SSH remote key was not OK"},
      {"control characters and quotes", "line\nbreak \"quoted\"\t\\", "line\nbreak \"quoted\"\t\\"},
      {"empty", "", ""},
      {"exactly the limit", std::string(limit, 'a'), std::string(limit, 'a')},
      {"one byte over", std::string(limit + 1, 'a'), std::string(limit - 3, 'a') + ellipsis},
      // The cut never splits a character: the euro sign that would straddle the cut goes whole.
      {"a character across the cut", std::string(limit - 4, 'a') + euro + euro,
       std::string(limit - 4, 'a') + ellipsis},
      {"ill-formed bytes", "name \xff\xc0\xaf end \xed\xa0\x80",
       "name " + replacement + replacement + replacement + " end " + replacement + replacement +
           replacement},
      {"a sequence cut short at the end", "tail \xe2\x82", "tail " + replacement + replacement},
      {"four-byte characters", "\xf0\x9f\x93\xa6 \xf4\x8f\xbf\xbf \xf4\x90\x80\x80",
       "\xf0\x9f\x93\xa6 \xf4\x8f\xbf\xbf " + replacement + replacement + replacement +
           replacement},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    Events::record(system, "installer_failed", std::nullopt, c.given);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
  }
  Events::record(system, "installer_failed", "2.0.0", "with a version");

  auto lines = records();
  // One line for each case plus the record with a version, which comes last.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t index = 0; index < std::size(cases); ++index) {
    SCOPED_TRACE(cases[index].name);
    EXPECT_EQ(lines[index]["event"], "installer_failed");
    EXPECT_EQ(lines[index]["error"], cases[index].kept);
    EXPECT_LE(lines[index]["error"].get<std::string>().size(), limit);
    EXPECT_FALSE(lines[index].contains("appVersion"));
  }
  EXPECT_EQ(lines.back()["error"], "with a version");
  EXPECT_EQ(lines.back()["appVersion"], "2.0.0");
  EXPECT_EQ(lines.back()["sessionId"], lines.front()["sessionId"]);
}

TEST_F(EventLog, AFailureLogsTheOneFixedLineAndNothingElse) {
  // A text that cannot be serialised (not UTF-8), a dangling link at the log's name, and a
  // directory there: the record is lost, the line names no error, and nothing is created.
  std::filesystem::create_directories(cache);
  // Unlike the error text, which is repaired, an event name with ill-formed bytes costs the whole
  // record.
  EXPECT_EQ(recordCapturingLog("bad \xff text"), "Installer event could not be persisted\n");

  // Does not fail when the file is missing, so it does not matter whether the failed record left a
  // log behind.
  std::filesystem::remove(log);
  auto target = directory / "created-through-the-link";
  std::filesystem::create_symlink(target, log);
  EXPECT_EQ(recordCapturingLog("installer_opened"), "Installer event could not be persisted\n");
  EXPECT_FALSE(std::filesystem::exists(target)) << "nothing is created through a link";
  EXPECT_TRUE(std::filesystem::is_symlink(log));

  // A pipe at the log's name would block the writer until someone read it.
  std::filesystem::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  EXPECT_EQ(recordCapturingLog("installer_opened"), "Installer event could not be persisted\n");
}

TEST_F(EventLog, ConcurrentRecordsNeverInterleave) {
  constexpr int threads = 8, perThread = 50;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // `t` is copied because the loop changes it while the threads run; the rest can be captured by
    // reference since all threads are joined before it goes away.
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        Events::record(system, "event-" + std::to_string(t), std::to_string(i));
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  auto lines = records();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
  std::map<std::string, int> next;
  for (const auto& line : lines) {
    auto event = line["event"].get<std::string>();
    // Threads may alternate in any order, but each one's versions must count up from 0. The map
    // starts a new event at 0, so a lost, repeated or swapped record breaks the match.
    EXPECT_EQ(line["appVersion"], std::to_string(next[event]++)) << "in order per thread";
  }
}

}  // namespace
