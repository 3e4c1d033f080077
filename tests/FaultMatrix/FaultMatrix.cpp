/*
 * Builds the table of server misbehaviours and plays one of them against a single download.
 * serverFaults() describes the faults and faultCases() doubles them into test parameters;
 * arrange() then sets up the disk and the server, runAttempt() makes the call, and the expect
 * methods judge what it left behind. arrange() has to come first, because it queues the fault and
 * brings served_, the text the prefix check compares with, up to date.
 */
#include "FaultMatrix/FaultMatrix.hpp"

#include <future>

namespace FaultMatrix {

using namespace DownloadTesting;
using TalvoTest::Fault;

std::vector<ServerFault> serverFaults(std::size_t size) {
  const std::string total = std::to_string(size);
  auto with = [](auto change) {
    Fault fault;
    change(fault);
    return fault;
  };
  auto make = [](std::string name, Fault fault, std::optional<std::string> replacement = {},
                 bool stalls = false) {
    return ServerFault{std::move(name), std::move(fault), std::move(replacement), stalls};
  };
  Fault stall;
  stall.stallAfter = 30'000;
  Fault foreign;
  foreign.redirectTo = "https://" + foreignHost + "/desktop/mac/Talvo-2.0.0-arm64.dmg";
  return std::vector<ServerFault>{
      make("DropAtAByte", dropAfter(12'345)),
      make("DropAtTheFirstByte", dropAfter(0)),
      make("DropOfAChunkedBody", dropAfter(20'000, TalvoTest::BodyFraming::chunked)),
      make("DropOfABodyEndedByClosing", dropAfter(20'000, TalvoTest::BodyFraming::untilClose)),
      make("ServerError500", status(500)),
      make("ServerError503", status(503)),
      make("RangeNotSatisfiable", status(416)),
      make("RangeStartingElsewhere",
           contentRange("bytes 0-" + std::to_string(size - 1) + "/" + total)),
      make("RangeStartingOneByteLater", contentRange("bytes " + std::to_string(resumedPrefix + 1) +
                                                     "-" + std::to_string(size - 1) + "/" + total)),
      make("PartialContentWithoutRange", contentRange(std::nullopt)),
      make("ChangedValidatorSameBytes", with([](Fault& f) { f.etag = "\"changed-validator\""; })),
      make("ChangedImage", Fault{}, TalvoTest::randomBytes(size, 99)),
      make("ChangedImageOfAnotherSize", Fault{}, TalvoTest::randomBytes(size + 777, 98)),
      make("StalledBody", stall, std::nullopt, true),
      make("OversizeBody", lengthOff(+1)),
      make("OversizeChunkedBody", lengthOff(+4096, TalvoTest::BodyFraming::chunked)),
      make("UndersizeBody", lengthOff(-1)),
      make("CutAfterTheLastByte", with([](Fault& f) { f.cutAfterLastByte = true; })),
      make("WholeFileForARange", with([](Fault& f) { f.ignoreRange = true; })),
      make("GzipBody", with([](Fault& f) { f.gzip = true; })),
      make("RedirectToAForeignHost", foreign),
  };
}

std::vector<FaultCase> faultCases(std::size_t size) {
  std::vector<FaultCase> all;
  for (const auto& fault : serverFaults(size)) {
    all.push_back({fault, Attempt::first});
    all.push_back({fault, Attempt::resumed});
  }
  return all;
}

std::string caseName(const FaultCase& row) {
  return row.fault.name + (row.attempt == Attempt::first ? "OnAFirstAttempt" : "OnAResumedAttempt");
}

void FaultMatrixTest::arrange(const ServerFault& fault, Attempt attempt) {
  std::filesystem::remove(file);
  std::filesystem::remove(validator());
  if (attempt == Attempt::resumed) {
    // The prefix comes from the original image even when a replacement is published below, so a
    // resumed attempt then holds bytes and a validator of an image the server no longer has.
    TalvoTest::writeFile(file, image.substr(0, resumedPrefix));
    TalvoTest::writeFile(validator(), imageETag);
  }
  if (fault.replacement) {
    server.publish(imagePath, *fault.replacement);
    served_ = *fault.replacement;
  }
  server.queueFaults(imagePath, {fault.fault});
}

void FaultMatrixTest::expectEmptyOrTruePrefix() const {
  const std::string contents = fileContents();
  // A longer file would fail the comparison below too, since substr() stops at the end of served_;
  // this check names the reason and leaves the method.
  ASSERT_LE(contents.size(), served_.size()) << "longer than the image";
  EXPECT_TRUE(contents == served_.substr(0, contents.size()))
      << "the file (" << contents.size() << " bytes) is not a prefix of the image";
}

void FaultMatrixTest::expectNoForeignRequest() const {
  for (const auto& request : server.requests()) {
    EXPECT_NE(request.host, foreignHost) << request.path;
  }
}

std::string FaultMatrixTest::runAttempt(const ServerFault& fault, Attempt attempt,
                                        const std::function<void()>& call) {
  // A separate thread, since the call blocks while the body is stalled and this one has to watch
  // the progress and cancel.
  auto running = std::async(std::launch::async, [&] { return failureOf(call); });
  if (fault.stalls) {
    // Progress counts the bytes already on disk: a resumed attempt stalls at 40,000 + 30,000 =
    // 70,000, a first one at 30,000.
    const std::int64_t onDisk = attempt == Attempt::resumed ? resumedPrefix : 0;
    EXPECT_TRUE(progress.waitFor(onDisk + *fault.fault.stallAfter))
        << "the body never reached the stall";
    // Reached even when the wait failed, as EXPECT_TRUE does not return; without it get() below
    // could block on the stalled body.
    cancel->cancel();
  }
  // The result is taken before the stall is released, so that the call ends through the
  // cancellation and not because the rest of the body arrived.
  std::string failure = running.get();
  server.releaseStalls();
  return failure;
}

}  // namespace FaultMatrix
