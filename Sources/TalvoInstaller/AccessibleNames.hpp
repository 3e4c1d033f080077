#pragma once

#include <QString>
#include <string>
#include <vector>

namespace TalvoInstaller {

// Names that only assistive technologies read, in the languages of the translation catalog.
// They are the application's own: the catalog holds what the window shows, and its 17 messages
// stay as they are.

// The progress bar's name in `language` (a catalog identifier such as "pt-BR"); American English
// for a language without one.
QString downloadProgressName(const std::string& language);

// The languages that have their own name.
std::vector<std::string> accessibleNameLanguages();

}  // namespace TalvoInstaller
