#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace InstallerCore {

// A top-level key's values in a release feed, read by the feed reader's own rules (its
// encoding, line breaks, comments and indentation): one per line that is not indented and begins
// with `key` and a colon, in document order, each trimmed and with its YAML quotes as written.
// Throws InstallerError("Invalid feed encoding") or the reader's other refusals.
std::vector<std::string> topLevelValues(std::string_view bytes, std::string_view key);

}  // namespace InstallerCore
