#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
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

// Starts `program` (an open file, so that another user can run it from a folder it cannot
// reach) with the arguments `argv` (argv[0] whatever the caller claims), as `user` when one is
// given, and returns its process identifier once it runs: the status pipe closes on exec, or
// carries the errno of a start that failed (thrown as std::system_error). The caller stops and
// reaps it.
pid_t startProgram(int program, const std::vector<std::string>& argv,
                   std::optional<uid_t> user = std::nullopt);

}  // namespace TalvoTest
