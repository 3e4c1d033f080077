#pragma once
#include <filesystem>
#include <system_error>

namespace PlatformTest {

// The error code of the file-system error that `operation` throws; none when it throws nothing.
template <typename Operation>
std::error_code errorOf(Operation operation) {
  try {
    operation();
  } catch (const std::filesystem::filesystem_error& error) {
    return error.code();
  }
  return {};
}

}  // namespace PlatformTest
