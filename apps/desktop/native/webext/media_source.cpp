// Loaded into every web process of the shell: lets the pages' <video> and <audio> elements play the
// app's own embedded media. WebKit hands media URLs to GStreamer, which has no source for the app's
// URL scheme (WebKit serves only http, https and blob to it through its own loader) and which WebKit
// refuses schemes outside its allow-list. This library is also a GStreamer plugin with a source for
// the scheme, serving the media files the shell passes in (path -> bytes): the extension puts its own
// folder on GStreamer's plugin path and the scheme on WebKit's list, and GStreamer starts only when a
// page first plays media (WebKit's own lazy start; no cost for pages without media). It also gives the
// pages' media a silent audio output (below).
#include <gst/base/gstbasesink.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <webkit2/webkit-web-extension.h>

#include <dlfcn.h>

#include "media_data.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

constexpr const char* kScheme = "vorlane";
constexpr std::string_view kOrigin = "vorlane://app";

// path ("/startup.mp4") -> GBytes; filled once at start-up, read-only afterwards.
GHashTable* g_media = nullptr;

struct MediaSrc {
  GstBaseSrc parent;
  GBytes* bytes;
  gchar* uri;
};
struct MediaSrcClass {
  GstBaseSrcClass parent_class;
};

GType media_src_get_type();
#define VL_MEDIA_SRC(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), media_src_get_type(), MediaSrc))

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

GstURIType uri_type(GType) { return GST_URI_SRC; }

const gchar* const* uri_protocols(GType) {
  static const gchar* const protocols[] = {kScheme, nullptr};
  return protocols;
}

gchar* uri_get(GstURIHandler* handler) { return g_strdup(VL_MEDIA_SRC(handler)->uri); }

gboolean uri_set(GstURIHandler* handler, const gchar* uri, GError** error) {
  MediaSrc* self = VL_MEDIA_SRC(handler);
  std::string_view u(uri ? uri : "");
  GBytes* bytes = nullptr;
  if (g_media && u.starts_with(kOrigin) && u.size() > kOrigin.size() && u[kOrigin.size()] == '/') {
    std::string path(u.substr(kOrigin.size()));
    path = path.substr(0, path.find_first_of("?#"));
    bytes = static_cast<GBytes*>(g_hash_table_lookup(g_media, path.c_str()));
  }
  if (!bytes) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "no embedded media at %s", uri);
    return FALSE;
  }
  if (self->bytes) g_bytes_unref(self->bytes);
  self->bytes = g_bytes_ref(bytes);
  g_free(self->uri);
  self->uri = g_strdup(uri);
  return TRUE;
}

void uri_handler_init(gpointer iface, gpointer) {
  auto* i = static_cast<GstURIHandlerInterface*>(iface);
  i->get_type = uri_type;
  i->get_protocols = uri_protocols;
  i->get_uri = uri_get;
  i->set_uri = uri_set;
}

gboolean get_size(GstBaseSrc* src, guint64* size) {
  MediaSrc* self = VL_MEDIA_SRC(src);
  if (!self->bytes) return FALSE;
  *size = g_bytes_get_size(self->bytes);
  return TRUE;
}

gboolean is_seekable(GstBaseSrc*) { return TRUE; }

GstFlowReturn create(GstBaseSrc* src, guint64 offset, guint size, GstBuffer** out) {
  MediaSrc* self = VL_MEDIA_SRC(src);
  if (!self->bytes) return GST_FLOW_ERROR;
  const gsize total = g_bytes_get_size(self->bytes);
  if (offset >= total) return GST_FLOW_EOS;
  const gsize n = std::min<gsize>(size, total - offset);
  GBytes* part = g_bytes_new_from_bytes(self->bytes, static_cast<gsize>(offset), n);
  GstBuffer* buf = gst_buffer_new_wrapped_bytes(part);
  g_bytes_unref(part);
  GST_BUFFER_OFFSET(buf) = offset;
  GST_BUFFER_OFFSET_END(buf) = offset + n;
  *out = buf;
  return GST_FLOW_OK;
}

void finalize(GObject* object) {
  MediaSrc* self = VL_MEDIA_SRC(object);
  if (self->bytes) g_bytes_unref(self->bytes);
  g_free(self->uri);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void class_init(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "Vorlane media source", "Source", "The app's embedded media",
                                        "Vorlane");
  GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
  base->get_size = get_size;
  base->is_seekable = is_seekable;
  base->create = create;
}

void instance_init(GTypeInstance* instance, gpointer) {
  gst_base_src_set_format(GST_BASE_SRC(instance), GST_FORMAT_BYTES);
}

// Registers an element class of this plugin.
template <typename Instance, typename Class>
GType register_element(GType parent, const char* name, GClassInitFunc class_init, GInstanceInitFunc instance_init) {
  GTypeInfo info{};
  info.class_size = sizeof(Class);
  info.class_init = class_init;
  info.instance_size = sizeof(Instance);
  info.instance_init = instance_init;
  return g_type_register_static(parent, name, &info, GTypeFlags(0));
}

GType media_src_get_type() {
  static GType type = [] {
    GType t = register_element<MediaSrc, MediaSrcClass>(GST_TYPE_BASE_SRC, "VorlaneMediaSrc", class_init, instance_init);
    GInterfaceInfo handler{uri_handler_init, nullptr, nullptr};
    g_type_add_interface_static(t, GST_TYPE_URI_HANDLER, &handler);
    return t;
  }();
  return type;
}

// The app's pages play no sound (the start-up video has no audio track and plays muted), yet WebKit's player
// readies an audio output for every media element, and GStreamer's automatic choice loads and tries each
// of the system's sound outputs in turn (their sound servers' client libraries, a dozen or more) on the
// thread that is meanwhile to run the main page's script. Ranked above them, this sink is chosen first and
// nothing else is loaded; whatever it would be given it drops.
struct SilentSink {
  GstBaseSink parent;
};
struct SilentSinkClass {
  GstBaseSinkClass parent_class;
};

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));

GstFlowReturn drop(GstBaseSink*, GstBuffer*) { return GST_FLOW_OK; }

void silent_class_init(gpointer klass, gpointer) {
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &sink_template);
  gst_element_class_set_static_metadata(element, "Vorlane silent audio sink", "Sink/Audio",
                                        "Drops the pages' sound: the app plays none", "Vorlane");
  GST_BASE_SINK_CLASS(klass)->render = drop;
}

GType silent_sink_get_type() {
  static GType type =
      register_element<SilentSink, SilentSinkClass>(GST_TYPE_BASE_SINK, "VorlaneSilentSink", silent_class_init, nullptr);
  return type;
}

gboolean plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "vorlanemediasrc", GST_RANK_PRIMARY, media_src_get_type()) &&
         gst_element_register(plugin, "vorlanesilentsink", GST_RANK_PRIMARY + 1, silent_sink_get_type());
}

}  // namespace

// GStreamer finds a plugin by its file name: libvorlane_webext.so.
#define PACKAGE "vorlane"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, vorlane_webext, "The app's embedded media", plugin_init, "0.1.1",
                  "unknown", "vorlane", "vorlane")

// `user_data`: the embedded media by path (media_data.h).
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               const GVariant* user_data) {
  g_media = vorlane::desktop::media_from_variant(const_cast<GVariant*>(user_data));
  // GStreamer loads this same file as a plugin (one module: it sees `g_media`).
  Dl_info self{};
  if (!dladdr(reinterpret_cast<void*>(&plugin_init), &self) || !self.dli_fname) return;
  gchar* dir = g_path_get_dirname(self.dli_fname);
  const gchar* before = g_getenv("GST_PLUGIN_PATH");
  gchar* path = before && *before ? g_strconcat(dir, G_SEARCHPATH_SEPARATOR_S, before, nullptr) : g_strdup(dir);
  g_setenv("GST_PLUGIN_PATH", path, TRUE);
  g_free(path);
  g_free(dir);
  // WebKit asks for the pulse sink by name unless it is ranked none; the app plays no sound (the silent
  // sink above takes its place), so neither its libraries nor a connection to a sound server are needed.
  const gchar* ranks = g_getenv("GST_PLUGIN_FEATURE_RANK");
  gchar* rank = ranks && *ranks ? g_strconcat(ranks, ",pulsesink:NONE", nullptr) : g_strdup("pulsesink:NONE");
  g_setenv("GST_PLUGIN_FEATURE_RANK", rank, TRUE);
  g_free(rank);
  // WebKit's own list, read at the first media load, and the app's scheme. Remote pages never load in
  // these views (navigation off the app is refused), so the list admits nothing new from outside.
  g_setenv("WEBKIT_GST_ALLOWED_URI_PROTOCOLS", "http,https,blob,mediasourceblob,mediastream,vorlane", TRUE);
}
