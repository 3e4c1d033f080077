#include "BuildProgress.hpp"

#include <iostream>

namespace {

// Smaller files are read in a blink; a bar for them would only flicker.
constexpr std::int64_t largeFile = 8 << 20;
constexpr int barWidth = 30;

}  // namespace

ProgressDisplay::ProgressDisplay(bool terminal, bool verbose)
    : terminal_(terminal), shown_(terminal || verbose) {}

BuildProgress ProgressDisplay::progress() {
  if (!shown_) {
    return {};
  }
  BuildProgress progress;
  progress.step = [this](const std::string& text) { step(text); };
  progress.check = [this](const CheckOutcome& outcome) { line(describe(outcome)); };
  if (terminal_) {
    progress.bytes = [this](const std::string& text, std::int64_t done, std::int64_t total) {
      bytes(text, done, total);
    };
  }
  return progress;
}

// On a terminal a step's line stays open, so that a bar for the same step can replace it.
void ProgressDisplay::step(const std::string& text) {
  if (!terminal_) {
    line(text);
    return;
  }
  if (lineOpen_) {
    std::cerr << '\n';
  }
  std::cerr << text << std::flush;
  lineOpen_ = true;
  lastPercent_ = -1;
}

void ProgressDisplay::line(const std::string& text) {
  if (lineOpen_) {
    std::cerr << '\n';
    lineOpen_ = false;
  }
  std::cerr << text << std::endl;
}

void ProgressDisplay::bytes(const std::string& text, std::int64_t done, std::int64_t total) {
  if (total < largeFile) {
    return;
  }
  int percent = static_cast<int>(done * 100 / total);
  if (percent == lastPercent_) {
    return;
  }
  lastPercent_ = percent;
  int filled = percent * barWidth / 100;
  // Redrawn in place: carriage return, the whole line, then erase what a longer one left.
  std::cerr << '\r' << text << " [" << std::string(filled, '#')
            << std::string(barWidth - filled, ' ') << "] " << percent << "% (" << (done >> 20)
            << " of " << (total >> 20) << " MiB)\x1b[K" << std::flush;
  lineOpen_ = true;
  if (done >= total) {
    std::cerr << '\n';
    lineOpen_ = false;
  }
}
