#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "InstallerCore/Manifest.hpp"

namespace {

using InstallerCore::Artifact;
using InstallerCore::InstallerError;
using InstallerCore::Manifest;

Artifact artifact(std::string platform, std::string arch, std::string url = "https://x/a.dmg") {
  return Artifact{
      std::move(platform),  std::move(arch), "2.14.0", "12.0.0", std::move(url), 100, 400,
      std::string(128, 'a')};
}

void expectUnsupported(const Manifest& manifest, const char* arch) {
  try {
    manifest.artifact(arch);
    FAIL() << "found an artifact for " << arch;
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.message(), "This Mac is not supported by this release");
  }
}

TEST(ArtifactSelection, PicksByArchitectureInListOrder) {
  Manifest manifest{{artifact("macos", "x64", "https://x/intel.dmg"),
                     artifact("macos", "arm64", "https://x/arm.dmg"),
                     artifact("macos", "arm64", "https://x/second-arm.dmg")}};
  EXPECT_EQ(manifest.artifact("arm64").url, "https://x/arm.dmg");
  EXPECT_EQ(manifest.artifact("x64").url, "https://x/intel.dmg");
}

TEST(ArtifactSelection, MatchesExactly) {
  Manifest manifest{{artifact("MacOS", "arm64"), artifact("macos", "ARM64"),
                     artifact("windows", "x64"), artifact("macos ", "x64")}};
  for (const char* arch : {"arm64", "x64", "ARM64", "", "arm"}) {
    if (std::string(arch) == "ARM64") {
      EXPECT_EQ(manifest.artifact(arch).platform, "macos");
      continue;
    }
    expectUnsupported(manifest, arch);
  }
  expectUnsupported(Manifest{}, "arm64");
}

TEST(ReleaseModelJSON, RoundTripsWithTheFieldNamesAsKeys) {
  Manifest manifest{{artifact("macos", "arm64"), artifact("macos", "x64")}};
  manifest.artifacts[1].sizeBytes = 19'999'999'999;
  manifest.artifacts[1].installedSizeBytes = 79'999'999'996;
  const nlohmann::json json = manifest;
  EXPECT_EQ(json["artifacts"][1]["sizeBytes"], 19'999'999'999);
  EXPECT_EQ(json["artifacts"][0]["installedSizeBytes"], 400);
  for (const char* key : {"platform", "arch", "appVersion", "minOSVersion", "url", "sizeBytes",
                          "installedSizeBytes", "sha512"}) {
    EXPECT_TRUE(json["artifacts"][0].contains(key)) << key;
  }
  EXPECT_EQ(json.get<Manifest>(), manifest);
}

TEST(ReleaseModelJSON, IgnoresUnknownKeys) {
  auto json = nlohmann::json(artifact("macos", "arm64"));
  json["extra"] = 5;
  EXPECT_EQ(json.get<Artifact>(), artifact("macos", "arm64"));
}

TEST(ReleaseModelJSON, RefusesMissingKeysAndWrongTypes) {
  const nlohmann::json good = artifact("macos", "arm64");
  for (const auto& [key, value] : good.items()) {
    auto missing = good;
    missing.erase(key);
    EXPECT_THROW(missing.get<Artifact>(), nlohmann::json::exception) << "without " << key;
    auto wrong = good;
    wrong[key] = value.is_string() ? nlohmann::json(1) : nlohmann::json("1");
    EXPECT_THROW(wrong.get<Artifact>(), nlohmann::json::exception) << "mistyped " << key;
    auto null = good;
    null[key] = nullptr;
    EXPECT_THROW(null.get<Artifact>(), nlohmann::json::exception) << "null " << key;
  }
  auto fractional = good;
  fractional["sizeBytes"] = 1.5;
  EXPECT_THROW(fractional.get<Artifact>(), nlohmann::json::exception);
  auto huge = good;
  huge["sizeBytes"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THROW(huge.get<Artifact>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::object().get<Manifest>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json({{"artifacts", {1}}}).get<Manifest>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json({{"artifacts", "x"}}).get<Manifest>(), nlohmann::json::exception);
}

}  // namespace
