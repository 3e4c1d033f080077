#pragma once

namespace TalvoInstaller {

// Gives the status line (a status bar named by its text) and the percentage (a static text named
// by its text) their accessible interfaces. Called by the labels when they are made; calling it
// again does nothing.
void registerInstallerAccessibility();

}  // namespace TalvoInstaller
