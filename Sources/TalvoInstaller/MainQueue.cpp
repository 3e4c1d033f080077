/*
 * Queues work as events for the receiver; the mutex spans check and posting, so nothing is posted
 * once close() has returned.
 */
#include "TalvoInstaller/MainQueue.hpp"

namespace TalvoInstaller {

MainQueue::MainQueue(QObject* receiver) : receiver_(receiver) {}

void MainQueue::post(std::function<void()> work) {
  const std::lock_guard guard(lock_);
  if (receiver_) {
    QMetaObject::invokeMethod(receiver_, std::move(work), Qt::QueuedConnection);
  }
}

void MainQueue::close() {
  const std::lock_guard guard(lock_);
  receiver_ = nullptr;
}

}  // namespace TalvoInstaller
