/*
 * Runs command-line tools and captures their results, with small helpers to split output, locate
 * tools and create files with an exact mode. runTool() merges the environment, starts the process,
 * drains both pipes and only then collects the status.
 */
#include "support/Tools.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "Platform/Process.hpp"

extern char** environ;

namespace TalvoTest {

ToolResult runTool(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    auto name = text.substr(0, text.find('='));
    // Inherited entries that the caller overrides are dropped here, so no name appears twice. An
    // override with an empty value is not added back below, which unsets it.
    if (!environment.contains(name)) {
      entries.push_back(std::move(text));
    }
  }
  for (const auto& [name, value] : environment) {
    if (!value.empty()) {
      entries.push_back(name + "=" + value);
    }
  }
  Platform::ProcessOptions options;
  options.input = Platform::StandardStream::nullDevice;
  options.output = Platform::StandardStream::pipe;
  options.error = Platform::StandardStream::pipe;
  options.environment = std::move(entries);
  Platform::Process process(executable, arguments, options);
  // Reading comes before waiting: a tool that filled a pipe nobody reads would block, and the wait
  // would not end.
  auto streams = process.readOutputAndError();
  auto termination = process.wait();
  return {termination.status, std::move(streams.output), std::move(streams.error)};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Without a final line feed, end is npos and substr stops at the end of the text. "a\n\nb"
    // gives "a", "" and "b"; "a\n" gives just "a".
    result.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return result;
}

bool isOneLine(const std::string& text) {
  // The empty check is needed because size() - 1 would wrap round to npos, which is also what find
  // returns, so empty text would pass.
  return !text.empty() && text.find('\n') == text.size() - 1;
}

std::string toolPath(const std::string& name) {
  return (std::filesystem::path(TALVO_TOOLS_DIR) / name).string();
}

void createFile(const std::filesystem::path& file, const std::string& bytes, unsigned mode) {
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path());
  }
  {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream) {
      throw std::system_error(errno, std::generic_category(), "write " + file.string());
    }
  }
  // Applied after writing, so a read-only mode such as 0444 does not hinder the write, and chmod
  // is not subject to the umask.
  if (::chmod(file.c_str(), static_cast<mode_t>(mode)) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + file.string());
  }
}

}  // namespace TalvoTest
