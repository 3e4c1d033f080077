// The shipped, do-nothing definitions of the test seams. They are weak so that a test program's
// own definitions take their place at link time; nothing in a shipped program defines them again.
#include "Platform/TestSeam.hpp"

namespace Platform::Testing {

__attribute__((weak)) void transactionStep(std::string_view) {}

__attribute__((weak)) int fileStep(FileStep, const std::filesystem::path&,
                                   const std::filesystem::path&) noexcept {
  return 0;
}

}  // namespace Platform::Testing
