/*
 * Pins the installer's messages: how many there are, their order and the exact key of each. The
 * first test walks the full list and turns each case into its key and the key back into its case.
 * The second feeds the lookup keys that are nearly right and expects no case for them.
 */
#include <gtest/gtest.h>

#include <set>

#include "InstallerCore/Localization.hpp"

namespace {

using InstallerCore::InstallerMessage;

TEST(InstallerMessage, AllCasesInDeclarationOrderWithTheirKeys) {
  const std::vector<std::string> expected{"desktop_installer_checking",
                                          "desktop_installer_downloading",
                                          "desktop_installer_verifying",
                                          "desktop_installer_installing",
                                          "desktop_installer_installed",
                                          "desktop_installer_opening",
                                          "desktop_installer_saving",
                                          "desktop_installer_paused",
                                          "desktop_installer_network_error",
                                          "desktop_installer_disk_error",
                                          "desktop_installer_permission_error",
                                          "desktop_installer_verification_error",
                                          "desktop_installer_unsupported_error",
                                          "desktop_installer_running_error",
                                          "desktop_installer_launch_error",
                                          "desktop_installer_generic_error",
                                          "common_retry"};
  const auto& all = InstallerCore::allInstallerMessages();
  // Must stop the test on a mismatch, since the loop below uses one index for both lists and could
  // run past the end of expected.
  ASSERT_EQ(all.size(), expected.size());
  EXPECT_EQ(all.front(), InstallerMessage::checking);
  EXPECT_EQ(all.back(), InstallerMessage::retry);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A case's number is its place in the list, so checking is 0 and retry, the last of 17, is 16.
    EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
    EXPECT_EQ(InstallerCore::rawValue(all[i]), expected[i]);
    EXPECT_EQ(InstallerCore::installerMessage(expected[i]), all[i]);
  }
}

TEST(InstallerMessage, UnknownKeysYieldNoCase) {
  // The match has to be exact: a trailing space, a capital letter, the bare prefix or a key
  // without its prefix finds nothing. The retry key starts with "common_", so the installer's
  // usual prefix does not find it either.
  for (const char* key : {"desktop_installer_retry", "retry", "", "common_retry ",
                          "Desktop_installer_checking", "desktop_installer_", "checking"}) {
    EXPECT_FALSE(InstallerCore::installerMessage(key).has_value()) << key;
  }
}

}  // namespace
