/*
 * Drives a Transfer against an HTTPS test server and checks what it reports, what it asks for and
 * what it leaves on disk. A test prepares the image file and the validator beside it, queues a
 * Fault for the path to shape the next answer, runs the transfer, then compares the failure text,
 * the server's recorded requests and both files. File mode appends to or replaces the image on
 * disk, while memory mode returns a bounded body and is used for the feed. The server and the
 * cache directory live as long as one test, so tests that loop over cases clear the files and
 * count requests from a starting mark. Cancellation tests run the transfer on a second thread and
 * join it before reading its result.
 */
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <thread>

#include "DownloadFixture.hpp"
#include "Platform/URLError.hpp"
#include "support/Tools.hpp"

namespace {

using namespace DownloadTesting;
using InstallerCore::Transfer;
using TalvoTest::BodyFraming;
using TalvoTest::Fault;
using ::testing::HasSubstr;

// Adds to the download fixture the two ways of running a transfer and the helpers that inspect its
// requests and its directory. The limits are members, so a test shortens them before it calls a
// run method.
class DownloadTransferTest : public DownloadTest {
 protected:
  // Runs a file-mode transfer of the image; returns what it threw ("" on success).
  std::string runFileTransfer(const std::optional<InstallerCore::TransportOptions>& transport,
                              const std::string& url) {
    // Giving a file selects file mode, and the size beside it is the exact total the image must
    // reach, not just an upper bound: a body one byte short fails as well as one byte over.
    Transfer transfer(transport, config, file, static_cast<std::int64_t>(image.size()), cancel,
                      progress.callback());
    // The two limits are read from the members at the time of the call, and the timing has to be
    // handed over before run() starts the exchange.
    InstallerCore::DownloadTiming timing;
    timing.idleLimit = idleLimit;
    timing.stallWindow = stallWindow;
    InstallerCore::useTiming(transfer, timing);
    // In file mode the body goes to the file, so run() must return an empty string. The inner
    // check is reached only when run() returns; if it throws, failureOf turns the exception into
    // the text the caller compares.
    return failureOf([&] { EXPECT_EQ(transfer.run(Platform::URL(url)), ""); });
  }
  // The usual run: the image's own address, over the transport that trusts the test server's
  // certificate authority.
  std::string runFileTransfer() { return runFileTransfer(server.transport(), imageURL()); }

  // Without a file the number is a limit on the body, 131,072 bytes, rather than an expected size.
  // When run() throws, the assignment does not happen and `body` keeps what it held, which is why
  // callers expect an empty string after a failure.
  std::string runMemoryTransfer(const std::string& url, std::string& body) {
    Transfer transfer(server.transport(), config, std::nullopt, 131'072, cancel, nullptr);
    return failureOf([&] { body = transfer.run(Platform::URL(url)); });
  }

  // The headers of a request as the client sent them (names in lower case), without the
  // connection details that the test server adds to its own record.
  static std::map<std::string, std::string> sentHeaders(const TalvoTest::RecordedRequest& request) {
    std::map<std::string, std::string> result;
    for (const auto& [name, value] : request.headers) {
      // Header names are case-insensitive, so they are folded to one case before being used as
      // keys. The lambda takes an unsigned char because std::tolower is undefined for negative
      // values other than EOF.
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // These four entries would otherwise make the exact comparison of headers fail, as the
      // client did not send them.
      if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
          lower == "local_port") {
        continue;
      }
      // Has to come before the assignment below, which would silently overwrite the first value
      // and hide the repetition.
      EXPECT_FALSE(result.count(lower)) << "header sent twice: " << name;
      result[lower] = value;
    }
    return result;
  }

  // Files in the cache other than the image and its validator (left-over temporary files).
  std::vector<std::string> strayFiles() const {
    // Looks at the directory's direct entries by full path. The order of iteration is unspecified,
    // which does not matter while callers compare the result with an empty list.
    std::vector<std::string> stray;
    for (const auto& entry : std::filesystem::directory_iterator(cache.path())) {
      if (entry.path() != file && entry.path() != validator()) {
        stray.push_back(entry.path().filename().string());
      }
    }
    return stray;
  }

  ProgressLog progress;
  // Both start at the defaults of DownloadTiming, so a test that leaves them alone runs with the
  // ordinary limits.
  std::chrono::milliseconds idleLimit = InstallerCore::DownloadTiming{}.idleLimit;
  std::chrono::milliseconds stallWindow = InstallerCore::DownloadTiming{}.stallWindow;
};

// The base case for the others: nothing on disk, one plain request, and afterwards the image and
// its entity tag stored, both readable and writable by the owner alone.
TEST_F(DownloadTransferTest, AFreshFileIsCreatedPrivateAndFetchedWhole) {
  EXPECT_EQ(runFileTransfer(), "");
  EXPECT_TRUE(fileContents() == image);
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(TalvoTest::readFile(validator()), imageETag);
  EXPECT_EQ(modeOf(validator()), 0600);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].host, downloadHost()) << "the URL keeps its host and port 443";
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
  // With no bytes on disk there is nothing to resume, so neither resume header may appear.
  EXPECT_FALSE(requests[0].header("Range"));
  EXPECT_FALSE(requests[0].header("If-Range"));

  auto reports = progress.reports();
  ASSERT_FALSE(reports.empty());
  for (std::size_t i = 1; i < reports.size(); ++i) {
    // Strictly greater: a report that repeats a count or goes back fails here. The first number is
    // the bytes held so far, the second the total.
    EXPECT_GT(reports[i].first, reports[i - 1].first);
  }
  EXPECT_EQ(reports.back().first, static_cast<std::int64_t>(image.size()));
  EXPECT_EQ(reports.back().second, static_cast<std::int64_t>(image.size()));
}

// What is on disk before the transfer, what the server holds, and what must be asked and kept.
struct ResumeCase {
  const char* name;
  std::size_t onDisk;                    // bytes of the image already in the file
  bool longerThanImage;                  // the file holds junk past the image's size instead
  std::optional<std::string> validator;  // the stored entity tag; "@" = the current one
  bool serverChanged;                    // the server now publishes a different image
  std::optional<std::string> range;      // the Range header expected
  std::optional<std::string> ifRange;    // the If-Range header expected ("@" = current tag)
  std::string failure;                   // "" for success
};

TEST_F(DownloadTransferTest, ResumesOrRestartsAsTheStoredValidatorAllows) {
  // Half the image on disk asks for an open-ended range that starts at the first missing byte:
  // with 1000 bytes held it would be "bytes=1000-".
  const std::size_t half = imageSize / 2;
  const std::string halfRange = "bytes=" + std::to_string(half) + "-";
  // A range with a matching If-Range brings the remainder, and one with an outdated tag brings the
  // whole new image. Without a usable tag the range goes out alone. A complete file asks for a
  // range that starts at its own length, which no byte satisfies, hence the 416.
  const ResumeCase cases[] = {
      {"matching validator: the remainder is appended", half, false, "@", false, halfRange, "@",
       ""},
      {"changed image: the whole new one replaces the file", half, false, "@", true, halfRange, "@",
       ""},
      {"empty validator: a range without If-Range", half, false, "", false, halfRange, std::nullopt,
       ""},
      {"no validator file: a range without If-Range", half, false, std::nullopt, false, halfRange,
       std::nullopt, ""},
      {"a validator with a line break is never sent", half, false, "\"x\"\r\nX-Injected: 1", false,
       halfRange, std::nullopt, ""},
      {"longer than the image: emptied and fetched whole", 0, true, "@", false, std::nullopt,
       std::nullopt, ""},
      {"complete on disk: the range past the end is refused", imageSize, false, "@", false,
       "bytes=" + std::to_string(imageSize) + "-", "@", "HTTP 416"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    std::filesystem::remove(validator());
    std::string served = image;
    // Published again in each round, because the changed-image case leaves a different image at
    // this path for the cases after it.
    std::string servedTag = server.publish(imagePath, served);
    // Taken before the image may change, so that in the changed case it is the outdated tag, the
    // one the client has on disk and must send.
    std::string storedTag = servedTag;
    if (c.serverChanged) {
      // The new image has the same size as the old, so the total given to the transfer still holds
      // and only the tag tells the two apart.
      served = TalvoTest::randomBytes(imageSize, 99);
      servedTag = server.publish(imagePath, served);
    }
    // A hundred bytes more than the image can hold, so no remainder could complete it. For this
    // case onDisk is not used.
    std::string before =
        c.longerThanImage ? std::string(imageSize + 100, 'j') : image.substr(0, c.onDisk);
    TalvoTest::writeFile(file, before);
    // No value leaves the validator file absent, while an empty string creates an empty one. Both
    // lead to a range without If-Range, but by different paths.
    if (c.validator) {
      TalvoTest::writeFile(validator(), *c.validator == "@" ? storedTag : *c.validator);
    }
    std::size_t requestsBefore = server.requestCount();

    EXPECT_EQ(runFileTransfer(), c.failure);

    auto requests = server.requests();
    // Exactly one request, whatever the outcome: a refusal is reported to the caller and not
    // retried by the transfer.
    ASSERT_EQ(requests.size(), requestsBefore + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.header("Range"), c.range);
    // "@" stands for the tag the client had stored, not the one now served; in the changed-image
    // case these differ.
    auto expectedIfRange = c.ifRange == "@" ? std::optional<std::string>(storedTag) : c.ifRange;
    EXPECT_EQ(request.header("If-Range"), expectedIfRange);
    if (c.failure.empty()) {
      EXPECT_TRUE(fileContents() == served) << "the file holds exactly the served image";
      // After success the validator must describe the bytes now in the file, so a replaced image
      // needs its new tag here. Keeping the old one would spoil the next resume.
      EXPECT_EQ(TalvoTest::readFile(validator()), servedTag);
    } else {
      EXPECT_TRUE(fileContents() == before) << "a refused response leaves the file alone";
    }
  }
}

TEST_F(DownloadTransferTest, ProgressCountsTheBytesAlreadyOnDisk) {
  const std::size_t half = imageSize / 2;
  TalvoTest::writeFile(file, image.substr(0, half));
  TalvoTest::writeFile(validator(), imageETag);
  EXPECT_EQ(runFileTransfer(), "");
  auto reports = progress.reports();
  ASSERT_FALSE(reports.empty());
  // The first report already includes the stored half plus what has just arrived. A count of this
  // response's bytes alone would end at half the image instead of its full size.
  EXPECT_GT(reports.front().first, static_cast<std::int64_t>(half));
  EXPECT_EQ(reports.back().first, static_cast<std::int64_t>(imageSize));
}

// What the validator holds after the transfer.
enum class ValidatorAfter { served, before };

// One answer from the server and the state it must leave. The validator distinguishes two kinds of
// failure: a response refused on its head leaves it as it was, while one that was accepted and
// then broke off has already stored its tag, so that the bytes received can be resumed.
struct AnswerCase {
  const char* name;
  std::size_t onDisk;                       // bytes of the image in the file before
  std::optional<std::string> publishedTag;  // the image's tag on the server, fresh when none
  Fault fault;
  std::string failure;                    // "" for success
  int status;                             // the status the server answered
  std::optional<std::size_t> bytesAfter;  // exact size afterwards; none: the whole image
  ValidatorAfter validatorAfter;
};

// A fault that changes nothing but how the end of the body is marked; the answer itself stays
// correct.
Fault framed(BodyFraming framing) {
  Fault fault;
  fault.framing = framing;
  return fault;
}
// Makes the server send a whole file in answer to a range, which HTTP permits. The client must
// then start the file again instead of appending at its offset.
Fault wholeFileAnyway(BodyFraming framing = BodyFraming::contentLength) {
  Fault fault;
  fault.ignoreRange = true;
  fault.framing = framing;
  return fault;
}

// A misbehaving server, or one that frames, answers and tags its responses in other ways than
// the release server usually does: the failure reported, the status it answered, and what the
// file and its validator hold afterwards (always a true prefix of the image, nothing stray).
TEST_F(DownloadTransferTest, AnswersAndFaultsAreDecidedByTheSameRules) {
  const std::size_t n = imageSize;
  // The bytes still owed to a file that holds 1000. Taking that many off the body leaves a 206
  // whose head is right and whose body is empty.
  const std::int64_t remainder = static_cast<std::int64_t>(n) - 1000;
  Fault wrongRange;
  // Describes the file from byte 0 although the request starts at 1000. Appending such a body
  // would put the start of the image after its first 1000 bytes.
  wrongRange.contentRange = "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n);
  Fault notModified;
  notModified.status = 304;
  const std::string total = std::to_string(n);
  // "URLError 18" is curl's partial-file code, for a connection that ends before the announced
  // length; "Incomplete download" is the transfer's own count, for a body that ended properly but
  // too early. Bytes add up across a resume: 1000 on disk and a drop after 5000 leave 6000. The
  // weak tag is sent and equals the server's, yet If-Range demands a strong match, so a 200 with
  // the whole file follows.
  const AnswerCase cases[] = {
      {"connection dropped mid-body", 0, std::nullopt, dropAfter(100'000), "URLError 18", 200,
       100'000, ValidatorAfter::served},
      {"connection dropped mid-resume", 1000, std::nullopt, dropAfter(5000), "URLError 18", 206,
       6000, ValidatorAfter::served},
      {"server error", 0, std::nullopt, status(503), "HTTP 503", 503, 0, ValidatorAfter::before},
      {"not found", 1000, std::nullopt, status(404), "HTTP 404", 404, 1000, ValidatorAfter::before},
      {"range refused", 1000, std::nullopt, status(416), "HTTP 416", 416, 1000,
       ValidatorAfter::before},
      {"a 206 without Content-Range", 1000, std::nullopt, contentRange(std::nullopt),
       "Invalid Content-Range", 206, 1000, ValidatorAfter::before},
      {"a range of another total", 1000, std::nullopt,
       contentRange("bytes 1000-" + total + "/" + std::to_string(n + 1)),
       "Invalid resumed range: expected offset 1000, total " + total + ", got bytes 1000-" + total +
           "/" + std::to_string(n + 1),
       206, 1000, ValidatorAfter::before},
      {"a range ending early", 1000, std::nullopt, contentRange("bytes 1000-2000/" + total),
       "Incomplete response range", 206, 1000, ValidatorAfter::before},
      {"one byte too many", 0, std::nullopt, lengthOff(+1), "Download exceeds expected size", 200,
       std::nullopt, ValidatorAfter::served},
      {"one byte too few", 0, std::nullopt, lengthOff(-1), "Incomplete download", 200, n - 1,
       ValidatorAfter::served},
      {"a chunked remainder", 1000, std::nullopt, framed(BodyFraming::chunked), "", 206,
       std::nullopt, ValidatorAfter::served},
      {"a remainder without Content-Length, ended by closing", 1000, std::nullopt,
       framed(BodyFraming::untilClose), "", 206, std::nullopt, ValidatorAfter::served},
      {"a chunked whole file", 0, std::nullopt, framed(BodyFraming::chunked), "", 200, std::nullopt,
       ValidatorAfter::served},
      {"a whole file without Content-Length", 0, std::nullopt, framed(BodyFraming::untilClose), "",
       200, std::nullopt, ValidatorAfter::served},
      {"a 200 to a valid range: the file starts again", 1000, std::nullopt, wholeFileAnyway(), "",
       200, std::nullopt, ValidatorAfter::served},
      {"a chunked 200 to a valid range", 1000, std::nullopt, wholeFileAnyway(BodyFraming::chunked),
       "", 200, std::nullopt, ValidatorAfter::served},
      {"a weak tag never matches If-Range: the whole file", 1000, "W/\"weak-7\"", Fault{}, "", 200,
       std::nullopt, ValidatorAfter::served},
      {"an empty 206 with the right Content-Range", 1000, std::nullopt, lengthOff(-remainder),
       "Incomplete download", 206, 1000, ValidatorAfter::served},
      {"a 206 with the right start whose body runs long", 1000, std::nullopt, lengthOff(+1),
       "Download exceeds expected size", 206, std::nullopt, ValidatorAfter::served},
      {"a chunked 206 whose body runs long", 1000, std::nullopt,
       lengthOff(+5000, BodyFraming::chunked), "Download exceeds expected size", 206, std::nullopt,
       ValidatorAfter::served},
      {"a 200 without Content-Length that runs long", 0, std::nullopt,
       lengthOff(+1, BodyFraming::untilClose), "Download exceeds expected size", 200, std::nullopt,
       ValidatorAfter::served},
      {"a chunked 206 one byte short", 1000, std::nullopt, lengthOff(-1, BodyFraming::chunked),
       "Incomplete download", 206, n - 1, ValidatorAfter::served},
      {"a refused range leaves the stored validator", 1000, std::nullopt, wrongRange,
       "Invalid resumed range: expected offset 1000, total " + std::to_string(n) + ", got " +
           *wrongRange.contentRange,
       206, 1000, ValidatorAfter::before},
      {"304 is no answer to a plain GET", 1000, std::nullopt, notModified, "HTTP 304", 304, 1000,
       ValidatorAfter::before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    auto tag = server.publish(imagePath, image, c.publishedTag);
    // With onDisk at 0 this creates an empty file, which is fetched like a missing one, without a
    // Range header.
    TalvoTest::writeFile(file, image.substr(0, c.onDisk));
    // The stored tag is the served one, so that a range is honoured unless the case says not;
    // where the validator must stay as it was, it is empty (a range without If-Range), so that
    // a rewrite would show as the served tag.
    const std::string storedTag = c.validatorAfter == ValidatorAfter::before ? "" : tag;
    TalvoTest::writeFile(validator(), storedTag);
    // One fault for the one request of this round; a fault left unused would carry over into the
    // next case.
    server.queueFaults(imagePath, {c.fault});

    EXPECT_EQ(runFileTransfer(), c.failure);
    // Confirms that the server took the intended path. Without it, a case meant for a 206 could
    // pass on a 200 that happens to leave the same file.
    EXPECT_EQ(server.requests().back().status, c.status);
    expectTruePrefix(image);
    if (c.bytesAfter) {
      // A whole image is demanded only of a success. A failing case without an exact size, such as
      // a body that runs long, is held to the prefix check above, as the number of bytes written
      // before the failure is left open.
      EXPECT_EQ(fileContents().size(), *c.bytesAfter);
    } else if (c.failure.empty()) {
      EXPECT_TRUE(fileContents() == image);
    }
    EXPECT_EQ(TalvoTest::readFile(validator()),
              c.validatorAfter == ValidatorAfter::served ? tag : storedTag);
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
  }
}

// The link points at a file holding the right tag, so a transfer that read through it would send a
// matching If-Range. The range going out without one shows that the link was not followed.
TEST_F(DownloadTransferTest, TheValidatorIsNeverReadOrWrittenThroughALink) {
  auto victim = cache / "victim";
  TalvoTest::writeFile(victim, imageETag);
  std::filesystem::create_symlink(victim, validator());
  TalvoTest::writeFile(file, image.substr(0, 1000));

  EXPECT_EQ(runFileTransfer(), "");
  EXPECT_TRUE(fileContents() == image);
  auto request = server.requests().back();
  EXPECT_EQ(request.header("Range"), "bytes=1000-");
  EXPECT_FALSE(request.header("If-Range")) << "a linked validator is not used";
  EXPECT_FALSE(std::filesystem::is_symlink(validator())) << "the link itself is replaced";
  EXPECT_EQ(TalvoTest::readFile(validator()), imageETag);
  EXPECT_EQ(modeOf(validator()), 0600);
  EXPECT_EQ(TalvoTest::readFile(victim), imageETag);
}

TEST_F(DownloadTransferTest, AnOldValidatorIsReplacedByAPrivateOne) {
  // Starts with a file others can read. Rewriting it in place would keep mode 0644, so the 0600
  // below requires more than new contents.
  TalvoTest::createFile(validator(), "\"old\"", 0644);
  EXPECT_EQ(runFileTransfer(), "");
  EXPECT_EQ(TalvoTest::readFile(validator()), imageETag);
  EXPECT_EQ(modeOf(validator()), 0600);
}

// Compares the complete set of headers, so an additional one, such as a User-Agent, fails the test
// just as a missing one does.
TEST_F(DownloadTransferTest, RequestsCarryTheProtocolsHeadersAndNothingElse) {
  const std::string weakTag = "W/\"weak-1\"";
  struct Case {
    const char* name;
    bool memory;
    std::optional<std::string> onDisk;     // the file before, none for no file
    std::optional<std::string> validator;  // the validator file before
    // Headers expected beyond the three common to all the cases; empty where nothing can be
    // resumed.
    std::map<std::string, std::string> extra;
  };
  const Case cases[] = {
      {"no file", false, std::nullopt, std::nullopt, {}},
      {"an empty file with a validator", false, "", imageETag, {}},
      {"a partial file with its tag",
       false,
       image.substr(0, 400),
       imageETag,
       {{"range", "bytes=400-"}, {"if-range", imageETag}}},
      {"a weak tag is sent unchanged",
       false,
       image.substr(0, 400),
       weakTag,
       {{"range", "bytes=400-"}, {"if-range", weakTag}}},
      {"a partial file without validator",
       false,
       image.substr(0, 400),
       std::nullopt,
       {{"range", "bytes=400-"}}},
      {"a file longer than the image", false, image + "junk", imageETag, {}},
      {"memory mode", true, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    std::filesystem::remove(validator());
    if (c.onDisk) {
      TalvoTest::writeFile(file, *c.onDisk);
    }
    if (c.validator) {
      TalvoTest::writeFile(validator(), *c.validator);
    }
    if (c.memory) {
      std::string body;
      // The image is larger than the memory limit, so this failure is expected. The request has
      // been recorded by then, and its headers are what the case is about.
      EXPECT_EQ(runMemoryTransfer(imageURL(), body), "Download exceeds expected size");
    } else {
      EXPECT_EQ(runFileTransfer(), "");
    }
    std::map<std::string, std::string> expected = {
        {"host", downloadHost()}, {"accept", "*/*"}, {"accept-encoding", "identity"}};
    // insert() keeps an existing key, so a case can add headers here but not replace one of the
    // common three.
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(sentHeaders(server.requests().back()), expected);
  }
}

// A coded image is refused on its head: neither the file nor its validator changes, whatever
// the coding and whether the attempt resumes.
TEST_F(DownloadTransferTest, AnImageSentWithAContentCodingIsRefusedUntouched) {
  // Written to disk, coded bytes would count towards the image's size and be resumed as if they
  // were part of it, so the refusal has to come before the first write.
  struct Case {
    const char* name;
    Fault fault;
    std::size_t onDisk;
  };
  Fault gzip;
  gzip.gzip = true;
  Fault brotli;
  brotli.contentEncoding = "br";
  Fault gzipAndIdentity;
  gzipAndIdentity.gzip = true;
  gzipAndIdentity.contentEncoding = "identity";
  const Case cases[] = {
      {"gzip on a fresh file", gzip, 0},
      {"brotli on a resumed file", brotli, imageSize / 2},
      {"gzip beside identity", gzipAndIdentity, imageSize / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    // A tag of the test's own making, so that a validator rewritten from the refused response
    // would show.
    TalvoTest::writeFile(validator(), "\"earlier\"");
    if (c.onDisk > 0) {
      TalvoTest::writeFile(file, image.substr(0, c.onDisk));
    }
    server.queueFaults(imagePath, {c.fault});
    EXPECT_EQ(runFileTransfer(), "Download sent with a content coding");
    EXPECT_TRUE(fileContents() == image.substr(0, c.onDisk));
    EXPECT_EQ(TalvoTest::readFile(validator()), "\"earlier\"");
  }
  // Without a coding the same server's answer is taken.
  EXPECT_EQ(runFileTransfer(), "");
  EXPECT_TRUE(fileContents() == image);
}

// The feed on the wire: decoded when it comes gzip-coded (however it is framed), refused when it
// is a web page by its type or its first bytes.
TEST_F(DownloadTransferTest, AFeedIsDecodedFromGzipAndAWebPageIsRefused) {
  const std::string feedPath = "/desktop/mac/latest-mac.yml";
  // 15 + 100,000 + 1 = 100,016 bytes, under the feed's limit of 131,072 once decoded, and
  // repetitive enough to shrink greatly when coded.
  const std::string feed = "version: 2.0.0\n" + std::string(100'000, '#') + "\n";
  const std::string page = "<!DOCTYPE html><html><body>Sign in to the network</body></html>";
  // Lets a case set up its fault in place: starts from a default Fault, applies the given change
  // and returns the result.
  auto withFault = [](auto change) {
    Fault fault;
    change(fault);
    return fault;
  };
  struct Case {
    const char* name;
    std::string served;
    Fault fault;
    std::string failure;
  };
  const Case cases[] = {
      {"gzip", feed, withFault([](Fault& f) { f.gzip = true; }), ""},
      {"gzip, chunked", feed, withFault([](Fault& f) {
         f.gzip = true;
         f.framing = BodyFraming::chunked;
         f.chunkSize = 1000;
       }),
       ""},
      {"gzip cut short", feed, withFault([](Fault& f) {
         f.gzip = true;
         // A gzip stream ends with a checksum and a length of four bytes each. With the last four
         // gone the text may already be decoded in full, and the feed still counts as incomplete.
         f.extraBytes = -4;
       }),
       "Incomplete download"},
      {"another coding", feed, withFault([](Fault& f) { f.contentEncoding = "br"; }),
       "Download sent with a content coding"},
      {"an HTML type", feed,
       withFault([](Fault& f) { f.contentType = "text/html; charset=utf-8"; }),
       "Release server answered with a web page"},
      {"HTML bytes", page, Fault{}, "Release server answered with a web page"},
      {"HTML bytes, gzip-coded", page, withFault([](Fault& f) { f.gzip = true; }),
       "Release server answered with a web page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.publish(feedPath, c.served);
    server.queueFaults(feedPath, {c.fault});
    std::string received;
    EXPECT_EQ(runMemoryTransfer(server.url(feedPath), received), c.failure);
    // A refused feed hands nothing to the caller, not even the part decoded before the failure.
    EXPECT_TRUE(received == (c.failure.empty() ? c.served : std::string()));
    // The request asks for an uncoded body even though a gzip-coded one is understood; decoding
    // serves answers that ignore the request.
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "identity");
  }
}

// The old tag must not survive, as it would vouch for bytes it does not belong to. An empty
// validator makes a later resume send its range without If-Range.
TEST_F(DownloadTransferTest, AResponseWithoutETagLeavesAnEmptyValidator) {
  TalvoTest::writeFile(validator(), "\"stale\"");
  Fault fault;
  fault.omitETag = true;
  server.queueFaults(imagePath, {fault});
  EXPECT_EQ(runFileTransfer(), "");
  EXPECT_TRUE(fileContents() == image);
  EXPECT_EQ(TalvoTest::readFile(validator()), "");
}

struct RedirectCase {
  const char* name;
  std::string location;  // "@allowed" = the image on the other allowed host
  std::string failure;
  // Requests this server sees for the case, counting the one that was answered with the redirect:
  // 2 when it is followed, 1 when it is not.
  std::size_t requests;
};

TEST_F(DownloadTransferTest, RedirectsAreFollowedOnlyWhenThePolicyAdmitsThem) {
  const std::string otherPath = "/mirror/Talvo.dmg";
  server.publish(otherPath, image, imageETag);
  // A redirect the policy refuses is not an error of its own: the 302 becomes the final answer and
  // is reported like any other unexpected status. The host, scheme, port and user information are
  // each tried alone, with the rest of the address acceptable.
  const RedirectCase cases[] = {
      {"to an allowed host", server.url(otherAllowedHost(), otherPath), "", 2},
      {"relative, on the same host", otherPath, "", 2},
      {"to a foreign host", server.url(foreignHost, otherPath), "HTTP 302", 1},
      {"to plain http", "http://" + downloadHost() + otherPath, "HTTP 302", 1},
      {"to another port", "https://" + downloadHost() + ":8443" + otherPath, "HTTP 302", 1},
      {"with user information", "https://user@" + downloadHost() + otherPath, "HTTP 302", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    std::size_t before = server.requestCount();
    Fault fault;
    fault.redirectTo = c.location;
    server.queueFaults(imagePath, {fault});

    EXPECT_EQ(runFileTransfer(), c.failure);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + c.requests);
    // Starts at the mark taken before the run, so the requests of earlier cases are not examined
    // again.
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].host, foreignHost) << "the foreign host is never contacted";
      EXPECT_EQ(requests[i].header("Accept-Encoding"), "identity");
    }
    if (c.failure.empty()) {
      EXPECT_EQ(requests.back().path, otherPath);
      EXPECT_TRUE(fileContents() == image);
    } else {
      EXPECT_EQ(fileContents(), "") << "the redirect's own body is never written";
    }
  }
}

// Dropping the headers on the second request would still end with the right image, because a whole
// 200 restarts the file. The loss would show only in the recorded requests, so these are checked
// as well as the contents.
TEST_F(DownloadTransferTest, ARedirectKeepsTheResumeHeaders) {
  const std::string otherPath = "/mirror/Talvo.dmg";
  server.publish(otherPath, image, imageETag);
  TalvoTest::writeFile(file, image.substr(0, 1000));
  TalvoTest::writeFile(validator(), imageETag);
  Fault fault;
  fault.redirectTo = server.url(otherAllowedHost(), otherPath);
  fault.redirectStatus = 307;
  server.queueFaults(imagePath, {fault});

  EXPECT_EQ(runFileTransfer(), "");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Range"), "bytes=1000-");
  EXPECT_EQ(requests[1].header("If-Range"), imageETag);
  EXPECT_TRUE(fileContents() == image);
}

TEST_F(DownloadTransferTest, EndlessRedirectsEnd) {
  Fault fault;
  fault.redirectTo = imagePath;
  // Applies to each request for the path, unlike a queued fault, so the redirect to itself has no
  // end of its own.
  server.setPersistentFault(imagePath, fault);
  EXPECT_EQ(runFileTransfer(), "URLError " + std::to_string(CURLE_TOO_MANY_REDIRECTS));
  // The first request and 16 followed redirects; the next redirect is the one refused.
  EXPECT_EQ(server.requestCount(), 17u);
}

// Each case puts something other than a regular file at the image's name. The transfer must refuse
// it before going to the network, and without touching what a link leads to.
TEST_F(DownloadTransferTest, OnlyARegularFileIsUsed) {
  auto victim = cache / "victim";
  TalvoTest::writeFile(victim, "precious");
  struct Case {
    const char* name;
    // Returns void because ASSERT_EQ, used for the pipe, can only leave a function that returns
    // nothing.
    std::function<void()> make;
  };
  const Case cases[] = {
      {"symbolic link to a file", [&] { std::filesystem::create_symlink(victim, file); }},
      {"dangling symbolic link", [&] { std::filesystem::create_symlink(cache / "nowhere", file); }},
      {"directory", [&] { std::filesystem::create_directory(file); }},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all() copes with the directory case and removes a symbolic link itself, not its
    // target, so the victim outlives the loop.
    std::filesystem::remove_all(file);
    c.make();
    EXPECT_EQ(runFileTransfer(), "Unsafe cache file");
    EXPECT_EQ(server.requestCount(), 0u) << "refused before any request";
  }
  EXPECT_EQ(TalvoTest::readFile(victim), "precious");
  // Opening a dangling link with permission to create would make the file it names; its absence
  // shows that this did not happen.
  EXPECT_FALSE(std::filesystem::exists(cache / "nowhere"));
}

TEST_F(DownloadTransferTest, AMissingDirectoryIsThePlatformsError) {
  file = cache / "missing" / "image.dmg";
  auto failure = runFileTransfer();
  // Matches only the prefix, since the text after it comes from the platform and may differ
  // between systems.
  EXPECT_THAT(failure, HasSubstr("other: ")) << failure;
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(DownloadTransferTest, TheServerMustProveItsIdentity) {
  // Roots of another authority, and a host name the server's certificate does not carry.
  TalvoTest::CertificateRequest request;
  request.subject = {{"CN", "Somebody Else"}};
  request.certificateAuthority = true;
  auto otherRoot = TalvoTest::TestCertificate::selfSigned(request);
  otherRoot.writeCertificate(cache / "other-ca.pem");
  auto untrusted = server.transport();
  // Everything but the trusted roots stays correct, so the failure can only come from the unknown
  // issuer.
  untrusted.caFile = (cache / "other-ca.pem").string();
  EXPECT_EQ(runFileTransfer(untrusted, imageURL()),
            "URLError " + std::to_string(CURLE_PEER_FAILED_VERIFICATION));

  InstallerCore::Config lenient = config;
  // The URL policy has to admit the name, or the transfer would stop there and the certificate's
  // host name would not be put to the test. curl reports a wrong name and an unknown issuer with
  // the same code.
  lenient.allowedHosts.push_back("unlisted.example");
  auto misnamed = server.transport({"unlisted.example"});
  Transfer transfer(misnamed, lenient, file, static_cast<std::int64_t>(image.size()), cancel,
                    nullptr);
  EXPECT_EQ(failureOf([&] { transfer.run(Platform::URL("https://unlisted.example" + imagePath)); }),
            "URLError " + std::to_string(CURLE_PEER_FAILED_VERIFICATION));
  // Both handshakes fail before HTTP begins, so the server has no request to record.
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(fileContents(), "");
}

// The second address names the port on which the test server really listens, and is refused all
// the same: the URL policy decides, not whether a connection would succeed.
TEST_F(DownloadTransferTest, OnlyHttpsOnPort443IsSpoken) {
  for (const auto& url :
       {"http://" + downloadHost() + imagePath,
        "https://" + downloadHost() + ":" + std::to_string(server.port()) + imagePath}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(runFileTransfer(server.transport(), url), "Untrusted download URL");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(DownloadTransferTest, MemoryModeTakesOnlyAWholeBodyWithinItsLimit) {
  const std::string feedPath = "/desktop/mac/latest-mac.yml";
  const std::string otherPath = "/mirror/latest-mac.yml";
  Fault refusedRedirect;
  refusedRedirect.redirectTo = server.url(foreignHost, otherPath);
  Fault allowedRedirect;
  allowedRedirect.redirectTo = server.url(otherAllowedHost(), otherPath);
  struct Case {
    const char* name;
    // Bytes of the feed as served. 131,072 fits and 131,073 does not, and the chunked cases repeat
    // this pair where no Content-Length announces the excess and the bytes have to be counted as
    // they arrive.
    std::size_t size;
    Fault fault;
    std::string failure;
    std::size_t requests;
  };
  const Case cases[] = {
      {"exactly the limit", 131'072, Fault{}, "", 1},
      {"one byte over the limit", 131'073, Fault{}, "Download exceeds expected size", 1},
      {"empty", 0, Fault{}, "", 1},
      {"not found", 10, status(404), "HTTP 404", 1},
      {"partial content is not a feed", 10, contentRange("bytes 0-9/10"), "", 1},
      {"a chunked body at the limit", 131'072, framed(BodyFraming::chunked), "", 1},
      {"a chunked body over the limit", 131'073, framed(BodyFraming::chunked),
       "Download exceeds expected size", 1},
      {"a body without Content-Length over the limit", 200'000, framed(BodyFraming::untilClose),
       "Download exceeds expected size", 1},
      {"a body without Content-Length within the limit", 1000, framed(BodyFraming::untilClose), "",
       1},
      {"a status other than 200", 10, status(304), "HTTP 304", 1},
      {"a redirect to a foreign host is the answer", 10, refusedRedirect, "HTTP 302", 1},
      {"a redirect to an allowed host is followed", 10, allowedRedirect, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = TalvoTest::randomBytes(c.size, 11);
    server.publish(feedPath, body);
    // The same body at the redirect's target, so that one comparison serves whether or not the
    // redirect is followed.
    server.publish(otherPath, body);
    server.queueFaults(feedPath, {c.fault});
    std::size_t before = server.requestCount();
    std::string received;
    EXPECT_EQ(runMemoryTransfer(server.url(feedPath), received), c.failure);
    EXPECT_TRUE(received == (c.failure.empty() ? body : std::string()));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + c.requests);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].host, foreignHost);
      EXPECT_EQ(requests[i].header("Accept-Encoding"), "identity");
      EXPECT_FALSE(requests[i].header("Range"));
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(cache.path())) << "memory mode touches no file";
}

TEST_F(DownloadTransferTest, CancellingAStalledBodyKeepsWhatArrived) {
  Fault fault;
  fault.stallAfter = 70'000;
  server.queueFaults(imagePath, {fault});
  std::string failure;
  std::thread runner([&] { failure = runFileTransfer(); });
  // Waits until the 70,000 bytes are reported, the point at which the server falls silent. The
  // cancellation therefore meets a transfer that is waiting for data and has to interrupt that
  // wait.
  ASSERT_TRUE(progress.waitFor(70'000));
  cancel->cancel();
  // `failure` is written by the other thread, so it may be read only after the join.
  runner.join();

  EXPECT_EQ(failure, pausedMessage);
  EXPECT_TRUE(fileContents() == image.substr(0, 70'000));
  EXPECT_EQ(TalvoTest::readFile(validator()), imageETag) << "ready to resume";
}

// Cancelled while the bytes still flow: what was taken from the network and reported is in the
// file, up to the last byte reported, and nothing else.
TEST_F(DownloadTransferTest, CancellingAMovingBodyKeepsEveryByteReported) {
  Fault fault;
  fault.chunkDelay = std::chrono::milliseconds(2);
  fault.chunkSize = 4096;
  fault.stallAfter = 200'000;  // however late the cancellation comes, the body never ends
  server.queueFaults(imagePath, {fault});
  std::string failure;
  std::thread runner([&] { failure = runFileTransfer(); });
  // About 15 chunks of 4096 bytes, well before the stall at 200,000, so the cancellation arrives
  // among moving data.
  ASSERT_TRUE(progress.waitFor(60'000));
  cancel->cancel();
  runner.join();

  EXPECT_EQ(failure, pausedMessage);
  auto reports = progress.reports();
  ASSERT_FALSE(reports.empty());
  // Equality works in both directions: no byte is reported that is missing from the file, and none
  // is written after the last report.
  EXPECT_EQ(fileContents().size(), static_cast<std::size_t>(reports.back().first));
  expectTruePrefix(image);
  EXPECT_LT(fileContents().size(), image.size());
  server.releaseStalls();
}

TEST_F(DownloadTransferTest, CancellingBeforeTheResponseEnds) {
  Fault fault;
  fault.stallBeforeResponse = true;
  server.queueFaults(imagePath, {fault});
  TalvoTest::writeFile(file, image.substr(0, 500));
  std::string failure;
  std::thread runner([&] { failure = runFileTransfer(); });
  // Once the server has recorded the request, the transfer is known to be waiting for a response;
  // cancelling earlier could test the flag's first check instead.
  ASSERT_TRUE(server.waitForRequests(1));
  cancel->cancel();
  runner.join();
  EXPECT_EQ(failure, pausedMessage);
  EXPECT_TRUE(fileContents() == image.substr(0, 500));
}

// With the flag set beforehand the transfer ends as paused, the partial file stays as it was and
// no progress is reported.
TEST_F(DownloadTransferTest, ACancelledFlagWinsOverEverything) {
  cancel->cancel();
  TalvoTest::writeFile(file, image.substr(0, 500));
  EXPECT_EQ(runFileTransfer(), pausedMessage);
  EXPECT_TRUE(fileContents() == image.substr(0, 500));
  EXPECT_TRUE(progress.reports().empty());
}

// The idle limit shortened (its default is pinned with the other defaults): a server that goes
// silent mid-body, or never answers at all, ends the exchange with curl's time-out code.
TEST_F(DownloadTransferTest, ASilentServerTimesOut) {
  idleLimit = std::chrono::milliseconds(300);
  Fault midBody;
  midBody.stallAfter = 40'000;
  Fault beforeResponse;
  beforeResponse.stallBeforeResponse = true;
  // Taken in order, one by each of the two runs below: the first stops after 40,000 bytes, the
  // second, which resumes from there, gets no answer at all.
  server.queueFaults(imagePath, {midBody, beforeResponse});
  EXPECT_EQ(runFileTransfer(), "URLError " + std::to_string(CURLE_OPERATION_TIMEDOUT));
  EXPECT_TRUE(fileContents() == image.substr(0, 40'000));
  EXPECT_EQ(runFileTransfer(), "URLError " + std::to_string(CURLE_OPERATION_TIMEDOUT));
  EXPECT_TRUE(fileContents() == image.substr(0, 40'000)) << "kept for resuming";
  server.releaseStalls();
}

// The stall window shortened (its default is pinned with the other defaults): a body that
// trickles in, never silent for the idle limit, ends once a window brings fewer than 16 KiB, with
// the time-out code, and what came stays for resuming.
TEST_F(DownloadTransferTest, ATrickleEndsAsAStall) {
  stallWindow = std::chrono::milliseconds(600);
  Fault trickle;
  trickle.chunkSize = 200;
  trickle.chunkDelay = std::chrono::milliseconds(20);  // 10 KB/s: 6,000 bytes a window
  server.queueFaults(imagePath, {trickle});
  const std::string failure = runFileTransfer();
  // The same code as for a silent server, so a caller sees a stall and an idle connection as one
  // kind of failure.
  EXPECT_EQ(failure, "URLError " + std::to_string(CURLE_OPERATION_TIMEDOUT));
  const auto kept = fileContents();
  // Some bytes, but not all: the watch let the trickle run for a while and ended it before the
  // image was complete.
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), imageSize);
  EXPECT_TRUE(kept == image.substr(0, kept.size()));
}

// Pauses shorter than the idle limit, many of them: a slow body is not an idle one, nor a
// stalled one while each window brings enough.
TEST_F(DownloadTransferTest, ASlowBodyIsNotAnIdleOne) {
  // Pauses of 20 ms stay far below the 300 ms of idling allowed, and a window of 600 ms has room
  // for about 30 chunks of 4096 bytes, some 120,000 bytes against the 16,384 required.
  idleLimit = std::chrono::milliseconds(300);
  stallWindow = std::chrono::milliseconds(600);
  Fault fault;
  fault.chunkDelay = std::chrono::milliseconds(20);
  fault.chunkSize = 4 * 1024;  // some 200 KB/s: a second or more, 100 KB a window
  server.queueFaults(imagePath, {fault});
  EXPECT_EQ(runFileTransfer(), "");
  EXPECT_TRUE(fileContents() == image);
  // Guards the test itself: had the body come in a few large pieces, the pauses would not have
  // been exercised.
  EXPECT_GT(progress.reports().size(), 8u) << "delivered in many chunks";
}

}  // namespace
