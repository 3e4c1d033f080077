#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace EndToEnd {

// One request in nginx's access log.
struct AccessLogEntry {
  std::string path;
  int status = 0;
  std::string range;  // the Range header as sent ("-" when absent)
  std::int64_t bodyBytes = 0;
};

// A port on 127.0.0.1 that nobody listens on right now. Throws std::system_error when the system
// has none to give.
int unusedLoopbackPort();

// nginx serving a folder over TLS on 127.0.0.1:port, every file it writes inside `directory`.
// Extra `server` directives (locations, rate limits) come as text. The server ends with this
// process, even when the process is killed outright.
class Nginx {
 public:
  Nginx(std::filesystem::path directory, std::filesystem::path servedRoot, int port,
        std::filesystem::path certificate, std::filesystem::path key, std::string extra = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Starts the server and returns once it accepts connections; throws when it cannot start.
  // Only from the main thread (std::logic_error otherwise): the server ends with the thread
  // that started it.
  void start();
  void stop();
  bool running() const { return pid_ > 0; }

  std::vector<AccessLogEntry> accessLog() const;

 private:
  std::filesystem::path directory_, servedRoot_, certificate_, key_;
  int port_;
  std::string extra_;
  pid_t pid_ = -1;

  void writeConfiguration() const;
  // Starts nginx as a child that ends with this process; returns its pid.
  pid_t spawn(const std::vector<char*>& argv) const;
  // Whether the pid file holds this server's process (written once it has bound its port).
  bool ownsPidFile() const;
};

}  // namespace EndToEnd
