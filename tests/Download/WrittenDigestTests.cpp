// The digest that a transfer computes while the body arrives is of exactly the bytes in the file,
// on every path that changes the file: checked against hashFile of the file on disk.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "DownloadFixture.hpp"
#include "InstallerCore/DownloadTiming.hpp"
#include "InstallerCore/HashedPrefix.hpp"

namespace {

using namespace DownloadTesting;
using InstallerCore::Transfer;
using TalvoTest::Fault;

// Each run builds a new Transfer over the same file, server and cancel object, so a second
// runTransfer in one test resumes from what the first left on disk, not from an object kept in
// memory.
class WrittenDigest : public DownloadTest {
 protected:
  // An empty failure means that the run ended without an error; an empty digest means that the
  // transfer does not know the file's digest.
  struct Outcome {
    std::string failure;
    std::optional<std::string> digest;
  };

  // With waitForBytes the run is cancelled from a second thread once the progress log has reached
  // that count; without it no thread is started.
  Outcome runTransfer(std::optional<std::int64_t> waitForBytes = std::nullopt) {
    Transfer transfer(server.transport(), config, file, static_cast<std::int64_t>(image.size()),
                      cancel, progress.callback());
    // The exchange leaves knownPrefix null, so a prefix set by a test serves one run and cannot
    // leak into the next. The digest is asked for before run() because it is built while the body
    // arrives.
    InstallerCore::followWrittenDigest(transfer, std::exchange(knownPrefix, nullptr));
    Outcome outcome;
    std::thread canceller;
    if (waitForBytes) {
      canceller = std::thread([&] {
        progress.waitFor(*waitForBytes);
        cancel->cancel();
      });
    }
    outcome.failure = failureOf([&] { transfer.run(Platform::URL(imageURL())); });
    // Joined on failure too: destroying a std::thread that is still joinable ends the process.
    if (canceller.joinable()) {
      canceller.join();
    }
    outcome.digest = InstallerCore::writtenFileDigest(transfer);
    return outcome;
  }

  // A finished transfer's digest is the file's, and the file is the image.
  void expectDigestOfTheImage(const Outcome& outcome, const std::string& served) {
    EXPECT_EQ(outcome.failure, "");
    // Stops this helper before the optional is dereferenced; the calling test itself goes on.
    ASSERT_TRUE(outcome.digest) << "a finished transfer knows its digest";
    // Both comparisons are needed: a file that kept an old half under a matching digest would pass
    // the first and fail the second.
    EXPECT_EQ(*outcome.digest, InstallerCore::hashFile(file));
    EXPECT_EQ(*outcome.digest, TalvoTest::sha512Hex(served));
  }

  // The first `length` bytes of `bytes` as hashed ahead of the run.
  static std::shared_ptr<InstallerCore::HashedPrefix> hashedPrefix(const std::string& bytes,
                                                                   std::size_t length) {
    auto prefix = std::make_shared<InstallerCore::HashedPrefix>();
    prefix->digest.update(std::string_view(bytes).substr(0, length));
    // The length is stored as given while substr clamps, so `length` must not exceed the size of
    // `bytes`.
    prefix->length = static_cast<std::int64_t>(length);
    return prefix;
  }

  ProgressLog progress;
  std::shared_ptr<InstallerCore::HashedPrefix> knownPrefix;  // for the next run
};

TEST_F(WrittenDigest, AFreshFile) {
  expectDigestOfTheImage(runTransfer(), image);
}

TEST_F(WrittenDigest, AResumedFileIncludesThePrefixOnDisk) {
  TalvoTest::writeFile(file, image.substr(0, 100'000));
  TalvoTest::writeFile(validator(), imageETag);
  expectDigestOfTheImage(runTransfer(), image);
  // Status 206 shows that only the rest was sent, so the first 100,000 bytes of the digest had to
  // come from the disk.
  EXPECT_EQ(server.requests().back().status, 206);
}

TEST_F(WrittenDigest, APrefixHashedAheadIsTakenUpInsteadOfReadAgain) {
  TalvoTest::writeFile(file, image.substr(0, 100'000));
  TalvoTest::writeFile(validator(), imageETag);
  knownPrefix =
      std::make_shared<InstallerCore::HashedPrefix>(InstallerCore::hashFileContents(file));
  expectDigestOfTheImage(runTransfer(), image);

  // Taken up, not checked: a digest said to be of the prefix when it is not gives another digest.
  TalvoTest::writeFile(file, image.substr(0, 100'000));
  // The length equals that of the file and only the contents differ, so the digest covers 100,000
  // bytes that were never in it.
  knownPrefix = hashedPrefix(std::string(100'000, 'x'), 100'000);
  auto trusted = runTransfer();
  EXPECT_EQ(trusted.failure, "");
  ASSERT_TRUE(trusted.digest);
  EXPECT_NE(*trusted.digest, InstallerCore::hashFile(file));
}

TEST_F(WrittenDigest, APrefixHashedAheadThatTheFileNoLongerMatchesIsReadAgain) {
  // The hashed bytes are a true prefix of the image in each case, so only the lengths disagree.
  // With 100,000 bytes on disk and 60,000 hashed, taking the prefix up would leave 40,000 bytes
  // out of the digest; the other way round, 40,000 would count twice.
  struct Case {
    const char* name;
    std::size_t onDisk, hashed;
  };
  const Case cases[] = {
      {"the file grew since", 100'000, 60'000},
      {"the file shrank since", 60'000, 100'000},
      {"the file is empty now", 0, 60'000},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Written anew for each case, since the run before left the whole image here.
    TalvoTest::writeFile(file, image.substr(0, test.onDisk));
    TalvoTest::writeFile(validator(), imageETag);
    knownPrefix = hashedPrefix(image, test.hashed);
    expectDigestOfTheImage(runTransfer(), image);
  }
}

TEST_F(WrittenDigest, AWholeBodyForARangeStartsTheDigestAgain) {
  TalvoTest::writeFile(file, image.substr(0, 100'000));
  TalvoTest::writeFile(validator(), imageETag);
  Fault wholeFile;
  // The server answers the range request with status 200 and the body from byte 0, so a digest
  // that kept the 100,000 bytes of the prefix would count them twice.
  wholeFile.ignoreRange = true;
  server.queueFaults(imagePath, {wholeFile});
  expectDigestOfTheImage(runTransfer(), image);
  EXPECT_EQ(server.requests().back().status, 200);
}

TEST_F(WrittenDigest, AChangedImageReplacesTheFileAndItsDigest) {
  // Half of an older image and its tag on disk; the server publishes another one now.
  TalvoTest::writeFile(file, image.substr(0, imageSize / 2));
  TalvoTest::writeFile(validator(), imageETag);
  // The same size as the old image, so the length cannot tell the two apart.
  const auto newer = TalvoTest::randomBytes(imageSize, 4321);
  server.publish(imagePath, newer);
  expectDigestOfTheImage(runTransfer(), newer);
}

TEST_F(WrittenDigest, AShortBodyHasNoDigestAndTheNextRunCompletesIt) {
  server.queueFaults(imagePath, {lengthOff(-1)});
  auto first = runTransfer();
  EXPECT_EQ(first.failure, "Incomplete download");
  EXPECT_FALSE(first.digest) << "a failed run does not vouch for the file";
  expectDigestOfTheImage(runTransfer(), image);
}

TEST_F(WrittenDigest, ADroppedConnectionThenARetry) {
  server.queueFaults(imagePath, {dropAfter(50'000)});
  auto first = runTransfer();
  EXPECT_EQ(first.failure, "URLError 18");
  EXPECT_FALSE(first.digest);
  expectDigestOfTheImage(runTransfer(), image);
  // Bytes 0 to 49,999 are on disk, so the range begins at 50000.
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=50000-");
}

TEST_F(WrittenDigest, ACancellationMidBodyThenANewRun) {
  Fault stall;
  // The server stops sending at the same count that the canceller waits for, so the cancellation
  // falls in the middle of the body however fast the machine is.
  stall.stallAfter = 70'000;
  server.queueFaults(imagePath, {stall});
  auto first = runTransfer(70'000);
  EXPECT_EQ(first.failure, pausedMessage);
  EXPECT_FALSE(first.digest);
  server.releaseStalls();
  // The first run's object has been cancelled; the next Transfer is built with a fresh one.
  cancel = std::make_shared<InstallerCore::Cancellation>();
  expectDigestOfTheImage(runTransfer(), image);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=70000-");
}

TEST_F(WrittenDigest, NoneInMemoryModeNorWhenNotAskedFor) {
  // Without a file path there is no written file to have a digest of, even though
  // followWrittenDigest is called.
  Transfer inMemory(server.transport(), config, std::nullopt, 1 << 20, cancel, nullptr);
  InstallerCore::followWrittenDigest(inMemory);
  EXPECT_EQ(failureOf([&] { inMemory.run(Platform::URL(imageURL())); }), "");
  EXPECT_FALSE(InstallerCore::writtenFileDigest(inMemory));

  // The counterpart: the file is written correctly, but without followWrittenDigest the transfer
  // reports no digest.
  Transfer notAsked(server.transport(), config, file, static_cast<std::int64_t>(image.size()),
                    cancel, nullptr);
  EXPECT_EQ(failureOf([&] { notAsked.run(Platform::URL(imageURL())); }), "");
  EXPECT_EQ(InstallerCore::hashFile(file), TalvoTest::sha512Hex(image));
  EXPECT_FALSE(InstallerCore::writtenFileDigest(notAsked));
}

}  // namespace
