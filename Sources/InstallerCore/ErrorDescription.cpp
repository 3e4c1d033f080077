/*
 * Turns a captured exception into text by rethrowing it and catching by type.
 */
#include "InstallerCore/ErrorDescription.hpp"

namespace InstallerCore {

std::string describe(const std::exception_ptr& failure) {
  try {
    // Needs a non-null `failure`: rethrowing a null one is undefined behaviour.
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace InstallerCore
