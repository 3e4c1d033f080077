/*
 * Builds the inputs the signing tests share: a small bundle with a nested framework, a signing
 * identity assembled from issued certificates, and a host profile whose trusted roots sit in a PEM
 * file. A test makes a bundle, signs it and checks it against the profile, so the profile must
 * hold the root that the identity chains to. For tamper checks, it also lists a bundle's files and
 * tries a predicate on byte offsets in forked processes, which send their findings back through
 * pipes.
 */
#include "CodeSigning/SigningFixture.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "Platform/CodeSigningCrypto.hpp"
#include "Platform/FileDescriptor.hpp"

namespace SigningTest {

namespace fs = std::filesystem;
namespace Crypto = Platform::Crypto;

// The arguments go into the XML unescaped, so they must hold no markup characters such as & or <.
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
  // The target is relative, so the link stays inside the bundle wherever the directory is.
  // Creating it throws if it already exists, so a directory takes one such bundle.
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
  // reset adopts the raw pointer without counting it, so a reference is added first; otherwise the
  // leaf and the identity would both release the same one.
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
  // The chain runs upwards from the leaf's issuer to the root.
  return signingIdentity(identity.leaf, {&identity.intermediate, &identity.root});
}

Platform::System systemTrusting(const fs::path& directory,
                                const std::vector<const PublisherIdentity::Issued*>& anchors) {
  // Only the anchors matter to the code-signing checks; the rest of the profile stays empty.
  Platform::System system;
  system.home = directory;
  std::string pem;
  for (const auto* anchor : anchors) {
    pem += Crypto::pemEncode(anchor->certificate.get());
  }
  // The profile holds the file's path, not its contents, so the directory must outlive the
  // profile's use.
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
    // is_regular_file follows links, so current.txt would pass as readme.txt without the second
    // test.
    if (it->is_regular_file() && !it->is_symlink()) {
      files.push_back(fs::relative(it->path(), root).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::size_t> offsetsAccepted(std::size_t count,
                                         const std::function<bool(std::size_t)>& accepted) {
  // Processes rather than threads: OpenSSL's decoders take shared locks on every parse, and
  // threads would spend the walk waiting for each other.
  const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  // With 8-byte offsets, 64 of them make 512 bytes. A worker stops there, so a longer list of
  // accepted offsets comes back cut short.
  constexpr std::size_t reportedAtMost = 64;
  struct Worker {
    pid_t pid;
    Platform::FileDescriptor results;
  };
  std::vector<Worker> running;
  for (std::size_t worker = 0; worker < workers; ++worker) {
    int ends[2];
    if (::pipe(ends) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    // The parent's writer closes at the end of each turn. The read loop below sees end of file
    // only once no process holds that end.
    Platform::FileDescriptor reader(ends[0]), writer(ends[1]);
    pid_t pid = ::fork();
    if (pid < 0) {
      throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
      // Workers interleave: with 4 of them and a count of 10, worker 1 tries 1, 5 and 9. The child
      // leaves through _exit, so it never runs on into the caller's test.
      std::vector<std::size_t> found;
      for (std::size_t offset = worker; offset < count && found.size() < reportedAtMost;
           offset += workers) {
        if (accepted(offset)) {
          found.push_back(offset);
        }
      }
      const auto* bytes = reinterpret_cast<const char*>(found.data());
      std::size_t left = found.size() * sizeof(std::size_t);
      while (left > 0) {
        ssize_t written = ::write(writer.get(), bytes, left);
        if (written <= 0) {
          ::_exit(1);
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
      }
      ::_exit(0);
    }
    running.push_back({pid, std::move(reader)});
  }
  std::vector<std::size_t> all;
  for (auto& worker : running) {
    std::string bytes;
    char buffer[4096];
    ssize_t count = 0;
    // Reading to the end comes before waitpid, so a child blocked on a full pipe cannot deadlock
    // with the parent.
    while ((count = ::read(worker.results.get(), buffer, sizeof buffer)) > 0) {
      bytes.append(buffer, static_cast<std::size_t>(count));
    }
    int status = 0;
    ::waitpid(worker.pid, &status, 0);
    // A crashed worker must not look like one that found nothing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("a worker of the byte walk failed");
    }
    for (std::size_t at = 0; at + sizeof(std::size_t) <= bytes.size(); at += sizeof(std::size_t)) {
      std::size_t offset = 0;
      std::memcpy(&offset, bytes.data() + at, sizeof offset);
      all.push_back(offset);
    }
  }
  // Offsets arrive grouped by worker, such as 0, 4, 1, 5, and callers expect them ascending.
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace SigningTest
