/*
 * Lets a tool answer --help or --version before it parses its own arguments; the output is flushed
 * before the stream is tested, so that a failed write gives status 1.
 */
#include "StandardOptions.hpp"

#include <iostream>
#include <string>

#include "TalvoVersion.hpp"

namespace ToolOptions {

std::optional<int> answerStandardOption(int argc, char** argv, std::string_view name,
                                        std::string_view usage) {
  if (argc < 2) {
    return std::nullopt;
  }
  const std::string first = argv[1];
  if (first == "--help") {
    std::cout << usage;
    if (!usage.empty() && usage.back() != '\n') {
      std::cout << '\n';
    }
  } else if (first == "--version") {
    std::cout << name << ' ' << Talvo::projectVersion << '\n';
  } else {
    return std::nullopt;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace ToolOptions
