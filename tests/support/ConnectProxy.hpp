#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileDescriptor.hpp"

namespace TalvoTest {

// A small HTTP proxy on 127.0.0.1 that speaks only CONNECT, as HTTPS clients use a proxy: it
// records the target each tunnel asks for and relays the tunnel's bytes to one local server (the
// targets' names need not resolve), so that a test sees which addresses went through it.
class ConnectProxy {
 public:
  explicit ConnectProxy(int upstreamPort);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:PORT", the form the proxy variables take.
  std::string url() const;
  // The "HOST:PORT" of every CONNECT request, in the order they came.
  std::vector<std::string> targets() const;

 private:
  void acceptLoop();
  void serve(Platform::FileDescriptor client);

  int upstreamPort_;
  int port_ = 0;
  Platform::FileDescriptor listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::thread> tunnels_;
  std::thread acceptor_;
};

}  // namespace TalvoTest
