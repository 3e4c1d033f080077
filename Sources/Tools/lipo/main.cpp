// lipo -create -arch arm64 FILE -arch x86_64 FILE -output OUT
//
// Writes a universal Mach-O file whose slices are the given files, byte for byte, in the order
// given. Either -arch may appear alone. The slices need not be Mach-O files themselves (on Linux
// they are usually ELF executables); a thin 64-bit Mach-O slice must match its -arch, and a
// universal file cannot be a slice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/FileDescriptor.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/UniversalBinary.hpp"
#include "StandardOptions.hpp"

namespace {

using Platform::FileDescriptor;

constexpr const char* usage =
    "usage: lipo -create -arch arm64|x86_64 FILE [-arch arm64|x86_64 FILE] -output OUT";

constexpr const char* help =
    "usage: lipo -create -arch arm64|x86_64 FILE [-arch arm64|x86_64 FILE] -output OUT\n"
    "\n"
    "Writes OUT, a universal file whose slices are the given files byte for byte, in the order\n"
    "given. A thin 64-bit Mach-O slice must be for the processor its -arch names.\n"
    "\n"
    "Exit status: 0 written, 1 otherwise.\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Input {
  std::string architecture, path;
  FileDescriptor fd;
  struct stat info {};
  Platform::UniversalSlice slice;
};

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

std::string readPrefix(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  ssize_t count;
  do {
    count = ::pread(fd, bytes.data(), size, 0);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    fail("cannot read", errno);
  }
  bytes.resize(static_cast<std::size_t>(count));
  return bytes;
}

void openInput(Input& input) {
  if (input.architecture == "arm64") {
    input.slice = {Platform::cpuTypeARM64, Platform::cpuSubtypeARM64All, 0, 0, 14};
  } else if (input.architecture == "x86_64") {
    input.slice = {Platform::cpuTypeX86_64, Platform::cpuSubtypeX86_64All, 0, 0, 12};
  } else {
    throw UsageError("unknown architecture " + input.architecture +
                     " (only arm64 and x86_64 are supported)");
  }
  input.fd.reset(::open(input.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.fd) {
    fail("cannot open " + input.path, errno);
  }
  if (::fstat(input.fd.get(), &input.info) != 0) {
    fail("cannot read " + input.path, errno);
  }
  if (!S_ISREG(input.info.st_mode)) {
    throw std::runtime_error(input.path + " is not a regular file");
  }
  if (input.info.st_size == 0) {
    throw std::runtime_error(input.path + " is empty");
  }
  input.slice.size = static_cast<std::uint64_t>(input.info.st_size);

  auto prefix = readPrefix(input.fd.get(), 8);
  if (prefix.size() >= 8) {
    bool universal = false;
    try {
      universal = Platform::readUniversalHeader(prefix, input.slice.size).has_value();
    } catch (const std::system_error&) {
      universal = true;  // a universal magic with a table that does not fit 8 bytes
    }
    if (universal) {
      throw std::runtime_error(input.path + " is already a universal file");
    }
    // A thin 64-bit Mach-O file says which processor it is for; it must be the one named.
    auto byte = [&](int index) { return static_cast<unsigned char>(prefix[index]); };
    std::uint32_t cpuType = 0;
    if (byte(0) == 0xCF && byte(1) == 0xFA && byte(2) == 0xED && byte(3) == 0xFE) {
      cpuType = static_cast<std::uint32_t>(byte(7)) << 24 | byte(6) << 16 | byte(5) << 8 | byte(4);
    } else if (byte(0) == 0xFE && byte(1) == 0xED && byte(2) == 0xFA && byte(3) == 0xCF) {
      cpuType = static_cast<std::uint32_t>(byte(4)) << 24 | byte(5) << 16 | byte(6) << 8 | byte(7);
    }
    if (cpuType != 0 && cpuType != input.slice.cpuType) {
      throw std::runtime_error(input.path + " is a Mach-O file for another processor than " +
                               input.architecture);
    }
  }
}

int create(std::vector<Input>& inputs, const std::string& output) {
  for (auto& input : inputs) {
    openInput(input);
  }
  std::vector<Platform::UniversalSlice> slices;
  for (const auto& input : inputs) {
    slices.push_back(input.slice);
  }
  std::string header;
  try {
    header = Platform::layOutUniversalFile(slices);
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(error.what());
  }

  // Executable when any slice is: the file runs as whichever slice fits the machine.
  unsigned mode = 0;
  for (const auto& input : inputs) {
    mode |= input.info.st_mode & 0777;
  }
  // Written beside the output and renamed over it, so that a failure leaves no half file and an
  // output that is also an input is read whole before it is replaced.
  try {
    Platform::AtomicReplacement out(output, mode);
    out.write(header);
    std::uint64_t position = header.size();
    std::vector<char> buffer(1 << 20);
    for (std::size_t index = 0; index < inputs.size(); ++index) {
      out.write(std::string(slices[index].offset - position, '\0'));
      std::uint64_t copied = 0;
      while (copied < slices[index].size) {
        ssize_t count = ::pread(inputs[index].fd.get(), buffer.data(), buffer.size(),
                                static_cast<off_t>(copied));
        if (count < 0 && errno == EINTR) {
          continue;
        }
        if (count < 0) {
          fail("cannot read " + inputs[index].path, errno);
        }
        if (count == 0) {
          throw std::runtime_error(inputs[index].path + " changed while it was read");
        }
        out.write(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        copied += static_cast<std::uint64_t>(count);
      }
      position = slices[index].offset + slices[index].size;
    }
    out.commit();
  } catch (const std::filesystem::filesystem_error& error) {
    fail("cannot write " + output, error.code().value());
  }
  return 0;
}

int run(int argc, char** argv) {
  bool createRequested = false;
  std::vector<Input> inputs;
  std::string output;
  for (int index = 1; index < argc; ++index) {
    std::string argument = argv[index];
    if (argument == "-create") {
      createRequested = true;
    } else if (argument == "-arch") {
      if (index + 2 >= argc) {
        throw UsageError("-arch needs an architecture and a file");
      }
      Input input;
      input.architecture = argv[++index];
      input.path = argv[++index];
      for (const auto& other : inputs) {
        if (other.architecture == input.architecture) {
          throw UsageError("-arch " + input.architecture + " given more than once");
        }
      }
      inputs.push_back(std::move(input));
    } else if (argument == "-output") {
      if (index + 1 >= argc || !output.empty()) {
        throw UsageError("-output needs exactly one file");
      }
      output = argv[++index];
    } else {
      throw UsageError("unknown argument " + argument);
    }
  }
  if (!createRequested) {
    throw UsageError("only -create is supported");
  }
  if (inputs.empty()) {
    throw UsageError("-create needs at least one -arch");
  }
  if (output.empty()) {
    throw UsageError("-create needs -output");
  }
  return create(inputs, output);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = ToolOptions::answerStandardOption(argc, argv, "lipo", help)) {
    return *answered;
  }
  try {
    return run(argc, argv);
  } catch (const UsageError& error) {
    std::cerr << "lipo: " << error.what() << " (" << usage << ")\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "lipo: " << error.what() << "\n";
    return 1;
  }
}
