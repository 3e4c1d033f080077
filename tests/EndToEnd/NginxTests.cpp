#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Nginx.hpp"
#include "Platform/Process.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/TestCertificates.hpp"

namespace {

namespace fs = std::filesystem;

// The parent's pid of a live process, or -1 when there is no such process.
pid_t parentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("PPid:")) {
      return std::stoi(line.substr(5));
    }
  }
  return -1;
}

struct Reaped {
  std::vector<pid_t> pids;
  bool noneLeft = false;
};

// Waits for every child of this process to end, polling, for at most `bound`.
Reaped reapEveryChild(std::chrono::seconds bound) {
  Reaped reaped;
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) {
      reaped.pids.push_back(pid);
    } else if (pid < 0 && errno == ECHILD) {
      reaped.noneLeft = true;
      return reaped;
    } else if (pid < 0 && errno != EINTR) {
      return reaped;
    } else if (std::chrono::steady_clock::now() > giveUp) {
      return reaped;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// Kills and reaps what is left of a process group when the test stops before it has seen the
// group end, so that a failure here leaves no server behind either.
struct GroupEnder {
  pid_t group;
  bool ended = false;
  ~GroupEnder() {
    if (!ended) {
      ::kill(-group, SIGKILL);
      while (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
      }
    }
  }
};

// A test process killed outright (SIGKILL, a time-out) takes its nginx with it: the master
// and its workers end, nothing keeps serving the port.
TEST(NginxServer, EndsWhenTheProcessThatStartedItIsKilled) {
  // Orphans of this process's children become its own, so that the server, once its parent is
  // gone, can be waited for here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  TalvoTest::TemporaryDirectory directory{"talvo-nginx"};
  TalvoTest::CertificateRequest request;
  request.subject = {{"CN", "downloads.talvo.test"}};
  request.dnsNames = {"downloads.talvo.test"};
  const auto certificate = TalvoTest::TestCertificate::selfSigned(request);
  certificate.writeCertificate(directory / "server.pem");
  certificate.writePrivateKey(directory / "server.key");
  fs::create_directories(directory / "www");

  Platform::ProcessOptions options;
  options.output = Platform::StandardStream::pipe;
  // Its own process group, which the server joins, so that a failure can end them all at once.
  options.newSession = true;
  Platform::Process holder(
      NGINX_HOLDER,
      {directory.path().string(), std::to_string(EndToEnd::unusedLoopbackPort()),
       (directory / "server.pem").string(), (directory / "server.key").string()},
      options);
  GroupEnder ender{holder.pid()};
  ASSERT_EQ(holder.readOutput(), "started\n");
  std::ifstream pidFile(directory / "nginx" / "nginx.pid");
  pid_t server = -1;
  ASSERT_TRUE(pidFile >> server);
  ASSERT_EQ(parentOf(server), holder.pid()) << "the master runs in the foreground";

  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  const auto end = holder.wait();
  EXPECT_EQ(end.reason, Platform::Termination::Reason::uncaughtSignal);
  EXPECT_EQ(end.status, SIGKILL);

  const auto reaped = reapEveryChild(std::chrono::seconds(30));
  ender.ended = reaped.noneLeft;
  EXPECT_TRUE(reaped.noneLeft) << "nginx outlived the process that started it";
  EXPECT_THAT(reaped.pids, testing::Contains(server));
}

}  // namespace
