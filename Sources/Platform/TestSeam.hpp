#pragma once

#include <filesystem>
#include <string_view>

// Seams for tests, and nothing else: the shipped library defines each function below as a weak
// symbol that does nothing, and a test program that defines its own (a strong definition in one
// of its own sources, never in a static library) replaces it at link time. So tests watch and
// stop the object that ships, without a second build of it and without any state in it.
//
//   // in a test program's source
//   void Platform::Testing::transactionStep(std::string_view step) {
//     if (step == "exchanged") throw std::runtime_error("stop here");
//   }
namespace Platform::Testing {

// Called by the install transaction after each of its steps from the staging directory on (and
// each step of its rollback), with the step's name. A test may throw from it: the transaction then
// fails there, as if that step's next action had failed.
void transactionStep(std::string_view step);

// The durable file steps: a flush of a file's content, a flush of a directory (which makes a
// rename or creation in it durable), a rename, an exchange of two names.
enum class FileStep { fileFlushed, directoryFlushed, renamed, exchanged };

// Called by the file layer just before it makes each such step, with the names involved (`first`
// the file or directory flushed, or the name renamed or exchanged; `second` its new name or the
// other name, else empty). Returns 0 to let the step happen, or an errno that the step then fails
// with, as if the system had refused it. The default returns 0.
int fileStep(FileStep step, const std::filesystem::path& first,
             const std::filesystem::path& second) noexcept;

}  // namespace Platform::Testing
