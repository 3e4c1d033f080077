#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/PropertyList.hpp"

// The disk-image tool's property lists. An image is a dictionary whose "system-entities" array
// holds one dictionary per entity of the image (partition scheme, partitions, volumes); a mounted
// volume's entity carries its "mount-point". The attach output (hdiutil attach -plist) is one such
// image; the information output (hdiutil info -plist) lists every attached image under "images".
namespace Platform::DiskImageInfo {

// The mount points of the image's entities, in order. Nothing when "system-entities" is missing
// or holds anything but dictionaries, as output of another shape is not the tool's.
std::optional<std::vector<std::string>> mountPoints(const PropertyList& image);

// The images of the information output ("images"); nothing when it is missing or holds anything
// but dictionaries.
const PropertyList::Array* images(const PropertyList& information);

// The mount points of every attached image in the information output, image by image. An image
// whose entities cannot be read adds none; "images" missing or holding anything but dictionaries
// gives none at all.
std::vector<std::string> attachedMountPoints(const PropertyList& information);

}  // namespace Platform::DiskImageInfo
