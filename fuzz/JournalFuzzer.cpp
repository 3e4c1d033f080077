// Any bytes as an installation's journal (transaction.json): the reader may only return a
// journal of string members naming Talvo.app, or throw the JSON parser's error or its own.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "InstallerCore/InstallJournal.hpp"
#include "InstallerCore/Manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    auto journal = InstallerCore::InstallJournal::parse(bytes);
    auto target = journal.members.find("target");
    if (target == journal.members.end() ||
        target->second != InstallerCore::InstallJournal::targetName) {
      std::fprintf(stderr, "journal reader accepted a journal for another target\n");
      std::abort();
    }
    (void)journal.phase();
    (void)journal.version();
  } catch (const nlohmann::json::parse_error&) {
  } catch (const InstallerCore::InstallerError&) {
  }
  return 0;
}
