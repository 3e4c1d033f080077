#include <gtest/gtest.h>

#include <QApplication>
#include "TalvoInstaller/MediaSanitizerDefaults.hpp"

// The views need an application object; they are drawn offscreen unless a platform is chosen
// (the test registration discovers the cases without a display, too).
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
