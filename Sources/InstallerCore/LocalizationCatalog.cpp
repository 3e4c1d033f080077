#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "InstallerCore/Localization.hpp"
#include "Platform/FileIO.hpp"

namespace InstallerCore {
namespace {

// Far beyond any real catalog (a few dozen languages are tens of kilobytes), yet small enough
// that a runaway file cannot exhaust memory; anything larger is treated as unreadable.
constexpr std::size_t maximumCatalogBytes = 64 * 1024 * 1024;

// The whole file, or nothing when it is not a regular file, cannot be read or is too large; the
// bounded read never waits on a FIFO or device in its place.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& file) {
  try {
    return Platform::readFile(file, maximumCatalogBytes);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Builds the catalog while parsing and stops at the first value that does not belong: the top
// level must be an object of objects whose every value is a string.
class CatalogBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(json::number_integer_t) { return false; }
  bool number_unsigned(json::number_unsigned_t) { return false; }
  bool number_float(json::number_float_t, const json::string_t&) { return false; }
  bool binary(json::binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool start_object(std::size_t) {
    if (depth_ == 0 && !complete_) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && language_) {
      depth_ = 2;
      return true;
    }
    return false;
  }

  bool end_object() {
    if (depth_ == 2) {
      depth_ = 1;
      language_ = nullptr;
      return true;
    }
    if (depth_ == 1) {
      depth_ = 0;
      complete_ = true;
      return true;
    }
    return false;
  }

  bool key(json::string_t& name) {
    if (depth_ == 1) {
      // A repeated language replaces the earlier one whole, as a parsed document would.
      language_ = &catalog_[name];
      language_->clear();
      return true;
    }
    key_ = std::move(name);
    return depth_ == 2;
  }

  bool string(json::string_t& value) {
    if (depth_ != 2) {
      return false;
    }
    (*language_)[key_] = std::move(value);
    return true;
  }

  bool complete() const { return complete_; }
  InstallerLocalization::Catalog take() { return std::move(catalog_); }

 private:
  InstallerLocalization::Catalog catalog_;
  std::map<std::string, std::string>* language_ = nullptr;
  std::string key_;
  int depth_ = 0;
  bool complete_ = false;
};

}  // namespace

InstallerLocalization::Catalog InstallerLocalization::readCatalog(
    const std::filesystem::path& file) {
  // Whatever is wrong with the file, the installer carries on in English.
  try {
    std::optional<std::string> bytes = readSmallRegularFile(file);
    if (!bytes) {
      return {};
    }
    CatalogBuilder builder;
    if (!nlohmann::json::sax_parse(*bytes, &builder) || !builder.complete()) {
      return {};
    }
    return builder.take();
  } catch (...) {
    return {};
  }
}

}  // namespace InstallerCore
