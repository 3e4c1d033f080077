// Times the download path for bench/download. Every mode prints "key=value" lines.
//   talvo-download-bench download URL FILE SIZE SHA512 CONNECT_TO CA_FILE
//   talvo-download-bench resume URL FILE SIZE SHA512 CONNECT_TO CA_FILE   (FILE holds a prefix)
//   talvo-download-bench transfer URL FILE SIZE CONNECT_TO CA_FILE
//   talvo-download-bench hash FILE
//   talvo-download-bench cancel ROUNDS [PORT]   (its stalled server on PORT, else on a free one)
//   talvo-download-bench cancel-busy URL FILE SIZE SHA512 CONNECT_TO CA_FILE ROUNDS
//   talvo-download-bench host            (the configured feed's host, which the URLs use)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InstallerCore/BuildConfig.hpp"
#include "InstallerCore/Download.hpp"
#include "InstallerCore/Manifest.hpp"
#include "support/ReleaseServer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status in KiB (VmRSS: now, VmHWM: the peak so far).
long statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

InstallerCore::TransportOptions transport(const std::string& connectTo, const std::string& caFile) {
  return InstallerCore::TransportOptions{{connectTo}, caFile};
}

InstallerCore::Config config() {
  return InstallerCore::Config::decode(InstallerCore::BuildConfig::json());
}

// `resume`: the file already holds a prefix of the image, which the download continues.
int download(char** argv, bool resume) {
  InstallerCore::Artifact artifact;
  artifact.url = argv[2];
  artifact.sizeBytes = std::stoll(argv[4]);
  artifact.sha512 = argv[5];
  std::filesystem::path file = argv[3];
  if (!resume) {
    std::filesystem::remove(file);
  }
  std::filesystem::remove(file.string() + ".etag");
  auto cancel = std::make_shared<InstallerCore::Cancellation>();
  InstallerCore::Downloader downloader(config(), cancel, transport(argv[6], argv[7]));
  long idle = statusKiB("VmRSS");
  auto start = Clock::now();
  downloader.download(artifact, file, [](std::int64_t, std::int64_t) {});
  double seconds = secondsSince(start);
  std::cout << "seconds=" << seconds << "\nidle_rss_kib=" << idle
            << "\npeak_rss_kib=" << statusKiB("VmHWM") << "\n";
  return 0;
}

int transfer(char** argv) {
  std::filesystem::path file = argv[3];
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + ".etag");
  auto cancel = std::make_shared<InstallerCore::Cancellation>();
  auto settings = config();
  InstallerCore::Transfer transfer(transport(argv[5], argv[6]), settings, file, std::stoll(argv[4]),
                                   cancel, [](std::int64_t, std::int64_t) {});
  auto url = settings.url(argv[2]);
  long idle = statusKiB("VmRSS");
  auto start = Clock::now();
  transfer.run(url);
  double seconds = secondsSince(start);
  std::cout << "seconds=" << seconds << "\nidle_rss_kib=" << idle
            << "\npeak_rss_kib=" << statusKiB("VmHWM") << "\n";
  return 0;
}

int hash(char** argv) {
  auto start = Clock::now();
  auto digest = InstallerCore::hashFile(argv[2]);
  double seconds = secondsSince(start);
  std::cout << "seconds=" << seconds << "\ndigest=" << digest << "\n";
  return 0;
}

// A body that stalls after 1 MiB; cancel() is called once the transfer has been silent for a
// while, and the time until run() returns is what a user waits after closing the window.
int cancellation(char** argv) {
  int rounds = std::stoi(argv[2]);
  const int port = argv[3] ? std::stoi(argv[3]) : 0;
  auto settings = config();
  auto host = Platform::URL(settings.channelURL).host();
  TalvoTest::ReleaseServer server({host}, port);
  const std::string path = "/stalled.dmg";
  const std::int64_t size = 64 << 20;
  server.publish(path, std::string(static_cast<std::size_t>(size), 'x'));
  TalvoTest::TemporaryDirectory directory("talvo-bench");
  std::vector<double> latencies;
  double waitingCPU = 0, waitedSeconds = 0;
  for (int round = 0; round < rounds; ++round) {
    TalvoTest::Fault fault;
    fault.stallAfter = 1 << 20;
    server.queueFaults(path, {fault});
    auto file = directory / ("stalled-" + std::to_string(round) + ".dmg");
    auto cancel = std::make_shared<InstallerCore::Cancellation>();
    std::atomic<std::int64_t> received{0};
    InstallerCore::Transfer transfer(server.transport(), settings, file, size, cancel,
                                     [&](std::int64_t bytes, std::int64_t) { received = bytes; });
    Clock::time_point returned;
    std::thread runner([&] {
      try {
        transfer.run(Platform::URL(server.url(path)));
      } catch (const std::exception&) {
        // The expected "Download paused" error.
      }
      returned = Clock::now();
    });
    while (received < (1 << 20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Silent for a second: the worker sleeps in its poll and the caller in its wait. The
    // process's CPU time over that second is what waiting costs.
    double cpuBefore = cpuSeconds();
    auto quietStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000) +
                                std::chrono::milliseconds(37 * round % 100));
    waitingCPU += cpuSeconds() - cpuBefore;
    waitedSeconds += secondsSince(quietStart);
    auto cancelled = Clock::now();
    cancel->cancel();
    runner.join();
    latencies.push_back(std::chrono::duration<double>(returned - cancelled).count());
    server.releaseStalls();
  }
  std::sort(latencies.begin(), latencies.end());
  std::cout << "rounds=" << rounds << "\nmin_seconds=" << latencies.front()
            << "\nmedian_seconds=" << latencies[latencies.size() / 2]
            << "\nmax_seconds=" << latencies.back()
            << "\nwaiting_cpu_percent=" << 100.0 * waitingCPU / waitedSeconds << "\n";
  return 0;
}

// A download at full speed, cancelled once half of the image is on disk: the digest, which may
// lag behind a fast network, must not hold up the return.
int busyCancellation(char** argv) {
  InstallerCore::Artifact artifact;
  artifact.url = argv[2];
  artifact.sizeBytes = std::stoll(argv[4]);
  artifact.sha512 = argv[5];
  const std::filesystem::path file = argv[3];
  const int rounds = std::stoi(argv[8]);
  std::vector<double> latencies;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".etag");
    auto cancel = std::make_shared<InstallerCore::Cancellation>();
    InstallerCore::Downloader downloader(config(), cancel, transport(argv[6], argv[7]));
    std::mutex mutex;
    std::condition_variable halfway;
    bool reached = false;
    Clock::time_point returned;
    std::thread runner([&] {
      try {
        downloader.download(artifact, file, [&](std::int64_t bytes, std::int64_t total) {
          if (bytes >= total / 2) {
            std::lock_guard guard(mutex);
            reached = true;
            halfway.notify_all();
          }
        });
      } catch (const std::exception&) {
        // The expected "Download paused" error.
      }
      returned = Clock::now();
    });
    {
      std::unique_lock lock(mutex);
      halfway.wait(lock, [&] { return reached; });
    }
    auto cancelled = Clock::now();
    cancel->cancel();
    runner.join();
    latencies.push_back(std::chrono::duration<double>(returned - cancelled).count());
  }
  std::sort(latencies.begin(), latencies.end());
  std::cout << "rounds=" << rounds << "\nmin_seconds=" << latencies.front()
            << "\nmedian_seconds=" << latencies[latencies.size() / 2]
            << "\nmax_seconds=" << latencies.back() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "download" || mode == "resume") && argc == 8) {
      return download(argv, mode == "resume");
    }
    if (mode == "transfer" && argc == 7) {
      return transfer(argv);
    }
    if (mode == "hash" && argc == 3) {
      return hash(argv);
    }
    if (mode == "host" && argc == 2) {
      std::cout << Platform::URL(config().channelURL).host() << "\n";
      return 0;
    }
    if (mode == "cancel" && (argc == 3 || argc == 4)) {
      return cancellation(argv);
    }
    if (mode == "cancel-busy" && argc == 9) {
      return busyCancellation(argv);
    }
    std::cerr
        << "usage: talvo-download-bench download|resume|transfer|hash|cancel|cancel-busy ...\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "talvo-download-bench: " << error.what() << "\n";
    return 1;
  }
}
