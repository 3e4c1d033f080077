#pragma once

#include <exception>
#include <string>

namespace InstallerCore {

// The text of a failure for the system log and for telling failures apart: what() of a
// std::exception, "Unknown error" for anything else thrown.
std::string describe(const std::exception_ptr& failure);

}  // namespace InstallerCore
