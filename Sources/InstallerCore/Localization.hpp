#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// Every text the installer shows: one language chosen for the whole run from the user's preferred
// languages, texts looked up in the translation catalog with a fallback to the built-in English,
// percentages in that language's number format, and the message shown for any error. An
// immutable value; safe to read from any thread.
class InstallerLocalization {
 public:
  // Language identifier ("pt-BR") -> catalog key ("common_retry") -> translated text.
  using Catalog = std::map<std::string, std::map<std::string, std::string>>;

  // Holds `catalog`; the language is resolve(preferredLanguages, the catalog's languages).
  InstallerLocalization(Catalog catalog, const std::vector<std::string>& preferredLanguages);

  // Built once per process, on first use, from the main bundle's "installer-locales.json" and the
  // user's preferred languages. Never fails: without a usable catalog every text is English.
  static const InstallerLocalization& live();

  // The catalog in a "installer-locales.json" file: a JSON object of JSON objects of strings. An
  // empty catalog when the file is missing, not a regular file, unreadable, absurdly large,
  // malformed or holds anything but strings at the second level. Never throws.
  static Catalog readCatalog(const std::filesystem::path& file);

  // The supported identifier for the first preferred language that has one (exact match ignoring
  // case and "_" versus "-", the fixed Chinese and Portuguese variants, or the first supported
  // region of the same base language), else "en-US".
  static std::string resolve(const std::vector<std::string>& preferred,
                             const std::set<std::string>& supported);

  const std::string& language() const;
  // Whether the language is written right to left ("ar-SA" and "fa-IR").
  bool isRTL() const;
  // The language's text, else the catalog's "en-US" text, else the built-in English text.
  std::string text(InstallerMessage message) const;
  // `fraction` (1.0 = all) as a percentage with exactly one fraction digit in the language's
  // number format; the empty text if formatting fails.
  std::string percent(double fraction) const;
  // The message the user sees for `error`, which may hold any exception (or none).
  InstallerMessage errorMessage(std::exception_ptr error) const;

 private:
  Catalog catalog_;
  std::string language_;
};

}  // namespace InstallerCore
