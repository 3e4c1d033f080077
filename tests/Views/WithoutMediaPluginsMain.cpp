#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include "TalvoInstaller/MediaSanitizerDefaults.hpp"

// A system on which GStreamer finds no plugins at all: its plugin folders are an empty folder of
// this process and its registry a file of its own, set before anything starts GStreamer.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  testing::InitGoogleTest(&argc, argv);
  QTemporaryDir gstreamer;
  if (!gstreamer.isValid() || !QDir(gstreamer.path()).mkdir("plugins")) {
    return 1;
  }
  const QByteArray plugins = QDir(gstreamer.path()).filePath("plugins").toLocal8Bit();
  setenv("GST_PLUGIN_SYSTEM_PATH_1_0", plugins.constData(), 1);
  setenv("GST_PLUGIN_PATH_1_0", plugins.constData(), 1);
  setenv("GST_REGISTRY_1_0", QDir(gstreamer.path()).filePath("registry.bin").toLocal8Bit(), 1);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
