#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InstallerCore/Manifest.hpp"

// verify's own look at a feed, beside the installer's reader: the entries as written (also when
// the reader refuses the feed, or would skip an entry), and where in the text a refusal lies.
// Nothing here decides whether a feed is good; that stays the reader's verdict.
namespace FeedLook {

struct Entry {
  std::size_t number = 0;  // 1 for the files list's first item
  std::size_t line = 0;    // its "  - url:" line, counted from 1
  std::size_t lastLine = 0;
  std::string url;   // the value as written, outer quotes removed
  std::string name;  // the file it names: the last segment of its address, as the reader takes it
};

struct Look {
  std::vector<std::string> lines;  // the text split at line feeds
  std::optional<std::size_t> versionLine;
  std::optional<std::string> version;  // as written, outer quotes removed
  bool filesList = false;
  std::vector<Entry> entries;
};

// Reads the layout the installer's reader reads (top-level keys, the files list's items and
// their fields) without judging any value. Never throws for any text.
Look look(std::string_view text, const InstallerCore::Config& config);

// Where the installer's reader refuses `text` with `error` (what readUpdateFeed threw for it,
// under `config`): the entry and the key, with the line, as "entry 2, Talvo-2.14.0.dmg: key size,
// line 9". The reader itself is asked about parts of the text, so the answer is the reader's own
// rules applied, not a second reading of them. Empty when no part of the text can be named.
std::string locate(std::string_view text, const InstallerCore::Config& config,
                   const std::exception& error);

}  // namespace FeedLook
