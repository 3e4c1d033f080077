#pragma once

#include <stdexcept>
#include <string>

namespace Platform {

// A property list that could not be read or does not have the expected shape.
class PropertyListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace Platform
