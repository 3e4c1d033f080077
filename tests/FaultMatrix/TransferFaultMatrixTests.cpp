#include <gtest/gtest.h>

#include "FaultMatrix/FaultMatrix.hpp"

// One transfer against every fault of the server, on a first and on a resumed attempt: it
// either ends with the whole image or fails, and in both cases leaves nothing on disk but a true
// prefix of what the server serves, having asked no foreign host.

namespace {

using namespace FaultMatrix;
using InstallerCore::Transfer;

class TransferFaultMatrix : public FaultMatrixTest,
                            public testing::WithParamInterface<FaultCase> {};

TEST_P(TransferFaultMatrix, LeavesTheImageOrATruePrefix) {
  const auto& [fault, attempt] = GetParam();
  arrange(fault, attempt);
  Transfer transfer(server.transport(), config, file, static_cast<std::int64_t>(served().size()),
                    cancel, progress.callback());
  const std::string failure =
      runAttempt(fault, attempt, [&] { transfer.run(Platform::URL(imageURL())); });

  expectNoForeignRequest();
  expectEmptyOrTruePrefix();
  if (failure.empty()) {
    EXPECT_TRUE(fileContents() == served()) << "a transfer that returned left a partial file";
  }
  if (fault.stalls) {
    EXPECT_EQ(failure, DownloadTesting::pausedMessage);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, TransferFaultMatrix,
                         testing::ValuesIn(faultCases(FaultMatrixTest::imageSize)),
                         [](const auto& info) { return caseName(info.param); });

}  // namespace
