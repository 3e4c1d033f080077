#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace InstallerCore {

// The user-facing messages; raw values are the keys of the translation catalog.
enum class InstallerMessage {
  checking,
  downloading,
  verifying,
  installing,
  installed,
  opening,
  saving,
  paused,
  network_error,
  disk_error,
  permission_error,
  verification_error,
  unsupported_error,
  running_error,
  launch_error,
  generic_error,
  retry
};

std::string rawValue(InstallerMessage message);
// The message whose catalog key is `rawValue`, or nothing for an unknown key.
std::optional<InstallerMessage> installerMessage(std::string_view rawValue);
// Every message, in declaration order.
const std::array<InstallerMessage, 17>& allInstallerMessages();

}  // namespace InstallerCore
