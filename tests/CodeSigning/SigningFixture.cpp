#include "CodeSigning/SigningFixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "Platform/CodeSigningCrypto.hpp"

extern char** environ;

namespace SigningTest {

namespace fs = std::filesystem;
namespace Crypto = Platform::Crypto;

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (fs::temp_directory_path() / "talvo-signing-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(path_, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
  fs::remove_all(path_, error);
}

void writeFile(const fs::path& path, const std::string& bytes, unsigned mode) {
  fs::create_directories(path.parent_path());
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << bytes;
  stream.close();
  if (!stream) {
    throw std::runtime_error("cannot write " + path.string());
  }
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string readFile(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::string infoPlist(const std::string& identifier, const std::string& version,
                      const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>" +
         executable +
         "</string>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" +
         identifier +
         "</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>" +
         version +
         "</string>\n"
         "\t<key>CFBundleVersion</key>\n\t<string>" +
         version +
         "</string>\n"
         "</dict>\n</plist>\n";
}

fs::path makeBundle(const fs::path& directory, const std::string& identifier) {
  fs::path app = directory / "Talvo.app";
  writeFile(app / "Contents/Info.plist", infoPlist(identifier, "1.2.3"));
  writeFile(app / "Contents/MacOS/Talvo", "#!/bin/sh\necho talvo\n", 0755);
  writeFile(app / "Contents/Resources/readme.txt", "Talvo resources\n");
  writeFile(app / "Contents/Resources/en.lproj/strings.json", "{\"hello\":\"Hello\"}\n");
  fs::create_symlink("readme.txt", app / "Contents/Resources/current.txt");
  fs::path helper = app / "Contents/Frameworks/Helper.framework";
  writeFile(helper / "Contents/Info.plist", infoPlist(identifier + ".helper", "1.2.3", "Helper"));
  writeFile(helper / "Contents/MacOS/Helper", "helper binary\n", 0755);
  return app;
}

Platform::CodeSigning::SigningIdentity signingIdentity(
    const PublisherIdentity::Issued& leaf,
    const std::vector<const PublisherIdentity::Issued*>& chain) {
  Platform::CodeSigning::SigningIdentity identity;
  EVP_PKEY_up_ref(leaf.key.get());
  identity.key.reset(leaf.key.get());
  identity.certificate = Crypto::copy(leaf.certificate.get());
  for (const auto* issued : chain) {
    identity.chain.push_back(Crypto::copy(issued->certificate.get()));
  }
  return identity;
}

Platform::CodeSigning::SigningIdentity signingIdentity(
    const PublisherIdentity::Identity& identity) {
  return signingIdentity(identity.leaf, {&identity.intermediate, &identity.root});
}

Platform::System systemTrusting(const fs::path& directory,
                                const std::vector<const PublisherIdentity::Issued*>& anchors) {
  Platform::System system = Platform::System::current();
  std::string pem;
  for (const auto* anchor : anchors) {
    pem += Crypto::pemEncode(anchor->certificate.get());
  }
  system.codeSigningAnchors = directory / "anchors.pem";
  writeFile(system.codeSigningAnchors, pem);
  return system;
}

void writeIdentity(const PublisherIdentity::Identity& identity, const fs::path& directory) {
  PublisherIdentity::write(identity, directory);
}

std::vector<std::string> regularFiles(const fs::path& root) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file() && !it->is_symlink()) {
      files.push_back(fs::relative(it->path(), root).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment) {
  std::vector<std::string> environmentStrings;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto name = text.substr(0, text.find('='));
    if (!environment.count(name)) {
      environmentStrings.push_back(text);
    }
  }
  for (const auto& [name, value] : environment) {
    environmentStrings.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& text : environmentStrings) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argvStrings) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::system_error(spawned, std::generic_category(), "posix_spawn " + program);
  }
  ProcessResult result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[8192];
        ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
        if (count > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace SigningTest
