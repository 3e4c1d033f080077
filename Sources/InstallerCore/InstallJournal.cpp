#include "InstallerCore/InstallJournal.hpp"

#include <nlohmann/json.hpp>

#include "InstallerCore/Manifest.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/UUID.hpp"

namespace InstallerCore::InstallJournal {

bool isStagingName(std::string_view name) {
  return name.starts_with(stagingPrefix) && Platform::isUUID(name.substr(stagingPrefix.size()));
}

void write(const std::filesystem::path& stagingDirectory, std::string_view phase,
           const std::string& version) {
  const nlohmann::json journal = {
      {"target", targetName},
      {"phase", phase},
      {"version", version},
  };
  // The whole file is replaced and the directory flushed before the change it announces is
  // made, so that a crash leaves either the previous journal or this one, never a mix.
  Platform::writeFileAtomically(stagingDirectory / fileName, journal.dump(), 0600);
}

std::string Journal::phase() const {
  auto found = members.find("phase");
  return found == members.end() ? std::string() : found->second;
}

std::optional<std::string> Journal::version() const {
  auto found = members.find("version");
  if (found == members.end()) {
    return std::nullopt;
  }
  return found->second;
}

Journal parse(std::string_view bytes) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::out_of_range&) {
    // The parser reports a number too large for any type as out of range rather than as a parse
    // error; a journal holds strings only, so such a document is simply not a journal.
    throw InstallerError("Invalid installation journal");
  }
  require(document.is_object(), "Invalid installation journal");
  Journal journal;
  for (const auto& [key, value] : document.items()) {
    require(value.is_string(), "Invalid installation journal");
    journal.members[key] = value.get<std::string>();
  }
  auto target = journal.members.find("target");
  require(target != journal.members.end() && target->second == targetName,
          "Invalid installation journal");
  return journal;
}

}  // namespace InstallerCore::InstallJournal
