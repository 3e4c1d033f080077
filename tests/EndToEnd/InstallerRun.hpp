#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace EndToEnd {

// The installer (or any program) run as a process of its own, its output streams in files, so
// that a test can watch it, wait for it or end it.
class InstallerRun {
 public:
  // Starts `program` with this process's environment changed by `environment` (an empty value
  // removes a variable); its output goes to `logs`/<name>.out and .err.
  InstallerRun(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment,
               const std::filesystem::path& logs, const std::string& name);
  ~InstallerRun();
  InstallerRun(const InstallerRun&) = delete;
  InstallerRun& operator=(const InstallerRun&) = delete;

  // The exit status once the program has ended within `timeout`, else nothing (still running).
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // Ends the program (SIGKILL) if it still runs.
  void kill();
  // Sends `number` to the program if it still runs; whether it was sent.
  bool signal(int number);

  std::string output() const;
  std::string error() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outputFile_, errorFile_;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes; returns whether it holds.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace EndToEnd
