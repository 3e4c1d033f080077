#pragma once

#include <functional>

namespace TalvoTest {

// Runs `action` in a child process that has no privilege over files (as root, the child takes
// the identity of "nobody", whom a test's 0700 folders shut out, and whom a file's permissions
// bind); returns the child's exit status, or -1 when the child failed to start or died. The
// child is a fork of the test process: `action` must need nothing that another thread of the
// test holds (no server, no lock).
int runUnprivileged(const std::function<int()>& action);

}  // namespace TalvoTest
