/*
 * Converts property lists between their serialized forms and the PropertyList value tree, with
 * libplist doing the encoding and decoding. On the way in, parse() vets the raw bytes, lets
 * libplist build its node tree and has fromNode copy that recursively into values. On the way out,
 * xml() and binary() have toNode build a node tree, which libplist then serializes. Both
 * recursions share one depth limit, and the node tree lives just for the duration of a call, owned
 * through its root.
 */
#include "Platform/PropertyList.hpp"

#include <plist/plist.h>

#include <bit>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "Platform/FileIO.hpp"
#include "Platform/PropertyListError.hpp"

namespace Platform {
namespace {

// plist_free releases a node with everything below it, so just a root, or a node not yet attached
// to a parent, may be held by a Node.
struct NodeFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

struct MallocFree {
  void operator()(void* memory) const { std::free(memory); }
};

// Deeper trees are refused rather than risking the stack on hostile input; no property list
// the system reads comes anywhere near this.
constexpr int maximumDepth = 256;

// Seconds between the Unix epoch and the property-list reference date, 2001-01-01 00:00 UTC.
constexpr std::int64_t referenceDateOffset = 978307200;

// The root is at depth 0 and each array or dictionary adds one, so a value at depth 256 is
// accepted and one at 257 throws. The node is only read; the result holds copies and does not
// depend on it.
PropertyList fromNode(plist_t node, int depth) {
  if (depth > maximumDepth) {
    throw PropertyListError("The property list is nested too deeply");
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      return PropertyList(flag != 0);
    }
    case PLIST_UINT: {
      // libplist keeps every integer as 64 bits; negative ones are their two's complement.
      uint64_t number = 0;
      plist_get_uint_val(node, &number);
      return PropertyList(std::bit_cast<std::int64_t>(number));
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      return PropertyList(number);
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      // The pointer leads into the node's own storage and is not freed here. Copying by length
      // keeps the text independent of the node, and a null pointer becomes an empty string.
      const char* text = plist_get_string_ptr(node, &length);
      return PropertyList(std::string(text ? text : "", text ? length : 0));
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      return PropertyList(PropertyList::Data{std::string(bytes ? bytes : "", bytes ? length : 0)});
    }
    case PLIST_DATE: {
      // Both parts count from the reference date, so 0 seconds becomes 978307200 in Unix time. The
      // offset is 64 bits wide, which keeps the addition from overflowing for any 32-bit value.
      int32_t seconds = 0, microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      auto time = std::chrono::system_clock::time_point(
          std::chrono::seconds(referenceDateOffset + seconds) +
          std::chrono::microseconds(microseconds));
      return PropertyList(PropertyList::Date{
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(time)});
    }
    case PLIST_ARRAY: {
      PropertyList::Array array;
      uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      for (uint32_t index = 0; index < size; ++index) {
        array.push_back(fromNode(plist_array_get_item(node, index), depth + 1));
      }
      return PropertyList(std::move(array));
    }
    case PLIST_DICT: {
      PropertyList::Dictionary dictionary;
      // libplist allocates the iterator and each key with malloc, hence MallocFree, which also
      // releases them when a nested fromNode throws. The values still belong to the dictionary
      // node and must not be freed.
      plist_dict_iter rawIterator = nullptr;
      plist_dict_new_iter(node, &rawIterator);
      std::unique_ptr<void, MallocFree> iterator(rawIterator);
      for (;;) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iterator.get(), &rawKey, &value);
        std::unique_ptr<char, MallocFree> key(rawKey);
        // A null value is the end marker. If a key occurs twice, insert_or_assign keeps the later
        // value.
        if (!value) {
          break;
        }
        dictionary.insert_or_assign(key ? std::string(key.get()) : std::string(),
                                    fromNode(value, depth + 1));
      }
      return PropertyList(std::move(dictionary));
    }
    default:
      throw PropertyListError("The property list holds a value of an unsupported type");
  }
}

// libplist takes strings and keys as C strings, so "ab\0cd" would silently be written as "ab";
// throwing avoids that loss.
void requireNoNul(const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    throw PropertyListError("A property-list string cannot hold a NUL character");
  }
}

Node toNode(const PropertyList& list, int depth) {
  if (depth > maximumDepth) {
    throw PropertyListError("The property list is nested too deeply");
  }
  if (auto* text = list.string()) {
    requireNoNul(*text);
    return Node(plist_new_string(text->c_str()));
  }
  if (auto* number = list.integer()) {
    return Node(plist_new_uint(std::bit_cast<uint64_t>(*number)));
  }
  if (auto* number = list.real()) {
    return Node(plist_new_real(*number));
  }
  if (auto* flag = list.boolean()) {
    return Node(plist_new_bool(*flag ? 1 : 0));
  }
  if (auto* data = list.data()) {
    return Node(plist_new_data(data->bytes.data(), data->bytes.size()));
  }
  if (auto* date = list.date()) {
    // The floor keeps the microseconds between 0 and 999999 for dates before 2001 too. A quarter
    // second past 2000-12-31 23:59:59 is -0.75 s from the reference date and becomes -1 s plus
    // 250000 µs; truncation would give 0 s and -750000 µs.
    auto since =
        std::chrono::duration_cast<std::chrono::microseconds>(date->time.time_since_epoch()) -
        std::chrono::seconds(referenceDateOffset);
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    auto microseconds = since - seconds;
    if (seconds.count() < std::numeric_limits<int32_t>::min() ||
        seconds.count() > std::numeric_limits<int32_t>::max()) {
      throw PropertyListError("The date is outside the range a property list can hold");
    }
    return Node(plist_new_date(static_cast<int32_t>(seconds.count()),
                               static_cast<int32_t>(microseconds.count())));
  }
  if (auto* array = list.array()) {
    Node node(plist_new_array());
    for (const auto& element : *array) {
      // The parent takes over the child node, hence release(). The parent itself stays in a Node,
      // so a throw from a deeper element frees the part already built.
      plist_array_append_item(node.get(), toNode(element, depth + 1).release());
    }
    return node;
  }
  // The other seven alternatives were ruled out above, so this pointer is not null.
  const auto* dictionary = list.dictionary();
  Node node(plist_new_dict());
  for (const auto& [key, value] : *dictionary) {
    requireNoNul(key);
    plist_dict_set_item(node.get(), key.c_str(), toNode(value, depth + 1).release());
  }
  return node;
}

// A big-endian unsigned number of `size` bytes at `offset`, or nothing when it lies outside.
std::optional<std::uint64_t> bigEndian(std::string_view bytes, std::uint64_t offset,
                                       std::uint64_t size) {
  // Comparing size with the bytes left, rather than offset + size with the total, avoids
  // wrap-around when a damaged file supplies a huge offset. The offset test must come first so
  // that the subtraction cannot underflow.
  if (size == 0 || size > 8 || offset > bytes.size() || size > bytes.size() - offset) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::uint64_t index = 0; index < size; ++index) {
    value = value << 8 | static_cast<unsigned char>(bytes[offset + index]);
  }
  return value;
}

// True when a binary property list holds a string (a key, say) with a NUL character. libplist
// aborts the whole process when it hands out such a key, and no such string has an XML form, so
// these lists are refused before libplist builds them. Objects it cannot locate are left to
// libplist, which refuses the list for them.
bool holdsStringWithNul(std::string_view bytes) {
  constexpr std::size_t trailerSize = 32;
  if (bytes.size() < 8 + trailerSize) {
    return false;
  }
  const std::uint64_t trailer = bytes.size() - trailerSize;
  auto offsetSize = bigEndian(bytes, trailer + 6, 1);
  auto objectCount = bigEndian(bytes, trailer + 8, 8);
  auto tableOffset = bigEndian(bytes, trailer + 24, 8);
  // An object takes at least one byte, so a count above the file size is bogus; refusing it also
  // bounds the loop below by the input's length.
  if (!offsetSize || !objectCount || !tableOffset || *offsetSize == 0 || *offsetSize > 8 ||
      *objectCount > bytes.size()) {
    return false;
  }
  for (std::uint64_t index = 0; index < *objectCount; ++index) {
    auto object = bigEndian(bytes, *tableOffset + index * *offsetSize, *offsetSize);
    auto marker = object ? bigEndian(bytes, *object, 1) : std::nullopt;
    if (!marker || (*marker >> 4 != 0x5 && *marker >> 4 != 0x6)) {
      continue;  // not an ASCII (0x5n) or UTF-16 (0x6n) string
    }
    // The low four bits hold a short length directly; 0xF says that it follows. After 0x5F, the
    // bytes 0x10 0x14 mean a one-byte length of 20, and start moves two bytes on to the text.
    std::uint64_t start = *object + 1, length = *marker & 0xF;
    if (length == 0xF) {  // the length follows as an integer object (0x1n, 2^n bytes)
      auto lengthMarker = bigEndian(bytes, start, 1);
      if (!lengthMarker || *lengthMarker >> 4 != 0x1 || (*lengthMarker & 0xF) > 3) {
        continue;
      }
      std::uint64_t width = 1ULL << (*lengthMarker & 0xF);
      auto value = bigEndian(bytes, start + 1, width);
      if (!value) {
        continue;
      }
      length = *value;
      start += 1 + width;
    }
    // A UTF-16 length counts two-byte units. Dividing the remaining bytes by the unit, instead of
    // multiplying the length, keeps a huge length from wrapping past the check.
    const std::uint64_t unit = *marker >> 4 == 0x6 ? 2 : 1;
    if (start > bytes.size() || length > (bytes.size() - start) / unit) {
      continue;
    }
    for (std::uint64_t at = start; at < start + length * unit; at += unit) {
      // One zero byte is normal in UTF-16: "A" is 0x00 0x41. Both bytes of a unit must be zero to
      // make a NUL.
      if (bytes[at] == '\0' && (unit == 1 || bytes[at + 1] == '\0')) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

PropertyList PropertyList::parse(std::string_view bytes) {
  // A byte order mark before an XML property list is part of its encoding, not of the document;
  // libplist does not expect one.
  constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
  if (bytes.substr(0, byteOrderMark.size()) == byteOrderMark) {
    bytes.remove_prefix(byteOrderMark.size());
  }
  // The size is passed to libplist as 32 bits, so a longer input would be cut short by the cast. A
  // lone byte order mark counts as empty here.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
    throw PropertyListError("The data is not a property list");
  }
  if (bytes.substr(0, 8) == "bplist00" && holdsStringWithNul(bytes)) {
    throw PropertyListError("The data is not a property list");
  }
  plist_t raw = nullptr;
  // The return value is not consulted: a root that is still null is what signals failure.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  Node root(raw);
  if (!root) {
    throw PropertyListError("The data is not a property list");
  }
  return fromNode(root.get(), 0);
}

PropertyList PropertyList::read(const std::filesystem::path& file, std::size_t limit, Links links) {
  return parse(readFile(file, limit, links));
}

std::string PropertyList::xml() const {
  Node root = toNode(*this, 0);
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &raw, &length);
  if (!raw) {
    throw PropertyListError("The property list could not be written");
  }
  std::string text(raw, length);
  plist_to_xml_free(raw);
  return text;
}

std::string PropertyList::binary() const {
  Node root = toNode(*this, 0);
  char* raw = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &raw, &length);
  if (!raw) {
    throw PropertyListError("The property list could not be written");
  }
  // Binary output contains zero bytes, so the length must come from libplist and not from a
  // terminator.
  std::string bytes(raw, length);
  plist_to_bin_free(raw);
  return bytes;
}

// The result points into this list and is valid only while that entry exists. The map's
// std::less<> lets find() compare the view directly, without building a std::string.
const PropertyList* PropertyList::value(std::string_view key) const {
  const auto* entries = dictionary();
  if (!entries) {
    return nullptr;
  }
  auto found = entries->find(key);
  return found == entries->end() ? nullptr : &found->second;
}

const std::string* PropertyList::string(std::string_view key) const {
  const auto* found = value(key);
  return found ? found->string() : nullptr;
}

const PropertyList::Array* PropertyList::array(std::string_view key) const {
  const auto* found = value(key);
  return found ? found->array() : nullptr;
}

}  // namespace Platform
