#pragma once

// The durable file steps (flushes, renames, exchanges) that the code under test makes below one
// folder, recorded through the file layer's test seam (StepHook.hpp) as readable lines:
//   "flush file STAGING/transaction.json~"   a temporary file beside transaction.json
//   "flush folder ."                         the folder itself
//   "rename STAGING/Talvo.app STAGING/previous.app"
//   "exchange STAGING/Talvo.app Talvo.app"
// Paths are relative to the folder; a staging directory is STAGING, and an atomic replacement's
// temporary file is its file's name followed by "~". Steps elsewhere are left out.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Installation/StepHook.hpp"

namespace InstallationTest {

class FileStepRecorder {
 public:
  // Records until destroyed. `failWith`, when given, is asked for each step recorded and returns
  // the errno that the step fails with (0 to let it happen).
  explicit FileStepRecorder(
      std::filesystem::path folder,
      std::function<int(Platform::Testing::FileStep, const std::string& line)> failWith = {});
  ~FileStepRecorder();
  FileStepRecorder(const FileStepRecorder&) = delete;
  FileStepRecorder& operator=(const FileStepRecorder&) = delete;

  std::vector<std::string> lines() const;
  // Only the renames and exchanges of whole entries (no temporary file's rename).
  std::vector<std::string> moves() const;

 private:
  std::string shown(const std::filesystem::path& path) const;

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace InstallationTest
