#pragma once

#include <optional>
#include <string_view>

// The installer's flow as one state machine: the phase it is in, the events that move it, and
// the one transition function that says which events each phase takes. The delegate sends every
// event through it and acts on the step it gets; an event that the phase does not take changes
// nothing.
namespace TalvoInstaller {

enum class Phase {
  idle,         // created: nothing started yet, or a second start asking the running installer
  searching,    // the search for an installed copy runs (no cancellation point)
  checking,     // an attempt runs up to its download: the feed, the checks
  downloading,  // the attempt's download runs and shows its progress
  closing,      // asked to close while a search or an attempt runs: waiting for it to stop
  installing,   // the install transaction runs; a close only beeps
  opening,      // the workspace opens a copy found or installed
  failed,       // an error is shown with Retry
  quitting,     // the installer has decided to end; its window never holds it back
};

enum class Event {
  launched,               // the start-up has the lock
  startupEnded,           // a start-up without the lock is over (alert dismissed, or answered)
  copyFound,              // the search found a trusted copy to open
  nothingFound,           // the search found nothing to open: an attempt follows
  searchFailed,           // the search threw
  downloadProgressed,     // the download reports its progress
  installPhaseRequested,  // the download is verified: the attempt asks to install
  installMessage,         // the install transaction reports a status
  alreadyInstalled,       // the attempt found a copy at least as new as the release
  installed,              // the install transaction succeeded
  attemptFailed,          // the attempt failed or was cancelled
  opened,                 // the workspace started the application
  openFailed,             // the workspace could not start it
  retrySearch,            // Retry after a failed search, or a found copy that did not open
  retryAttempt,           // Retry after a failed attempt
  retryOpen,              // Retry after an installed copy did not open
  close,                  // the window's close button (or its shortcuts)
  terminationSignal,      // the system asks the process to end
};

// The phase that `event` moves `from` into; none when `from` does not take it.
std::optional<Phase> transition(Phase from, Event event);

std::string_view name(Phase phase);
std::string_view name(Event event);

}  // namespace TalvoInstaller
