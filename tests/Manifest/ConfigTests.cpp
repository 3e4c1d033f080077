#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "InstallerCore/Manifest.hpp"

namespace {

using InstallerCore::Config;
using nlohmann::json;

json validDocument() {
  return json{{"installerVersion", "1.0.0"},
              {"channelURL", "https://downloads.talvo.example/desktop/mac/latest-mac.yml"},
              {"offlineURL", "https://www.talvo.example/download"},
              {"allowedHosts", {"downloads.talvo.example", "www.talvo.example"}},
              {"macTeamID", "TALVO12345"},
              {"bundleID", "com.talvo.desktop"},
              {"windowsSignerSHA256", {std::string(64, 'a')}}};
}

TEST(ConfigDecode, ReadsEverySevenFieldsAndIgnoresUnknownKeys) {
  auto document = validDocument();
  document["somethingNew"] = {{"nested", true}};
  const auto config = Config::decode(document.dump());
  EXPECT_EQ(config.installerVersion, "1.0.0");
  EXPECT_EQ(config.channelURL, "https://downloads.talvo.example/desktop/mac/latest-mac.yml");
  EXPECT_EQ(config.offlineURL, "https://www.talvo.example/download");
  EXPECT_EQ(config.allowedHosts,
            (std::vector<std::string>{"downloads.talvo.example", "www.talvo.example"}));
  EXPECT_EQ(config.macTeamID, "TALVO12345");
  EXPECT_EQ(config.bundleID, "com.talvo.desktop");
  EXPECT_EQ(config.windowsSignerSHA256, std::vector<std::string>{std::string(64, 'a')});
}

TEST(ConfigDecode, TheOptionalKeysOfASignedFeedAndAFloor) {
  const auto plain = Config::decode(validDocument().dump());
  EXPECT_FALSE(plain.signedFeed);
  EXPECT_EQ(plain.minimumReleaseVersion, std::nullopt);
  auto document = validDocument();
  document["signedFeed"] = true;
  document["minimumReleaseVersion"] = "2.14.0";
  const auto both = Config::decode(document.dump());
  EXPECT_TRUE(both.signedFeed);
  EXPECT_EQ(both.minimumReleaseVersion, "2.14.0");
  document["signedFeed"] = false;
  EXPECT_FALSE(Config::decode(document.dump()).signedFeed);
}

TEST(ConfigDecode, KeyOrderDoesNotMatterAndValuesAreNotValidatedBeyondType) {
  const auto config = Config::decode(R"({"windowsSignerSHA256":[],"bundleID":"","macTeamID":"",
      "allowedHosts":[],"offlineURL":"not a url","channelURL":"","installerVersion":"x"})");
  EXPECT_EQ(config.channelURL, "");
  EXPECT_TRUE(config.allowedHosts.empty());
  // An empty channel address decodes, but the URL policy refuses it.
  EXPECT_THROW(config.url(config.channelURL), InstallerCore::InstallerError);
}

struct BrokenDocument {
  const char* name;
  std::function<void(json&)> damage;
};

class ConfigDecodeRefuses : public testing::TestWithParam<BrokenDocument> {};

TEST_P(ConfigDecodeRefuses, WithTheJSONReadersOwnError) {
  auto document = validDocument();
  GetParam().damage(document);
  EXPECT_THROW(Config::decode(document.dump()), json::exception);
}

const char* const keys[] = {"installerVersion", "channelURL", "offlineURL",         "allowedHosts",
                            "macTeamID",        "bundleID",   "windowsSignerSHA256"};

std::vector<BrokenDocument> brokenDocuments() {
  std::vector<BrokenDocument> cases;
  for (const char* key : keys) {
    cases.push_back({key, [key](json& d) { d.erase(key); }});
    cases.push_back({key, [key](json& d) { d[key] = nullptr; }});
  }
  cases.push_back(
      {"hosts as text", [](json& d) { d["allowedHosts"] = "downloads.talvo.example"; }});
  cases.push_back({"host as number", [](json& d) { d["allowedHosts"] = {"a", 5}; }});
  cases.push_back({"null in a list", [](json& d) { d["windowsSignerSHA256"] = {nullptr}; }});
  cases.push_back({"version as number", [](json& d) { d["installerVersion"] = 1; }});
  cases.push_back({"team as list", [](json& d) { d["macTeamID"] = {"TALVO12345"}; }});
  cases.push_back({"bundle as object", [](json& d) { d["bundleID"] = json::object(); }});
  cases.push_back({"not an object", [](json& d) { d = json::array({d}); }});
  // The optional keys, when present, have their types too; a floor must be a version.
  cases.push_back({"signedFeed as text", [](json& d) { d["signedFeed"] = "true"; }});
  cases.push_back({"signedFeed as number", [](json& d) { d["signedFeed"] = 1; }});
  cases.push_back({"signedFeed null", [](json& d) { d["signedFeed"] = nullptr; }});
  cases.push_back({"floor as number", [](json& d) { d["minimumReleaseVersion"] = 2; }});
  cases.push_back({"floor null", [](json& d) { d["minimumReleaseVersion"] = nullptr; }});
  for (const char* floor : {"2.0", "2.0.0.0", "v2.0.0", "2.0.0\n", ""}) {
    cases.push_back(
        {"floor not a version", [floor](json& d) { d["minimumReleaseVersion"] = floor; }});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Damaged, ConfigDecodeRefuses, testing::ValuesIn(brokenDocuments()));

TEST(ConfigDecode, RefusesTextThatIsNotJSON) {
  for (const char* text : {"", "{", "{\"installerVersion\":", "null", "[]", "\"text\"", "\xff"}) {
    EXPECT_THROW(Config::decode(text), json::exception) << text;
  }
}

}  // namespace
