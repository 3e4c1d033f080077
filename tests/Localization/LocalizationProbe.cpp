// Prints, as one JSON object, what InstallerLocalization::live() chose in this process: the
// language, the direction, every text and a percentage. Several threads ask for live() at the
// same moment first, and "oneInstance" says whether they all got the same value.
#include <iostream>
#include <latch>
#include <nlohmann/json.hpp>
#include <vector>

#include "InstallerCore/Localization.hpp"
#include "InstallerCore/StoppableThread.hpp"

int main() {
  using InstallerCore::InstallerLocalization;
  constexpr int threads = 8;
  std::vector<const InstallerLocalization*> seen(threads, nullptr);
  {
    std::latch start(threads);
    std::vector<InstallerCore::StoppableThread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[static_cast<std::size_t>(i)] = &InstallerLocalization::live();
      });
    }
  }
  const InstallerLocalization& live = InstallerLocalization::live();
  bool oneInstance = true;
  for (const InstallerLocalization* value : seen) {
    oneInstance = oneInstance && value == &live;
  }
  nlohmann::json texts = nlohmann::json::object();
  for (InstallerCore::InstallerMessage message : InstallerCore::allInstallerMessages()) {
    texts[rawValue(message)] = live.text(message);
  }
  std::cout << nlohmann::json{{"language", live.language()},
                              {"rtl", live.isRTL()},
                              {"percent", live.percent(0.5)},
                              {"texts", texts},
                              {"oneInstance", oneInstance}}
                   .dump()
            << "\n";
}
