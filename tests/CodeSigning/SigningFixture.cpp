#include "CodeSigning/SigningFixture.hpp"

#include <algorithm>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "Platform/CodeSigningCrypto.hpp"

namespace SigningTest {

namespace fs = std::filesystem;
namespace Crypto = Platform::Crypto;

std::string infoPlist(const std::string& identifier, const std::string& version,
                      const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>" +
         executable +
         "</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
         identifier +
         "</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
         version +
         "</string>\n"
         "\t<key>CFBundleVersion</key>\n\t<string>" +
         version +
         "</string>\n"
         "</dict>\n</plist>\n";
}

fs::path makeBundle(const fs::path& directory, const std::string& identifier) {
  fs::path app = directory / "Talvo.app";
  writeFile(app / "Contents/Info.plist", infoPlist(identifier, "1.2.3"));
  writeFile(app / "Contents/MacOS/Talvo", "#!/bin/sh\necho talvo\n", 0755);
  writeFile(app / "Contents/Resources/readme.txt", "Talvo resources\n");
  writeFile(app / "Contents/Resources/en.lproj/strings.json", "{\"hello\":\"Hello\"}\n");
  fs::create_symlink("readme.txt", app / "Contents/Resources/current.txt");
  fs::path helper = app / "Contents/Frameworks/Helper.framework";
  writeFile(helper / "Contents/Info.plist", infoPlist(identifier + ".helper", "1.2.3", "Helper"));
  writeFile(helper / "Contents/MacOS/Helper", "helper binary\n", 0755);
  return app;
}

Platform::CodeSigning::SigningIdentity signingIdentity(
    const PublisherIdentity::Issued& leaf,
    const std::vector<const PublisherIdentity::Issued*>& chain) {
  Platform::CodeSigning::SigningIdentity identity;
  EVP_PKEY_up_ref(leaf.key.get());
  identity.key.reset(leaf.key.get());
  identity.certificate = Crypto::copy(leaf.certificate.get());
  for (const auto* issued : chain) {
    identity.chain.push_back(Crypto::copy(issued->certificate.get()));
  }
  return identity;
}

Platform::CodeSigning::SigningIdentity signingIdentity(
    const PublisherIdentity::Identity& identity) {
  return signingIdentity(identity.leaf, {&identity.intermediate, &identity.root});
}

Platform::System systemTrusting(const fs::path& directory,
                                const std::vector<const PublisherIdentity::Issued*>& anchors) {
  Platform::System system = Platform::System::current();
  std::string pem;
  for (const auto* anchor : anchors) {
    pem += Crypto::pemEncode(anchor->certificate.get());
  }
  system.codeSigningAnchors = directory / "anchors.pem";
  writeFile(system.codeSigningAnchors, pem);
  return system;
}

void writeIdentity(const PublisherIdentity::Identity& identity, const fs::path& directory) {
  PublisherIdentity::write(identity, directory);
}

std::vector<std::string> regularFiles(const fs::path& root) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file() && !it->is_symlink()) {
      files.push_back(fs::relative(it->path(), root).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace SigningTest
