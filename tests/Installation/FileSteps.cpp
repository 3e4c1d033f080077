/*
 * Turns the steps reported through onFileStep into lines of text, kept in order under a mutex. The
 * constructor installs the hook and the destructor clears it, because the hook's lambda uses this
 * object's members. Random staging and temporary names become fixed ones, so that tests can
 * compare whole sequences.
 */
#include "Installation/FileSteps.hpp"

#include <regex>

namespace InstallationTest {

namespace fs = std::filesystem;
using Platform::Testing::FileStep;

FileStepRecorder::FileStepRecorder(fs::path folder,
                                   std::function<int(FileStep, const std::string&)> failWith)
    : folder_(fs::weakly_canonical(folder)) {
  onFileStep([this, failWith](FileStep step, const fs::path& first, const fs::path& second) {
    auto one = shown(first);
    if (one.empty()) {
      return 0;
    }
    std::string line;
    switch (step) {
      case FileStep::fileFlushed:
        line = "flush file " + one;
        break;
      case FileStep::directoryFlushed:
        line = "flush folder " + one;
        break;
      case FileStep::renamed:
        line = "rename " + one + " " + shown(second);
        break;
      case FileStep::exchanged:
        line = "exchange " + one + " " + shown(second);
        break;
    }
    {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    // The line is stored first, so a step made to fail is recorded too, and the lock is already
    // released, so failWith may call lines().
    return failWith ? failWith(step, line) : 0;
  });
}

FileStepRecorder::~FileStepRecorder() {
  onFileStep(nullptr);
}

std::string FileStepRecorder::shown(const fs::path& path) const {
  const auto relative = fs::weakly_canonical(path).lexically_relative(folder_);
  if (relative.empty() || *relative.begin() == "..") {
    return "";
  }
  static const std::regex staging(R"(\.talvo-install-[0-9A-Fa-f-]{36})");
  static const std::regex temporary(R"(\.(.+)\.[0-9]+\.tmp$)");
  // The staging name goes first: its leading dot would otherwise start the temporary match. Then
  // "STAGING/.transaction.json.7.tmp" becomes "STAGING/transaction.json~".
  auto text = std::regex_replace(relative.generic_string(), staging, "STAGING");
  return std::regex_replace(text, temporary, "$1~");
}

std::vector<std::string> FileStepRecorder::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> FileStepRecorder::moves() const {
  std::vector<std::string> found;
  for (const auto& line : lines()) {
    if ((line.starts_with("rename ") || line.starts_with("exchange ")) &&
        line.find("~ ") == std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

}  // namespace InstallationTest
