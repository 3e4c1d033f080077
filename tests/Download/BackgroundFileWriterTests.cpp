// The writer that appends a download's bytes on a thread of its own: every byte lands once, in
// order, after what was in the file, whatever the pieces; a failure to write reaches the caller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "InstallerCore/BackgroundFileWriter.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestBytes.hpp"

namespace {

using InstallerCore::BackgroundFileWriter;

struct Pieces {
  const char* name;
  std::size_t prefix;               // already in the file
  std::vector<std::size_t> pieces;  // written one after another
};

// Sizes around the writer's 128 KiB buffers and its 512 KiB in all: a piece that ends a buffer
// exactly, one that spans two, one larger than every buffer together.
const Pieces piecesCases[] = {
    {"one byte", 0, {1}},
    {"nothing written", 5, {}},
    {"an empty piece among others", 0, {10, 0, 10}},
    {"one buffer exactly", 0, {128 * 1024}},
    {"one byte past a buffer", 0, {128 * 1024 + 1}},
    {"all buffers exactly", 0, {512 * 1024}},
    {"libcurl's pieces across buffers", 0, std::vector<std::size_t>(70, 16 * 1024)},
    {"larger than every buffer at once", 0, {3 * 1024 * 1024 + 17}},
    {"after a prefix on disk", 100'000, {1, 300'000, 7, 1 << 20}},
};

TEST(DownloadBackgroundFileWriter, EveryPieceLandsOnceInOrderAfterThePrefix) {
  TalvoTest::TemporaryDirectory directory;
  for (const auto& test : piecesCases) {
    SCOPED_TRACE(test.name);
    std::size_t total = test.prefix;
    for (std::size_t piece : test.pieces) {
      total += piece;
    }
    const auto bytes = TalvoTest::randomBytes(total, static_cast<std::uint32_t>(total));
    const auto file = directory / "image.dmg";
    TalvoTest::writeFile(file, bytes.substr(0, test.prefix));
    auto fd = Platform::openNoFollow(file, O_WRONLY | O_APPEND);
    const auto start = Platform::seekToEnd(fd.get(), file);

    std::vector<std::int64_t> ends;  // on the writer's thread, read after the flush
    BackgroundFileWriter writer(fd.get(), file, start,
                                [&](std::int64_t end) { ends.push_back(end); });
    std::size_t at = test.prefix;
    for (std::size_t piece : test.pieces) {
      writer.write(std::string_view(bytes).substr(at, piece));
      at += piece;
    }
    writer.flush();

    EXPECT_EQ(TalvoTest::readFile(file), bytes);
    for (std::size_t i = 1; i < ends.size(); ++i) {
      EXPECT_LT(ends[i - 1], ends[i]) << "the ends it reports only grow";
    }
    EXPECT_EQ(ends.empty() ? start : ends.back(), static_cast<std::int64_t>(total));
  }
}

TEST(DownloadBackgroundFileWriter, AFlushWithNothingNewReturnsAtOnceAndWritingGoesOn) {
  TalvoTest::TemporaryDirectory directory;
  const auto file = directory / "image.dmg";
  TalvoTest::writeFile(file, "");
  auto fd = Platform::openNoFollow(file, O_WRONLY | O_APPEND);
  BackgroundFileWriter writer(fd.get(), file, 0, [](std::int64_t) {});
  writer.flush();
  writer.write("first ");
  writer.flush();
  writer.flush();
  EXPECT_EQ(TalvoTest::readFile(file), "first ");
  writer.write("second");
  writer.flush();
  EXPECT_EQ(TalvoTest::readFile(file), "first second");
}

TEST(DownloadBackgroundFileWriter, TheFirstFailureReachesTheCallerAndNothingMoreIsWritten) {
  TalvoTest::TemporaryDirectory directory;
  const auto file = directory / "image.dmg";
  TalvoTest::writeFile(file, "prefix");
  // A descriptor that cannot write: every write fails with EBADF.
  auto fd = Platform::openNoFollow(file, O_RDONLY);
  std::atomic<int> calls{0};
  BackgroundFileWriter writer(fd.get(), file, 6, [&](std::int64_t) { ++calls; });
  auto messageOf = [&](auto&& step) -> std::string {
    try {
      step();
    } catch (const std::filesystem::filesystem_error& error) {
      EXPECT_EQ(error.code().value(), EBADF);
      EXPECT_EQ(error.path1(), file);
      return "thrown";
    }
    return "";
  };
  // Small pieces sit in a buffer until it fills or is flushed; the flush reports the failure.
  writer.write("abc");
  EXPECT_EQ(messageOf([&] { writer.flush(); }), "thrown");
  // Once failed, every later call reports it again, without waiting for buffers.
  const std::string large(2 * 1024 * 1024, 'x');
  EXPECT_EQ(messageOf([&] { writer.write(large); }), "thrown");
  EXPECT_EQ(messageOf([&] { writer.flush(); }), "thrown");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(TalvoTest::readFile(file), "prefix");
}

TEST(DownloadBackgroundFileWriter, AFailedFlushInAQuietMomentReachesTheCaller) {
  // A pipe takes the bytes but cannot be flushed (EINVAL): the flush the thread makes on its own
  // once the bytes stop coming must not swallow that, since the kernel would tell only once.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Platform::FileDescriptor reading(ends[0]), writing(ends[1]);
  const std::filesystem::path shown = "pipe";
  BackgroundFileWriter writer(writing.get(), shown, 0, [](std::int64_t) {},
                              {std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  writer.write("abc");
  // The first flush puts the bytes in the pipe; the thread flushes the pipe after the quiet
  // moment, which may come before that first flush has returned.
  int errorCode = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (errorCode == 0 && std::chrono::steady_clock::now() < deadline) {
    try {
      writer.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (const std::filesystem::filesystem_error& error) {
      EXPECT_EQ(error.path1(), shown);
      EXPECT_NE(std::string(error.what()).find("Cannot flush file"), std::string::npos);
      errorCode = error.code().value();
    }
  }
  EXPECT_EQ(errorCode, EINVAL);
  try {
    writer.write("more");
    ADD_FAILURE() << "a write after the failure is refused";
  } catch (const std::filesystem::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), EINVAL);
  }
  char read[8] = {};
  EXPECT_EQ(::read(reading.get(), read, sizeof read), 3);
  EXPECT_EQ(std::string(read, 3), "abc");
}

TEST(DownloadBackgroundFileWriter, GoingAwayWritesWhatWasTaken) {
  TalvoTest::TemporaryDirectory directory;
  const auto file = directory / "image.dmg";
  TalvoTest::writeFile(file, "");
  const auto bytes = TalvoTest::randomBytes(600'000, 3);
  {
    auto fd = Platform::openNoFollow(file, O_WRONLY | O_APPEND);
    BackgroundFileWriter writer(fd.get(), file, 0, [](std::int64_t) {});
    writer.write(bytes);
  }
  // Never flushed: the last, partial buffer is written too.
  EXPECT_EQ(TalvoTest::readFile(file), bytes);
}

}  // namespace
