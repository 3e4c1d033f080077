#pragma once

// Every way the test server can misbehave, each tried on a first attempt (nothing on disk) and on
// a resumed one (a prefix of the image and its validator on disk).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Download/DownloadFixture.hpp"

namespace FaultMatrix {

enum class Attempt { first, resumed };

// The bytes a resumed attempt finds on disk.
inline constexpr std::size_t resumedPrefix = 40'000;

// One misbehaviour for the next request to the image. `fault` is queued for it; `replacement`,
// when given, is published at the image's path first (a changed image with a new validator);
// with `stalls`, the body stops after some bytes until the test cancels.
struct ServerFault {
  std::string name;
  TalvoTest::Fault fault;
  std::optional<std::string> replacement;
  bool stalls = false;
};

// The faults, for an image of `size` bytes on a server that also answers for `foreignHost`.
std::vector<ServerFault> serverFaults(std::size_t size);

// One row of a matrix: one fault on one kind of attempt.
struct FaultCase {
  ServerFault fault;
  Attempt attempt;
};

// Every fault of serverFaults(size), on a first and on a resumed attempt.
std::vector<FaultCase> faultCases(std::size_t size);

// The row's test name: the fault's, then "OnAFirstAttempt" or "OnAResumedAttempt".
std::string caseName(const FaultCase& row);

// A download test that arranges one fault for one attempt.
class FaultMatrixTest : public DownloadTesting::DownloadTest {
 public:
  using DownloadTesting::DownloadTest::imageSize;

 protected:
  // Leaves the cache file as the attempt finds it and the server as the fault wants it.
  void arrange(const ServerFault& fault, Attempt attempt);

  // What the server serves at the image's path now.
  const std::string& served() const { return served_; }

  // The file is empty, missing, or the first bytes of what the server serves.
  void expectEmptyOrTruePrefix() const;

  // No request of the attempt went to a host outside the configuration.
  void expectNoForeignRequest() const;

  // Runs `attempt` (which throws on failure) on a thread of its own; for a stalling fault,
  // cancels once the body has stalled. Returns what it threw ("" when it returned).
  std::string runAttempt(const ServerFault& fault, Attempt attempt,
                         const std::function<void()>& call);

  DownloadTesting::ProgressLog progress;

 private:
  std::string served_ = image;
};

}  // namespace FaultMatrix
