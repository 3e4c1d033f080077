#include <algorithm>

#include "InstallerCore/Localization.hpp"
#include "Platform/Text.hpp"

namespace InstallerCore {
namespace {

// "_" -> "-", then lower case: the form in which preferred and supported identifiers are compared.
std::string normalised(std::string identifier) {
  std::replace(identifier.begin(), identifier.end(), '_', '-');
  return Platform::lowercased(identifier);
}

// The pieces between "-", without empty ones.
std::vector<std::string> subtags(const std::string& normalisedIdentifier) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= normalisedIdentifier.size()) {
    std::size_t end = normalisedIdentifier.find('-', start);
    if (end == std::string::npos) {
      end = normalisedIdentifier.size();
    }
    if (end > start) {
      pieces.push_back(normalisedIdentifier.substr(start, end - start));
    }
    start = end + 1;
  }
  return pieces;
}

bool hasAny(const std::vector<std::string>& pieces,
            std::initializer_list<std::string_view> wanted) {
  return std::any_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
    return std::find(wanted.begin(), wanted.end(), piece) != wanted.end();
  });
}

// The identifier proposed for a language that the catalog does not name exactly. Chinese is
// chosen by script first (Hant, Hans), then by the regions that write Traditional Chinese;
// Portuguese is European only for an explicit PT region; every other language takes the
// catalog's first region of it in code-point order.
std::string candidate(const std::vector<std::string>& pieces,
                      const std::set<std::string>& supported) {
  const std::string& base = pieces.front();
  if (base == "zh") {
    if (hasAny(pieces, {"hant"})) {
      return "zh-TW";
    }
    if (hasAny(pieces, {"hans"})) {
      return "zh-CN";
    }
    return hasAny(pieces, {"tw", "hk", "mo"}) ? "zh-TW" : "zh-CN";
  }
  if (base == "pt") {
    return pieces.size() > 1 && pieces[1] == "pt" ? "pt-PT" : "pt-BR";
  }
  // std::set<std::string> iterates in byte order, which for UTF-8 is code-point order.
  const std::string prefix = base + "-";
  for (const std::string& identifier : supported) {
    if (Platform::lowercased(identifier).starts_with(prefix)) {
      return identifier;
    }
  }
  return "";
}

}  // namespace

std::string InstallerLocalization::resolve(const std::vector<std::string>& preferred,
                                           const std::set<std::string>& supported) {
  for (const std::string& identifier : preferred) {
    const std::string wanted = normalised(identifier);
    for (const std::string& name : supported) {
      if (Platform::lowercased(name) == wanted) {
        return name;
      }
    }
    const std::vector<std::string> pieces = subtags(wanted);
    if (pieces.empty()) {
      continue;
    }
    // An empty proposal means there is none, even for a catalog with a language named "".
    if (std::string proposed = candidate(pieces, supported);
        !proposed.empty() && supported.contains(proposed)) {
      return proposed;
    }
  }
  return "en-US";
}

}  // namespace InstallerCore
