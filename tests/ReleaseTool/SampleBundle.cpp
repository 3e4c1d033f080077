/*
 * Writes a small application bundle to disk for the release tests to build from or pack directly,
 * with infoPlist supplying the property lists.
 */
#include "SampleBundle.hpp"

#include "support/TemporaryDirectory.hpp"
#include "support/Tools.hpp"

namespace TalvoTest {

std::string infoPlist(const std::string& identifier, const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>Talvo</string>"
         "<key>CFBundleIdentifier</key><string>" +
         identifier + "</string><key>CFBundleShortVersionString</key><string>" + version +
         "</string><key>NSHighResolutionCapable</key><true/></dict></plist>\n";
}

std::filesystem::path makeApp(const std::filesystem::path& directory) {
  auto app = directory / "Talvo.app";
  // Differs from the com.example.talvo and 2.14.0 used for an image packed by hand, so that test
  // overwrites this file.
  createFile(app / "Contents/Info.plist", infoPlist("com.example.unset", "0.0.1"));
  createFile(app / "Contents/MacOS/Talvo", readFile("/bin/true"), 0755);
  createFile(app / "Contents/Resources/readme.txt", "Talvo\n");
  // The target is relative, so the link still resolves after the bundle is copied elsewhere.
  std::filesystem::create_symlink("readme.txt", app / "Contents/Resources/current.txt");
  createFile(app / "Contents/Frameworks/Helper.framework/Contents/Info.plist",
             infoPlist("com.example.helper", "1.0"));
  return app;
}

}  // namespace TalvoTest
