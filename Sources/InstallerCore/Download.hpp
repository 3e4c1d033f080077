#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace InstallerCore {

// A one-way cancel flag shared by the window, the install attempt and the downloader.
class Cancellation {
 public:
  void cancel();
  bool isCancelled() const;
  // Throws InstallerError("Download paused. Open the installer again to resume.") once
  // cancelled; returns otherwise.
  void check() const;

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
};

enum class RangeDecision { append, restart };

// Whether a response continues the `offset` bytes already on disk (append) or replaces them
// (restart). Throws InstallerError for a response that can do neither.
RangeDecision rangeDecision(int status, std::int64_t offset,
                            std::optional<std::string_view> contentRange, std::int64_t total);

// The substitute transport: where to connect instead of the URL's host, and which roots to
// trust instead of the system's. Used by tests and staging builds only.
struct TransportOptions {
  std::vector<std::string> connectTo;  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries
  std::string caFile;                  // PEM roots that replace the system's trust store
};

using Progress = std::function<void(std::int64_t received, std::int64_t expected)>;

}  // namespace InstallerCore
