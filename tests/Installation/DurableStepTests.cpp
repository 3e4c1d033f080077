// The order of the durable file steps: what must be on disk before the next step may rely on it.
// Each row runs real code on real files and compares every flush, rename and exchange that it
// makes in its folder with the order that a power cut at any moment needs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Installation/FileSteps.hpp"
#include "Installation/TransactionFixture.hpp"
#include "InstallerCore/CacheFileSink.hpp"
#include "Platform/FileIO.hpp"
#include "support/TemporaryDirectory.hpp"

namespace {

using namespace InstallationTest;
using Lines = std::vector<std::string>;

// The journal replaced whole: its temporary file on disk, renamed, the rename on disk.
Lines journalWrite() {
  return {"flush file STAGING/transaction.json~",
          "rename STAGING/transaction.json~ STAGING/transaction.json", "flush folder STAGING"};
}

Lines joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

struct DurableRow {
  const char* name;
  // Runs the code under test in a folder of its own and returns the steps recorded there.
  std::function<Lines(const fs::path& scratch)> run;
  Lines expected;
};

// The steps that `action` makes in `folder`.
Lines recordedIn(const fs::path& folder, const std::function<void()>& action) {
  const FileStepRecorder recorder(folder);
  action();
  return recorder.lines();
}

// The steps of an installation into a fresh host's Applications folder, over 1.0.0 when
// `update`; with `noExchange` the file system refuses to exchange names.
Lines installation(bool update, bool noExchange) {
  Host host;
  if (update) {
    EXPECT_EQ(runInstall(host, host.release(version("1.0.0"))).error, "");
  }
  const auto release = host.release(version("2.0.0"));
  const FileStepRecorder recorder(
      host.applications(), [&](Platform::Testing::FileStep step, const std::string&) {
        return noExchange && step == Platform::Testing::FileStep::exchanged ? EINVAL : 0;
      });
  EXPECT_EQ(runInstall(host, release).error, "");
  return recorder.lines();
}

const Lines stagingAndCopying =
    joined({{"flush folder ."}, journalWrite()});  // the staging directory's name, the journal
const Lines replacing = journalWrite();
const Lines folders = {"flush folder .", "flush folder STAGING"};
const Lines installed = journalWrite();

TEST(DurableSteps, EachStepIsOnDiskBeforeTheNextReliesOnIt) {
  const DurableRow rows[] = {
      {"a first installation", [](const fs::path&) { return installation(false, false); },
       joined({stagingAndCopying,
               replacing,
               {"rename STAGING/Talvo.app Talvo.app"},
               folders,
               installed})},
      {"an update", [](const fs::path&) { return installation(true, false); },
       joined({stagingAndCopying,
               replacing,
               {"exchange STAGING/Talvo.app Talvo.app",
                "rename STAGING/Talvo.app STAGING/previous.app"},
               folders,
               installed})},
      {"an update where names cannot be exchanged",
       [](const fs::path&) { return installation(true, true); },
       joined({stagingAndCopying,
               replacing,
               {"exchange STAGING/Talvo.app Talvo.app", "rename Talvo.app STAGING/previous.app",
                "rename STAGING/Talvo.app Talvo.app"},
               folders,
               installed})},
      {"an atomic replacement",
       [](const fs::path& folder) {
         return recordedIn(folder,
                           [&] { Platform::writeFileAtomically(folder / "state.json", "{}"); });
       },
       {"flush file state.json~", "rename state.json~ state.json", "flush folder ."}},
      // The image's bytes are on disk before the download counts as done; its validator is a
      // small state file replaced atomically.
      {"a cache file that is completed",
       [](const fs::path& folder) {
         return recordedIn(folder, [&] {
           InstallerCore::CacheFileSink sink(folder / "image.dmg", 4, false);
           sink.accept(InstallerCore::RangeDecision::restart, "\"tag\"");
           sink.write("data");
           sink.finish(InstallerCore::CacheFileSink::Ending::succeeded);
         });
       },
       {"flush file image.dmg.etag~", "rename image.dmg.etag~ image.dmg.etag", "flush folder .",
        "flush file image.dmg"}},
      // A cancelled download only starts its write-back: the window waits for it to close, and a
      // torn file is found out by its digest.
      {"a cache file whose download is cancelled",
       [](const fs::path& folder) {
         return recordedIn(folder, [&] {
           InstallerCore::CacheFileSink sink(folder / "image.dmg", 4, false);
           sink.accept(InstallerCore::RangeDecision::restart, "\"tag\"");
           sink.write("da");
           sink.finish(InstallerCore::CacheFileSink::Ending::cancelled);
         });
       },
       {"flush file image.dmg.etag~", "rename image.dmg.etag~ image.dmg.etag", "flush folder ."}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TalvoTest::TemporaryDirectory scratch;
    EXPECT_EQ(row.run(scratch.path()), row.expected);
  }
}

}  // namespace
