// The program inside the test applications: it runs until it is killed, so that a test can
// show the installer a running copy of the application.
#include <unistd.h>

int main() {
  for (;;) {
    ::pause();
  }
}
