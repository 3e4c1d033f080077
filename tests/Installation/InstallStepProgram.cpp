// The install step program: runs one installation of the job named by its argument, with the
// platform layer's test seams defined, so that the crash-point tests can end a real process of its
// own at a chosen step (a fork of the test process would copy its threads' state). Termination
// signals are taken as the installer takes them: blocked before any thread starts, and ending
// the process through the termination gate, so that the swap holds them off.
//   install-step-program JOB.json
// Descriptor 3 receives one line per event: "step NAME" after each step, "stopped" once the job's
// stop step is reached, and at the end "installed" or "failed MESSAGE". At the stop step the
// program waits until a byte arrives on descriptor 4; when that descriptor closes instead (the
// test went away) it exits at once with status 3. Exit status 0 after a run that ended, 2 for a
// job that cannot be read.
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "Installation/InstallJob.hpp"
#include "Installation/StepHook.hpp"
#include "InstallerCore/Installation.hpp"
#include "Platform/Termination.hpp"

namespace {

constexpr int reportDescriptor = 3;
constexpr int controlDescriptor = 4;

void report(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(reportDescriptor, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      ::_exit(3);  // the test stopped listening
    }
    written += static_cast<std::size_t>(count);
  }
}

void waitForTheTest() {
  char go = 0;
  for (;;) {
    const ssize_t count = ::read(controlDescriptor, &go, 1);
    if (count == 1) {
      return;
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    ::_exit(3);
  }
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const InstallerCore::InstallerError& failure) {
    return failure.message();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

int main(int argc, char** argv) {
  Platform::TerminationSignals::block();
  // Never outlive the test that started this program.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2) {
    std::fprintf(stderr, "usage: install-step-program JOB.json\n");
    return 2;
  }
  InstallationTest::InstallJob job;
  try {
    std::ifstream file(argv[1], std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    job = InstallationTest::decodeJob(text.str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "install-step-program: cannot read %s: %s\n", argv[1], error.what());
    return 2;
  }

  const Platform::TerminationSignals::Listener listener(
      [](int signal) { Platform::TerminationSignals::endProcess(signal); });
  if (job.noExchange) {
    InstallationTest::onFileStep([](Platform::Testing::FileStep step, const std::filesystem::path&,
                                    const std::filesystem::path&) {
      return step == Platform::Testing::FileStep::exchanged ? EINVAL : 0;
    });
  }
  const auto target = job.system.applicationsDirectory / "Talvo.app";
  InstallationTest::onInstallStep([&](std::string_view step) {
    if (job.failFinalCheck && step == "journal installed") {
      // A sealed file changes under the installed copy: the final check refuses it for real.
      std::ofstream(target / "Contents" / "MacOS" / "Talvo", std::ios::app) << "changed";
    }
    report("step " + std::string(step));
    if (step == job.stopAfter) {
      report("stopped");
      waitForTheTest();
    }
  });
  try {
    InstallerCore::Installation(job.config, job.system)
        .install(job.image, job.artifact, job.system.applicationsDirectory, nullptr);
    report("installed");
  } catch (...) {
    report("failed " + describe(std::current_exception()));
  }
  return 0;
}
