#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <memory>

#include "Platform/Text.hpp"

namespace Platform {
namespace {

// The ICU locale for a catalog language: its BCP 47 reading ("pt-BR"), else the looser reading of
// ICU's own identifiers. An identifier ICU does not know formats like the root locale.
icu::Locale localeFor(const std::string& language) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(
      icu::StringPiece(language.data(), static_cast<std::int32_t>(language.size())), status);
  if (U_SUCCESS(status) && !locale.isBogus()) {
    return locale;
  }
  locale = icu::Locale::createCanonical(language.c_str());
  return locale.isBogus() ? icu::Locale::getRoot() : locale;
}

}  // namespace

std::string formatPercent(double fraction, const std::string& language) {
  try {
    UErrorCode status = U_ZERO_ERROR;
    // A formatter per call: ICU formatters must not be shared between threads, and this runs at
    // most a few times a second.
    std::unique_ptr<icu::NumberFormat> formatter(
        icu::NumberFormat::createPercentInstance(localeFor(language), status));
    if (U_FAILURE(status) || !formatter) {
      return "";
    }
    formatter->setMinimumFractionDigits(1);
    formatter->setMaximumFractionDigits(1);
    icu::UnicodeString text;
    formatter->format(fraction, text);
    std::string result;
    text.toUTF8String(result);
    return result;
  } catch (...) {
    return "";
  }
}

std::string lowercased(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string result;
  text.toUTF8String(result);
  return result;
}

}  // namespace Platform
