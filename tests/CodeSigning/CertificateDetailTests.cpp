#include <gtest/gtest.h>

#include "CodeSigning/SigningFixture.hpp"
#include "Platform/CodeSigning.hpp"
#include "Platform/SystemPolicy.hpp"
#include "support/TestCertificates.hpp"

// Leaves that a certificate authority may issue but that must not pass as a publisher's
// signing certificate: one that is itself an authority, and one that names several teams.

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

}  // namespace
