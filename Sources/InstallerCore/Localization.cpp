#include "InstallerCore/Localization.hpp"

#include <utility>

#include "Platform/ProcessInfo.hpp"

namespace InstallerCore {
namespace {

// The texts shown when the catalog has neither the chosen language's nor the "en-US" text, in the
// order of InstallerMessage. The ellipses are the single character U+2026.
constexpr std::array<std::string_view, 17> english{
    "Checking release\u2026",
    "Downloading Talvo\u2026",
    "Verifying application\u2026",
    "Installing Talvo\u2026",
    "Talvo is installed.",
    "Opening Talvo\u2026",
    "Saving download progress\u2026",
    "Download paused.",
    "Unable to download Talvo. Check your connection and retry.",
    "Not enough disk space. Free up space and retry.",
    "Unable to write to Applications. Check folder permissions and retry.",
    "Unable to verify the installer or application. Download the installer again.",
    "This Mac or macOS version is not supported.",
    "Talvo is running. Save your work and quit Talvo, then click Retry to continue installing.",
    "Unable to open Talvo. Please retry.",
    "Unable to continue. Please retry.",
    "Retry",
};

std::set<std::string> languagesOf(const InstallerLocalization::Catalog& catalog) {
  std::set<std::string> languages;
  for (const auto& entry : catalog) {
    languages.insert(languages.end(), entry.first);
  }
  return languages;
}

// The text under `key` in the catalog's entry for `language`, if both exist.
const std::string* lookUp(const InstallerLocalization::Catalog& catalog,
                          const std::string& language, const std::string& key) {
  auto texts = catalog.find(language);
  if (texts == catalog.end()) {
    return nullptr;
  }
  auto text = texts->second.find(key);
  return text == texts->second.end() ? nullptr : &text->second;
}

}  // namespace

InstallerLocalization::InstallerLocalization(Catalog catalog,
                                             const std::vector<std::string>& preferredLanguages)
    : catalog_(std::move(catalog)), language_(resolve(preferredLanguages, languagesOf(catalog_))) {}

const InstallerLocalization& InstallerLocalization::live() {
  // A function-local static is initialised exactly once, even when several threads arrive first
  // at the same time.
  static const InstallerLocalization value = [] {
    Catalog catalog;
    if (auto resources = Platform::mainBundleResources()) {
      catalog = readCatalog(*resources / "installer-locales.json");
    }
    return InstallerLocalization(std::move(catalog), Platform::preferredLanguages());
  }();
  return value;
}

const std::string& InstallerLocalization::language() const {
  return language_;
}

bool InstallerLocalization::isRTL() const {
  return language_ == "ar-SA" || language_ == "fa-IR";
}

std::string InstallerLocalization::text(InstallerMessage message) const {
  const std::string key = rawValue(message);
  if (const std::string* text = lookUp(catalog_, language_, key)) {
    return *text;
  }
  if (const std::string* text = lookUp(catalog_, "en-US", key)) {
    return *text;
  }
  return std::string(english[static_cast<std::size_t>(message)]);
}

}  // namespace InstallerCore
