#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <nlohmann/json.hpp>

#include "EndToEndHost.hpp"
#include "TalvoInstaller/MediaSanitizerDefaults.hpp"

namespace EndToEnd {
namespace {
Suite suiteValue;
}
const Suite& suite() {
  return suiteValue;
}
}  // namespace EndToEnd

// Each test runs as a user of its own: a home, a platform root whose anchors are the test
// publisher's and whose system is macOS 15, no proxy. The installer processes started by a test
// inherit all of it; the sample application draws offscreen and quits by itself.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) {
    return RUN_ALL_TESTS();
  }
  TalvoTest::TemporaryDirectory process("talvo-e2e-suite");
  auto& suite = EndToEnd::suiteValue;
  suite.base = process.path();
  suite.home = process / "home";
  suite.platformRoot = process / "platform";
  std::filesystem::create_directories(suite.home);
  setenv("HOME", suite.home.c_str(), 1);
  setenv("TALVO_PLATFORM_ROOT", suite.platformRoot.c_str(), 1);
  setenv("XDG_CACHE_HOME", (suite.home / ".cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", process.path().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TALVO_SAMPLE_QUIT_AFTER", "0.5", 1);
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                            "no_proxy", "NO_PROXY"}) {
    unsetenv(proxy);
  }
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  nlohmann::json configuration = nlohmann::json::parse(TalvoTest::readFile(TALVO_E2E_CONFIG));
  TalvoTest::SampleReleases releases(process / "publisher", configuration["macTeamID"],
                                     configuration["bundleID"]);
  suite.releases = &releases;
  TalvoTest::preparePlatformRoot(suite.platformRoot, releases.anchor(), "15.0");
  return RUN_ALL_TESTS();
}
