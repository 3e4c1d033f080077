/*
 * Runs installations for the tests and turns what they leave behind into plain values that a test
 * can compare. runInstall() catches what an installation throws and has describeError() put it
 * into text. recordImageToolCalls() puts a logging script in place of the image tool, and
 * imageToolCalls() later counts a verb in that log.
 */
#include "Installation/TransactionFixture.hpp"

#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "InstallerCore/Manifest.hpp"

namespace InstallationTest {

// The order of the handlers matters: filesystem_error derives from system_error and would
// otherwise get that prefix. The code's message is used because what() may add context such as
// paths.
std::string describeError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const InstallerCore::InstallerError& failure) {
    return failure.message();
  } catch (const fs::filesystem_error& failure) {
    return "filesystem_error:" + failure.code().message();
  } catch (const std::system_error& failure) {
    return "system_error:" + failure.code().message();
  } catch (const std::exception& failure) {
    return std::string("exception:") + failure.what();
  }
}

InstallOutcome runInstall(const Host& host, const Release& release,
                          const std::function<void(InstallerCore::InstallerMessage)>& onProgress) {
  InstallOutcome outcome;
  try {
    outcome.installed =
        host.installation().install(release.image, release.artifact, host.applications(),
                                    [&](InstallerCore::InstallerMessage message) {
                                      outcome.progress.push_back(message);
                                      if (onProgress) {
                                        onProgress(message);
                                      }
                                    });
  } catch (...) {
    outcome.error = describeError(std::current_exception());
  }
  return outcome;
}

void recordImageToolCalls(Host& host, const fs::path& log) {
  // The script logs its first argument on a line of its own, then exec hands over to the real
  // tool, whose exit status the caller therefore sees.
  host.system.hdiutil =
      host.script("recorded-hdiutil", "printf '%s\\n' \"$1\" >> '" + log.string() + "'\nexec '" +
                                          TalvoTest::toolPath("hdiutil") + "' \"$@\"\n")
          .string();
}

int imageToolCalls(const fs::path& log, const std::string& verb) {
  // The script creates the log on its first call, so no file means no calls.
  if (!fs::exists(log)) {
    return 0;
  }
  std::istringstream lines(TalvoTest::readFile(log));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    count += line == verb ? 1 : 0;
  }
  return count;
}

std::map<std::string, std::string> journalOf(const fs::path& staging) {
  auto document = nlohmann::json::parse(TalvoTest::readFile(staging / "transaction.json"));
  std::map<std::string, std::string> members;
  for (const auto& [key, value] : document.items()) {
    // dump() would leave the quotes around a string, so strings are taken as they are; a boolean
    // true becomes "true".
    members[key] = value.is_string() ? value.get<std::string>() : value.dump();
  }
  return members;
}

}  // namespace InstallationTest
