#include "ImageLimitRun.hpp"

#include <string>

namespace TalvoTest {

ToolResult attachWithinMemoryLimit(const ToolHost& host, const std::filesystem::path& image) {
  const std::string limit = memoryLimited ? std::to_string(attachAddressSpace >> 10) : "unlimited";
  // The shell sets the limit for itself and then becomes the tool.
  return runTool("/bin/sh",
                 {"-c", "ulimit -v " + limit + " && exec \"$0\" \"$@\"", toolPath("hdiutil"),
                  "attach", "-plist", image.string()},
                 host.environment());
}

}  // namespace TalvoTest
