#pragma once

#include <QObject>
#include <functional>
#include <mutex>

namespace TalvoInstaller {

// Posts work to the main thread from any thread, asynchronously. Once closed (when its owner
// goes away) it drops what is posted, so that a late answer from another thread, such as the
// workspace's, never reaches an object that no longer exists.
class MainQueue {
 public:
  // `receiver` lives on the main thread; what is posted runs in its event handling.
  explicit MainQueue(QObject* receiver);

  void post(std::function<void()> work);
  // Main thread only. Work posted earlier and not yet run is dropped with the receiver.
  void close();

 private:
  std::mutex lock_;
  QObject* receiver_;
};

}  // namespace TalvoInstaller
