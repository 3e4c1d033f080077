#include <gtest/gtest.h>

#include <QApplication>

#if defined(__SANITIZE_ADDRESS__)
// Qt and GStreamer are built without frame pointers: only the slow unwinder sees far enough up
// their stacks for the suppressions below to recognise them.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// The libraries behind Qt Multimedia (GLib, GStreamer and its PulseAudio device monitor) keep
// allocations for the life of the process and never free them; they are not the views' leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libgstpulseaudio.so\n"
         "leak:libpulse.so\n";
}
#endif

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
