#include "Nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Platform/FileDescriptor.hpp"
#include "support/TemporaryDirectory.hpp"

namespace EndToEnd {

namespace fs = std::filesystem;

namespace {

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return connected;
}

bool onMainThread() {
  return ::gettid() == ::getpid();
}

}  // namespace

int unusedLoopbackPort() {
  const Platform::FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (probe.get() < 0 ||
      ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "No loopback port for nginx");
  }
  return ntohs(address.sin_port);
}

Nginx::Nginx(fs::path directory, fs::path servedRoot, int port, fs::path certificate, fs::path key,
             std::string extra)
    : directory_(std::move(directory)),
      servedRoot_(std::move(servedRoot)),
      certificate_(std::move(certificate)),
      key_(std::move(key)),
      port_(port),
      extra_(std::move(extra)) {}

Nginx::~Nginx() {
  stop();
}

void Nginx::writeConfiguration() const {
  const std::string dir = directory_.string();
  std::ostringstream conf;
  // Started as root, nginx would serve as "nobody", who cannot read the test's private folders.
  if (::geteuid() == 0) {
    conf << "user root root;\n";
  }
  conf << "worker_processes 1;\n"
       << "pid " << dir << "/nginx.pid;\n"
       << "error_log " << dir << "/error.log;\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  log_format e2e '$uri $status \"$http_range\" $body_bytes_sent';\n"
       << "  access_log " << dir << "/access.log e2e;\n"
       << "  client_body_temp_path " << dir << "/temp/body;\n"
       << "  proxy_temp_path " << dir << "/temp/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
       << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/temp/scgi;\n"
       << "  types { application/x-apple-diskimage dmg; text/yaml yml; }\n"
       << "  default_type application/octet-stream;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << " ssl;\n"
       << "    server_name downloads.talvo.test;\n"
       << "    ssl_certificate " << certificate_.string() << ";\n"
       << "    ssl_certificate_key " << key_.string() << ";\n"
       << "    root " << servedRoot_.string() << ";\n"
       << extra_ << "\n"
       << "  }\n"
       << "}\n";
  fs::create_directories(directory_ / "temp");
  TalvoTest::writeFile(directory_ / "nginx.conf", conf.str());
}

void Nginx::start() {
  if (running()) {
    return;
  }
  if (accepts(port_)) {
    throw std::runtime_error("127.0.0.1:" + std::to_string(port_) +
                             " is taken by another program; end it or configure another "
                             "TALVO_E2E_PORT");
  }
  writeConfiguration();
  fs::remove(directory_ / "nginx.pid");
  const std::string dir = directory_.string();
  std::vector<std::string> arguments{TALVO_NGINX,         "-p", dir,           "-c",
                                     dir + "/nginx.conf", "-g", "daemon off;", "-e",
                                     dir + "/error.log"};
  std::vector<char*> argv;
  for (auto& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_ = spawn(argv);
  // Ready once it has bound its port and accepts a connection. nginx writes its pid file only
  // after binding, so a server of another run that holds the port is never taken for this one.
  for (int tries = 0; tries < 500; ++tries) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream log(directory_ / "error.log");
      std::stringstream text;
      text << log.rdbuf();
      throw std::runtime_error("nginx exited at start: " + text.str());
    }
    if (accepts(port_) && ownsPidFile()) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  throw std::runtime_error("nginx does not accept connections");
}

pid_t Nginx::spawn(const std::vector<char*>& argv) const {
  // The server must not outlive a test process that is killed outright (SIGKILL): its master runs
  // in the foreground ("daemon off;") as this process's child and is sent SIGTERM when its parent
  // ends, and on SIGTERM it ends its workers too. The kernel sends that signal when the *thread*
  // that forked ends, so only the main thread, which ends with the process, may start the server.
  if (!onMainThread()) {
    throw std::logic_error("nginx is started from the main thread only");
  }
  // Its standard input and output go nowhere, so that no pipe a test reads waits on the server.
  const Platform::FileDescriptor nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (nothing.get() < 0) {
    throw std::system_error(errno, std::generic_category(), "/dev/null");
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    throw std::system_error(errno, std::generic_category(), "nginx cannot be started");
  }
  if (child == 0) {
    // Only async-signal-safe calls until exec: another thread may have held a lock at the fork.
    // A parent that ended before the signal was armed has handed the child on to another
    // process, whose end would never signal it: give up then.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent ||
        ::dup2(nothing.get(), STDIN_FILENO) < 0 || ::dup2(nothing.get(), STDOUT_FILENO) < 0) {
      ::_exit(127);
    }
    ::execv(TALVO_NGINX, argv.data());
    ::_exit(127);
  }
  return child;
}

bool Nginx::ownsPidFile() const {
  std::ifstream file(directory_ / "nginx.pid");
  pid_t written = -1;
  return file >> written && written == pid_;
}

void Nginx::stop() {
  if (!running()) {
    return;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<AccessLogEntry> Nginx::accessLog() const {
  std::vector<AccessLogEntry> entries;
  std::ifstream log(directory_ / "access.log");
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    AccessLogEntry entry;
    std::string range;
    fields >> entry.path >> entry.status;
    fields >> std::ws;
    std::getline(fields, range, '"');
    std::getline(fields, entry.range, '"');
    fields >> entry.bodyBytes;
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace EndToEnd
