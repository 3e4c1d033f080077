// Takes termination signals as the installer does (blocked in main, one listener whose answer
// is to end the process) and plays one scene, printing a line at each of its moments, so that
// the tests can see how far it got before the process ended.
//
//   termination-probe SCENE
//
//   listen            prints "listening" and waits for a signal
//   deferred-end      a thread holds a deferral; endProcess(SIGTERM) comes back at once; the
//                     thread ends its deferral once told to, and the process ends right then
//   nested            the same with two nested deferrals; the end waits for the outer one
//   early             the signal comes before the listener exists, which then takes it
//   second-listener   a second listener is refused while the first one listens
//   tools DIR         starts tools as the installer does: one that ends on SIGTERM, one that
//                     ignores it, one that leaves a child of its own that ignores it, and one in
//                     a session of its own, detached; prints "NAME PID" for each (and for the
//                     child, which writes its pid to DIR/grandchild), then "listening", and waits
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/FileIO.hpp"
#include "Platform/Process.hpp"

#include "Platform/Termination.hpp"

namespace {

using Platform::TerminationDeferral;
using Platform::TerminationSignals::Listener;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void endOnRequest(int signal) {
  Platform::TerminationSignals::endProcess(signal);
}

// Waits for a line on standard input: the test's go-ahead.
void awaitGoAhead() {
  char line[16];
  (void)std::fgets(line, sizeof line, stdin);
}

int deferredEnd(bool nested) {
  std::mutex lock;
  std::condition_variable changed;
  bool holding = false;
  std::thread worker([&] {
    const TerminationDeferral outer;
    {
      const std::optional<TerminationDeferral> inner =
          nested ? std::make_optional<TerminationDeferral>() : std::nullopt;
      {
        const std::lock_guard guard(lock);
        holding = true;
      }
      changed.notify_all();
      awaitGoAhead();
      say(nested ? "inner ends" : "deferral ends");
    }
    if (nested) {
      say("outer ends");
    }
  });
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return holding; });
  }
  Platform::TerminationSignals::endProcess(SIGTERM);
  say("end deferred");
  worker.join();
  say("not ended");
  return 1;
}

[[noreturn]] void runTools(const std::string& folder) {
  auto start = [](const std::vector<std::string>& command, bool ownSession) {
    Platform::ProcessOptions options;
    options.input = Platform::StandardStream::nullDevice;
    options.newSession = ownSession;
    return Platform::Process(command.front(), {command.begin() + 1, command.end()}, options);
  };
  std::vector<std::pair<std::string, Platform::Process>> tools;
  tools.emplace_back("plain", start({"/bin/sleep", "1000"}, false));
  tools.emplace_back("stubborn",
                     start({"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 1000"}, false));
  tools.emplace_back(
      "parent",
      start({"/bin/sh", "-c",
             "(trap '' TERM; exec /bin/sleep 1000) & echo $! > \"$0\"/grandchild; wait", folder},
            false));
  tools.emplace_back("session", start({"/bin/sleep", "1000"}, true));
  for (const auto& [name, tool] : tools) {
    std::printf("%s %d\n", name.c_str(), static_cast<int>(tool.pid()));
  }
  tools.back().second.detach();
  std::string grandchild;
  for (int attempt = 0; attempt < 3000 && grandchild.empty(); ++attempt) {
    try {
      grandchild = Platform::readFile(folder + "/grandchild", 64);
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("grandchild %s", grandchild.c_str());
  say("listening");
  for (;;) {
    ::pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Platform::TerminationSignals::block();
  const std::string scene = argc >= 2 ? argv[1] : "";
  if (scene == "early") {
    ::kill(::getpid(), SIGTERM);
    say("sent");
    const Listener listener(endOnRequest);
    ::pause();
    return 1;
  }
  const Listener listener(endOnRequest);
  if (scene == "listen") {
    say("listening");
    for (;;) {
      ::pause();
    }
  }
  if (scene == "deferred-end" || scene == "nested") {
    return deferredEnd(scene == "nested");
  }
  if (scene == "tools" && argc == 3) {
    runTools(argv[2]);
  }
  if (scene == "second-listener") {
    try {
      const Listener second(endOnRequest);
      say("second listener accepted");
    } catch (const std::system_error& error) {
      say(error.code() == std::errc::device_or_resource_busy ? "refused" : error.what());
    }
    return 0;
  }
  std::fputs("usage: termination-probe SCENE\n", stderr);
  return 2;
}
