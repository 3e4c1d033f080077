/*
 * Lays out the command lines with which the tests start the release tool; values are passed on
 * unchecked, so tests can also hand in ones the tool must refuse.
 */
#include "ReleaseCommands.hpp"

namespace TalvoTest {

std::vector<std::string> identityArguments(const std::string& team, const std::string& name,
                                           const std::filesystem::path& out) {
  return {"identity", "--team", team, "--name", name, "--out", out.string()};
}

std::vector<std::string> buildArguments(const std::filesystem::path& app,
                                        const std::filesystem::path& identity,
                                        const std::filesystem::path& out,
                                        const std::string& version, const std::string& bundleID) {
  // Each path is one element, so a space in it needs no quoting here.
  return {"build",  "--app",      app.string(),      "--version", version,     "--bundle-id",
          bundleID, "--identity", identity.string(), "--out",     out.string()};
}

}  // namespace TalvoTest
