#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/System.hpp"
#include "support/TemporaryDirectory.hpp"

namespace TalvoTest {

// Stand-ins for the ejection's tools in a folder of their own: each records its name and
// arguments (one "[argument]" each) as a line of calls.log and does nothing else, except that
// kill really probes, and hdiutil fails its first `failures` detaches. sleep returns at once,
// so that a script's ten probes take no time. The last detach's volume is kept whole in
// detach-target.
struct FakeTools {
  explicit FakeTools(const std::string& folderName = "tools");

 private:
  TemporaryDirectory directory_{"talvo-eject"};

 public:
  std::filesystem::path folder;
  Platform::System system;  // sh is the real /bin/sh; the others are the fakes

  void failDetaches(int count) const;
  // Makes `hdiutil info -plist` print `output` and exit with `status`.
  void answerInfo(const std::string& output, int status = 0) const;
  // Replaces sh with a fake that records its arguments (NUL-separated, in sh-arguments), its
  // session, working directory and standard streams, then exits.
  void recordShell();
  std::vector<std::string> calls() const;
  std::vector<std::string> shellArguments() const;
  std::string shellFact(const std::string& name) const;
  std::string lastDetachTarget() const;
};

// Waits for any child of this process to end (a detached script that this process adopted as
// its subreaper); its exit status, or none when no child ended before `limit`.
std::optional<int> waitForAnyChild(std::chrono::seconds limit);

// What `action` wrote to standard error, where the system log's lines go too.
std::string capturedLog(const std::function<void()>& action);

// The process id of a child that has already ended and been reaped.
pid_t finishedProcess();

}  // namespace TalvoTest
