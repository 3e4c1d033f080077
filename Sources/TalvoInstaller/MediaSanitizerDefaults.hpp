#pragma once

// Sanitizer builds only: what AddressSanitizer's leak check needs to know about the media
// libraries in a program that shows the installer's window. Include it once per program, in the
// file that defines main(); the functions are the sanitizer's own hooks.
#if defined(__SANITIZE_ADDRESS__)
// Qt and GStreamer are built without frame pointers: only the slow unwinder sees far enough up
// their stacks for the suppressions below to recognise them.
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// The libraries behind Qt Multimedia (GLib, GStreamer and its PulseAudio device monitor) keep
// allocations for the life of the process and never free them; they are not the installer's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libgstpulseaudio.so\n"
         "leak:libpulse.so\n";
}
#endif
