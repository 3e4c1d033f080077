// The transfer against servers that frame, answer and tag their responses in other ways than the
// release server usually does: what is asked, what is decided and what is left on disk.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "DownloadFixture.hpp"
#include "support/Tools.hpp"

namespace {

using namespace DownloadTesting;
using InstallerCore::Transfer;
using TalvoTest::BodyFraming;
using TalvoTest::Fault;

// Runs transfers against the test server and turns the outcome into text: the message of the
// failure, or "" for success. A test can thus compare success and each kind of failure in one
// expectation, then look at the server's record and at the cache.
class DownloadTransferReview : public DownloadTest {
 protected:
  // Passes the size of the whole image even when part of it is on disk: the transfer itself works
  // out from the file what is left to ask for. The body goes to the file, so run must return an
  // empty string; that inner check is not reached when run throws.
  std::string runFileTransfer() {
    Transfer transfer(server.transport(), config, file, static_cast<std::int64_t>(image.size()),
                      cancel, nullptr);
    return failureOf([&] { EXPECT_EQ(transfer.run(Platform::URL(imageURL())), ""); });
  }

  // No file is given, so the body is returned, with 131,072 bytes as its upper limit. The body is
  // assigned only when run returns; after a failure it still holds what the caller passed in.
  std::string runMemoryTransfer(const std::string& url, std::string& body) {
    Transfer transfer(server.transport(), config, std::nullopt, 131'072, cancel, nullptr);
    return failureOf([&] { body = transfer.run(Platform::URL(url)); });
  }

  // The headers of a request as the client sent them (names in lower case), without the
  // connection details that the test server adds to its own record.
  static std::map<std::string, std::string> sentHeaders(const TalvoTest::RecordedRequest& request) {
    std::map<std::string, std::string> result;
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      // tolower is undefined for negative values, so each character goes through unsigned char
      // first.
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
          lower == "local_port") {
        continue;
      }
      // Compared in lower case, so the same header in two spellings counts as sent twice. Without
      // this check the map would silently keep only the last value.
      EXPECT_FALSE(result.count(lower)) << "header sent twice: " << name;
      result[lower] = value;
    }
    return result;
  }

  // Files in the cache other than the image and its validator (left-over temporary files).
  std::vector<std::string> strayFiles() const {
    // The directory's order is unspecified and the list is not sorted; that is enough while it is
    // only compared with an empty one.
    std::vector<std::string> stray;
    for (const auto& entry : std::filesystem::directory_iterator(cache.path())) {
      if (entry.path() != file && entry.path() != validator()) {
        stray.push_back(entry.path().filename().string());
      }
    }
    return stray;
  }
};

// Compares the complete set of headers, so an extra header fails as surely as a missing one.
TEST_F(DownloadTransferReview, RequestsCarryTheProtocolsHeadersAndNothingElse) {
  const std::string weakTag = "W/\"weak-1\"";
  struct Case {
    const char* name;
    bool memory;
    std::optional<std::string> onDisk;     // the file before, none for no file
    std::optional<std::string> validator;  // the validator file before
    std::map<std::string, std::string> extra;
  };
  // A range is expected only for a file that is neither empty nor longer than the image: 400 bytes
  // on disk give "bytes=400-". The stored tag goes out only together with a range, so an empty or
  // overlong file sends neither, although its validator exists.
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
    // Every file case ends with the complete image and a validator on disk; both must go, or the
    // next case would start from them.
    std::filesystem::remove(file);
    std::filesystem::remove(validator());
    // An empty string and no value differ here: the first creates an empty file, the second leaves
    // none.
    if (c.onDisk) {
      TalvoTest::writeFile(file, *c.onDisk);
    }
    if (c.validator) {
      TalvoTest::writeFile(validator(), *c.validator);
    }
    if (c.memory) {
      std::string body;
      // The image is larger than the memory limit, so this transfer has to fail; its request was
      // recorded by then, and that is what the case is about.
      EXPECT_EQ(runMemoryTransfer(imageURL(), body), "Download exceeds expected size");
    } else {
      EXPECT_EQ(runFileTransfer(), "");
    }
    // "identity" asks for the body without compression, so that the bytes received count directly
    // as offsets and sizes of the file.
    std::map<std::string, std::string> expected = {
        {"host", downloadHost()}, {"accept", "*/*"}, {"accept-encoding", "identity"}};
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(sentHeaders(server.requests().back()), expected);
  }
}

// What the validator holds after the transfer.
enum class ValidatorAfter { served, before };

// The status is checked apart from the failure, because a good status does not mean a good
// transfer: a 206 whose body stops early still ends as "Incomplete download".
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

Fault framed(BodyFraming framing) {
  Fault fault;
  fault.framing = framing;
  return fault;
}
// Makes the server answer a range request with the whole file, which the transfer must write from
// the start and not append to the bytes on disk.
Fault wholeFileAnyway(BodyFraming framing = BodyFraming::contentLength) {
  Fault fault;
  fault.ignoreRange = true;
  fault.framing = framing;
  return fault;
}

TEST_F(DownloadTransferReview, AnswersOfOtherServersAreDecidedByTheSameRules) {
  const std::size_t n = imageSize;
  const std::int64_t remainder = static_cast<std::int64_t>(n) - 1000;
  Fault wrongRange;
  // The total is right but the range starts at 0, while the request asked for offset 1000; the
  // start alone has to be enough to refuse it.
  wrongRange.contentRange = "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n);
  Fault notModified;
  notModified.status = 304;
  // A body that ends early keeps what arrived: 1000 bytes on disk plus a remainder of n - 1000
  // that is one byte short leave n - 1. A refused range or a 304 must leave the 1000 bytes as they
  // were. The weak tag equals the served one and still gets a 200, because If-Range demands a
  // strong match.
  const AnswerCase cases[] = {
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
    TalvoTest::writeFile(file, image.substr(0, c.onDisk));
    // The stored tag is the served one, so that a range is honoured unless the case says not;
    // where the validator must stay as it was, it is empty (a range without If-Range), so that
    // a rewrite would show as the served tag.
    const std::string storedTag = c.validatorAfter == ValidatorAfter::before ? "" : tag;
    TalvoTest::writeFile(validator(), storedTag);
    server.queueFaults(imagePath, {c.fault});

    EXPECT_EQ(runFileTransfer(), c.failure);
    EXPECT_EQ(server.requests().back().status, c.status);
    expectTruePrefix(image);
    // Success without a given size requires the whole image. A failed case without one, such as a
    // body that runs long, pins no size and relies on the prefix check above.
    if (c.bytesAfter) {
      EXPECT_EQ(fileContents().size(), *c.bytesAfter);
    } else if (c.failure.empty()) {
      EXPECT_TRUE(fileContents() == image);
    }
    // The tag has to be there after an incomplete or overlong body too, as the next attempt needs
    // it to resume the partial file.
    EXPECT_EQ(TalvoTest::readFile(validator()),
              c.validatorAfter == ValidatorAfter::served ? tag : storedTag);
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
  }
}

// The link's target holds the very tag the server serves. Had it been read, the request would
// carry If-Range, so the missing header shows that the link was not followed.
TEST_F(DownloadTransferReview, TheValidatorIsNeverReadOrWrittenThroughALink) {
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

TEST_F(DownloadTransferReview, AnOldValidatorIsReplacedByAPrivateOne) {
  // Starts with a mode readable by others, so the 0600 below shows that the old file's permissions
  // are not carried over.
  TalvoTest::createFile(validator(), "\"old\"", 0644);
  EXPECT_EQ(runFileTransfer(), "");
  EXPECT_EQ(TalvoTest::readFile(validator()), imageETag);
  EXPECT_EQ(modeOf(validator()), 0600);
}

// The limit is inclusive: 131,072 bytes pass and 131,073 fail. The oversized bodies announce no
// length, so the excess can only be found by counting what arrives.
TEST_F(DownloadTransferReview, MemoryModeTakesOnlyAWholeBodyWithinItsLimit) {
  const std::string feedPath = "/desktop/mac/latest-mac.yml";
  const std::string otherPath = "/mirror/latest-mac.yml";
  Fault refusedRedirect;
  refusedRedirect.redirectTo = server.url(foreignHost, otherPath);
  Fault allowedRedirect;
  allowedRedirect.redirectTo = server.url(otherAllowedHost(), otherPath);
  Fault notModified;
  notModified.status = 304;
  struct Case {
    const char* name;
    std::size_t size;
    Fault fault;
    std::string failure;
    std::size_t requests;
  };
  const Case cases[] = {
      {"a chunked body at the limit", 131'072, framed(BodyFraming::chunked), "", 1},
      {"a chunked body over the limit", 131'073, framed(BodyFraming::chunked),
       "Download exceeds expected size", 1},
      {"a body without Content-Length over the limit", 200'000, framed(BodyFraming::untilClose),
       "Download exceeds expected size", 1},
      {"a body without Content-Length within the limit", 1000, framed(BodyFraming::untilClose), "",
       1},
      {"a status other than 200", 10, notModified, "HTTP 304", 1},
      {"a redirect to a foreign host is the answer", 10, refusedRedirect, "HTTP 302", 1},
      {"a redirect to an allowed host is followed", 10, allowedRedirect, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = TalvoTest::randomBytes(c.size, 11);
    server.publish(feedPath, body);
    // The same body is published at the redirect's target, so a followed redirect must deliver
    // exactly what the first address would have.
    server.publish(otherPath, body);
    server.queueFaults(feedPath, {c.fault});
    // The server's record grows over all cases, so each one counts from here: one request for an
    // answer taken as final, two when the redirect is followed.
    std::size_t before = server.requestCount();
    std::string received;
    EXPECT_EQ(runMemoryTransfer(server.url(feedPath), received), c.failure);
    // A failed transfer must hand over nothing, not even the part within the limit. Comparing
    // inside EXPECT_TRUE also keeps a mismatch from printing bodies of up to 200,000 bytes.
    EXPECT_TRUE(received == (c.failure.empty() ? body : std::string()));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + c.requests);
    for (std::size_t i = before; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].host, foreignHost);
      EXPECT_FALSE(requests[i].header("Range"));
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(cache.path())) << "memory mode touches no file";
}

}  // namespace
