#include "Platform/SystemLog.hpp"

#include <syslog.h>
#include <unistd.h>

#include <string>

namespace Platform {

void systemLog(std::string_view format, std::string_view description) noexcept {
  try {
    std::string line(format);
    if (auto marker = line.find("%@"); marker != std::string::npos) {
      line.replace(marker, 2, description);
    }
    syslog(LOG_NOTICE, "%s", line.c_str());
    line.push_back('\n');
    // One write, so that concurrent lines do not interleave.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    // Out of memory while logging: there is nowhere left to report it.
  }
}

}  // namespace Platform
