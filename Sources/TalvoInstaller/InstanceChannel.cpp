#include "TalvoInstaller/InstanceChannel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace TalvoInstaller {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char answer[] = "activated\n";
constexpr std::size_t answerLength = sizeof answer - 1;
// Callers answered in one turn of the event loop; the rest wait in the backlog for the next.
constexpr int answeredPerTurn = 16;
constexpr int backlog = 8;
// The longest wait between two looks at whether the caller has given up.
constexpr auto retryPause = std::chrono::milliseconds(20);

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A socket address for `path`. A path longer than an address holds is reached through the
// descriptor of its folder (/proc/self/fd/N/NAME), which `folder` keeps open meanwhile.
struct SocketAddress {
  explicit SocketAddress(const fs::path& path) {
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
      folder.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!folder) {
        fail("cannot open " + path.parent_path().string());
      }
      text = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + path.filename().string();
    }
    if (text.size() >= sizeof address.sun_path) {
      errno = ENAMETOOLONG;
      fail(path.string());
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }

  sockaddr_un address{};
  Platform::FileDescriptor folder;
};

// Whether the process at the other end of the connected socket `fd` runs as this user.
bool peerIsThisUser(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
         size == sizeof credentials && credentials.uid == ::geteuid();
}

// Whether `path` names a socket of this user; nothing at all when there is nothing there.
std::optional<bool> isOwnSocket(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? std::nullopt : std::optional<bool>(false);
  }
  return S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid();
}

// A connection to the socket at `path`, retried while nobody listens yet, until `deadline`;
// none when it cannot be had.
Platform::FileDescriptor connectBy(const fs::path& path, Clock::time_point deadline,
                                   const std::function<bool()>& abandoned) {
  for (;;) {
    if (abandoned && abandoned()) {
      return {};
    }
    const auto own = isOwnSocket(path);
    if (own && !*own) {
      return {};
    }
    if (own) {
      Platform::FileDescriptor connection(
          ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!connection) {
        return {};
      }
      try {
        const SocketAddress address(path);
        if (::connect(connection.get(), address.get(), sizeof address.address) == 0) {
          return connection;
        }
      } catch (const std::system_error&) {
        return {};
      }
      // Refused: nobody listens (yet); again: the backlog is full. Anything else is final.
      if (errno != ECONNREFUSED && errno != EAGAIN && errno != ENOENT) {
        return {};
      }
    }
    if (Clock::now() + retryPause > deadline) {
      return {};
    }
    std::this_thread::sleep_for(retryPause);
  }
}

// Reads the answer on `connection` until the peer closes it, a byte more than the expected
// answer has come, or `deadline` passes.
std::string readAnswer(int connection, Clock::time_point deadline,
                       const std::function<bool()>& abandoned) {
  std::string received;
  char buffer[answerLength + 1];
  while (received.size() <= answerLength) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || (abandoned && abandoned())) {
      break;
    }
    pollfd waiting{connection, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min(left, retryPause).count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      continue;
    }
    if (ready < 0) {
      break;
    }
    const ssize_t count = ::read(connection, buffer, answerLength + 1 - received.size());
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    received.append(buffer, static_cast<std::size_t>(count));
  }
  return received;
}

}  // namespace

fs::path instanceChannelPath(const fs::path& cache) {
  return cache / "installer.socket";
}

InstanceChannel::InstanceChannel(const fs::path& cache, std::function<void()> activate)
    : path_(instanceChannelPath(cache)), activate_(std::move(activate)) {
  struct stat found {};
  if (::lstat(path_.c_str(), &found) == 0 && (S_ISSOCK(found.st_mode) || S_ISLNK(found.st_mode))) {
    ::unlink(path_.c_str());
  }
  socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_) {
    fail("cannot make a socket");
  }
  const SocketAddress address(path_);
  if (::bind(socket_.get(), address.get(), sizeof address.address) != 0) {
    fail("cannot listen at " + path_.string());
  }
  // The folder already keeps every other account out; the socket says so too.
  ::chmod(path_.c_str(), 0600);
  struct stat made {};
  if (::lstat(path_.c_str(), &made) == 0) {
    device_ = made.st_dev;
    inode_ = made.st_ino;
  }
  if (::listen(socket_.get(), backlog) != 0) {
    fail("cannot listen at " + path_.string());
  }
  notifier_ = std::make_unique<QSocketNotifier>(socket_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { answerWaiting(); });
}

InstanceChannel::~InstanceChannel() {
  notifier_.reset();
  struct stat found {};
  if (::lstat(path_.c_str(), &found) == 0 && found.st_dev == device_ && found.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

void InstanceChannel::answerWaiting() {
  for (int count = 0; count < answeredPerTurn; ++count) {
    const Platform::FileDescriptor caller(
        ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!caller) {
      return;
    }
    if (!peerIsThisUser(caller.get())) {
      continue;
    }
    if (activate_) {
      activate_();
    }
    // A fresh connection's buffer takes the few bytes at once; a caller that went away is
    // no error of ours.
    [[maybe_unused]] const auto sent =
        ::send(caller.get(), answer, answerLength, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

bool activateRunningInstaller(const fs::path& cache, std::chrono::milliseconds timeout,
                              const std::function<bool()>& abandoned) {
  const auto deadline = Clock::now() + timeout;
  const auto connection = connectBy(instanceChannelPath(cache), deadline, abandoned);
  if (!connection || !peerIsThisUser(connection.get())) {
    return false;
  }
  return readAnswer(connection.get(), deadline, abandoned) ==
         std::string_view(answer, answerLength);
}

}  // namespace TalvoInstaller
