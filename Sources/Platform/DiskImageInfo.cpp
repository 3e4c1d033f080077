/*
 * Extracts mount points from parsed property lists. Both levels, images and their entities, pass
 * through one helper that accepts an array only as a whole, so a single element of the wrong type
 * discards that array.
 */
#include "Platform/DiskImageInfo.hpp"

#include <algorithm>
#include <string_view>

namespace Platform::DiskImageInfo {
namespace {

// The array under `key` when every element of it is a dictionary; otherwise none, as a value of
// another type counts as missing.
const PropertyList::Array* dictionaries(const PropertyList& list, std::string_view key) {
  const auto* array = list.array(key);
  // An empty array passes, because all_of holds for no elements; it then yields an empty list
  // rather than nothing.
  if (!array || !std::all_of(array->begin(), array->end(), [](const PropertyList& element) {
        return element.dictionary() != nullptr;
      })) {
    return nullptr;
  }
  return array;
}

}  // namespace

std::optional<std::vector<std::string>> mountPoints(const PropertyList& image) {
  const auto* entities = dictionaries(image, "system-entities");
  if (!entities) {
    return std::nullopt;
  }
  std::vector<std::string> points;
  for (const auto& entity : *entities) {
    // Entities without a mount point are skipped: three entities of which one is mounted give one
    // path.
    if (const std::string* mountPoint = entity.string("mount-point")) {
      points.push_back(*mountPoint);
    }
  }
  return points;
}

const PropertyList::Array* images(const PropertyList& information) {
  return dictionaries(information, "images");
}

std::vector<std::string> attachedMountPoints(const PropertyList& information) {
  std::vector<std::string> points;
  if (const auto* attached = images(information)) {
    for (const auto& image : *attached) {
      // An unreadable image is passed over, and the others still count.
      if (auto imagePoints = mountPoints(image)) {
        points.insert(points.end(), imagePoints->begin(), imagePoints->end());
      }
    }
  }
  return points;
}

}  // namespace Platform::DiskImageInfo
