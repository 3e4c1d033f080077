#include <gtest/gtest.h>

#include "CodeSigning/SigningFixture.hpp"
#include "Platform/CodeSignatureVerifier.hpp"
#include "Platform/CodeSigning.hpp"
#include "Platform/SystemPolicy.hpp"
#include "support/TestCertificates.hpp"

// Publishers make their certificate authorities with whatever tools they have, not with ours:
// RSA or EC keys, a root that signs the leaf itself or through an intermediate, and the chain
// handed to codesign in a file of its own, after the leaf in the certificate file, or not at all
// when the anchors alone complete it. Each of these must sign, verify and be admitted to run.

namespace {

namespace fs = std::filesystem;
namespace CS = Platform::CodeSigning;
using namespace SigningTest;
using TalvoTest::CertificateRequest;
using TalvoTest::KeyType;
using TalvoTest::TestCertificate;

const std::string codesign = std::string(TALVO_TOOLS_DIR) + "/codesign";
const std::string spctl = std::string(TALVO_TOOLS_DIR) + "/spctl";
const std::string team = "ABCDE12345";
const char* const requirement =
    "anchor apple generic and identifier \"com.example.talvo\" and certificate "
    "leaf[subject.OU] = \"ABCDE12345\"";

// Which certificates the publisher hands over, and how.
enum class Chain {
  none,                        // --cert leaf.pem alone
  intermediate,                // --chain intermediate.pem
  intermediateAndRoot,         // --chain with the intermediate, then the root
  rootFirst,                   // --chain with the root, then the intermediate
  inCertificateFile,           // --cert with the leaf, the intermediate and the root
  leafAgainInChain,            // --chain with the leaf, the intermediate and the root
  certificateListedTwice,      // --chain with the intermediate, the root and the intermediate
  chainFileAndCertificateFile  // the same issuers both after the leaf and in --chain
};

struct Authority {
  const char* name;
  KeyType rootKey, leafKey;
  bool intermediate;
  Chain chain;
};

void PrintTo(const Authority& authority, std::ostream* out) {
  *out << authority.name;
}

CertificateRequest authorityRequest(const std::string& name, KeyType key) {
  CertificateRequest request;
  request.subject = {{"CN", name}, {"O", "Example Publisher"}, {"C", "US"}};
  request.certificateAuthority = true;
  request.keyType = key;
  return request;
}

// A Developer ID leaf as a publisher writes one: the team twice, as the subject's OU and at the
// end of its common name, and code signing as its one extended key usage.
CertificateRequest leafRequest(KeyType key) {
  CertificateRequest request;
  request.subject = {{"CN", "Developer ID Application: Example Publisher (" + team + ")"},
                     {"OU", team},
                     {"O", "Example Publisher"},
                     {"C", "US"}};
  request.extendedKeyUsage = {"codeSigning"};
  request.keyType = key;
  return request;
}

class OutsideAuthority : public testing::TestWithParam<Authority> {
 public:
  void SetUp() override {
    const Authority& authority = GetParam();
    root = TestCertificate::selfSigned(authorityRequest("Example Root CA", authority.rootKey));
    const TestCertificate* issuer = &*root;
    if (authority.intermediate) {
      intermediate = root->issue(authorityRequest("Example Intermediate CA", authority.rootKey));
      issuer = &*intermediate;
    }
    leaf = issuer->issue(leafRequest(authority.leafKey));
    writeFile(platform() / "anchors.pem", root->certificatePEM());
    app = makeBundle(directory.path());
  }

  fs::path platform() const { return directory / "platform"; }
  std::map<std::string, std::string> environment() const {
    return {{"TALVO_PLATFORM_ROOT", platform().string()}};
  }
  std::string issuersPEM() const {
    return (intermediate ? intermediate->certificatePEM() : "") + root->certificatePEM();
  }

  // The codesign --sign arguments for the authority's way of handing over the chain.
  std::vector<std::string> signArguments() const {
    fs::path key = directory / "leaf.key", certificate = directory / "leaf.pem",
             chainFile = directory / "chain.pem";
    leaf->writePrivateKey(key);
    std::string leafPEM = leaf->certificatePEM();
    std::string intermediatePEM = intermediate ? intermediate->certificatePEM() : "";
    std::optional<std::string> chain;
    switch (GetParam().chain) {
      case Chain::none:
        break;
      case Chain::intermediate:
        chain = intermediatePEM;
        break;
      case Chain::intermediateAndRoot:
        chain = issuersPEM();
        break;
      case Chain::rootFirst:
        chain = root->certificatePEM() + intermediatePEM;
        break;
      case Chain::inCertificateFile:
        leafPEM += issuersPEM();
        break;
      case Chain::leafAgainInChain:
        chain = leafPEM + issuersPEM();
        break;
      case Chain::certificateListedTwice:
        chain = issuersPEM() + intermediatePEM;
        break;
      case Chain::chainFileAndCertificateFile:
        chain = issuersPEM();
        leafPEM += issuersPEM();
        break;
    }
    writeFile(certificate, leafPEM);
    std::vector<std::string> arguments = {"--sign", key.string(), "--cert", certificate.string()};
    if (chain) {
      writeFile(chainFile, *chain);
      arguments.insert(arguments.end(), {"--chain", chainFile.string()});
    }
    arguments.insert(arguments.end(),
                     {"--identifier", "com.example.talvo", "--deep", app.string()});
    return arguments;
  }

  ProcessResult run(const std::string& tool, const std::vector<std::string>& arguments) const {
    return runProgram(tool, arguments, environment());
  }
  ProcessResult verify() const {
    return run(codesign,
               {"--verify", "--strict", "--deep", "--requirement", requirement, app.string()});
  }
  ProcessResult assess() const {
    return run(spctl, {"--assess", "--type", "execute", app.string()});
  }

  TemporaryDirectory directory;
  std::optional<TestCertificate> root, intermediate;
  std::optional<TestCertificate> leaf;
  fs::path app;
};

TEST_P(OutsideAuthority, SignsVerifiesAndIsAdmitted) {
  auto signing = run(codesign, signArguments());
  ASSERT_EQ(signing.status, 0) << signing.error;
  auto verified = verify();
  EXPECT_EQ(verified.status, 0) << verified.error;
  auto assessed = assess();
  EXPECT_EQ(assessed.status, 0) << assessed.error;

  // Another team's requirement, or a root the system does not trust, still fails.
  EXPECT_EQ(run(codesign, {"--verify", "--requirement", "certificate leaf[subject.OU] = \"OTHER\"",
                           app.string()})
                .status,
            1);
  writeFile(platform() / "anchors.pem",
            TestCertificate::selfSigned(authorityRequest("Example Root CA", GetParam().rootKey))
                .certificatePEM());
  EXPECT_EQ(verify().status, 1);
  EXPECT_EQ(assess().status, 3);
}

const Authority authorities[] = {
    {"RSARootSignsTheLeaf", KeyType::rsa2048, KeyType::rsa2048, false, Chain::none},
    {"RSARootSignsTheLeafRootInChain", KeyType::rsa2048, KeyType::rsa2048, false,
     Chain::intermediateAndRoot},
    {"RSAIntermediateOnlyInChain", KeyType::rsa2048, KeyType::rsa2048, true, Chain::intermediate},
    {"RSAIntermediateAndRoot", KeyType::rsa2048, KeyType::rsa2048, true,
     Chain::intermediateAndRoot},
    {"RSARootListedFirst", KeyType::rsa2048, KeyType::rsa2048, true, Chain::rootFirst},
    {"ECRootSignsTheLeaf", KeyType::ecP256, KeyType::ecP256, false, Chain::none},
    {"ECIntermediateAndRoot", KeyType::ecP256, KeyType::ecP256, true, Chain::intermediateAndRoot},
    {"RSAAuthorityECLeaf", KeyType::rsa2048, KeyType::ecP256, true, Chain::intermediateAndRoot},
    {"ECAuthorityRSALeaf", KeyType::ecP256, KeyType::rsa2048, true, Chain::intermediate},
    {"Ed25519AuthorityRSALeaf", KeyType::ed25519, KeyType::rsa2048, true,
     Chain::intermediateAndRoot},
    {"Ed25519RootSignsAnRSALeaf", KeyType::ed25519, KeyType::rsa2048, false, Chain::none},
    {"ChainAfterTheLeafInTheCertificateFile", KeyType::rsa2048, KeyType::rsa2048, true,
     Chain::inCertificateFile},
    {"ChainFileRepeatsTheLeaf", KeyType::ecP256, KeyType::ecP256, true, Chain::leafAgainInChain},
    {"ChainFileListsACertificateTwice", KeyType::rsa2048, KeyType::rsa2048, true,
     Chain::certificateListedTwice},
    {"IssuersInBothFiles", KeyType::ecP256, KeyType::ecP256, true,
     Chain::chainFileAndCertificateFile},
};

INSTANTIATE_TEST_SUITE_P(Chains, OutsideAuthority, testing::ValuesIn(authorities),
                         [](const auto& info) { return std::string(info.param.name); });

// Every byte of the signature file matters, whatever it is changed to. The names of the
// algorithms lie outside what is signed (RSA's NULL parameter, an ECDSA name one byte away from
// the next digest's), so each byte is tried with several values, not only with a flipped bit.
// The walk checks each changed signature in memory with the signer check that the installer's
// check and the assessment both begin with; the files on disk tie the two together.
class OutsideAuthoritySignature : public ::testing::TestWithParam<KeyType> {};

TEST_P(OutsideAuthoritySignature, NoChangedByteOfTheSignatureFileIsAccepted) {
  const KeyType key = GetParam();
  TemporaryDirectory directory;
  auto root = TestCertificate::selfSigned(authorityRequest("Example Root CA", key));
  auto intermediate = root.issue(authorityRequest("Example Intermediate CA", key));
  auto leaf = intermediate.issue(leafRequest(key));
  const fs::path folder = directory.path();
  Platform::System system;
  system.home = folder;
  system.codeSigningAnchors = folder / "anchors.pem";
  writeFile(system.codeSigningAnchors, root.certificatePEM());
  leaf.writeCertificate(folder / "leaf.pem");
  leaf.writePrivateKey(folder / "leaf.key");
  writeFile(folder / "chain.pem", intermediate.certificatePEM() + root.certificatePEM());
  auto app = makeBundle(folder);
  CS::signBundle(
      app,
      CS::SigningIdentity::read(folder / "leaf.key", folder / "leaf.pem", folder / "chain.pem"),
      "com.example.talvo", true);

  auto code = CS::createStaticCode(app);
  ASSERT_EQ(CS::checkValidity(*code.value, 25, CS::createRequirement(requirement).value, system),
            CS::success);
  ASSERT_TRUE(Platform::SystemPolicy::assessExecution(app, system).accepted);

  const fs::path signature = app / "Contents/_CodeSignature/CodeSignature";
  const std::string seal = readFile(app / "Contents/_CodeSignature/CodeResources");
  const std::string original = readFile(signature);
  auto accepted = [&](const std::string& bytes) {
    return CS::verifySigner(seal, bytes, system.codeSigningAnchors).status == CS::success;
  };
  ASSERT_TRUE(accepted(original));
  auto anyChangeAccepted = [&](std::size_t offset) {
    auto byte = static_cast<unsigned char>(original[offset]);
    for (unsigned char replacement :
         {static_cast<unsigned char>(byte ^ 0xFF), static_cast<unsigned char>(byte + 1),
          static_cast<unsigned char>(0)}) {
      std::string changed = original;
      changed[offset] = static_cast<char>(replacement);
      if (replacement != byte && accepted(changed)) {
        return true;
      }
    }
    return false;
  };
  EXPECT_EQ(offsetsAccepted(original.size(), anyChangeAccepted), std::vector<std::size_t>{})
      << "bytes of the signature that can be changed (to its complement, its successor or 0)";

  // The same refusal through the bundle on disk, for a changed byte in the signed digest's
  // neighbourhood (the end of the file holds the signature value).
  std::string changed = original;
  changed.back() = static_cast<char>(changed.back() ^ 0x01);
  writeFile(signature, changed);
  EXPECT_NE(CS::checkValidity(*code.value, 25, std::nullopt, system), CS::success);
  EXPECT_FALSE(Platform::SystemPolicy::assessExecution(app, system).accepted);
  writeFile(signature, original);
  EXPECT_EQ(CS::checkValidity(*code.value, 25, std::nullopt, system), CS::success);
}

// RSA (PKCS#1 v1.5) signatures depend on nothing but the key and the message: signed at a stated
// time, the same bundle gives the same signature file byte for byte, which the signing time it
// states makes it differ from.
TEST(SigningTime, AnRSASignatureAtAStatedTimeIsTheSameEachTime) {
  TemporaryDirectory directory;
  auto root = TestCertificate::selfSigned(authorityRequest("Example Root CA", KeyType::ed25519));
  auto leaf = root.issue(leafRequest(KeyType::rsa2048));
  const fs::path folder = directory.path();
  leaf.writeCertificate(folder / "leaf.pem");
  leaf.writePrivateKey(folder / "leaf.key");
  writeFile(folder / "chain.pem", root.certificatePEM());
  const auto identity =
      CS::SigningIdentity::read(folder / "leaf.key", folder / "leaf.pem", folder / "chain.pem");
  auto app = makeBundle(folder);
  const fs::path signature = app / "Contents/_CodeSignature/CodeSignature";
  auto signedAt = [&](std::time_t time) {
    CS::signBundle(app, identity, "com.example.talvo", true, time);
    return readFile(signature);
  };
  const std::string first = signedAt(1700000000);
  EXPECT_EQ(signedAt(1700000000), first);
  EXPECT_NE(signedAt(1700000001), first);
  // Long after 2049, the signing time is a GeneralizedTime and just as fixed.
  EXPECT_EQ(signedAt(2600000000), signedAt(2600000000));

  // The time stated is the signature's signing time.
  const std::string stated = signedAt(1700000000);
  Platform::Crypto::Bio bio = Platform::Crypto::memoryBio(stated);
  Platform::Crypto::ContentInfo cms(d2i_CMS_bio(bio.get(), nullptr));
  ASSERT_TRUE(cms);
  auto* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  auto* attribute =
      CMS_signed_get_attr(signer, CMS_signed_get_attr_by_NID(signer, NID_pkcs9_signingTime, -1));
  ASSERT_NE(attribute, nullptr);
  auto* time = X509_ATTRIBUTE_get0_data(attribute, 0, V_ASN1_UTCTIME, nullptr);
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(static_cast<ASN1_TIME*>(time), 1700000000), 0);

  Platform::System system;
  system.home = folder;
  system.codeSigningAnchors = folder / "anchors.pem";
  writeFile(system.codeSigningAnchors, root.certificatePEM());
  auto code = CS::createStaticCode(app);
  EXPECT_EQ(CS::checkValidity(*code.value, 25, CS::createRequirement(requirement).value, system),
            CS::success);
  EXPECT_TRUE(Platform::SystemPolicy::assessExecution(app, system).accepted);
}

// An Ed25519 leaf is refused when signing, with a reason, rather than with OpenSSL's words.
TEST(SigningTime, AnEd25519LeafIsRefusedWithItsReason) {
  TemporaryDirectory directory;
  auto root = TestCertificate::selfSigned(authorityRequest("Example Root CA", KeyType::ed25519));
  auto leaf = root.issue(leafRequest(KeyType::ed25519));
  const fs::path folder = directory.path();
  leaf.writeCertificate(folder / "leaf.pem");
  leaf.writePrivateKey(folder / "leaf.key");
  auto app = makeBundle(folder);
  try {
    CS::signBundle(app, CS::SigningIdentity::read(folder / "leaf.key", folder / "leaf.pem", {}),
                   "com.example.talvo", true);
    ADD_FAILURE() << "an Ed25519 leaf signed";
  } catch (const Platform::CodeSigningError& error) {
    EXPECT_NE(std::string(error.what()).find("sign with an RSA key"), std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(fs::exists(app / "Contents/_CodeSignature/CodeSignature"));
}

INSTANTIATE_TEST_SUITE_P(Keys, OutsideAuthoritySignature,
                         ::testing::Values(KeyType::rsa2048, KeyType::ecP256),
                         [](const auto& info) {
                           return std::string(info.param == KeyType::rsa2048 ? "RSA" : "EC");
                         });

}  // namespace
