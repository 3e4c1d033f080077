#pragma once

#include <stdexcept>
#include <string>

namespace Platform {

// A failure of the network layer: the transfer library's result code and its own description
// (for example 28 and "Timeout was reached"). Never an HTTP status; those are the core's errors.
class URLError : public std::runtime_error {
 public:
  URLError(int code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace Platform
