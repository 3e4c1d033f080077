/*
 * Pairs exceptions of many kinds with the message the installer should show for each, and checks
 * the pairs one row at a time. Small helpers wrap an error in an exception_ptr, so that unrelated
 * types fit in one table, and build a label from it. The single parameterized test passes the
 * pointer to errorMessage and compares the result with the row. Taken together, the rows pin down
 * which errors are judged by type or code and which by their text, and in what order the text
 * rules apply.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <ios>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "InstallerCore/Localization.hpp"
#include "InstallerCore/Manifest.hpp"
#include "Platform/PropertyListError.hpp"
#include "Platform/URLError.hpp"
#include "support/TestNames.hpp"

using InstallerCore::InstallerError;
using InstallerCore::InstallerLocalization;
using InstallerCore::InstallerMessage;

namespace {

// One row of the table. The exception_ptr hides the static type, so a URLError, an int and a null
// pointer can all be rows. Copies of a row share the same exception object.
struct MappingCase {
  // Used for the test name and for failure output only. It need not be unique: "Applications is
  // not writable" occurs in two rows, and the index in the test name tells them apart.
  std::string label;
  // May be null: the row "no error at all" expects generic_error for it.
  std::exception_ptr error;
  InstallerMessage expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MappingCase. Without it a failing row would be printed as raw bytes instead of its label.
void PrintTo(const MappingCase& c, std::ostream* out) {
  *out << c.label;
}

// Makes a row for an error whose text decides the message. The text goes unchanged into both the
// exception and the label, so a trailing space or a missing full stop, which some rows depend on,
// reaches errorMessage exactly as written.
MappingCase core(const std::string& message, InstallerMessage expected) {
  return {"InstallerError " + message, std::make_exception_ptr(InstallerError(message)), expected};
}

// Makes a row for an error of any other type. Error is deduced from the argument and
// make_exception_ptr stores that very type, so a filesystem_error is not sliced to its base and an
// int stays an int. A parameter declared as a base class would lose this.
template <typename Error>
MappingCase platform(const std::string& label, Error error, InstallerMessage expected) {
  // The by-value parameter is this function's own copy, so it can be moved from. The label is
  // separate because not every type passed here has a text to build one from; the int row has
  // none.
  return {label, std::make_exception_ptr(std::move(error)), expected};
}

// The category is a parameter because an error_code is a number together with its category: ENOSPC
// in the generic category and ENOSPC in the system category compare unequal as codes. The table
// therefore lists both forms for the errors that have a message of their own.
MappingCase systemError(int value, const std::error_category& category, InstallerMessage expected) {
  // The category's name keeps the two forms apart in the output: for ENOSPC, which is 28 on Linux
  // and macOS, the labels are "system_error generic 28" and "system_error system 28".
  return platform(std::string("system_error ") + category.name() + " " + std::to_string(value),
                  std::system_error(value, category, "write"), expected);
}

// filesystem_error derives from system_error and carries the same kind of code, so these rows
// check that the derived type gets the same message as its base: ENOSPC gives disk_error both
// ways.
MappingCase filesystemError(int value, InstallerMessage expected) {
  // The path only becomes part of the exception's text. Nothing is copied, and the file need not
  // exist.
  return platform(
      "filesystem_error " + std::to_string(value),
      std::filesystem::filesystem_error("copy", "/Applications/Talvo.app",
                                        std::error_code(value, std::generic_category())),
      expected);
}

// Gets a genuine parse error by making the library throw one, then hands it out as a pointer. The
// handler catches everything, so the exception keeps whatever type the library gave it.
std::exception_ptr jsonParseError() {
  try {
    // The raw string is four characters: a quote, a backslash, an x and a quote. JSON knows no \x
    // escape, so parse throws and the assignment is not reached.
    nlohmann::json value = nlohmann::json::parse(R"("\x")");
    // Reports that the library accepted the text. This does not throw, so control goes on to the
    // null return. The row alone would not reveal it, because a null error is expected to give
    // generic_error as well.
    ADD_FAILURE() << "parsed " << value;
  } catch (...) {
    // The pointer shares ownership of the exception, which therefore outlives this handler and can
    // be examined later by the test.
    return std::current_exception();
  }
  return nullptr;
}

// Same scheme as jsonParseError, for an error raised when a value is used rather than when it is
// read.
std::exception_ptr jsonTypeError() {
  try {
    // "[]" is valid JSON, so parse succeeds. Looking up a name with at() needs an object, and on
    // an array it throws a type error.
    nlohmann::json value = nlohmann::json::parse("[]").at("bundleID");
    ADD_FAILURE() << "read " << value;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Builds the whole table anew on each call. URLError rows expect network_error whatever their code
// or text. Rows with a system_error go by code: ENOSPC and EDQUOT mean disk_error, EACCES and
// EPERM permission_error, and the other codes listed, such as ENOENT and EROFS, generic_error.
// InstallerError rows go by text alone. Errors of other types expect generic_error even when their
// text holds a verification word, as runtime_error("hash mismatch") shows.
std::vector<MappingCase> mappingCases() {
  using M = InstallerMessage;
  // The text rows depend on rule order. "HTTP 500 while checking the signature" contains a
  // verification word, yet its prefix wins and it expects network_error. An exact message with
  // anything added no longer matches its own rule but can still meet the word search: "Not enough
  // disk space." expects generic_error, while "Not enough disk space for the manifest" expects
  // verification_error because of "manifest". The phrase rows need their single space too, so
  // "versionmismatch" and "signing  key" with two spaces find nothing. When a rule changes, keep
  // rows on both sides of its boundary.
  std::vector<MappingCase> cases{
      // The network layer, whatever its code.
      platform("URLError timeout", Platform::URLError(28, "Timeout was reached"), M::network_error),
      platform("URLError resolve", Platform::URLError(6, "Could not resolve host: example.com"),
               M::network_error),
      platform("URLError TLS", Platform::URLError(60, "SSL peer certificate was not OK"),
               M::network_error),
      platform("URLError aborted", Platform::URLError(42, "Operation was aborted by a callback"),
               M::network_error),
      platform("URLError write to disk", Platform::URLError(23, "Failure writing output"),
               M::network_error),
      platform("URLError whose text names a hash", Platform::URLError(0, "hash mismatch"),
               M::network_error),
      // HTTP statuses and the transfer's messages.
      core("HTTP 404", M::network_error),
      core("HTTP 403", M::network_error),
      core("HTTP 416", M::network_error),
      core("HTTP 304", M::network_error),
      core("HTTP 302", M::network_error),
      core("HTTP 500", M::network_error),
      core("HTTP 503", M::network_error),
      core("Invalid HTTP response", M::network_error),
      core("Incomplete download", M::network_error),
      core("Incomplete response range", M::network_error),
      core("Invalid Content-Range", M::network_error),
      core("Invalid range end", M::network_error),
      core("Download exceeds expected size", M::network_error),
      // A captive portal's page, a coding forced by a proxy: something on the way to the server.
      core("Release server answered with a web page", M::network_error),
      core("Download sent with a content coding", M::network_error),
      // A resumed range that does not fit is none of the transfer messages above.
      core("Invalid resumed range: expected offset 100, total 1000, got bytes 0-999/1000",
           M::generic_error),
      core("Unsafe cache file", M::generic_error),
      // Disk space.
      core("Not enough disk space", M::disk_error),
      core("Cannot read available disk space", M::generic_error),
      systemError(ENOSPC, std::generic_category(), M::disk_error),
      systemError(ENOSPC, std::system_category(), M::disk_error),
      systemError(EDQUOT, std::generic_category(), M::disk_error),
      systemError(EDQUOT, std::system_category(), M::disk_error),
      filesystemError(ENOSPC, M::disk_error),
      filesystemError(EDQUOT, M::disk_error),
      // Permissions.
      core("Applications is not writable. Check folder permissions or use the full DMG",
           M::permission_error),
      systemError(EACCES, std::generic_category(), M::permission_error),
      systemError(EACCES, std::system_category(), M::permission_error),
      systemError(EPERM, std::generic_category(), M::permission_error),
      systemError(EPERM, std::system_category(), M::permission_error),
      filesystemError(EACCES, M::permission_error),
      filesystemError(EPERM, M::permission_error),
      // Other file-system errors.
      systemError(ENOENT, std::generic_category(), M::generic_error),
      systemError(ENOENT, std::system_category(), M::generic_error),
      systemError(EROFS, std::generic_category(), M::generic_error),
      systemError(EIO, std::system_category(), M::generic_error),
      filesystemError(ENOENT, M::generic_error),
      filesystemError(EEXIST, M::generic_error),
      platform("ios_base failure", std::ios_base::failure("read"), M::generic_error),
      // The running application, the system, cancellation.
      core("Close Talvo after saving your work, then retry. Recordings will not be interrupted.",
           M::running_error),
      core("This macOS version is not supported", M::unsupported_error),
      core("This Mac is not supported by this release", M::unsupported_error),
      core("Download paused. Open the installer again to resume.", M::paused),
      // Verification.
      core("Downloaded file hash mismatch", M::verification_error),
      core("Manifest too large", M::verification_error),
      core("Artifact version mismatch", M::verification_error),
      core("Invalid artifact size or hash", M::verification_error),
      core("Application signature or publisher mismatch", M::verification_error),
      core("Application identity mismatch", M::verification_error),
      core("Application version mismatch", M::verification_error),
      core("Missing application identity or version", M::verification_error),
      core("Application architecture mismatch", M::verification_error),
      core("Unknown SIGNING KEY", M::verification_error),
      core("This release needs a Newer Installer", M::verification_error),
      core("Publisher unknown", M::verification_error),
      // Everything else the core throws.
      core("Untrusted download URL", M::generic_error),
      core("Invalid version", M::generic_error),
      core("Invalid feed encoding", M::generic_error),
      core("Duplicate feed field", M::generic_error),
      core("Invalid feed field", M::generic_error),
      core("Invalid files list", M::generic_error),
      core("Unsupported files list", M::generic_error),
      core("Invalid YAML scalar", M::generic_error),
      core("Unsupported YAML scalar", M::generic_error),
      core("Missing release version", M::generic_error),
      core("Invalid download URL", M::generic_error),
      core("Duplicate release target", M::generic_error),
      core("No compatible release artifacts", M::generic_error),
      core("Unsafe cache directory", M::generic_error),
      core("Invalid Mach-O header", M::generic_error),
      core("Unsupported Mach-O format", M::generic_error),
      core("Invalid Mach-O architecture count", M::generic_error),
      core("Invalid application bundle", M::generic_error),
      core("Invalid signing requirement", M::generic_error),
      core("Invalid minimum macOS version", M::generic_error),
      core("System verification or installation failed (spctl: 3)", M::generic_error),
      core("System verification or installation failed (hdiutil: 1)", M::generic_error),
      core("System verification or installation failed (ditto: 1)", M::generic_error),
      core("An unrelated application occupies Talvo.app", M::generic_error),
      core("Package changed before installation", M::generic_error),
      core("Cannot mount application package", M::generic_error),
      core("Unexpected application link", M::generic_error),
      core("Cannot inspect application size", M::generic_error),
      core("Invalid installation journal", M::generic_error),
      core("Unknown installation phase", M::generic_error),
      core("Missing transaction version", M::generic_error),
      core("Unsafe recovery directory", M::generic_error),
      core("Unsafe recovery backup", M::generic_error),
      core("Another Talvo installer is already running", M::generic_error),
      core("", M::generic_error),
      // Exact and prefix tests are case-sensitive and whole.
      core("http 404", M::generic_error),
      core("HTTP", M::generic_error),
      core("Not enough disk space.", M::generic_error),
      core("not enough disk space", M::generic_error),
      core("applications is not writable", M::generic_error),
      core("Applications is not writable", M::permission_error),
      core("close Talvo after saving", M::generic_error),
      core("This macOS version is not supported.", M::generic_error),
      core("Download paused.", M::generic_error),
      core("Incomplete download ", M::generic_error),
      // The first rule that applies decides.
      core("HTTP 500 while checking the signature", M::network_error),
      core("Close Talvo after saving; identity check pending", M::running_error),
      // Errors of other libraries and of no known kind.
      {"json parse error", jsonParseError(), M::generic_error},
      {"json type error", jsonTypeError(), M::generic_error},
      platform("PropertyListError", Platform::PropertyListError("Not a property list"),
               M::generic_error),
      platform("runtime_error naming a hash", std::runtime_error("hash mismatch"),
               M::generic_error),
      platform("bad_alloc", std::bad_alloc(), M::generic_error),
      platform("int", 42, M::generic_error),
      {"no error at all", std::exception_ptr(), M::generic_error},
      // The kind of error is looked at before any text, and a platform error's text never counts.
      platform("URLError saying disk space", Platform::URLError(23, "Not enough disk space"),
               M::network_error),
      platform("ENOSPC text says HTTP",
               std::system_error(std::make_error_code(std::errc::no_space_on_device),
                                 "HTTP 404 signature"),
               M::disk_error),
      platform("EACCES text says HTTP",
               std::system_error(std::make_error_code(std::errc::permission_denied),
                                 "HTTP 404 signature"),
               M::permission_error),
      platform("EPERM text says HTTP",
               std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                 "HTTP 404 signature"),
               M::permission_error),
      platform("ENOENT text says HTTP",
               std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                 "HTTP 404 signature"),
               M::generic_error),
      platform("EROFS is not a permission error",
               std::system_error(std::make_error_code(std::errc::read_only_file_system),
                                 "HTTP 404 signature"),
               M::generic_error),
      platform("filesystem_error ENOSPC in system category",
               std::filesystem::filesystem_error("write",
                                                 std::error_code(ENOSPC, std::system_category())),
               M::disk_error),
      // "HTTP " is a case-sensitive prefix that needs its space.
      core("HTTP ", M::network_error),
      core("HTTP 200", M::network_error),
      core("HTTPS 404", M::generic_error),
      core(" HTTP 404", M::generic_error),
      core("Http 404", M::generic_error),
      // The transfer messages, disk space, the unsupported and paused messages are exact.
      core("Invalid HTTP response.", M::generic_error),
      core("invalid Content-Range", M::generic_error),
      core("Download exceeds expected size by 3 bytes", M::generic_error),
      core("release server answered with a web page", M::generic_error),
      core("Not enough disk space ", M::generic_error),
      core("This Mac is not supported", M::generic_error),
      core("this Mac is not supported by this release", M::generic_error),
      core("Download paused. Open the installer again to resume", M::generic_error),
      // Prefixes: anything may follow, nothing may precede.
      core("Applications is not writable", M::permission_error),
      core("Applications is not writable, retry later", M::permission_error),
      core("The Applications is not writable", M::generic_error),
      core("Close Talvo after saving", M::running_error),
      core("Please Close Talvo after saving", M::generic_error),
      // The first rule that applies decides, even when a later one would match too.
      core("HTTP 507 Not enough disk space", M::network_error),
      core("Applications is not writable: signature unknown", M::permission_error),
      core("Close Talvo after saving the manifest", M::running_error),
      core("This macOS version is not supported by this manifest", M::verification_error),
      core("Not enough disk space for the manifest", M::verification_error),
      core("Download paused. Open the installer again to resume. Hash kept.",
           M::verification_error),
      core("Invalid HTTP response hash", M::verification_error),
      // The verification words: any case, anywhere in the message, as whole phrases.
      core("BAD SIGNATURE", M::verification_error),
      core("Unknown Publisher", M::verification_error),
      core("IDENTITY", M::verification_error),
      core("Rehashed file differs", M::verification_error),
      core("Bundle Version Mismatch", M::verification_error),
      core("MANIFEST", M::verification_error),
      core("No Signing Key", M::verification_error),
      core("Needs a NEWER INSTALLER", M::verification_error),
      core("Architecture Mismatch", M::verification_error),
      core("versionmismatch", M::generic_error),
      core("signing  key", M::generic_error),
      core("architecture", M::generic_error),
      core("Version differs", M::generic_error),
  };
  return cases;
}

// Has no state of its own and exists to give TEST_P its parameter type. GoogleTest makes a new
// fixture object for each row, so rows do not influence each other.
class ErrorMapping : public testing::TestWithParam<MappingCase> {};

// Runs once for each row. A wrong mapping fails under that row's own name and leaves the other
// rows running.
TEST_P(ErrorMapping, ShowsTheExpectedMessage) {
  // GoogleTest owns the parameter and keeps it alive for the whole test, so a reference is enough.
  const MappingCase& c = GetParam();
  // An empty catalog and no preferred languages will do, because the choice of message is compared
  // here and not its wording. Comparing raw values makes a failure show two readable keys.
  // rawValue needs no using declaration, as it is found through the namespace of its argument.
  EXPECT_EQ(rawValue(InstallerLocalization({}, {}).errorMessage(c.error)), rawValue(c.expected));
}

// The first argument is left empty, so the test names carry no instantiation prefix. The table is
// evaluated while GoogleTest registers the tests, before any test body runs, so the helpers above
// must not rely on a running test.
INSTANTIATE_TEST_SUITE_P(, ErrorMapping, testing::ValuesIn(mappingCases()),
                         [](const testing::TestParamInfo<MappingCase>& info) {
                           // Names must be unique within the instantiation, and the index ensures
                           // it. The cut at 60 characters alone would not: the two labels for
                           // "Download paused. Open the installer again to resume", with and
                           // without the final full stop, differ only after that point. A row
                           // inserted in the middle shifts the index, and so the name, of each row
                           // after it. Shorter labels, even an empty one, pass through substr
                           // whole.
                           return std::to_string(info.index) + "_" +
                                  TalvoTest::testName(info.param.label.substr(0, 60));
                         });

}  // namespace
