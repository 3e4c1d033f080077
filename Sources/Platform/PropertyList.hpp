#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/FileIO.hpp"

namespace Platform {

// A property list as a plain, copyable tree of values: strings, integers, reals, booleans,
// dates, data, arrays and dictionaries with string keys. Read from XML or binary property lists,
// written as XML or binary. Accessors return nullptr (or nothing) for a value of another type,
// so that callers check every type they rely on. A default-constructed list is an empty
// dictionary.
class PropertyList {
 public:
  using Array = std::vector<PropertyList>;
  using Dictionary = std::map<std::string, PropertyList, std::less<>>;
  struct Data {
    std::string bytes;
    friend bool operator==(const Data&, const Data&) = default;
  };
  // A point in time; libplist writes dates to the whole second, so finer parts do not survive.
  struct Date {
    std::chrono::system_clock::time_point time;
    friend bool operator==(const Date&, const Date&) = default;
  };

  PropertyList() : value_(Dictionary{}) {}
  PropertyList(std::string text) : value_(std::move(text)) {}
  PropertyList(std::string_view text) : value_(std::string(text)) {}
  PropertyList(const char* text) : value_(std::string(text)) {}
  PropertyList(bool flag) : value_(flag) {}
  template <std::integral Integer>
  requires(!std::same_as<Integer, bool>) PropertyList(Integer number)
      : value_(static_cast<std::int64_t>(number)) {}
  PropertyList(double number) : value_(number) {}
  PropertyList(Data data) : value_(std::move(data)) {}
  PropertyList(Date date) : value_(date) {}
  PropertyList(Array array) : value_(std::move(array)) {}
  PropertyList(Dictionary dictionary) : value_(std::move(dictionary)) {}

  // Parses an XML or binary property list. Throws PropertyListError when the bytes are not one
  // (libplist reports no detail, so the message says only that).
  static PropertyList parse(std::string_view bytes);
  // The largest file read() reads unless told otherwise: far beyond any Info.plist or state
  // record, small enough that a planted file cannot exhaust memory.
  static constexpr std::size_t defaultReadLimit = 1 << 20;
  // Reads and parses a whole file through Platform::readFile (never blocking, a regular file of
  // at most `limit` bytes). A read failure is a std::filesystem::filesystem_error with the errno
  // (EFBIG, EINVAL for a FIFO or device, ...); a parse failure is PropertyListError.
  static PropertyList read(const std::filesystem::path& file, std::size_t limit = defaultReadLimit,
                           Links links = Links::follow);

  // The XML form (UTF-8, with the standard header). Throws PropertyListError for a value the
  // format cannot carry (a string or key with a NUL byte).
  std::string xml() const;
  std::string binary() const;

  const std::string* string() const { return std::get_if<std::string>(&value_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
  const double* real() const { return std::get_if<double>(&value_); }
  const bool* boolean() const { return std::get_if<bool>(&value_); }
  const Data* data() const { return std::get_if<Data>(&value_); }
  const Date* date() const { return std::get_if<Date>(&value_); }
  const Array* array() const { return std::get_if<Array>(&value_); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }
  Array* array() { return std::get_if<Array>(&value_); }
  Dictionary* dictionary() { return std::get_if<Dictionary>(&value_); }

  // In a dictionary: the value under `key`, or nullptr when this is not a dictionary or the key
  // is absent.
  const PropertyList* value(std::string_view key) const;
  // In a dictionary: the string under `key`, or nullptr when absent or not a string.
  const std::string* string(std::string_view key) const;
  // In a dictionary: the array under `key`, or nullptr when absent or not an array.
  const Array* array(std::string_view key) const;

  friend bool operator==(const PropertyList&, const PropertyList&) = default;

 private:
  std::variant<std::string, std::int64_t, double, bool, Data, Date, Array, Dictionary> value_;
};

}  // namespace Platform
