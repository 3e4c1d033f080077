#pragma once

#include <string>
#include <string_view>

namespace TalvoTest {

// A case's description made into a GoogleTest name: letters and digits kept, everything else an
// underscore ("a link, not a file" -> "a_link__not_a_file").
inline std::string testName(std::string_view description) {
  std::string name;
  for (char c : description) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += letterOrDigit ? c : '_';
  }
  return name;
}

}  // namespace TalvoTest
