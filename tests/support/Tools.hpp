#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace TalvoTest {

// What a finished tool left behind: its exit status (or signal number) and both output streams.
struct ToolResult {
  int status = 0;
  std::string output, error;
};

// Runs `executable` with separate arguments and this process's environment, with the entries of
// `environment` set (an empty value unsets the variable), and waits for it.
ToolResult runTool(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment = {});

// The lines of a tool's output, without their line feeds (a last line may lack one).
std::vector<std::string> lines(const std::string& text);
// Whether `text` is exactly one line that ends in a line feed, as a tool's usage error is.
bool isOneLine(const std::string& text);

// One of our command-line tools in the build tree (<build>/bin/NAME).
std::string toolPath(const std::string& name);

// Writes a whole file, creating its parent directories; `mode` is applied exactly.
void createFile(const std::filesystem::path& file, const std::string& bytes, unsigned mode = 0644);

}  // namespace TalvoTest
