/*
 * Turns a tree of nodes into an ISO 9660 image with Rock Ridge entries and writes it front to
 * back, without seeking. The work goes in passes that leave their results in the nodes: names,
 * parents and serial numbers first, then record sizes and the packing of folders, then block
 * numbers, and last the encoded bytes. Sizes must not depend on block numbers, because they are
 * fixed before those are known. What is written must fill exactly the blocks that the layout gave
 * out, or the extents that follow would lie elsewhere than their records say.
 */
#include "IsoWriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <string_view>
#include <system_error>

#include "DiskImage.hpp"
#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"

namespace DiskImage {
namespace {

constexpr std::uint32_t blockSize = 2048;
// A record stores its own length in a single byte.
constexpr std::size_t maximumRecord = 255;
// Rock Ridge entries that do not fit a directory record go to a continuation area, which must
// lie within one block; the rest of the entry leaves no room for anything larger.
constexpr std::size_t maximumContinuation = blockSize;

// Keeps the low eight bits only, so callers may pass a shifted value unmasked: 0x1234 comes out as
// 34 12 from putLE16 and as 12 34 from putBE16.
void put8(std::string& out, unsigned value) {
  out.push_back(static_cast<char>(value & 0xFF));
}
void putLE16(std::string& out, unsigned value) {
  put8(out, value);
  put8(out, value >> 8);
}
void putBE16(std::string& out, unsigned value) {
  put8(out, value >> 8);
  put8(out, value);
}
void putLE32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    put8(out, value >> shift);
  }
}
void putBE32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    put8(out, value >> shift);
  }
}
// ISO 9660 stores most numbers twice: little-endian, then big-endian.
void putBoth16(std::string& out, unsigned value) {
  putLE16(out, value);
  putBE16(out, value);
}
void putBoth32(std::string& out, std::uint32_t value) {
  putLE32(out, value);
  putBE32(out, value);
}
// The size is the total to reach, not an amount to add; a string that is already as long or longer
// stays as it is.
void padTo(std::string& out, std::size_t size, char fill = '\0') {
  if (out.size() < size) {
    out.append(size - out.size(), fill);
  }
}

// The 7-byte recording date, in UTC.
void putShortDate(std::string& out, time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  // The field is one byte counting years from 1900: 2024 is stored as 124, and years outside 1900
  // to 2155 are held at the nearest end.
  const int year = std::clamp(parts.tm_year, 0, 255);
  put8(out, static_cast<unsigned>(year));
  put8(out, static_cast<unsigned>(parts.tm_mon + 1));
  put8(out, static_cast<unsigned>(parts.tm_mday));
  put8(out, static_cast<unsigned>(parts.tm_hour));
  put8(out, static_cast<unsigned>(parts.tm_min));
  put8(out, static_cast<unsigned>(parts.tm_sec));
  // The offset from UTC, zero because the parts come from gmtime_r.
  put8(out, 0);
}

// The 17-byte volume date: sixteen digits and the offset from UTC.
void putLongDate(std::string& out, time_t seconds) {
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char digits[80];
  // Four digits of year, five pairs, and "00" for the hundredths of a second make the sixteen
  // digits.
  std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d00", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  out.append(digits, 16);
  put8(out, 0);
}

bool isFolder(const IsoNode& node) {
  return S_ISDIR(node.info.st_mode);
}

// Rounds up: 0 bytes take no block, 1 and 2048 bytes take one, 2049 take two.
std::uint32_t blocksFor(std::uint64_t bytes) {
  return static_cast<std::uint32_t>((bytes + blockSize - 1) / blockSize);
}

// ---- Rock Ridge entries ----------------------------------------------------------------------

void putEntryHeader(std::string& out, const char* signature, std::size_t length) {
  out.append(signature, 2);
  put8(out, static_cast<unsigned>(length));
  put8(out, 1);  // version
}

// The length of 44 is the header of 4 and five numbers of 8 bytes each. The node needs its serial
// number by now, so assignNames must have run.
std::string posixAttributes(const IsoNode& node) {
  std::string entry;
  putEntryHeader(entry, "PX", 44);
  putBoth32(entry, node.info.st_mode & (S_IFMT | 07777));
  std::uint32_t links = 1;
  if (isFolder(node)) {
    // A folder is counted once for its name, once for its own "." and once for the ".." of each
    // subfolder: three subfolders give 5.
    links = 2 + static_cast<std::uint32_t>(
                    std::count_if(node.children.begin(), node.children.end(),
                                  [](const auto& child) { return isFolder(*child); }));
  }
  putBoth32(entry, links);
  putBoth32(entry, 0);  // owner: a volume's files belong to whoever mounts it
  putBoth32(entry, 0);
  putBoth32(entry, node.serial);  // the serial number tells files apart (no hard links)
  return entry;
}

std::string timestamps(const IsoNode& node) {
  std::string entry;
  // The header and the flag byte make 5, and three dates of 7 bytes follow, 26 in all. The dates
  // must stand in the order of their flag bits, from the lowest up.
  putEntryHeader(entry, "TF", 5 + 3 * 7);
  put8(entry, 0x02 | 0x04 | 0x08);  // modification, access, attribute change
  putShortDate(entry, node.info.st_mtim.tv_sec);
  putShortDate(entry, node.info.st_atim.tv_sec);
  putShortDate(entry, node.info.st_ctim.tv_sec);
  return entry;
}

// Splits a long name over several NM entries, each but the last flagged as continued: 300 bytes
// become parts of 250 and 50, in entries of 255 and 55 bytes. An empty name gives no entry at all.
std::string alternateName(const std::string& name) {
  std::string entries;
  constexpr std::size_t chunk = maximumRecord - 5;
  for (std::size_t start = 0; start < name.size(); start += chunk) {
    const auto part = name.substr(start, chunk);
    const bool more = start + chunk < name.size();
    putEntryHeader(entries, "NM", 5 + part.size());
    put8(entries, more ? 1 : 0);
    entries += part;
  }
  return entries;
}

std::string symbolicLink(const std::string& target) {
  // The target as components: "/" at the start is the root, "." and ".." are flags, other names
  // are text. Components go into SL entries of at most 255 bytes; every entry but the last says
  // it is continued.
  struct Component {
    unsigned flag;  // 0x02 ".", 0x04 "..", 0x08 root, 0 text
    std::string text;
  };
  std::vector<Component> components;
  std::size_t start = 0;
  if (!target.empty() && target.front() == '/') {
    components.push_back({0x08, {}});
    start = 1;
  }
  // The comparison lets the loop run once more when the target ends in a slash. The empty part
  // found there is dropped, as are those between doubled slashes; after the last part, start is
  // one past the size and the loop ends.
  while (start <= target.size()) {
    auto slash = target.find('/', start);
    auto part =
        target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    start = slash == std::string::npos ? target.size() + 1 : slash + 1;
    if (part == ".") {
      components.push_back({0x02, {}});
    } else if (part == "..") {
      components.push_back({0x04, {}});
    } else if (!part.empty()) {
      components.push_back({0, std::move(part)});
    }
  }

  constexpr std::size_t capacity = maximumRecord - 5;  // component bytes per entry
  std::string entries, body;
  bool endsContinued = false;  // the body's last component continues in the next one
  auto flush = [&](bool more) {
    // Readers join the components of consecutive entries without a separator, so an entry that
    // ends on a whole component while more follow ends with an empty, continued one, which
    // supplies the "/".
    if (more && !endsContinued) {
      body += std::string("\x01\x00", 2);
    }
    putEntryHeader(entries, "SL", 5 + body.size());
    put8(entries, more ? 1 : 0);
    entries += body;
    body.clear();
    endsContinued = false;
  };
  // Two bytes stay free in every entry for that empty component.
  constexpr std::size_t usable = capacity - 2;
  for (const auto& component : components) {
    if (component.flag != 0) {
      // A flag component has no text, so it needs just its two header bytes and is never split.
      if (body.size() + 2 > usable) {
        flush(true);
      }
      put8(body, component.flag);
      put8(body, 0);
      endsContinued = false;
      continue;
    }
    std::size_t position = 0;
    while (position < component.text.size()) {
      // Asks for room for the two header bytes and at least one byte of text, so that each pass
      // takes something and the loop ends.
      if (body.size() + 2 + 1 > usable) {
        flush(true);
      }
      // A first name of 300 bytes is cut into 246 and 54: the first piece fills the 248 usable
      // bytes and is marked as continued, so flush adds no empty component after it.
      const std::size_t take = std::min(usable - body.size() - 2, component.text.size() - position);
      const bool last = position + take == component.text.size();
      put8(body, last ? 0x00 : 0x01);
      put8(body, static_cast<unsigned>(take));
      body += component.text.substr(position, take);
      position += take;
      endsContinued = !last;
    }
  }
  // Runs even when nothing is left over, because the last entry has to be the one without the
  // continued flag.
  flush(false);
  return entries;
}

// The 28 bytes are the header and three numbers of 8 bytes; Record::size counts on that length.
// The block must be an absolute block number of the image.
std::string continuationEntry(std::uint32_t block, std::uint32_t offset, std::uint32_t length) {
  std::string entry;
  putEntryHeader(entry, "CE", 28);
  putBoth32(entry, block);
  putBoth32(entry, offset);
  putBoth32(entry, length);
  return entry;
}

// ---- Layout ------------------------------------------------------------------------------------

struct Record {
  const IsoNode* node;
  std::string identifier;    // "\0" for ".", "\1" for ".."
  const IsoNode* target;     // whose extent the record points to
  std::string systemUse;     // inline Rock Ridge entries
  std::string continuation;  // entries moved to a continuation area (may be empty)
  std::uint32_t continuationBlock = 0, continuationOffset = 0;

  // The fixed part is 33 bytes, and an identifier of even length gets a pad byte: "D0000001" gives
  // 42, "F0000001.;1" gives 44. encodeRecord stores this value before it appends the rest, and
  // both packing loops rely on it, so it must match the bytes that encodeRecord produces.
  std::size_t size() const {
    std::size_t length = 33 + identifier.size() + (identifier.size() % 2 == 0 ? 1 : 0);
    return length + (continuation.empty() ? systemUse.size() : 28);
  }
};

// One folder's records, kept from layout to writing. They start with "." and "..", then follow the
// order of the children. The continuation blocks come directly after the folder's own extent.
struct Directory {
  IsoNode* node;
  std::vector<Record> records;
  std::uint32_t continuationBlocks = 0, firstContinuationBlock = 0;
};

std::string rockRidgeRootEntries() {
  std::string entries;
  // The explicit length keeps the final zero byte, at which a plain C string would end.
  entries += std::string("SP\x07\x01\xBE\xEF\x00", 7);
  return entries;
}

std::string extensionReference() {
  const std::string id = "RRIP_1991A";
  const std::string description = "THE ROCK RIDGE INTERCHANGE PROTOCOL";
  const std::string source = "TALVO PLATFORM DISK IMAGE TOOL";
  std::string entry;
  // Eight bytes are the header, three lengths and a version; with texts of 10, 35 and 30 bytes the
  // entry takes 83.
  putEntryHeader(entry, "ER", 8 + id.size() + description.size() + source.size());
  put8(entry, static_cast<unsigned>(id.size()));
  put8(entry, static_cast<unsigned>(description.size()));
  put8(entry, static_cast<unsigned>(source.size()));
  put8(entry, 1);
  return entry + id + description + source;
}

// Moves the entries out all together or not at all. A regular file with a name of 136 bytes needs
// 44 + 44 + 26 + 141 = 255 and just fits; with 137 bytes, its 212 bytes of entries go to a
// continuation area and the record shrinks to 44 + 28 = 72.
Record makeRecord(const IsoNode* node, std::string identifier, const IsoNode* target,
                  std::string systemUse) {
  Record record{node, std::move(identifier), target, std::move(systemUse), {}, 0, 0};
  if (record.size() > maximumRecord) {
    record.continuation = std::move(record.systemUse);
    record.systemUse.clear();
    // A record gets one continuation entry at most, and its area may not cross a block boundary,
    // so there is no place for more than one block.
    if (record.continuation.size() > maximumContinuation) {
      throw Failure("the name or link target of " + node->name + " is too long for an image");
    }
  }
  return record;
}

// Must run before the other passes, which need the parents, serial numbers and identifiers. The
// serial is shared by the whole recursion: the root gets 1, and no two nodes get the same number.
void assignNames(IsoNode& node, std::uint32_t& serial) {
  node.serial = ++serial;
  if (!isFolder(node)) {
    return;
  }
  // Sorting before numbering makes the identifiers independent of the order in which the children
  // were given. The same order later decides how records and file contents follow each other.
  std::sort(node.children.begin(), node.children.end(),
            [](const auto& a, const auto& b) { return a->name < b->name; });
  // Identifiers are made up, unique in their folder and in the order of the real names; the
  // real names travel in Rock Ridge entries. "D" sorts before "F", as the records must.
  std::uint32_t folders = 0, files = 0;
  char identifier[16];
  for (auto& child : node.children) {
    child->parent = &node;
    if (isFolder(*child)) {
      std::snprintf(identifier, sizeof identifier, "D%07u", ++folders);
    } else {
      std::snprintf(identifier, sizeof identifier, "F%07u.;1", ++files);
    }
    // Seven digits of fixed width keep the order of the strings equal to that of the numbers; an
    // eighth digit would break that.
    if (folders > 9999999 || files > 9999999) {
      throw Failure("a folder holds too many entries for an image");
    }
    child->isoName = identifier;
  }
  for (auto& child : node.children) {
    assignNames(*child, serial);
  }
}

// Folders in breadth-first order: the order of the path table and of the folders' extents.
std::vector<IsoNode*> foldersInOrder(IsoNode& root) {
  std::vector<IsoNode*> folders;
  std::deque<IsoNode*> queue{&root};
  while (!queue.empty()) {
    IsoNode* folder = queue.front();
    queue.pop_front();
    // Numbered on leaving the queue, so a parent always has a lower number than its subfolders. A
    // root with folders a and b, and c inside a, gives 1 for the root, then a 2, b 3, c 4.
    folder->directoryNumber = static_cast<std::uint32_t>(folders.size() + 1);
    folders.push_back(folder);
    for (auto& child : folder->children) {
      if (isFolder(*child)) {
        queue.push_back(child.get());
      }
    }
  }
  // The path table stores a parent's number in 16 bits.
  if (folders.size() > 65535) {
    throw Failure("too many folders for an image");
  }
  return folders;
}

// Builds the records and settles how much space they take, but no block numbers yet. It leaves the
// folder's size in the node, where the layout and the records pointing to this folder pick it up.
Directory makeDirectory(IsoNode* folder, bool isRoot) {
  Directory directory{folder, {}, 0, 0};
  std::string selfEntries = posixAttributes(*folder) + timestamps(*folder);
  if (isRoot) {
    // SP has to be the first entry of the root's "." record, where readers look for it to detect
    // these extensions. With ER the entries come to 7 + 44 + 26 + 83 = 160 bytes and the record to
    // 194, so they stay inline.
    selfEntries = rockRidgeRootEntries() + selfEntries + extensionReference();
  }
  // The root has no parent, so its ".." points back to itself.
  const IsoNode* parent = folder->parent ? folder->parent : folder;
  directory.records.push_back(makeRecord(folder, std::string(1, '\0'), folder, selfEntries));
  directory.records.push_back(makeRecord(parent, std::string(1, '\1'), parent,
                                         posixAttributes(*parent) + timestamps(*parent)));
  for (auto& child : folder->children) {
    std::string entries = posixAttributes(*child) + timestamps(*child) + alternateName(child->name);
    if (S_ISLNK(child->info.st_mode)) {
      entries += symbolicLink(child->linkTarget);
    }
    directory.records.push_back(makeRecord(child.get(), child->isoName, child.get(), entries));
  }
  // The folder's size: its records packed into blocks, none crossing a block boundary.
  std::uint64_t used = 0;
  // With 2000 bytes used, a record of 72 would end at 2072, so it starts at 2048 instead and the
  // folder takes two blocks. The writing loop in writeIsoImage applies the same rule and must be
  // changed together with this one.
  for (const auto& record : directory.records) {
    if (used % blockSize + record.size() > blockSize) {
      used += blockSize - used % blockSize;
    }
    used += record.size();
  }
  folder->extentBytes = static_cast<std::uint64_t>(blocksFor(used)) * blockSize;
  // Continuation areas, packed into the blocks that follow the folder's own.
  std::uint32_t block = 0, offset = 0;
  bool any = false;
  for (auto& record : directory.records) {
    if (record.continuation.empty()) {
      continue;
    }
    // Areas of 212 and 1900 bytes do not fit one block together, so the second starts block 1 at
    // offset 0. Earlier blocks are not revisited for smaller areas.
    if (!any || offset + record.continuation.size() > blockSize) {
      block = any ? block + 1 : 0;
      offset = 0;
      any = true;
    }
    record.continuationBlock = block;  // relative for now
    record.continuationOffset = offset;
    offset += static_cast<std::uint32_t>(record.continuation.size());
  }
  directory.continuationBlocks = any ? block + 1 : 0;
  return directory;
}

// Needs final extents in the target and an absolute continuation block in the record, so it may
// run only after the layout. The target, not the node, supplies location, size and date, which
// lets "." and ".." describe folders.
std::string encodeRecord(const Record& record) {
  std::string out;
  put8(out, static_cast<unsigned>(record.size()));
  put8(out, 0);
  const bool empty = !isFolder(*record.target) && record.target->info.st_size == 0;
  putBoth32(out, empty ? 0 : record.target->extent);
  // A folder gives its size in whole blocks, a regular file its exact bytes. Anything else gives
  // 0: a link's target travels in its SL entries, not in file data.
  putBoth32(out,
            static_cast<std::uint32_t>(
                isFolder(*record.target)
                    ? record.target->extentBytes
                    : (S_ISREG(record.target->info.st_mode) ? record.target->info.st_size : 0)));
  putShortDate(out, record.target->info.st_mtim.tv_sec);
  put8(out, isFolder(*record.target) ? 0x02 : 0x00);
  put8(out, 0);
  put8(out, 0);
  putBoth16(out, 1);
  put8(out, static_cast<unsigned>(record.identifier.size()));
  out += record.identifier;
  // The fixed part has an odd length of 33, so this byte makes the system use entries start at an
  // even offset.
  if (record.identifier.size() % 2 == 0) {
    put8(out, 0);
  }
  out += record.continuation.empty()
             ? record.systemUse
             : continuationEntry(record.continuationBlock, record.continuationOffset,
                                 static_cast<std::uint32_t>(record.continuation.size()));
  return out;
}

// Entries follow the directory numbers, because a parent is named by its position in this table.
// The length depends on neither the extents nor the byte order, which lets writeIsoImage measure
// the table before the extents are known.
std::string pathTable(const std::vector<IsoNode*>& folders, bool bigEndian) {
  std::string table;
  for (const auto* folder : folders) {
    const std::string identifier = folder->parent ? folder->isoName : std::string(1, '\0');
    put8(table, static_cast<unsigned>(identifier.size()));
    put8(table, 0);
    bigEndian ? putBE32(table, folder->extent) : putLE32(table, folder->extent);
    // The root names itself as its parent.
    const unsigned parent = folder->parent ? folder->parent->directoryNumber : 1;
    bigEndian ? putBE16(table, parent) : putLE16(table, parent);
    table += identifier;
    // Eight bytes precede the identifier, so padding an odd one keeps the entry even: the root
    // takes 10 bytes, a folder such as "D0000001" takes 16.
    if (identifier.size() % 2 == 1) {
      put8(table, 0);
    }
  }
  return table;
}

void writeAll(int fd, std::string_view bytes) {
  Platform::writeAll(fd, bytes, "the image");
}

// Goes depth first and gathers regular files alone, since other nodes have no contents to store.
// The one list serves both for giving out blocks and for writing, which keeps the two in step.
void collectFiles(IsoNode& node, std::vector<IsoNode*>& files) {
  for (auto& child : node.children) {
    if (S_ISREG(child->info.st_mode)) {
      files.push_back(child.get());
    } else if (isFolder(*child)) {
      collectFiles(*child, files);
    }
  }
}

void copyFileData(int fd, const IsoNode& file) {
  // O_NOFOLLOW makes the open fail if a symbolic link now stands in the file's place.
  Platform::FileDescriptor source(::open(file.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!source || ::fstat(source.get(), &info) != 0) {
    throw Failure("cannot read " + file.source.string() + ": " + std::strerror(errno));
  }
  // The size went into the layout, so a different one would shift the contents of the files that
  // come after.
  if (!S_ISREG(info.st_mode) || info.st_size != file.info.st_size) {
    throw Failure(file.source.string() + " changed while the image was made");
  }
  std::string buffer(1 << 20, '\0');
  off_t remaining = info.st_size;
  while (remaining > 0) {
    ssize_t count = ::read(source.get(), buffer.data(),
                           static_cast<std::size_t>(std::min<off_t>(remaining, 1 << 20)));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    // The end of the file before all bytes are read means that it shrank. Bytes added beyond the
    // expected size are not read, as remaining bounds the request.
    if (count <= 0) {
      throw Failure(file.source.string() + " changed while the image was made");
    }
    writeAll(fd, buffer.substr(0, static_cast<std::size_t>(count)));
    remaining -= count;
  }
  // A file of 5000 bytes leaves 904 in its last block and gets 1144 zeros, which fills the three
  // blocks that blocksFor gave it.
  const auto tail = static_cast<std::size_t>(info.st_size % blockSize);
  if (tail != 0) {
    writeAll(fd, std::string(blockSize - tail, '\0'));
  }
}

}  // namespace

// Names, sizes, block numbers and bytes must be settled in this order, as each step reads what the
// ones before left in the nodes. The limits on names, folders and file sizes are checked before
// the first write, but a source file that cannot be read or has changed makes it throw with part
// of the image already written.
void writeIsoImage(int fd, IsoNode& root, const std::string& volumeName) {
  std::uint32_t serial = 0;
  assignNames(root, serial);
  auto folders = foldersInOrder(root);
  std::vector<IsoNode*> files;
  collectFiles(root, files);

  std::vector<Directory> directories;
  directories.reserve(folders.size());
  for (auto* folder : folders) {
    directories.push_back(makeDirectory(folder, folder == &root));
  }

  // Blocks: 16 for the system area, the primary volume descriptor, the terminator, both path
  // tables, then each folder followed by its continuation areas, then the files' contents.
  const auto lTable = pathTable(folders, false);  // sizes only; extents are not known yet
  const std::uint32_t tableBlocks = blocksFor(lTable.size());
  // Blocks 0 to 15 are the system area, 16 and 17 the two descriptors.
  std::uint32_t next = 18;
  const std::uint32_t lTableBlock = next;
  next += tableBlocks;
  const std::uint32_t mTableBlock = next;
  next += tableBlocks;
  // With path tables of one block each, the root starts at block 20; if it takes one block and no
  // continuation area, the next folder starts at 21.
  for (auto& directory : directories) {
    directory.node->extent = next;
    next += blocksFor(directory.node->extentBytes);
    directory.firstContinuationBlock = next;
    next += directory.continuationBlocks;
    for (auto& record : directory.records) {
      if (!record.continuation.empty()) {
        // Turns the number relative to the folder's areas into one of the image; this must happen
        // exactly once for each record.
        record.continuationBlock += directory.firstContinuationBlock;
      }
    }
  }
  for (auto* file : files) {
    // A record holds the size in 32 bits, so 4 GiB would wrap round to 0.
    if (file->info.st_size >= (std::int64_t{1} << 32)) {
      throw Failure(file->source.string() + " is too large for an image (4 GiB or more)");
    }
    // An empty file takes no block, and block 0 stands for having no extent.
    file->extent = file->info.st_size == 0 ? 0 : next;
    next += blocksFor(static_cast<std::uint64_t>(file->info.st_size));
  }
  // 300 KiB of zeros at the end, as CD mastering tools add: readers look ahead past the volume
  // descriptors, and a tiny image would otherwise end before what they ask for.
  constexpr std::uint32_t paddingBlocks = 150;
  const std::uint32_t totalBlocks = next + paddingBlocks;

  const time_t now = ::time(nullptr);
  std::string head(16 * blockSize, '\0');
  // Primary volume descriptor.
  std::string pvd;
  put8(pvd, 1);
  pvd += "CD001";
  put8(pvd, 1);
  put8(pvd, 0);
  std::string system = "LINUX";
  system.resize(32, ' ');
  pvd += system;
  std::string volume = volumeName;
  // Pads with blanks, but also cuts: bytes past the 32nd would be lost without an error.
  volume.resize(32, ' ');
  pvd += volume;
  // The fields of this descriptor lie at fixed offsets; the bytes so far end at 72, and the volume
  // size belongs at 80.
  padTo(pvd, 80);
  putBoth32(pvd, totalBlocks);
  padTo(pvd, 120);
  putBoth16(pvd, 1);
  putBoth16(pvd, 1);
  putBoth16(pvd, blockSize);
  // The exact length in bytes, not the padded one, so that readers stop after the last entry.
  putBoth32(pvd, static_cast<std::uint32_t>(lTable.size()));
  putLE32(pvd, lTableBlock);
  putLE32(pvd, 0);
  putBE32(pvd, mTableBlock);
  putBE32(pvd, 0);
  {
    // Built without makeRecord because the descriptor has room for just 34 bytes here: 33 and the
    // one-byte identifier, from offset 156 to 190.
    Record rootRecord{&root, std::string(1, '\0'), &root, {}, {}, 0, 0};
    pvd += encodeRecord(rootRecord);  // 34 bytes, no Rock Ridge entries
  }
  padTo(pvd, 190);
  pvd.append(128 * 4, ' ');  // volume set, publisher, preparer, application
  pvd.append(37 * 3, ' ');   // copyright, abstract, bibliographic files
  putLongDate(pvd, now);
  putLongDate(pvd, now);
  // Sixteen "0" digits and a zero byte mean that the date is not given; the expiration and
  // effective dates are left so.
  pvd.append(16, '0');
  put8(pvd, 0);
  pvd.append(16, '0');
  put8(pvd, 0);
  put8(pvd, 1);  // file structure version
  padTo(pvd, blockSize);
  head += pvd;
  std::string terminator;
  put8(terminator, 255);
  terminator += "CD001";
  put8(terminator, 1);
  padTo(terminator, blockSize);
  head += terminator;
  // Little-endian first, as lTableBlock comes before mTableBlock. The tables are built anew here
  // because the earlier one was made before the folders had their extents.
  for (bool bigEndian : {false, true}) {
    auto table = pathTable(folders, bigEndian);
    padTo(table, static_cast<std::size_t>(tableBlocks) * blockSize);
    head += table;
  }
  writeAll(fd, head);

  for (const auto& directory : directories) {
    std::string extent;
    for (const auto& record : directory.records) {
      // Repeats the packing of makeDirectory. The zeros tell a reader that no further record
      // follows in this block, as a record's length is never 0.
      if (extent.size() % blockSize + record.size() > blockSize) {
        padTo(extent, extent.size() + blockSize - extent.size() % blockSize);
      }
      extent += encodeRecord(record);
    }
    // Fills up to the size recorded for the folder, so that the continuation areas start at the
    // block given out for them.
    padTo(extent, directory.node->extentBytes);
    std::string continuation(static_cast<std::size_t>(directory.continuationBlocks) * blockSize,
                             '\0');
    for (const auto& record : directory.records) {
      if (!record.continuation.empty()) {
        // Back to a position within this folder's areas: block 23 with the first at 22 and an
        // offset of 100 gives 2148.
        const std::size_t at =
            static_cast<std::size_t>(record.continuationBlock - directory.firstContinuationBlock) *
                blockSize +
            record.continuationOffset;
        // Replaces as many zeros as it inserts bytes, so the buffer keeps its length and later
        // positions stay right.
        continuation.replace(at, record.continuation.size(), record.continuation);
      }
    }
    writeAll(fd, extent + continuation);
  }
  // Empty files are passed over here just as they got no block in the layout.
  for (const auto* file : files) {
    if (file->info.st_size > 0) {
      copyFileData(fd, *file);
    }
  }
  writeAll(fd, std::string(static_cast<std::size_t>(paddingBlocks) * blockSize, '\0'));
}

}  // namespace DiskImage
