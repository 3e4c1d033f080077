#include "Platform/BundleSeal.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>

#include "Platform/CodeSigningCrypto.hpp"

namespace Platform {
namespace {

// The seal's layout:
//   format      integer 1
//   identifier  string
//   files       dictionary: relative path -> { sha256: data(32), mode: integer }
//                                           or { symlink: string }
//   nested      dictionary: relative path -> { identifier: string, seal: data(32) }
constexpr std::uint64_t sealFormat = 1;

struct NodeFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeFree>;

[[noreturn]] void malformed(const std::string& why) {
  throw CodeSigningError("Malformed CodeResources: " + why);
}

plist_t dataNode(const std::string& bytes) {
  return plist_new_data(bytes.data(), bytes.size());
}

// The dictionary's entries in order; libplist hands out copies of the keys.
std::vector<std::pair<std::string, plist_t>> entries(plist_t dictionary) {
  std::vector<std::pair<std::string, plist_t>> items;
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(dictionary, &iterator);
  if (!iterator) {
    malformed("unreadable dictionary");
  }
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dictionary, iterator, &key, &value);
    if (!key) {
      break;
    }
    items.emplace_back(key, value);
    std::free(key);
  }
  std::free(iterator);
  return items;
}

plist_t member(plist_t dictionary, const char* key, plist_type type) {
  plist_t value = plist_dict_get_item(dictionary, key);
  if (!value || plist_get_node_type(value) != type) {
    malformed(std::string("missing or mistyped \"") + key + "\"");
  }
  return value;
}

std::string stringValue(plist_t node) {
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (!text) {
    malformed("unreadable string");
  }
  return std::string(text, static_cast<std::size_t>(length));
}

std::string digestValue(plist_t node) {
  char* bytes = nullptr;
  uint64_t length = 0;
  plist_get_data_val(node, &bytes, &length);
  std::string value(bytes ? bytes : "", bytes ? static_cast<std::size_t>(length) : 0);
  std::free(bytes);
  if (value.size() != 32) {
    malformed("a digest that is not 32 bytes");
  }
  return value;
}

void requireKeys(plist_t dictionary, std::initializer_list<const char*> keys) {
  if (plist_get_node_type(dictionary) != PLIST_DICT ||
      plist_dict_get_size(dictionary) != keys.size()) {
    malformed("unexpected keys");
  }
  for (const char* key : keys) {
    if (!plist_dict_get_item(dictionary, key)) {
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
  Node root(plist_new_dict());
  plist_dict_set_item(root.get(), "format", plist_new_uint(sealFormat));
  plist_dict_set_item(root.get(), "identifier", plist_new_string(identifier.c_str()));
  plist_t fileNodes = plist_new_dict();
  plist_dict_set_item(root.get(), "files", fileNodes);
  for (const auto& [path, item] : files) {
    plist_t node = plist_new_dict();
    if (item.type == SealedItem::Type::symlink) {
      plist_dict_set_item(node, "symlink", plist_new_string(item.target.c_str()));
    } else {
      plist_dict_set_item(node, "sha256", dataNode(item.sha256));
      plist_dict_set_item(node, "mode", plist_new_uint(item.mode));
    }
    plist_dict_set_item(fileNodes, path.c_str(), node);
  }
  plist_t nestedNodes = plist_new_dict();
  plist_dict_set_item(root.get(), "nested", nestedNodes);
  for (const auto& [path, seal] : nested) {
    plist_t node = plist_new_dict();
    plist_dict_set_item(node, "identifier", plist_new_string(seal.identifier.c_str()));
    plist_dict_set_item(node, "seal", dataNode(seal.sealHash));
    plist_dict_set_item(nestedNodes, path.c_str(), node);
  }
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (!xml) {
    throw CodeSigningError("Cannot write CodeResources");
  }
  std::string text(xml, length);
  plist_to_xml_free(xml);
  return text;
}

BundleSeal BundleSeal::decode(std::string_view xml) {
  // Only XML is a seal; the parser would also take a binary list.
  if (xml.size() > UINT32_MAX || xml.substr(0, 5) != "<?xml") {
    malformed("not an XML property list");
  }
  plist_t parsed = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &parsed);
  Node root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    malformed("not a dictionary");
  }
  requireKeys(root.get(), {"format", "identifier", "files", "nested"});
  uint64_t format = 0;
  plist_get_uint_val(member(root.get(), "format", PLIST_UINT), &format);
  if (format != sealFormat) {
    malformed("unknown format " + std::to_string(format));
  }
  BundleSeal seal;
  seal.identifier = stringValue(member(root.get(), "identifier", PLIST_STRING));
  if (seal.identifier.empty()) {
    malformed("an empty identifier");
  }
  for (const auto& [path, node] : entries(member(root.get(), "files", PLIST_DICT))) {
    requireRelativePath(path);
    SealedItem item;
    if (plist_get_node_type(node) == PLIST_DICT && plist_dict_get_item(node, "symlink")) {
      requireKeys(node, {"symlink"});
      item.type = SealedItem::Type::symlink;
      item.target = stringValue(member(node, "symlink", PLIST_STRING));
    } else {
      requireKeys(node, {"sha256", "mode"});
      item.sha256 = digestValue(member(node, "sha256", PLIST_DATA));
      uint64_t mode = 0;
      plist_get_uint_val(member(node, "mode", PLIST_UINT), &mode);
      if (mode > 07777) {
        malformed("an invalid mode for " + path);
      }
      item.mode = static_cast<std::uint32_t>(mode);
    }
    seal.files.emplace(path, std::move(item));
  }
  for (const auto& [path, node] : entries(member(root.get(), "nested", PLIST_DICT))) {
    requireRelativePath(path);
    requireKeys(node, {"identifier", "seal"});
    NestedSeal nestedSeal;
    nestedSeal.identifier = stringValue(member(node, "identifier", PLIST_STRING));
    nestedSeal.sealHash = digestValue(member(node, "seal", PLIST_DATA));
    if (nestedSeal.identifier.empty()) {
      malformed("an empty nested identifier");
    }
    seal.nested.emplace(path, std::move(nestedSeal));
  }
  return seal;
}

}  // namespace Platform
