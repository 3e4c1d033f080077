#include <gtest/gtest.h>
#include <openssl/cms.h>

#include "CodeSigning/SigningFixture.hpp"
#include "Platform/CodeSigning.hpp"
#include "Platform/CodeSigningCrypto.hpp"
#include "Platform/SystemPolicy.hpp"
#include "support/TestCertificates.hpp"

// Leaves that a certificate authority may issue but that must not pass as a publisher's
// signing certificate: one that is itself an authority, and one that names several teams; and a
// signature that more than one of them signed.

namespace {

namespace fs = std::filesystem;
namespace CS = Platform::CodeSigning;
using namespace SigningTest;
using TalvoTest::CertificateRequest;
using TalvoTest::TestCertificate;

const std::string team = "ABCDE12345";

std::string requirementFor(const std::string& unit) {
  return "anchor apple generic and identifier \"com.example.talvo\" and certificate "
         "leaf[subject.OU] = \"" +
         unit + "\"";
}

CS::SigningIdentity identityOf(const TestCertificate& leaf, const TestCertificate& root) {
  CS::SigningIdentity identity;
  EVP_PKEY_up_ref(leaf.privateKey());
  identity.key.reset(leaf.privateKey());
  identity.certificate = Platform::Crypto::copy(leaf.certificate());
  identity.chain.push_back(Platform::Crypto::copy(root.certificate()));
  return identity;
}

class CertificateDetails : public testing::Test {
 protected:
  void SetUp() override {
    CertificateRequest authority;
    authority.subject = {{"CN", "Example Root CA"}, {"O", "Example Publisher"}};
    authority.certificateAuthority = true;
    root = TestCertificate::selfSigned(authority);
    // Signature checks read nothing of the host profile but its anchors.
    system.codeSigningAnchors = directory / "anchors.pem";
    writeFile(system.codeSigningAnchors, root->certificatePEM());
    app = makeBundle(directory.path());
  }

  static CertificateRequest leafRequest(std::vector<std::pair<std::string, std::string>> units) {
    CertificateRequest request;
    request.subject = {{"CN", "Developer ID Application: Example Publisher (" + team + ")"}};
    request.subject.insert(request.subject.end(), units.begin(), units.end());
    request.subject.push_back({"O", "Example Publisher"});
    request.extendedKeyUsage = {"codeSigning"};
    return request;
  }

  // Signs the bundle with `leaf` straight through the signer, as a publisher's own tool could.
  void signWith(const TestCertificate& leaf) {
    CS::signBundle(app, identityOf(leaf, *root), "com.example.talvo", true);
  }

  CS::Status check(const std::optional<std::string>& requirementText,
                   std::string* detail = nullptr) const {
    auto code = CS::createStaticCode(app);
    std::optional<CS::Requirement> requirement;
    if (requirementText) {
      requirement = CS::createRequirement(*requirementText).value;
    }
    return CS::checkValidity(*code.value, 25, requirement, system, detail);
  }

  TemporaryDirectory directory;
  std::optional<TestCertificate> root;
  Platform::System system;
  fs::path app;
};

TEST_F(CertificateDetails, ASigningLeafThatIsAnAuthorityIsRefused) {
  CertificateRequest request = leafRequest({{"OU", team}});
  request.certificateAuthority = true;
  TestCertificate leaf = root->issue(request);
  signWith(leaf);
  std::string detail;
  EXPECT_EQ(check(std::nullopt, &detail), CS::signatureNotVerifiable);
  EXPECT_EQ(detail, "the signer's certificate is a certificate authority");
  EXPECT_EQ(check(requirementFor(team)), CS::signatureNotVerifiable);
  EXPECT_FALSE(Platform::SystemPolicy::assessExecution(app, system).accepted);

  // Nor does the publisher's signer take such a certificate.
  leaf.writePrivateKey(directory / "leaf.key");
  leaf.writeCertificate(directory / "leaf.pem");
  EXPECT_THROW(CS::SigningIdentity::read(directory / "leaf.key", directory / "leaf.pem", {}),
               Platform::CodeSigningError);

  // The same leaf without the authority is fine.
  signWith(root->issue(leafRequest({{"OU", team}})));
  EXPECT_EQ(check(requirementFor(team)), CS::success);
}

TEST_F(CertificateDetails, ALeafNamingSeveralUnitsFailsEveryUnitClause) {
  signWith(root->issue(leafRequest({{"OU", team}, {"OU", "ZZZZZ99999"}})));
  std::string detail;
  for (const std::string& unit : {team, std::string("ZZZZZ99999")}) {
    EXPECT_EQ(check(requirementFor(unit), &detail), CS::requirementFailed) << unit;
    EXPECT_EQ(detail, "the signer's certificate names more than one organizational unit");
  }
  // The signature as such is valid; only the clause about the unit fails.
  EXPECT_EQ(check("anchor apple generic and identifier \"com.example.talvo\""), CS::success);

  signWith(root->issue(leafRequest({})));
  EXPECT_EQ(check(requirementFor(team), &detail), CS::requirementFailed);
  EXPECT_EQ(detail, "the signer's organizational unit is not \"" + team + "\"");
}

// A detached signature over `content` made by each of `signers` in turn (one SignerInfo each),
// as a publisher's own CMS tool writes it, the root included.
std::string signedBy(const std::string& content, const std::vector<const TestCertificate*>& signers,
                     const TestCertificate& root) {
  const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP;
  Platform::Crypto::ContentInfo cms(
      CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
  EXPECT_TRUE(cms);
  EXPECT_EQ(CMS_add1_cert(cms.get(), root.certificate()), 1);
  for (const auto* signer : signers) {
    EXPECT_NE(CMS_add1_signer(cms.get(), signer->certificate(), signer->privateKey(), EVP_sha256(),
                              flags),
              nullptr);
  }
  Platform::Crypto::Bio in = Platform::Crypto::memoryBio(content);
  EXPECT_EQ(CMS_final(cms.get(), in.get(), nullptr, flags), 1);
  Platform::Crypto::Bio out(BIO_new(BIO_s_mem()));
  EXPECT_EQ(i2d_CMS_bio(out.get(), cms.get()), 1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// A second signer would let a signature stand for two publishers at once: the one that a
// requirement looks at must be the only one.
TEST_F(CertificateDetails, ASignatureWithTwoSignersIsRefused) {
  const TestCertificate publisher = root->issue(leafRequest({{"OU", team}}));
  const TestCertificate other = root->issue(leafRequest({{"OU", "ZZZZZ99999"}}));
  signWith(publisher);
  const fs::path signature = app / "Contents/_CodeSignature/CodeSignature";
  const std::string resources = readFile(app / "Contents/_CodeSignature/CodeResources");

  // The same construction with one signer is a signature like any other.
  writeFile(signature, signedBy(resources, {&publisher}, *root));
  ASSERT_EQ(check(requirementFor(team)), CS::success);

  // Another leaf of the same root beside the publisher's.
  writeFile(signature, signedBy(resources, {&publisher, &other}, *root));
  std::string detail;
  EXPECT_EQ(check(std::nullopt, &detail), CS::signatureFailed);
  EXPECT_EQ(detail, "the signature does not have exactly one signer");
  EXPECT_EQ(check(requirementFor(team)), CS::signatureFailed);
  EXPECT_FALSE(Platform::SystemPolicy::assessExecution(app, system).accepted);
}

}  // namespace
