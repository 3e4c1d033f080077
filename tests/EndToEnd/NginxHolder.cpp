// Starts nginx the way a test process does, writes "started" to its standard output, closes it
// and waits to be killed.
//   nginx-holder DIRECTORY PORT CERTIFICATE KEY
// The server keeps its files in DIRECTORY/nginx and serves DIRECTORY/www.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "Nginx.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: nginx-holder DIRECTORY PORT CERTIFICATE KEY\n";
    return 2;
  }
  // Should the test itself fail and end, this helper goes with it rather than waiting forever.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::cerr << "nginx-holder: cannot follow its parent\n";
    return 1;
  }
  try {
    const std::filesystem::path directory = argv[1];
    EndToEnd::Nginx nginx(directory / "nginx", directory / "www", std::stoi(argv[2]), argv[3],
                          argv[4]);
    nginx.start();
    std::cout << "started" << std::endl;
    ::close(STDOUT_FILENO);
    for (;;) {
      ::pause();
    }
  } catch (const std::exception& error) {
    std::cerr << "nginx-holder: " << error.what() << '\n';
    return 1;
  }
}
