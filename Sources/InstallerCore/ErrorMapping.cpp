#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "InstallerCore/Localization.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/Text.hpp"
#include "Platform/URLError.hpp"

namespace InstallerCore {
namespace {

// Whether `code` stands for the POSIX error `value`, whatever its category. The standard library
// maps most system-category codes to their generic conditions, but not every one (EDQUOT is
// missing), so a system-category code with the same number counts as well.
bool isErrno(const std::error_code& code, int value) {
  return code == std::error_condition(value, std::generic_category()) ||
         (code.category() == std::system_category() && code.value() == value);
}

InstallerMessage messageForSystemError(const std::error_code& code) {
  if (isErrno(code, ENOSPC) || isErrno(code, EDQUOT)) {
    return InstallerMessage::disk_error;
  }
  if (isErrno(code, EACCES) || isErrno(code, EPERM)) {
    return InstallerMessage::permission_error;
  }
  return InstallerMessage::generic_error;
}

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> candidates) {
  return std::find(candidates.begin(), candidates.end(), text) != candidates.end();
}

// The core's messages are matched by their wording, which is part of the contract with the code
// that throws them: exact and prefix tests are case-sensitive, only the verification words are not.
InstallerMessage messageForInstallerError(const std::string& message) {
  if (message.starts_with("HTTP ") ||
      isOneOf(message,
              {"Invalid HTTP response", "Incomplete download", "Incomplete response range",
               "Invalid Content-Range", "Invalid range end", "Download exceeds expected size",
               "Release server answered with a web page", "Download sent with a content coding"})) {
    return InstallerMessage::network_error;
  }
  if (message == "Not enough disk space") {
    return InstallerMessage::disk_error;
  }
  if (message.starts_with("Applications is not writable")) {
    return InstallerMessage::permission_error;
  }
  if (message.starts_with("Close Talvo after saving")) {
    return InstallerMessage::running_error;
  }
  if (isOneOf(message, {"This macOS version is not supported",
                        "This Mac is not supported by this release"})) {
    return InstallerMessage::unsupported_error;
  }
  if (message == "Download paused. Open the installer again to resume.") {
    return InstallerMessage::paused;
  }
  constexpr std::array<std::string_view, 9> verificationWords{
      "signature",   "publisher",        "identity",
      "hash",        "version mismatch", "manifest",
      "signing key", "newer installer",  "architecture mismatch"};
  const std::string lower = Platform::lowercased(message);
  for (std::string_view word : verificationWords) {
    if (lower.find(word) != std::string::npos) {
      return InstallerMessage::verification_error;
    }
  }
  return InstallerMessage::generic_error;
}

}  // namespace

InstallerMessage InstallerLocalization::errorMessage(std::exception_ptr error) const {
  // No error at all has nothing more specific to say than any unknown one.
  if (!error) {
    return InstallerMessage::generic_error;
  }
  try {
    std::rethrow_exception(error);
  } catch (const Platform::URLError&) {
    return InstallerMessage::network_error;
  } catch (const std::system_error& failure) {
    // File-system failures (std::filesystem::filesystem_error included) by their errno.
    return messageForSystemError(failure.code());
  } catch (const InstallerError& failure) {
    return messageForInstallerError(failure.message());
  } catch (...) {
    // JSON and property-list errors, and anything else.
    return InstallerMessage::generic_error;
  }
}

}  // namespace InstallerCore
