#pragma once

#include <optional>
#include <string>

// The rules that keep an image's contents inside its volume. Pure functions of the names, so
// that images are judged the same way when they are made and when they are attached.
namespace DiskImage {

// Why `path` (an entry's name relative to the volume root) is not acceptable, or nothing when it
// is: it must be relative, non-empty, and free of empty, "." and ".." components.
std::optional<std::string> entryPathProblem(const std::string& path);

// Why a symbolic link at `linkPath` (relative to the volume root) with the given target could
// lead out of the volume, or nothing when it cannot: the target must be relative, and may climb
// with ".." only at its start and never above the volume root. A ".." after other components is
// refused because the component before it may itself be a link that moves upwards.
std::optional<std::string> linkTargetProblem(const std::string& linkPath,
                                             const std::string& target);

// The volume name as it may name a directory: trailing blanks dropped, "/" shown as ":" (as the
// system's file manager does), control characters replaced; "Untitled" when nothing is left or
// the name is "." or "..".
std::string mountableVolumeName(const std::string& name);

// Why `name` cannot be an image's volume name: empty, longer than the 32 bytes an ISO 9660 volume
// descriptor holds, or holding control characters, "/" or trailing blanks.
std::optional<std::string> volumeNameProblem(const std::string& name);

}  // namespace DiskImage
