#include "TalvoInstaller/IntroPlayback.hpp"

#include <gst/gst.h>

#include <QPromise>
#include <QThreadPool>
#include <array>
#include <memory>

namespace TalvoInstaller {
namespace {

// What Qt Multimedia 6.4's GStreamer player is made of: the three stream selectors, the queue,
// the identity and fake sink of its video output, the converter in front of its video sink, and
// the decoding bins that read the file.
constexpr std::array qtPlayerElements{"input-selector", "queue",     "identity",    "fakesink",
                                      "videoconvert",   "decodebin", "uridecodebin"};

bool hasElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) {
    return false;
  }
  gst_object_unref(factory);
  return true;
}

// Whether some element of `type`, ranked high enough for the decoding bins to choose it, takes
// `caps` on its input.
bool hasElementFor(GstElementFactoryListType type, const char* caps) {
  GList* candidates = gst_element_factory_list_get_elements(type, GST_RANK_MARGINAL);
  GstCaps* wanted = gst_caps_from_string(caps);
  GList* accepting = gst_element_factory_list_filter(candidates, wanted, GST_PAD_SINK, FALSE);
  const bool found = accepting != nullptr;
  gst_plugin_feature_list_free(accepting);
  gst_caps_unref(wanted);
  gst_plugin_feature_list_free(candidates);
  return found;
}

// Qt Multimedia starts by watching the machine's audio and video devices: the plugins of every
// device provider are loaded then, on the main thread. Loading them here first leaves it only
// their start.
void loadDeviceProviders() {
  GList* providers = gst_device_provider_factory_list_get_device_providers(GST_RANK_NONE);
  for (GList* item = providers; item != nullptr; item = item->next) {
    if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(item->data))) {
      gst_object_unref(loaded);
    }
  }
  gst_plugin_feature_list_free(providers);
}

bool checkPlayability() {
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    g_clear_error(&error);
    return false;
  }
  for (const char* element : qtPlayerElements) {
    if (!hasElement(element)) {
      return false;
    }
  }
  const bool playable =
      hasElementFor(GST_ELEMENT_FACTORY_TYPE_DEMUXER, "video/quicktime") &&
      hasElementFor(GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO,
                    "video/x-h264");
  if (playable) {
    loadDeviceProviders();
  }
  return playable;
}

QFuture<bool> startCheck() {
  auto promise = std::make_shared<QPromise<bool>>();
  QFuture<bool> future = promise->future();
  promise->start();
  QThreadPool::globalInstance()->start([promise] {
    promise->addResult(checkPlayability());
    promise->finish();
  });
  return future;
}

}  // namespace

QFuture<bool> introVideoPlayability() {
  // GStreamer is started once per process, and so is the look at its registry.
  static const QFuture<bool> playability = startCheck();
  return playability;
}

}  // namespace TalvoInstaller
