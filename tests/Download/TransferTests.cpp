#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "DownloadFixture.hpp"
#include "Platform/URLError.hpp"

namespace {

using namespace DownloadTesting;
using InstallerCore::Transfer;
using TalvoTest::Fault;
using ::testing::HasSubstr;

class DownloadTransferTest : public DownloadTest {
 protected:
  // Runs a file-mode transfer of the image; returns what it threw ("" on success).
  std::string runFileTransfer(const std::optional<InstallerCore::TransportOptions>& transport,
                              const std::string& url) {
    Transfer transfer(transport, config, file, static_cast<std::int64_t>(image.size()), cancel,
                      progress.callback());
    return failureOf([&] { EXPECT_EQ(transfer.run(Platform::URL(url)), ""); });
  }
  std::string runFileTransfer() { return runFileTransfer(server.transport(), imageURL()); }

  ProgressLog progress;
};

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
  EXPECT_FALSE(requests[0].header("Range"));
  EXPECT_FALSE(requests[0].header("If-Range"));

  auto reports = progress.reports();
  ASSERT_FALSE(reports.empty());
  for (std::size_t i = 1; i < reports.size(); ++i) {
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
  const std::size_t half = imageSize / 2;
  const std::string halfRange = "bytes=" + std::to_string(half) + "-";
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
    std::string servedTag = server.publish(imagePath, served);
    std::string storedTag = servedTag;
    if (c.serverChanged) {
      served = TalvoTest::randomBytes(imageSize, 99);
      servedTag = server.publish(imagePath, served);
    }
    std::string before =
        c.longerThanImage ? std::string(imageSize + 100, 'j') : image.substr(0, c.onDisk);
    TalvoTest::writeFile(file, before);
    if (c.validator) {
      TalvoTest::writeFile(validator(), *c.validator == "@" ? storedTag : *c.validator);
    }
    std::size_t requestsBefore = server.requestCount();

    EXPECT_EQ(runFileTransfer(), c.failure);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), requestsBefore + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.header("Range"), c.range);
    auto expectedIfRange = c.ifRange == "@" ? std::optional<std::string>(storedTag) : c.ifRange;
    EXPECT_EQ(request.header("If-Range"), expectedIfRange);
    if (c.failure.empty()) {
      EXPECT_TRUE(fileContents() == served) << "the file holds exactly the served image";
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
  EXPECT_GT(reports.front().first, static_cast<std::int64_t>(half));
  EXPECT_EQ(reports.back().first, static_cast<std::int64_t>(imageSize));
}

// A misbehaving server: the failure reported, and what may stay on disk afterwards.
struct FaultCase {
  const char* name;
  std::size_t onDisk;  // bytes of the image in the file before (a resume when not 0)
  Fault fault;
  std::string failure;
  std::optional<std::size_t> bytesAfter;  // exact size of the file afterwards, when fixed
};

TEST_F(DownloadTransferTest, FaultsAreReportedAndLeaveATruePrefix) {
  const std::size_t n = imageSize;
  const std::string total = std::to_string(n);
  const FaultCase cases[] = {
      {"connection dropped mid-body", 0, dropAfter(100'000), "URLError 18", 100'000},
      {"connection dropped mid-resume", 1000, dropAfter(5000), "URLError 18", 6000},
      {"server error", 0, status(503), "HTTP 503", 0},
      {"not found", 1000, status(404), "HTTP 404", 1000},
      {"range refused", 1000, status(416), "HTTP 416", 1000},
      {"a 206 without Content-Range", 1000, contentRange(std::nullopt), "Invalid Content-Range",
       1000},
      {"a range from the wrong offset", 1000,
       contentRange("bytes 0-" + std::to_string(n - 1) + "/" + total),
       "Invalid resumed range: expected offset 1000, total " + total + ", got bytes 0-" +
           std::to_string(n - 1) + "/" + total,
       1000},
      {"a range of another total", 1000,
       contentRange("bytes 1000-" + total + "/" + std::to_string(n + 1)),
       "Invalid resumed range: expected offset 1000, total " + total + ", got bytes 1000-" + total +
           "/" + std::to_string(n + 1),
       1000},
      {"a range ending early", 1000, contentRange("bytes 1000-2000/" + total),
       "Incomplete response range", 1000},
      {"one byte too many", 0, lengthOff(+1), "Download exceeds expected size", std::nullopt},
      {"one byte too few", 0, lengthOff(-1), "Incomplete download", n - 1},
      {"one byte too many on resume", 1000, lengthOff(+1), "Download exceeds expected size",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    TalvoTest::writeFile(file, image.substr(0, c.onDisk));
    TalvoTest::writeFile(validator(), imageETag);
    server.queueFaults(imagePath, {c.fault});

    EXPECT_EQ(runFileTransfer(), c.failure);
    expectTruePrefix(image);
    if (c.bytesAfter) {
      EXPECT_EQ(fileContents().size(), *c.bytesAfter);
    }
  }
}

TEST_F(DownloadTransferTest, AGzipBodyIsWrittenAsReceived) {
  // Compressible, so that the encoded body is shorter than the image.
  std::string text(imageSize, 'a');
  auto tag = server.publish(imagePath, text);
  Fault fault;
  fault.gzip = true;
  server.queueFaults(imagePath, {fault});
  Transfer transfer(server.transport(), config, file, static_cast<std::int64_t>(text.size()),
                    cancel, nullptr);
  EXPECT_EQ(failureOf([&] { transfer.run(Platform::URL(imageURL())); }), "Incomplete download");
  EXPECT_TRUE(fileContents() == TalvoTest::gzipped(text)) << "no decoding";
  EXPECT_EQ(TalvoTest::readFile(validator()), tag);
}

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
  std::size_t requests;
};

TEST_F(DownloadTransferTest, RedirectsAreFollowedOnlyWhenThePolicyAdmitsThem) {
  const std::string otherPath = "/mirror/Talvo.dmg";
  server.publish(otherPath, image, imageETag);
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
  server.setPersistentFault(imagePath, fault);
  EXPECT_EQ(runFileTransfer(), "URLError " + std::to_string(CURLE_TOO_MANY_REDIRECTS));
  EXPECT_EQ(server.requestCount(), 17u);
}

TEST_F(DownloadTransferTest, OnlyARegularFileIsUsed) {
  auto victim = cache / "victim";
  TalvoTest::writeFile(victim, "precious");
  struct Case {
    const char* name;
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
    std::filesystem::remove_all(file);
    c.make();
    EXPECT_EQ(runFileTransfer(), "Unsafe cache file");
    EXPECT_EQ(server.requestCount(), 0u) << "refused before any request";
  }
  EXPECT_EQ(TalvoTest::readFile(victim), "precious");
  EXPECT_FALSE(std::filesystem::exists(cache / "nowhere"));
}

TEST_F(DownloadTransferTest, AMissingDirectoryIsThePlatformsError) {
  file = cache / "missing" / "image.dmg";
  auto failure = runFileTransfer();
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
  untrusted.caFile = (cache / "other-ca.pem").string();
  EXPECT_EQ(runFileTransfer(untrusted, imageURL()),
            "URLError " + std::to_string(CURLE_PEER_FAILED_VERIFICATION));

  InstallerCore::Config lenient = config;
  lenient.allowedHosts.push_back("unlisted.example");
  auto misnamed = server.transport({"unlisted.example"});
  Transfer transfer(misnamed, lenient, file, static_cast<std::int64_t>(image.size()), cancel,
                    nullptr);
  EXPECT_EQ(failureOf([&] { transfer.run(Platform::URL("https://unlisted.example" + imagePath)); }),
            "URLError " + std::to_string(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(fileContents(), "");
}

TEST_F(DownloadTransferTest, OnlyHttpsOnPort443IsSpoken) {
  for (const auto& url :
       {"http://" + downloadHost() + imagePath,
        "https://" + downloadHost() + ":" + std::to_string(server.port()) + imagePath}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(runFileTransfer(server.transport(), url), "Untrusted download URL");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(DownloadTransferTest, MemoryModeReturnsABodyUpToTheLimit) {
  const std::string feedPath = "/desktop/mac/latest-mac.yml";
  struct Case {
    const char* name;
    std::size_t size;
    std::optional<Fault> fault;
    std::string failure;
  };
  const Case cases[] = {
      {"exactly the limit", 131'072, std::nullopt, ""},
      {"one byte over the limit", 131'073, std::nullopt, "Download exceeds expected size"},
      {"empty", 0, std::nullopt, ""},
      {"not found", 10, status(404), "HTTP 404"},
      {"partial content is not a feed", 10, contentRange("bytes 0-9/10"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = TalvoTest::randomBytes(c.size, 3);
    server.publish(feedPath, body);
    if (c.fault) {
      server.queueFaults(feedPath, {*c.fault});
    }
    Transfer transfer(server.transport(), config, std::nullopt, 131'072, cancel, nullptr);
    std::string received;
    EXPECT_EQ(failureOf([&] { received = transfer.run(Platform::URL(server.url(feedPath))); }),
              c.failure);
    EXPECT_TRUE(received == (c.failure.empty() ? body : std::string()));
    auto last = server.requests().back();
    EXPECT_EQ(last.header("Accept-Encoding"), "identity");
    EXPECT_FALSE(last.header("Range"));
  }
}

TEST_F(DownloadTransferTest, CancellingAStalledBodyKeepsWhatArrived) {
  Fault fault;
  fault.stallAfter = 70'000;
  server.queueFaults(imagePath, {fault});
  std::string failure;
  std::thread runner([&] { failure = runFileTransfer(); });
  ASSERT_TRUE(progress.waitFor(70'000));
  cancel->cancel();
  runner.join();

  EXPECT_EQ(failure, pausedMessage);
  EXPECT_TRUE(fileContents() == image.substr(0, 70'000));
  EXPECT_EQ(TalvoTest::readFile(validator()), imageETag) << "ready to resume";
}

TEST_F(DownloadTransferTest, CancellingBeforeTheResponseEnds) {
  Fault fault;
  fault.stallBeforeResponse = true;
  server.queueFaults(imagePath, {fault});
  TalvoTest::writeFile(file, image.substr(0, 500));
  std::string failure;
  std::thread runner([&] { failure = runFileTransfer(); });
  ASSERT_TRUE(server.waitForRequests(1));
  cancel->cancel();
  runner.join();
  EXPECT_EQ(failure, pausedMessage);
  EXPECT_TRUE(fileContents() == image.substr(0, 500));
}

TEST_F(DownloadTransferTest, ACancelledFlagWinsOverEverything) {
  cancel->cancel();
  TalvoTest::writeFile(file, image.substr(0, 500));
  EXPECT_EQ(runFileTransfer(), pausedMessage);
  EXPECT_TRUE(fileContents() == image.substr(0, 500));
  EXPECT_TRUE(progress.reports().empty());
}

// Slow: the idle limit is 30 seconds of silence.
TEST_F(DownloadTransferTest, ASilentServerTimesOut) {
  Fault fault;
  fault.stallAfter = 40'000;
  server.queueFaults(imagePath, {fault});
  EXPECT_EQ(runFileTransfer(), "URLError " + std::to_string(CURLE_OPERATION_TIMEDOUT));
  EXPECT_TRUE(fileContents() == image.substr(0, 40'000));
}

TEST_F(DownloadTransferTest, ASlowBodyIsNotAnIdleOne) {
  Fault fault;
  fault.chunkDelay = std::chrono::milliseconds(20);
  fault.chunkSize = 16 * 1024;
  server.queueFaults(imagePath, {fault});
  EXPECT_EQ(runFileTransfer(), "");
  EXPECT_TRUE(fileContents() == image);
  EXPECT_GT(progress.reports().size(), 8u) << "delivered in many chunks";
}

}  // namespace
