#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace TalvoTest {

// What another account on a shared machine can leave where a file is read: each plants itself
// at a name (whose folder exists) and is refused by the bounded read without blocking, within
// bounded memory.
struct HostileFile {
  std::string name;
  std::function<void(const std::filesystem::path& at)> plant;
  std::errc refusal;  // the errno Platform::readFile refuses it with
};

// A FIFO nobody writes to (a blocking open would wait for ever), a link to /dev/zero (endless
// bytes), a sparse file of 1 GiB (costs its writer nothing) and a directory.
const std::vector<HostileFile>& hostileFiles();

}  // namespace TalvoTest
