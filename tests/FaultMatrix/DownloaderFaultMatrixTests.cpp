#include <gtest/gtest.h>

#include "FaultMatrix/FaultMatrix.hpp"

// The downloader against every fault of the server, once on a first and once on a resumed
// attempt, with its retries and digest check: it returns only when the file is the artifact,
// byte for byte; otherwise it fails and leaves the file empty, a true prefix of what the server
// serves, or a whole-size file that the next run checks and replaces. A wrong digest is never
// accepted. (Its retry pauses are the real ones, 1 s and more, hence the slow label.)

namespace {

using namespace FaultMatrix;
using InstallerCore::Downloader;

class DownloaderFaultMatrix : public FaultMatrixTest,
                              public testing::WithParamInterface<FaultCase> {};

TEST_P(DownloaderFaultMatrix, AcceptsOnlyTheRightDigest) {
  const auto& [fault, attempt] = GetParam();
  arrange(fault, attempt);
  Downloader downloader(config, cancel, server.transport());
  const std::string failure = runAttempt(
      fault, attempt, [&] { downloader.download(artifact(), file, progress.callback()); });

  expectNoForeignRequest();
  if (failure.empty()) {
    EXPECT_EQ(TalvoTest::sha512Hex(fileContents()), artifact().sha512)
        << "the downloader returned with a wrong digest";
    return;
  }
  if (fault.replacement) {
    // The server no longer has the artifact: every attempt must fail.
    expectEmptyOrTruePrefix();
    return;
  }
  if (fileContents().size() < image.size()) {
    expectEmptyOrTruePrefix();  // resumable as it is
  }
  // Anything else was left whole for the next run, which must not take it for the image: it
  // finishes with the image itself.
  Downloader later(config, std::make_shared<InstallerCore::Cancellation>(), server.transport());
  EXPECT_EQ(DownloadTesting::failureOf([&] { later.download(artifact(), file, nullptr); }), "");
  EXPECT_TRUE(fileContents() == image) << "the next run did not end with the image";
}

INSTANTIATE_TEST_SUITE_P(Faults, DownloaderFaultMatrix,
                         testing::ValuesIn(faultCases(FaultMatrixTest::imageSize)),
                         [](const auto& info) { return caseName(info.param); });

}  // namespace
