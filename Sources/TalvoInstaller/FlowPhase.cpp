#include "TalvoInstaller/FlowPhase.hpp"

namespace TalvoInstaller {

std::optional<Phase> transition(Phase from, Event event) {
  using enum Event;
  switch (from) {
    case Phase::idle:
      switch (event) {
        case launched:
          return Phase::searching;
        case startupEnded:
        case close:
        case terminationSignal:
          return Phase::quitting;
        default:
          return std::nullopt;
      }
    case Phase::searching:
      switch (event) {
        case copyFound:
          return Phase::opening;
        case nothingFound:
          return Phase::checking;
        case searchFailed:
          return Phase::failed;
        case close:
          return Phase::closing;
        // The search only reads: ending at once is safe.
        case terminationSignal:
          return Phase::quitting;
        default:
          return std::nullopt;
      }
    case Phase::checking:
    case Phase::downloading:
      switch (event) {
        case downloadProgressed:
          return Phase::downloading;
        case installPhaseRequested:
          return Phase::installing;
        case alreadyInstalled:
          return Phase::opening;
        case attemptFailed:
          return Phase::failed;
        // Stopped as a close stops it, so that what arrived is kept.
        case close:
        case terminationSignal:
          return Phase::closing;
        default:
          return std::nullopt;
      }
    case Phase::closing:
      switch (event) {
        // What the user came for is there: it is opened, and the installer ends with it.
        case copyFound:
        case alreadyInstalled:
          return Phase::opening;
        case nothingFound:
        case searchFailed:
        case attemptFailed:
          return Phase::quitting;
        case close:
          return Phase::closing;
        // A second request to end: at once.
        case terminationSignal:
          return Phase::quitting;
        // Neither progress over "Saving download progress…" nor an install after a close.
        default:
          return std::nullopt;
      }
    case Phase::installing:
      switch (event) {
        case installMessage:
        case close:  // only beeps
          return Phase::installing;
        case installed:
          return Phase::opening;
        case attemptFailed:
          return Phase::failed;
        // The transaction's journal lets the next start settle any moment of it, and its swap
        // holds the end off until the folder holds one whole application again.
        case terminationSignal:
          return Phase::quitting;
        default:
          return std::nullopt;
      }
    case Phase::opening:
      switch (event) {
        case opened:
        case close:
        case terminationSignal:
          return Phase::quitting;
        case openFailed:
          return Phase::failed;
        default:
          return std::nullopt;
      }
    case Phase::failed:
      switch (event) {
        case retrySearch:
          return Phase::searching;
        case retryAttempt:
          return Phase::checking;
        case retryOpen:
          return Phase::opening;
        case close:
        case terminationSignal:
          return Phase::quitting;
        default:
          return std::nullopt;
      }
    case Phase::quitting:
      switch (event) {
        // An application opened as the installer was closed is still reported opened.
        case opened:
        case close:
        case terminationSignal:
          return Phase::quitting;
        default:
          return std::nullopt;
      }
  }
  return std::nullopt;
}

std::string_view name(Phase phase) {
  switch (phase) {
    case Phase::idle:
      return "idle";
    case Phase::searching:
      return "searching";
    case Phase::checking:
      return "checking";
    case Phase::downloading:
      return "downloading";
    case Phase::closing:
      return "closing";
    case Phase::installing:
      return "installing";
    case Phase::opening:
      return "opening";
    case Phase::failed:
      return "failed";
    case Phase::quitting:
      return "quitting";
  }
  return "?";
}

std::string_view name(Event event) {
  switch (event) {
    case Event::launched:
      return "launched";
    case Event::startupEnded:
      return "startupEnded";
    case Event::copyFound:
      return "copyFound";
    case Event::nothingFound:
      return "nothingFound";
    case Event::searchFailed:
      return "searchFailed";
    case Event::downloadProgressed:
      return "downloadProgressed";
    case Event::installPhaseRequested:
      return "installPhaseRequested";
    case Event::installMessage:
      return "installMessage";
    case Event::alreadyInstalled:
      return "alreadyInstalled";
    case Event::installed:
      return "installed";
    case Event::attemptFailed:
      return "attemptFailed";
    case Event::opened:
      return "opened";
    case Event::openFailed:
      return "openFailed";
    case Event::retrySearch:
      return "retrySearch";
    case Event::retryAttempt:
      return "retryAttempt";
    case Event::retryOpen:
      return "retryOpen";
    case Event::close:
      return "close";
    case Event::terminationSignal:
      return "terminationSignal";
  }
  return "?";
}

}  // namespace TalvoInstaller
