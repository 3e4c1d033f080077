#pragma once

#include <cstdint>
#include <functional>

#include "InstallerCore/Download.hpp"

namespace InstallerCore {

// Runs `wake` when the cancellation is set (at once when it already is), for as long as the watch
// lives: a transfer's worker sleeping in curl_multi_poll is woken at the moment of cancel()
// rather than at its next look at the flag. `wake` runs under the cancellation's lock, on the
// cancelling thread: it must be short and must not use the cancellation.
class CancellationWatch {
 public:
  CancellationWatch(Cancellation& cancellation, std::function<void()> wake);
  ~CancellationWatch();
  CancellationWatch(const CancellationWatch&) = delete;
  CancellationWatch& operator=(const CancellationWatch&) = delete;

 private:
  Cancellation& cancellation_;
  std::uint64_t id_;
};

}  // namespace InstallerCore
