/*
 * Runs 200 downloader threads against one nginx instance and compares every finished file with the
 * published image. Setup runs in a fixed order: certificates, the served image and its entity tag,
 * the server, then a cache folder for each downloader, with some partly filled in advance. The
 * threads wait at a gate made of two atomics, run, and each write to their own slot in a shared
 * vector. Once their scope closes, the test reads the slots, the files and the access log, where
 * status 206 shows which downloads were resumed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "InstallerCore/Download.hpp"
#include "InstallerCore/Manifest.hpp"
#include "InstallerCore/StoppableThread.hpp"
#include "Nginx.hpp"
#include "support/ReleaseServer.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestCertificates.hpp"
#include "support/Tools.hpp"

// The release server's side of scale: many installers, one static host. 200 downloaders start
// at once against nginx on loopback serving one image; a quarter resume a partial file, another
// quarter lose their first connection halfway (the installer closed) and resume in a second run.
// Every one must end with the right digest.

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string host = "downloads.talvo.test";
const std::string imagePath = "/desktop/mac/Talvo-2.0.0-arm64.dmg";
constexpr int downloaders = 200;
// 2 << 20 is 2,097,152 bytes. It must stay above the largest partial file seeded below, 986,000
// bytes at index 197, or that downloader would have nothing left to resume.
constexpr std::size_t imageSize = 2 << 20;

// The one allowed host covers the channel, the offline page and the artifact's URL, as all three
// are built from the same constant.
InstallerCore::Config loadConfig() {
  InstallerCore::Config config;
  config.installerVersion = "1.0.0";
  config.channelURL = "https://" + host + "/desktop/mac/latest-mac.yml";
  config.offlineURL = "https://" + host + "/download";
  config.allowedHosts = {host};
  config.macTeamID = "TALVO12345";
  config.bundleID = "com.talvo.desktop";
  return config;
}

// nginx's strong validator for a file: its modification time and size in hexadecimal.
std::string nginxETag(const fs::path& file) {
  // Call this once the file has its final content and time, since a later write would change the
  // tag. For the 2 MiB image the size part is 200000 in hexadecimal. The check on stat is an
  // EXPECT because a fatal assertion cannot be used in a function that returns a value.
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0);
  char text[64];
  std::snprintf(text, sizeof text, "\"%lx-%lx\"", static_cast<unsigned long>(status.st_mtime),
                static_cast<unsigned long>(status.st_size));
  return text;
}

// How a downloader begins: with no file, with a partial file and its saved tag, or with a first
// run that cancels itself before a second one.
enum class Start { fresh, resumed, dropped };

struct Outcome {
  // Holds the exception's text from the final run, so a failure in a thread is reported later by
  // the main thread.
  std::string failure;  // "" when the download returned
  bool rightDigest = false;
  Clock::duration took{};
};

TEST(LoadAgainstNginx, TwoHundredDownloadersAllEndWithTheRightDigest) {
  TalvoTest::TemporaryDirectory directory{"talvo-load"};
  TalvoTest::CertificateRequest authorityRequest;
  authorityRequest.subject = {{"CN", "Talvo Load Test CA"}};
  authorityRequest.certificateAuthority = true;
  auto authority = TalvoTest::TestCertificate::selfSigned(authorityRequest);
  TalvoTest::CertificateRequest serverRequest;
  serverRequest.subject = {{"CN", host}};
  serverRequest.dnsNames = {host};
  serverRequest.extendedKeyUsage = {"serverAuth"};
  auto certificate = authority.issue(serverRequest);
  certificate.writeCertificate(directory / "server.pem");
  certificate.writePrivateKey(directory / "server.key");
  authority.writeCertificate(directory / "ca.pem");

  const std::string image = TalvoTest::randomBytes(imageSize, 42);
  const fs::path served = directory / "www";
  // The leading slash is dropped because joining a filesystem path with an absolute one discards
  // the left side, which would put the image outside the temporary folder.
  TalvoTest::createFile(served / imagePath.substr(1), image);
  const std::string etag = nginxETag(served / imagePath.substr(1));
  const int port = EndToEnd::unusedLoopbackPort();
  EndToEnd::Nginx nginx(directory / "nginx", served, port, directory / "server.pem",
                        directory / "server.key");
  nginx.start();

  const auto config = loadConfig();
  InstallerCore::TransportOptions transport;
  // Connections meant for port 443 of the test host go to nginx's loopback port, while the URLs
  // and the certificate keep the public host name.
  transport.connectTo = {host + ":443:127.0.0.1:" + std::to_string(port)};
  transport.caFile = (directory / "ca.pem").string();
  InstallerCore::Artifact artifact;
  artifact.platform = "macos";
  artifact.arch = "arm64";
  artifact.appVersion = "2.0.0";
  artifact.minOSVersion = "12.0.0";
  artifact.url = "https://" + host + imagePath;
  artifact.sizeBytes = static_cast<std::int64_t>(image.size());
  artifact.installedSizeBytes = artifact.sizeBytes * 4;
  artifact.sha512 = TalvoTest::sha512Hex(image);

  std::vector<fs::path> files;
  std::vector<Start> starts;
  for (int index = 0; index < downloaders; ++index) {
    // A folder for each index keeps the downloaders from sharing a partial file or a tag, although
    // the file name is the same for all.
    fs::path file = directory / "caches" / std::to_string(index) / (artifact.sha512 + ".dmg");
    fs::create_directories(file.parent_path());
    // Remainders 0 to 3 give fresh, resumed, dropped, fresh, so the 200 split into 100, 50 and 50.
    Start start = index % 4 == 1 ? Start::resumed : index % 4 == 2 ? Start::dropped : Start::fresh;
    if (start == Start::resumed) {
      // The lengths vary with the index, from 6,000 bytes at index 1 to 986,000 at index 197, so
      // the resumes start at different offsets. The tag saved beside the file is the one computed
      // for the served image.
      TalvoTest::createFile(file, image.substr(0, 1000 + index * 5000), 0600);
      TalvoTest::createFile(file.string() + ".etag", etag, 0600);
    }
    files.push_back(file);
    starts.push_back(start);
  }

  // Sized in full before the threads start, so no slot moves while threads hold references to it,
  // and distinct slots need no lock.
  std::vector<Outcome> outcomes(downloaders);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Taken before the threads are created, so the total includes starting them; the time kept for a
  // single downloader begins after the gate opens.
  const auto begin = Clock::now();
  {
    // The vector is destroyed at the end of this block. The code after it reads the results
    // without further synchronisation, so it relies on that destruction waiting for the threads.
    std::vector<InstallerCore::StoppableThread> threads;
    for (int index = 0; index < downloaders; ++index) {
      // The index is captured by value because the loop goes on changing it while the threads run;
      // the rest is shared by reference and outlives the block.
      threads.emplace_back([&, index] {
        ++ready;
        while (!go) {
          std::this_thread::yield();
        }
        const auto started = Clock::now();
        Outcome& outcome = outcomes[index];
        // Builds a new downloader for each run and turns an exception into its text, with an empty
        // string for success, so the error does not leave the thread's function.
        auto runOnce = [&](std::shared_ptr<InstallerCore::Cancellation> cancel,
                           InstallerCore::Progress progress) {
          InstallerCore::Downloader downloader(config, cancel, transport);
          try {
            downloader.download(artifact, files[index], std::move(progress));
            return std::string();
          } catch (const std::exception& error) {
            return std::string(error.what());
          }
        };
        if (starts[index] == Start::dropped) {
          // The first run ends halfway, as when the installer is closed during the download.
          auto cancel = std::make_shared<InstallerCore::Cancellation>();
          // Cancels from inside the progress callback once 1,048,576 of the 2,097,152 bytes are
          // in. The returned text is ignored, since being cut short is the expected end of this
          // run.
          runOnce(cancel, [cancel](std::int64_t received, std::int64_t expected) {
            if (received >= expected / 2) {
              cancel->cancel();
            }
          });
        }
        // Needs a cancellation object of its own, as the one from a dropped first run is already
        // cancelled. For those downloaders the time recorded next covers both runs.
        outcome.failure = runOnce(std::make_shared<InstallerCore::Cancellation>(), nullptr);
        outcome.took = Clock::now() - started;
      });
    }
    // Opening the gate after all 200 have counted themselves in makes the downloads start together
    // rather than in order of thread creation.
    while (ready < downloaders) {
      std::this_thread::yield();
    }
    go = true;
  }
  const auto elapsed = Clock::now() - begin;

  std::int64_t bodyBytes = 0;
  int resumes = 0;
  for (const auto& entry : nginx.accessLog()) {
    bodyBytes += entry.bodyBytes;
    resumes += entry.status == 206 ? 1 : 0;
  }
  // Every partial file there at the start was resumed (a first run cut short may have finished
  // before it saw the cancellation, so those add up to a quarter more at most).
  EXPECT_GE(resumes, downloaders / 4);
  // With 200 downloaders the bounds are 50 and 100: the seeded files alone, or those plus every
  // dropped one.
  EXPECT_LE(resumes, downloaders / 2);
  Clock::duration slowest{};
  for (int index = 0; index < downloaders; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(outcomes[index].failure, "");
    EXPECT_EQ(TalvoTest::sha512Hex(TalvoTest::readFile(files[index])), artifact.sha512);
    slowest = std::max(slowest, outcomes[index].took);
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf(
      "%d downloaders of a %zu-byte image: %.1f MB served in %.2f s (%.1f MB/s), "
      "slowest finish %.2f s\n",
      downloaders, imageSize, bodyBytes / 1e6, seconds, bodyBytes / 1e6 / seconds,
      std::chrono::duration<double>(slowest).count());
}

}  // namespace
