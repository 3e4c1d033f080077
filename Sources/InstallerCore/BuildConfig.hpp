#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "InstallerCore/Download.hpp"

namespace InstallerCore::BuildConfig {

// The configuration document embedded at build time, decoded from its base64 text once, on
// first use, safely under concurrent first use. A build that embedded text which is not valid
// base64 terminates here.
const std::string& json();

// The installer's own identifier (the configured bundleID followed by ".installer"), fixed when
// the build was configured; it names the private cache directory.
const std::string& installerIdentifier();

// The substitute transport of a build configured for a staging release server, or nothing in a
// production build.
std::optional<TransportOptions> stagingTransport();

// Strict standard base64 (A-Z a-z 0-9 + /, "=" padding, length a multiple of four, no white
// space); nothing when the text is not exactly that.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

}  // namespace InstallerCore::BuildConfig
