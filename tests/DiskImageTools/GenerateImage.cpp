// Writes a generated image (see GeneratedImage.hpp), for benchmarks and by hand:
//   generate-image OUT DEPTH FOLDER_NAME_LENGTH ENTRIES [NAME_LENGTH [SPREAD]]
#include <cstdio>
#include <exception>
#include <string>

#include "GeneratedImage.hpp"

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fputs(
        "usage: generate-image OUT DEPTH FOLDER_NAME_LENGTH ENTRIES [NAME_LENGTH [SPREAD]]\n",
        stderr);
    return 2;
  }
  try {
    TalvoTest::TreeShape shape;
    shape.depth = std::stoul(argv[2]);
    shape.folderNameLength = std::stoul(argv[3]);
    shape.entries = std::stoul(argv[4]);
    if (argc > 5) {
      shape.nameLength = std::stoul(argv[5]);
    }
    if (argc > 6) {
      shape.spread = std::stoul(argv[6]);
    }
    TalvoTest::writeGeneratedImage(argv[1], shape);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "generate-image: %s\n", error.what());
    return 1;
  }
  return 0;
}
