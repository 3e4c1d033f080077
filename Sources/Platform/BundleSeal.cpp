#include "Platform/BundleSeal.hpp"

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "Platform/CodeSigningCrypto.hpp"
#include "Platform/PropertyList.hpp"
#include "Platform/PropertyListError.hpp"

namespace Platform {
namespace {

// The seal's layout:
//   format      integer 2
//   identifier  string
//   files       dictionary: relative path -> { sha256: data(32), mode: integer }
//                                           or { symlink: string }
//   folders     dictionary: relative path -> { mode: integer }
//   nested      dictionary: relative path -> { identifier: string, seal: data(32) }
// Format 1, which sealed no folders, is no longer accepted: a bundle sealed so would let
// folders be added, removed or opened to others unnoticed.
constexpr std::uint64_t sealFormat = 2;

[[noreturn]] void malformed(const std::string& why) {
  throw CodeSigningError("Malformed CodeResources: " + why);
}

// The value under `key` when it has the type `Value`; a missing or other value refuses the seal.
template <typename Value>
const Value& member(const PropertyList& dictionary, const char* key) {
  const PropertyList* value = dictionary.value(key);
  const Value* typed = nullptr;
  if (value) {
    if constexpr (std::is_same_v<Value, std::string>) {
      typed = value->string();
    } else if constexpr (std::is_same_v<Value, std::int64_t>) {
      typed = value->integer();
    } else if constexpr (std::is_same_v<Value, PropertyList::Data>) {
      typed = value->data();
    } else {
      static_assert(std::is_same_v<Value, PropertyList::Dictionary>);
      typed = value->dictionary();
    }
  }
  if (!typed) {
    malformed(std::string("missing or mistyped \"") + key + "\"");
  }
  return *typed;
}

// Integers are read as the unsigned 64 bits they are stored as, so that a negative one is
// simply out of range.
std::uint64_t unsignedMember(const PropertyList& dictionary, const char* key) {
  return std::bit_cast<std::uint64_t>(member<std::int64_t>(dictionary, key));
}

std::uint32_t modeMember(const PropertyList& dictionary, const std::string& path) {
  std::uint64_t mode = unsignedMember(dictionary, "mode");
  if (mode > 07777) {
    malformed("an invalid mode for " + path);
  }
  return static_cast<std::uint32_t>(mode);
}

std::string digestMember(const PropertyList& dictionary, const char* key) {
  const std::string& bytes = member<PropertyList::Data>(dictionary, key).bytes;
  if (bytes.size() != 32) {
    malformed("a digest that is not 32 bytes");
  }
  return bytes;
}

// A dictionary with exactly these keys and no others.
void requireKeys(const PropertyList& node, std::initializer_list<const char*> keys) {
  const auto* dictionary = node.dictionary();
  if (!dictionary || dictionary->size() != keys.size()) {
    malformed("unexpected keys");
  }
  for (const char* key : keys) {
    if (!node.value(key)) {
      malformed(std::string("missing \"") + key + "\"");
    }
  }
}

// Relative paths inside the bundle, '/'-separated, with no empty, "." or ".." component.
void requireRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/') {
    malformed("a path that is not relative: " + path);
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string component = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (component.empty() || component == "." || component == "..") {
      malformed("a path that leaves the bundle: " + path);
    }
    if (slash == std::string::npos) {
      return;
    }
    start = slash + 1;
  }
}

}  // namespace

std::string BundleSeal::encode() const {
  PropertyList::Dictionary fileEntries;
  for (const auto& [path, item] : files) {
    if (item.type == SealedItem::Type::symlink) {
      fileEntries.emplace(path, PropertyList::Dictionary{{"symlink", item.target}});
    } else {
      fileEntries.emplace(path, PropertyList::Dictionary{
                                    {"sha256", PropertyList::Data{item.sha256}},
                                    {"mode", item.mode},
                                });
    }
  }
  PropertyList::Dictionary folderEntries;
  for (const auto& [path, mode] : folders) {
    folderEntries.emplace(path, PropertyList::Dictionary{{"mode", mode}});
  }
  PropertyList::Dictionary nestedEntries;
  for (const auto& [path, seal] : nested) {
    nestedEntries.emplace(path, PropertyList::Dictionary{
                                    {"identifier", seal.identifier},
                                    {"seal", PropertyList::Data{seal.sealHash}},
                                });
  }
  PropertyList root(PropertyList::Dictionary{
      {"format", sealFormat},
      {"identifier", identifier},
      {"files", std::move(fileEntries)},
      {"folders", std::move(folderEntries)},
      {"nested", std::move(nestedEntries)},
  });
  try {
    return root.xml();
  } catch (const PropertyListError& error) {
    throw CodeSigningError(std::string("Cannot write CodeResources: ") + error.what());
  }
}

BundleSeal BundleSeal::decode(std::string_view xml) {
  // Only XML is a seal; the parser would also take a binary list.
  if (xml.size() > UINT32_MAX || xml.substr(0, 5) != "<?xml") {
    malformed("not an XML property list");
  }
  PropertyList root;
  try {
    root = PropertyList::parse(xml);
  } catch (const PropertyListError&) {
    malformed("not a dictionary");
  }
  if (!root.dictionary()) {
    malformed("not a dictionary");
  }
  requireKeys(root, {"format", "identifier", "files", "folders", "nested"});
  std::uint64_t format = unsignedMember(root, "format");
  if (format != sealFormat) {
    malformed("unknown format " + std::to_string(format));
  }
  BundleSeal seal;
  seal.identifier = member<std::string>(root, "identifier");
  if (seal.identifier.empty()) {
    malformed("an empty identifier");
  }
  for (const auto& [path, node] : member<PropertyList::Dictionary>(root, "files")) {
    requireRelativePath(path);
    SealedItem item;
    if (node.value("symlink")) {
      requireKeys(node, {"symlink"});
      item.type = SealedItem::Type::symlink;
      item.target = member<std::string>(node, "symlink");
    } else {
      requireKeys(node, {"sha256", "mode"});
      item.sha256 = digestMember(node, "sha256");
      item.mode = modeMember(node, path);
    }
    seal.files.emplace(path, std::move(item));
  }
  for (const auto& [path, node] : member<PropertyList::Dictionary>(root, "folders")) {
    requireRelativePath(path);
    requireKeys(node, {"mode"});
    if (seal.files.count(path)) {
      malformed("a folder that is also sealed as a file: " + path);
    }
    seal.folders.emplace(path, modeMember(node, path));
  }
  for (const auto& [path, node] : member<PropertyList::Dictionary>(root, "nested")) {
    requireRelativePath(path);
    requireKeys(node, {"identifier", "seal"});
    NestedSeal nestedSeal;
    nestedSeal.identifier = member<std::string>(node, "identifier");
    nestedSeal.sealHash = digestMember(node, "seal");
    if (nestedSeal.identifier.empty()) {
      malformed("an empty nested identifier");
    }
    seal.nested.emplace(path, std::move(nestedSeal));
  }
  return seal;
}

}  // namespace Platform
