#pragma once

#include <sys/types.h>
#include <QSocketNotifier>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "Platform/FileDescriptor.hpp"

// How a second start reaches the installer that holds the lock: a local stream socket,
// "installer.socket" beside "installer.lock" in the private cache, a folder only this user can
// enter. The connection itself is the request (bring your window to the front); the holder
// answers "activated\n" and closes. Nothing is ever read from a connection, so a caller cannot
// make the holder wait or buffer anything; each side checks that the other end is a process of
// this user before it acts on it or believes it.
namespace TalvoInstaller {

// The holder's side, on the main thread: listens while it exists and removes its socket when it
// goes.
class InstanceChannel {
 public:
  // Made only by the lock's holder, so a socket or a link found at the name is an earlier
  // holder's leftover and removed first. Throws std::system_error when the socket cannot be
  // made (anything else at the name is left alone). `activate` runs on the main thread for
  // each caller of this user.
  InstanceChannel(const std::filesystem::path& cache, std::function<void()> activate);
  ~InstanceChannel();
  InstanceChannel(const InstanceChannel&) = delete;
  InstanceChannel& operator=(const InstanceChannel&) = delete;

 private:
  void answerWaiting();

  std::filesystem::path path_;
  Platform::FileDescriptor socket_;
  // The socket file this channel made, so that only that one is removed.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> activate_;
};

// Asks the installer that holds the lock in `cache` to bring its window to the front; any
// thread. Returns whether it answered so within `timeout`. A missing socket or a refused
// connection is tried again until then (the holder may be a moment from listening); a socket
// at the name that is not this user's, a peer that is another account's, an answer other than
// the expected one or none in time give false, as does `abandoned` (looked at every few
// milliseconds while it waits) once it holds.
bool activateRunningInstaller(const std::filesystem::path& cache, std::chrono::milliseconds timeout,
                              const std::function<bool()>& abandoned = {});

// The socket's name in `cache`.
std::filesystem::path instanceChannelPath(const std::filesystem::path& cache);

}  // namespace TalvoInstaller
