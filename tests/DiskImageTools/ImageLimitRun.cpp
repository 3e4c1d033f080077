#include "ImageLimitRun.hpp"

#include <string>

namespace TalvoTest {

ToolResult attachWithinMemoryLimit(const ToolHost& host, const std::filesystem::path& image) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string limit = "unlimited";
#else
  const std::string limit = std::to_string(attachAddressSpace >> 10);
#endif
  // The shell sets the limit for itself and then becomes the tool.
  return runTool("/bin/sh",
                 {"-c", "ulimit -v " + limit + " && exec \"$0\" \"$@\"", toolPath("hdiutil"),
                  "attach", "-plist", image.string()},
                 host.environment());
}

}  // namespace TalvoTest
