/*
 * Lowercases text by a round trip through ICU's UTF-16 string, whose full case mapping may change
 * the length.
 */
#include "InstallerCore/TextCase.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace InstallerCore {

std::string lowercased(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string result;
  // Appends to its argument, so result must start empty.
  text.toUTF8String(result);
  return result;
}

}  // namespace InstallerCore
