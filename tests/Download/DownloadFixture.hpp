#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Download.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/URLError.hpp"
#include "support/ReleaseServer.hpp"
#include "support/TemporaryDirectory.hpp"

namespace DownloadTesting {

// A host the configuration does not allow; the test server answers for it too, so that a
// request that reached it would show in the server's log.
inline const std::string foreignHost = "elsewhere.example";

inline const std::string pausedMessage = "Download paused. Open the installer again to resume.";

// Builders of the server's faults that the download tests script most often.
inline TalvoTest::Fault status(int code) {
  TalvoTest::Fault fault;
  fault.status = code;
  return fault;
}
inline TalvoTest::Fault dropAfter(
    std::int64_t bytes, TalvoTest::BodyFraming framing = TalvoTest::BodyFraming::contentLength) {
  TalvoTest::Fault fault;
  fault.dropAfter = bytes;
  fault.framing = framing;
  return fault;
}
// A Content-Range header of the given text, or none at all.
inline TalvoTest::Fault contentRange(std::optional<std::string> value) {
  TalvoTest::Fault fault;
  fault.contentRange = value;
  fault.omitContentRange = !value;
  return fault;
}
// A body `delta` bytes longer (or, negative, shorter) than the range it claims.
inline TalvoTest::Fault lengthOff(
    std::int64_t delta, TalvoTest::BodyFraming framing = TalvoTest::BodyFraming::contentLength) {
  TalvoTest::Fault fault;
  fault.extraBytes = delta;
  fault.framing = framing;
  return fault;
}

// Every progress report of a transfer, and a way to wait for one from the test's thread.
class ProgressLog {
 public:
  InstallerCore::Progress callback() {
    return [this](std::int64_t received, std::int64_t expected) {
      {
        std::lock_guard guard(mutex_);
        reports_.emplace_back(received, expected);
      }
      changed_.notify_all();
    };
  }
  // Waits until a report of at least `received` bytes has arrived (false after a minute).
  bool waitFor(std::int64_t received) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      return !reports_.empty() && reports_.back().first >= received;
    });
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> reports() const {
    std::lock_guard guard(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::int64_t, std::int64_t>> reports_;
};

// A release server for the configured hosts (and a foreign one), an image published on it, a
// private cache stand-in and a fresh cancel flag.
class DownloadTest : public ::testing::Test {
 protected:
  static constexpr std::size_t imageSize = 256 * 1024;
  const std::string imagePath = "/desktop/mac/Talvo-2.0.0-arm64.dmg";

  DownloadTest()
      : config(InstallerCore::Config::decode(InstallerCore::BuildConfig::json())),
        server(serverHosts(config)),
        image(TalvoTest::randomBytes(imageSize, 7)),
        imageETag(server.publish(imagePath, image)),
        file(cache / (TalvoTest::sha512Hex(image) + ".dmg")) {}

  static std::vector<std::string> serverHosts(const InstallerCore::Config& config) {
    auto hosts = config.allowedHosts;
    hosts.push_back(foreignHost);
    return hosts;
  }

  std::string downloadHost() const { return Platform::URL(config.channelURL).host(); }
  std::string otherAllowedHost() const {
    for (const auto& host : config.allowedHosts) {
      if (host != downloadHost()) {
        return host;
      }
    }
    return downloadHost();
  }
  std::string imageURL() const { return server.url(downloadHost(), imagePath); }
  std::filesystem::path validator() const { return file.string() + ".etag"; }

  InstallerCore::Artifact artifact() const {
    InstallerCore::Artifact artifact;
    artifact.platform = "macos";
    artifact.arch = "arm64";
    artifact.appVersion = "2.0.0";
    artifact.minOSVersion = "12.0.0";
    artifact.url = imageURL();
    artifact.sizeBytes = static_cast<std::int64_t>(image.size());
    artifact.installedSizeBytes = artifact.sizeBytes * 4;
    artifact.sha512 = TalvoTest::sha512Hex(image);
    return artifact;
  }

  std::string fileContents() const {
    return std::filesystem::exists(file) ? TalvoTest::readFile(file) : std::string();
  }

  // After any failure the file holds the first bytes of the image and nothing else.
  void expectTruePrefix(const std::string& of) const {
    auto contents = fileContents();
    ASSERT_LE(contents.size(), of.size());
    EXPECT_TRUE(contents == of.substr(0, contents.size()))
        << "the file (" << contents.size() << " bytes) is not a prefix of the image";
  }

  static mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }

  InstallerCore::Config config;
  TalvoTest::ReleaseServer server;
  TalvoTest::TemporaryDirectory cache{"talvo-download-test"};
  std::string image;
  std::string imageETag;
  std::filesystem::path file;
  std::shared_ptr<InstallerCore::Cancellation> cancel =
      std::make_shared<InstallerCore::Cancellation>();
};

// What a call threw, as text: the message of an InstallerError, "URLError <code>" for a
// network failure, the what() of anything else; empty when it returned.
template <typename Call>
std::string failureOf(Call&& call) {
  try {
    call();
    return {};
  } catch (const InstallerCore::InstallerError& error) {
    return error.message();
  } catch (const Platform::URLError& error) {
    return "URLError " + std::to_string(error.code());
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
}

}  // namespace DownloadTesting
