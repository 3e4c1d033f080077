/*
 * One thread accepts connections on a loopback port and starts a further thread for each client,
 * which reads the CONNECT head, notes the target and then copies bytes both ways between client
 * and upstream. The target is only recorded: the connection goes to upstreamPort_ on loopback
 * whatever the client asked for. The threads share the atomic stopping_ flag, looked at between
 * polls, and targets_, guarded by mutex_. The destructor sets the flag and joins the acceptor,
 * then the tunnels, so no thread outlives the object.
 */
#include "support/ConnectProxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace TalvoTest {
namespace {

// How often a waiting thread looks whether the proxy is stopping.
constexpr int pollMilliseconds = 50;

[[noreturn]] void throwSocketError(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// send may take only part of the data, so the loop moves on by what went out: of 100 bytes with 60
// taken, the next call starts at byte 60 with 40 left. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that could end the test process.
bool sendAll(int socket, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    data += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(int upstreamPort)
    : upstreamPort_(upstreamPort), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!listener_) {
    throwSocketError("Cannot create the proxy's socket");
  }
  // Port 0 lets the kernel pick a free port; getsockname reads back which one it was.
  auto address = loopback(0);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    throwSocketError("Cannot listen on loopback");
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throwSocketError("Cannot read the proxy's port");
  }
  port_ = ntohs(address.sin_port);
  // The thread starts last: a throw after it began would destroy a joinable std::thread, which
  // terminates the process.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  // The acceptor alone appends to tunnels_, without a lock, so the vector may be walked only once
  // that thread has ended.
  acceptor_.join();
  for (auto& tunnel : tunnels_) {
    tunnel.join();
  }
}

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard guard(mutex_);
  return targets_;
}

void ConnectProxy::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, pollMilliseconds) <= 0) {
      continue;
    }
    Platform::FileDescriptor client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (client) {
      tunnels_.emplace_back([this, fd = client.release()] { serve(Platform::FileDescriptor(fd)); });
    }
  }
}

void ConnectProxy::serve(Platform::FileDescriptor client) {
  // The request head: "CONNECT host:port HTTP/1.1", headers, an empty line.
  std::string head;
  // The head may arrive in pieces, so all of it is searched after each read and an empty line
  // split over two reads is still found.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd waiting{client.get(), POLLIN, 0};
    if (stopping_) {
      return;
    }
    if (::poll(&waiting, 1, pollMilliseconds) <= 0) {
      continue;
    }
    char buffer[4096];
    ssize_t count = ::recv(client.get(), buffer, sizeof buffer, 0);
    if (count <= 0) {
      return;
    }
    head.append(buffer, static_cast<std::size_t>(count));
  }
  const auto lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  // For "CONNECT a.test:443 HTTP/1.1" first is 7 and second is 18, so the target is the 10
  // characters from index 8.
  const auto first = line.find(' '), second = line.find(' ', first + 1);
  if (line.rfind("CONNECT ", 0) != 0 || second == std::string::npos) {
    const std::string refusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    sendAll(client.get(), refusal.data(), refusal.size());
    return;
  }
  {
    std::lock_guard guard(mutex_);
    targets_.push_back(line.substr(first + 1, second - first - 1));
  }
  Platform::FileDescriptor upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = loopback(upstreamPort_);
  if (!upstream ||
      ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string failure = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    sendAll(client.get(), failure.data(), failure.size());
    return;
  }
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!sendAll(client.get(), established.data(), established.size())) {
    return;
  }
  // Whatever the client sent after the head already belongs to the tunnel.
  const auto rest = head.substr(head.find("\r\n\r\n") + 4);
  if (!sendAll(upstream.get(), rest.data(), rest.size())) {
    return;
  }
  pollfd ends[2] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
  while (!stopping_) {
    if (::poll(ends, 2, pollMilliseconds) <= 0) {
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      // A hang-up or an error sets revents too, though only POLLIN was asked for; recv then
      // returns what is still buffered and after that 0 or less, which ends the tunnel.
      if (ends[side].revents == 0) {
        continue;
      }
      char buffer[65536];
      ssize_t count = ::recv(ends[side].fd, buffer, sizeof buffer, 0);
      if (count <= 0 || !sendAll(ends[1 - side].fd, buffer, static_cast<std::size_t>(count))) {
        return;  // either end closed: the tunnel is over
      }
    }
  }
}

}  // namespace TalvoTest
