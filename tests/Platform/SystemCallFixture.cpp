// A source that calls the system itself, as the core must not: the check of the core's symbols
// must name both calls in its object.
#include <sys/stat.h>
#include <unistd.h>

int removeDirectly(const char* path) {
  return ::unlink(path);
}

bool statDirectly(const char* path) {
  struct stat information {};
  return ::stat(path, &information) == 0;
}
