#pragma once

#include <QString>
#include <QWidget>

namespace TalvoInstaller {

// Gives the installer's window (a frame named by its title, whose children are the status line,
// the progress bar, the percentage and Retry; the intro area and the footer blend are
// decoration), the status line (a status bar) and the percentage (a static text) their
// accessible interfaces. The two labels are named by their text and offer it through a
// read-only text interface. Called by the window and the labels when they are made; calling it
// again does nothing.
void registerInstallerAccessibility();

// Tells assistive technologies that `label`'s text changed from `before` to its current text
// `after`, with both texts in the event: a reader that looks at the label later, when the text
// has changed again, still hears each one. Nothing happens when nothing listens.
void announceTextChange(QWidget* label, const QString& before, const QString& after);

}  // namespace TalvoInstaller
