/*
 * Translates installer messages to text keys and back through one constant table, which also
 * supplies the list of messages, so a change to a row reaches both directions and the list.
 */
#include "InstallerCore/Localization.hpp"

#include <utility>

namespace InstallerCore {
namespace {

// Rows must follow the enumerators' numeric values from 0, because rawValue() uses the value as an
// index. With fewer than 17 rows the array still compiles, and the rest get empty keys.
constexpr std::array<std::pair<InstallerMessage, std::string_view>, 17> keys{{
    {InstallerMessage::checking, "desktop_installer_checking"},
    {InstallerMessage::downloading, "desktop_installer_downloading"},
    {InstallerMessage::verifying, "desktop_installer_verifying"},
    {InstallerMessage::installing, "desktop_installer_installing"},
    {InstallerMessage::installed, "desktop_installer_installed"},
    {InstallerMessage::opening, "desktop_installer_opening"},
    {InstallerMessage::saving, "desktop_installer_saving"},
    {InstallerMessage::paused, "desktop_installer_paused"},
    {InstallerMessage::network_error, "desktop_installer_network_error"},
    {InstallerMessage::disk_error, "desktop_installer_disk_error"},
    {InstallerMessage::permission_error, "desktop_installer_permission_error"},
    {InstallerMessage::verification_error, "desktop_installer_verification_error"},
    {InstallerMessage::unsupported_error, "desktop_installer_unsupported_error"},
    {InstallerMessage::running_error, "desktop_installer_running_error"},
    {InstallerMessage::launch_error, "desktop_installer_launch_error"},
    {InstallerMessage::generic_error, "desktop_installer_generic_error"},
    {InstallerMessage::retry, "common_retry"},
}};

}  // namespace

std::string rawValue(InstallerMessage message) {
  return std::string(keys[static_cast<std::size_t>(message)].second);
}

// Matches the whole key, case included, by the enumerator stored in the row and not its position;
// an unknown key gives none.
std::optional<InstallerMessage> installerMessage(std::string_view rawValue) {
  for (const auto& [message, key] : keys) {
    if (key == rawValue) {
      return message;
    }
  }
  return std::nullopt;
}

const std::array<InstallerMessage, 17>& allInstallerMessages() {
  // Filled from the table on the first call and kept, so the returned reference stays valid
  // between calls.
  static const std::array<InstallerMessage, 17> all = [] {
    std::array<InstallerMessage, 17> messages{};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      messages[i] = keys[i].first;
    }
    return messages;
  }();
  return all;
}

}  // namespace InstallerCore
