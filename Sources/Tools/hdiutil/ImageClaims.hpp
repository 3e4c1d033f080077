#pragma once

#include <cstdint>
#include <string>

// What an ISO 9660 image claims about itself, checked before the image reader (libarchive) sees
// it: the reader trusts these claims, and an image built to exploit that makes it allocate
// gigabytes or go round for ever on a few bytes. Each check refuses with a Failure.
namespace DiskImage {

// The volume identifier of the image open at `imageFD`; a Failure when it holds no ISO 9660
// image.
std::string volumeName(int imageFD);

// Refuses volume descriptors whose block size is not 2048 bytes, whose root directory lies
// beyond the image's end, or whose volume is more than a little larger than the image.
void checkVolumeDescriptors(int imageFD, std::uint64_t imageSize);

// Refuses Rock Ridge continuation entries ("CE", which carry a record's further System Use
// entries into an area elsewhere) that could keep the reader from finishing: one that names the
// block it lies in, an area that names two continuations, or a chain of more continuations than
// any writer needs.
void checkContinuations(int imageFD, std::uint64_t imageSize);

}  // namespace DiskImage
