#pragma once

#include <string>
#include <string_view>

// Text by the rules of a language or of Unicode, as the system's text services give them: ICU on
// Linux (Text_linux.cpp); on macOS Foundation's number formatter in its percent style and the
// locale-free lower-casing of CFString.
namespace Platform {

// `fraction` as a percentage with exactly one decimal, in the digits, signs and spacing of
// `language`, a catalog identifier such as "pt-BR" (one the system does not know is formatted as
// the root locale formats): 0.425 is "42.5%" in English, "42,5 %" in German. Never throws; empty
// when the system cannot format it.
std::string formatPercent(double fraction, const std::string& language);

// `utf8` in lower case by the Unicode rules of no particular language (so "I" becomes "i" even
// for a Turkish user). Ill-formed UTF-8 sequences become U+FFFD.
std::string lowercased(std::string_view utf8);

}  // namespace Platform
