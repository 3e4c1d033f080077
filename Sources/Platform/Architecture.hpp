#pragma once

#include <string>

namespace Platform {

// The processor architecture of the machine's hardware: "arm64" for 64-bit ARM, "x86_64" for
// 64-bit Intel, else the system's own name for it. It is the hardware's even when this process
// runs translated: on a Mac with Apple silicon a process that Rosetta translates still gets
// "arm64". A macOS layer therefore asks sysctlbyname("hw.optional.arm64"), which is 1 on Apple
// silicon for every process and absent on Intel Macs, not uname, which names the architecture
// the process runs as (sysctlbyname("sysctl.proc_translated") says whether it is translated).
// On Linux, the kernel's machine name (uname). Throws std::system_error when the system cannot
// say.
std::string hardwareArchitecture();

}  // namespace Platform
