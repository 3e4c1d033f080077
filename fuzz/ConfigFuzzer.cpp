// Any bytes as the configuration document: decoding may only return a Config or throw the JSON
// reader's own error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "InstallerCore/Manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto config =
        InstallerCore::Config::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
      (void)config.url(config.channelURL);
    } catch (const InstallerCore::InstallerError&) {
    }
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
