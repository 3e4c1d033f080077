/*
 * Renders a fraction as a percentage in the language chosen at construction.
 */
#include "InstallerCore/Localization.hpp"
#include "Platform/Text.hpp"

namespace InstallerCore {

std::string InstallerLocalization::percent(double fraction) const {
  return Platform::formatPercent(fraction, language_);
}

}  // namespace InstallerCore
