#pragma once

#include <string>
#include <string_view>

namespace InstallerCore {

// `utf8` in lower case by the Unicode rules of no particular language (so "I" becomes "i" even
// for a Turkish user). Ill-formed UTF-8 sequences become U+FFFD.
std::string lowercased(std::string_view utf8);

}  // namespace InstallerCore
