#include <gtest/gtest.h>

#include "CodeSigning/SigningFixture.hpp"
#include "Platform/CodeSignatureVerifier.hpp"
#include "Platform/CodeSigning.hpp"
#include "Platform/SystemPolicy.hpp"
#include "support/HostileFiles.hpp"

namespace {

namespace fs = std::filesystem;
namespace CS = Platform::CodeSigning;
using namespace SigningTest;

// Every byte of every file of a signed bundle, the signature files and the nested bundle's
// included, matters: flipping any one of them makes the installer's check refuse the bundle.
// The bundle's own signature files, whose structure OpenSSL parses leniently, are tried at every
// byte, in memory, against the signer check that the installer's check begins with; the other
// files, which are compared by digest, at every seventh, on disk, through the whole check.
// A bundle signed deeply by a publisher of its own, and a host profile trusting that publisher.
struct SignedApp {
  TemporaryDirectory directory;
  PublisherIdentity::Identity identity =
      PublisherIdentity::create("ABCDE12345", "Example Publisher");
  Platform::System system = systemTrusting(directory.path(), {&identity.root});
  fs::path app = [this] {
    auto bundle = makeBundle(directory.path());
    CS::signBundle(bundle, signingIdentity(identity), "com.example.talvo", true);
    return bundle;
  }();
  CS::Result<CS::StaticCode> code = CS::createStaticCode(app);
};

TEST(EveryByte, OfEveryFileIsCoveredByTheSignature) {
  SignedApp signedApp;
  const auto& [directory, identity, system, app, code] = signedApp;
  auto requirement = CS::createRequirement(
      "anchor apple generic and identifier \"com.example.talvo\" and certificate "
      "leaf[subject.OU] = \"ABCDE12345\"");
  ASSERT_EQ(CS::checkValidity(*code.value, 25, requirement.value, system), CS::success);

  auto files = regularFiles(app);
  ASSERT_GE(files.size(), 9u);
  for (const auto& file : files) {
    fs::path path = app / file;
    const std::string original = readFile(path);
    auto mode = fs::status(path).permissions();
    if (file.rfind("Contents/_CodeSignature/", 0) == 0) {
      continue;
    }
    for (std::size_t offset = 0; offset < original.size(); offset += 7) {
      // One bit per byte, walking through the bit positions from byte to byte.
      auto mask = static_cast<unsigned char>(1U << (offset % 8));
      std::string changed = original;
      changed[offset] = static_cast<char>(changed[offset] ^ mask);
      writeFile(path, changed, static_cast<unsigned>(mode));
      ASSERT_NE(CS::checkValidity(*code.value, 25, requirement.value, system), CS::success)
          << file << " byte " << offset << " mask " << int(mask);
    }
    writeFile(path, original, static_cast<unsigned>(mode));
  }
  EXPECT_EQ(CS::checkValidity(*code.value, 25, requirement.value, system), CS::success);

  const std::string seal = readFile(app / "Contents/_CodeSignature/CodeResources");
  const std::string signature = readFile(app / "Contents/_CodeSignature/CodeSignature");
  auto signed_ = [&](const std::string& resources, const std::string& cms) {
    return CS::verifySigner(resources, cms, system.codeSigningAnchors).status == CS::success;
  };
  ASSERT_TRUE(signed_(seal, signature));
  for (bool walkingSeal : {true, false}) {
    const std::string& original = walkingSeal ? seal : signature;
    auto flipAccepted = [&](std::size_t offset) {
      // One bit per byte, walking through the bit positions from byte to byte.
      auto mask = static_cast<unsigned char>(1U << (offset % 8));
      std::string changed = original;
      changed[offset] = static_cast<char>(changed[offset] ^ mask);
      return walkingSeal ? signed_(changed, signature) : signed_(seal, changed);
    };
    EXPECT_EQ(offsetsAccepted(original.size(), flipAccepted), std::vector<std::size_t>{})
        << (walkingSeal ? "CodeResources" : "CodeSignature") << " bytes that can be flipped";
  }
}

// What another account could leave in place of a seal or signature (of the bundle or of its
// nested framework) is refused at once by the bounded read: no wait on a FIFO, no endless read
// of a device, no gibibyte read into memory.
TEST(PlantedSignatureFiles, AreRefusedWithoutBlocking) {
  SignedApp signedApp;
  const auto& [directory, identity, system, app, code] = signedApp;
  const fs::path helper = "Contents/Frameworks/Helper.framework/";
  for (const fs::path& relative : {fs::path("Contents/_CodeSignature/CodeResources"),
                                   fs::path("Contents/_CodeSignature/CodeSignature"),
                                   helper / "Contents/_CodeSignature/CodeResources"}) {
    const auto path = app / relative;
    const std::string original = readFile(path);
    for (const auto& planted : TalvoTest::hostileFiles()) {
      SCOPED_TRACE(relative.string() + ": " + planted.name);
      fs::remove(path);
      planted.plant(path);
      EXPECT_NE(CS::checkValidity(*code.value, 25, std::nullopt, system), CS::success);
      fs::remove_all(path);
    }
    writeFile(path, original, 0644);
  }
  EXPECT_EQ(CS::checkValidity(*code.value, 25, std::nullopt, system), CS::success);
}

}  // namespace
