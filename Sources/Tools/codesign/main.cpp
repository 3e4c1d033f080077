// codesign: signs a bundle with a PEM identity, or verifies a bundle's signature.
//   codesign --sign KEY.pem --cert CERT.pem [--chain CHAIN.pem] --identifier ID [--deep] BUNDLE
//   codesign --verify [--strict] [--deep] [--requirement TEXT] BUNDLE
// Exit status: 0 signed or valid; 1 signing failed or the signature is invalid; 2 bad usage.

#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/CodeSigner.hpp"
#include "Platform/CodeSigning.hpp"
#include "SourceDate.hpp"
#include "StandardOptions.hpp"

namespace {

namespace CS = Platform::CodeSigning;

constexpr const char* help =
    "usage: codesign --sign KEY.pem --cert CERT.pem [--chain CHAIN.pem] --identifier ID [--deep]"
    " BUNDLE\n"
    "       codesign --verify [--strict] [--deep] [--requirement TEXT] BUNDLE\n"
    "\n"
    "--sign seals every file of BUNDLE (and with --deep every nested bundle first) under the\n"
    "identifier ID and signs the seal with the PEM key and its certificate chain; the signing\n"
    "time is $SOURCE_DATE_EPOCH when set (with an RSA key the same bundle then gives the same\n"
    "signature).\n"
    "--verify checks the signature, with --strict refusing unsealed files and links that leave\n"
    "the bundle, with --deep checking nested bundles, and with --requirement checking TEXT\n"
    "(anchor apple generic, identifier \"X\", certificate leaf[subject.OU] = \"Y\", joined by\n"
    "and). Anchors: anchors.pem in the platform root ($TALVO_PLATFORM_ROOT, else\n"
    "~/.local/share/talvo-platform).\n"
    "\n"
    "Exit status: 0 signed or valid, 1 failed or invalid, 2 bad usage.\n";

// Also the status when sign or verify throws, so the number alone does not tell a bad signature
// from an unreadable key.
constexpr int invalid = 1;
constexpr int badUsage = 2;

// Once parse has returned this, exactly one of sign and verify is set and bundle is not empty.
// When signing, key, certificate and identifier are present too, which is why sign dereferences
// them without a test.
struct Options {
  bool sign = false, verify = false, strict = false, deep = false;
  std::optional<std::string> key, certificate, chain, identifier, requirement;
  std::optional<std::filesystem::path> bundle;
  std::optional<std::time_t> signingTime;  // $SOURCE_DATE_EPOCH
};

// Not derived from std::exception, so the handler around parse is the one that catches it and a
// usage mistake ends in status 2, not 1.
struct UsageError {
  std::string message;
};

Options parse(const std::vector<std::string>& arguments) {
  Options options;
  // Stores the argument after the option and moves i onto it, so that the loop's own ++i steps
  // past both: in "--sign k.pem App" i goes from 0 to 1 here and the loop goes on at 2. The value
  // is taken whatever it looks like, so "--cert --deep" makes "--deep" the certificate path.
  auto value = [&](std::size_t& i, std::optional<std::string>& slot) {
    if (i + 1 >= arguments.size()) {
      throw UsageError{arguments[i] + " needs a value"};
    }
    if (slot) {
      throw UsageError{arguments[i] + " given twice"};
    }
    slot = arguments[++i];
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--sign") {
      value(i, options.key);
      options.sign = true;
    } else if (argument == "--cert") {
      value(i, options.certificate);
    } else if (argument == "--chain") {
      value(i, options.chain);
    } else if (argument == "--identifier") {
      value(i, options.identifier);
    } else if (argument == "--requirement") {
      value(i, options.requirement);
    } else if (argument == "--verify") {
      options.verify = true;
    } else if (argument == "--strict") {
      options.strict = true;
    } else if (argument == "--deep") {
      options.deep = true;
    } else if (argument == "--") {
      // Lets a bundle name start with a dash. In "--verify -- -App" i is 1 and the size is 3, so 1
      // + 2 fits; one argument more or less after the dashes is refused.
      if (i + 2 != arguments.size() || options.bundle) {
        throw UsageError{"exactly one bundle must follow --"};
      }
      options.bundle = arguments[++i];
    } else if (!argument.empty() && argument[0] == '-') {
      throw UsageError{"unknown option " + argument};
    } else if (options.bundle) {
      throw UsageError{"only one bundle may be given"};
    } else {
      options.bundle = argument;
    }
  }
  // Equal means that neither or both were given, so one comparison refuses both mistakes.
  if (options.sign == options.verify) {
    throw UsageError{"give either --sign or --verify"};
  }
  // An empty argument does not count as an option and was stored as the bundle above, so testing
  // for presence is not enough.
  if (!options.bundle || options.bundle->empty()) {
    throw UsageError{"no bundle given"};
  }
  if (options.sign) {
    if (!options.certificate || !options.identifier) {
      throw UsageError{"--sign needs --cert and --identifier"};
    }
    if (options.strict || options.requirement) {
      throw UsageError{"--strict and --requirement belong to --verify"};
    }
    // A stated time makes the signature reproducible (with an RSA key), as release builds are.
    try {
      // Read only when signing, so a malformed variable cannot make --verify fail. Turning the
      // exception into a UsageError gives status 2 instead of 1.
      options.signingTime = ToolOptions::sourceDateEpoch();
    } catch (const std::invalid_argument& error) {
      throw UsageError{error.what()};
    }
  } else if (options.certificate || options.chain || options.identifier) {
    throw UsageError{"--cert, --chain and --identifier belong to --sign"};
  }
  return options;
}

int sign(const Options& options) {
  std::optional<std::filesystem::path> chain;
  if (options.chain) {
    chain = *options.chain;
  }
  auto identity = CS::SigningIdentity::read(*options.key, *options.certificate, chain);
  CS::signBundle(*options.bundle, identity, *options.identifier, options.deep, options.signingTime);
  std::cerr << options.bundle->string() << ": signed as " << *options.identifier << "\n";
  return 0;
}

// Compiles the requirement before it looks at the bundle, so a faulty TEXT gives status 2 even
// when the bundle is bad as well. A valid bundle prints nothing.
int verify(const Options& options) {
  std::optional<CS::Requirement> requirement;
  if (options.requirement) {
    auto compiled = CS::createRequirement(*options.requirement);
    if (compiled.status != CS::success) {
      std::cerr << "codesign: invalid requirement (status " << compiled.status << ")\n";
      return badUsage;
    }
    requirement = std::move(compiled.value);
  }
  auto code = CS::createStaticCode(*options.bundle);
  if (code.status != CS::success) {
    std::cerr << options.bundle->string() << ": not a bundle (status " << code.status << ")\n";
    return invalid;
  }
  // Checking all architectures is not optional; --strict and --deep each add a bit to it.
  std::uint32_t flags = CS::checkAllArchitectures;
  if (options.strict) {
    flags |= CS::strictValidate;
  }
  if (options.deep) {
    flags |= CS::checkNestedCode;
  }
  std::string detail;
  CS::Status status =
      CS::checkValidity(*code.value, flags, requirement, Platform::System::current(), &detail);
  if (status != CS::success) {
    std::cerr << options.bundle->string() << ": " << detail << " (status " << status << ")\n";
    return invalid;
  }
  return 0;
}

}  // namespace

// The standard options come first because parse would refuse --help as unknown. Only the first
// argument is looked at for them, so "--verify --help" is still a usage error.
int main(int argc, char** argv) {
  if (auto answered = ToolOptions::answerStandardOption(argc, argv, "codesign", help)) {
    return *answered;
  }
  std::vector<std::string> arguments(argv + 1, argv + argc);
  Options options;
  try {
    options = parse(arguments);
  } catch (const UsageError& error) {
    std::cerr << "codesign: " << error.message
              << " (usage: codesign --sign KEY --cert CERT [--chain CHAIN] --identifier ID [--deep]"
                 " BUNDLE | codesign --verify [--strict] [--deep] [--requirement TEXT] BUNDLE)\n";
    return badUsage;
  }
  try {
    return options.sign ? sign(options) : verify(options);
  } catch (const std::exception& error) {
    std::cerr << "codesign: " << error.what() << "\n";
    return invalid;
  }
}
