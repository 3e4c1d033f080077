#pragma once

namespace ToolOptions {

// Asks the system to end this tool (SIGTERM) when the thread that started it ends, however that
// program ends, SIGKILL included: a tool that writes (a volume, a copy) never goes on writing
// where the program's next run is settling what it left. Nothing on systems without it.
void endWithParent() noexcept;

}  // namespace ToolOptions
