#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace TalvoTest {

// The arguments of the release tool's `identity` command: a publisher chain for `team` in `out`.
std::vector<std::string> identityArguments(const std::string& team, const std::string& name,
                                           const std::filesystem::path& out);

// The arguments of the release tool's `build` command: `app` released as `version` under
// `bundleID`, signed with the identity in `identity`, into `out`.
std::vector<std::string> buildArguments(const std::filesystem::path& app,
                                        const std::filesystem::path& identity,
                                        const std::filesystem::path& out,
                                        const std::string& version = "2.14.0",
                                        const std::string& bundleID = "com.example.talvo");

}  // namespace TalvoTest
