# The project's version in one generated header, TalvoVersion.hpp, for every program that tells
# its version (the tools' --version, the installer's). Link the interface target TalvoVersion.
configure_file("${CMAKE_CURRENT_LIST_DIR}/TalvoVersion.hpp.in"
  "${PROJECT_BINARY_DIR}/generated/TalvoVersion.hpp" @ONLY)
add_library(TalvoVersion INTERFACE)
target_include_directories(TalvoVersion INTERFACE "${PROJECT_BINARY_DIR}/generated")
