#pragma once

#include <QFuture>

namespace TalvoInstaller {

// Whether the intro videos can be played here: GStreamer starts, and every element that Qt
// Multimedia builds its player from is registered, with a demuxer for MP4 and a decoder for
// H.264, the intro videos' container and codec. Qt Multimedia 6.4 crashes while building a player
// when one of its own elements is missing, so no player may be made unless this says yes.
//
// Starting GStreamer loads its plugin registry, which in a home without one means scanning
// every plugin: hundreds of milliseconds. The check therefore runs once per process, on a thread
// of Qt's global pool, started by the first call; every call returns the same future. Before it
// says yes it also loads the plugins of GStreamer's device providers, which Qt Multimedia would
// otherwise load on the main thread as it starts.
QFuture<bool> introVideoPlayability();

}  // namespace TalvoInstaller
