#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <memory>

#include "InstallerTestHost.hpp"
#include "TalvoInstaller/MediaSanitizerDefaults.hpp"

namespace InstallerTest {
namespace {
Suite suiteValue;
}
const Suite& suite() {
  return suiteValue;
}
}  // namespace InstallerTest

// The suite runs as a user of its own: its home, its platform root (where the system tools keep
// their volumes and read the trusted anchors) and no proxy. The sample application that the
// installer opens draws offscreen and quits by itself.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) {
    return RUN_ALL_TESTS();
  }
  TalvoTest::TemporaryDirectory process("talvo-installer-suite");
  InstallerTest::suiteValue.home = process / "home";
  InstallerTest::suiteValue.platformRoot = process / "platform";
  std::filesystem::create_directories(InstallerTest::suiteValue.home);
  setenv("HOME", InstallerTest::suiteValue.home.c_str(), 1);
  setenv("TALVO_PLATFORM_ROOT", InstallerTest::suiteValue.platformRoot.c_str(), 1);
  setenv("XDG_CACHE_HOME", (InstallerTest::suiteValue.home / ".cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", process.path().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TALVO_SAMPLE_QUIT_AFTER", "0.2", 1);
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                            "no_proxy", "NO_PROXY"}) {
    unsetenv(proxy);
  }
  InstallerTest::suiteValue.bundleID = "com.talvo.test.p" + std::to_string(::getpid());
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  TalvoTest::SampleReleases releases(process / "publisher", InstallerTest::teamID,
                                     InstallerTest::suiteValue.bundleID);
  InstallerTest::suiteValue.releases = &releases;
  TalvoTest::preparePlatformRoot(InstallerTest::suiteValue.platformRoot, releases.anchor());
  return RUN_ALL_TESTS();
}
