#pragma once

#include <filesystem>
#include <optional>
#include <string>

// What the sample application knows about itself: where its bundle is, which version it is,
// and the record of its launches.
namespace SampleLaunch {

// The bundle whose Contents/MacOS holds `executable` ("X.app"), or nothing.
std::optional<std::filesystem::path> bundleOf(const std::filesystem::path& executable);

// The bundle's CFBundleShortVersionString, or nothing when it cannot be read.
std::optional<std::string> bundleVersion(const std::filesystem::path& bundle);

// Appends {"version":…,"pid":…,"executable":…} and a line feed to
// `home`/.talvo-sample/launches.jsonl (the folder is created 0700, the file 0600), in one write
// so that launches at the same moment never mix their lines. Throws std::system_error.
void recordLaunch(const std::filesystem::path& home, const std::string& version, long pid,
                  const std::string& executable);

// Seconds from TALVO_SAMPLE_QUIT_AFTER's text: a non-negative decimal number, else nothing.
std::optional<double> quitAfter(const char* text);

}  // namespace SampleLaunch
