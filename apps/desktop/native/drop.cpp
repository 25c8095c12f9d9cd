#include "drop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bridge.h"
#include "chosen.h"
#include "types/json.h"

namespace vorlane::desktop {

namespace {

std::vector<std::string> uris_of(std::string_view uri_list) {
  std::vector<std::string> out;
  gchar** uris = g_uri_list_extract_uris(std::string(uri_list).c_str());
  for (gchar** u = uris; u && *u; ++u) out.emplace_back(*u);
  g_strfreev(uris);
  return out;
}

bool is_file_uri(const std::string& uri) {
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  const bool file = scheme && g_ascii_strcasecmp(scheme, "file") == 0;
  g_free(scheme);
  return file;
}

// The local path a dropped item names; none for anything else.
std::optional<std::string> local_path(const std::string& uri) {
  gchar* host = nullptr;
  gchar* path = is_file_uri(uri) ? g_filename_from_uri(uri.c_str(), &host, nullptr) : nullptr;
  const bool local = path && (!host || g_ascii_strcasecmp(host, "localhost") == 0);
  std::optional<std::string> out = local ? std::optional<std::string>(path) : std::nullopt;
  g_free(path);
  g_free(host);
  return out;
}

// ---- The view's drop handling

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* ctx) {
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  return false;
}

// On the drag's context: the URI list WebKit asked for while the drag passed over the view, and how far
// the shell is with the drop.
constexpr const char* kSeen = "vl-uri-list";
constexpr const char* kState = "vl-drop";
enum DropState { kWebKits = 0, kAsked = 1, kTaken = 2 };

DropState state_of(GdkDragContext* ctx) {
  return static_cast<DropState>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(ctx), kState)));
}
void set_state(GdkDragContext* ctx, DropState s) { g_object_set_data(G_OBJECT(ctx), kState, GINT_TO_POINTER(s)); }

std::string selection_text(GtkSelectionData* data) {
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint n = gtk_selection_data_get_length(data);
  return bytes && n > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n)) : "";
}

void take(GdkDragContext* ctx, std::string uri_list, guint time) {
  set_state(ctx, kTaken);
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  drop_uri_list(std::move(uri_list));
}

// Runs before WebKit's own handler.
void on_data_received(GtkWidget* view, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                      gpointer) {
  if (gtk_selection_data_get_target(data) != uri_list_atom()) return;
  switch (state_of(ctx)) {
    case kWebKits:
      g_object_set_data_full(G_OBJECT(ctx), kSeen, new std::string(selection_text(data)),
                             [](gpointer p) { delete static_cast<std::string*>(p); });
      return;
    case kAsked: {
      // The answer to the shell's request at the drop (or a request of WebKit's that was still on its way).
      g_signal_stop_emission_by_name(view, "drag-data-received");
      std::string list = selection_text(data);
      if (names_files(list)) {
        take(ctx, std::move(list), time);
      } else {
        set_state(ctx, kTaken);
        gtk_drag_finish(ctx, FALSE, FALSE, time);
      }
      return;
    }
    case kTaken:
      // Late answers of a drop that is over: the drop is told once.
      g_signal_stop_emission_by_name(view, "drag-data-received");
      return;
  }
}

// Runs before WebKit's own handler, which never sees a drop the shell takes (nor navigates to its file).
gboolean on_drop(GtkWidget* view, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!offers_uri_list(ctx) || state_of(ctx) != kWebKits) return FALSE;
  if (const auto* seen = static_cast<const std::string*>(g_object_get_data(G_OBJECT(ctx), kSeen))) {
    if (!names_files(*seen)) return FALSE;
    take(ctx, *seen, time);
    return TRUE;
  }
  // WebKit did not have the list by the drop: the shell asks for it now.
  set_state(ctx, kAsked);
  gtk_drag_get_data(view, ctx, uri_list_atom(), time);
  return TRUE;
}

}  // namespace

std::string dropped_files_payload(std::string_view uri_list) {
  std::vector<std::string> paths;
  for (const auto& uri : uris_of(uri_list)) {
    auto path = local_path(uri);
    if (!path) return to_json(ChosenFiles{{}, uri + " could not be read: it is not a local file"});
    paths.push_back(std::move(*path));
  }
  return to_json(choose_paths(paths));
}

bool names_files(std::string_view uri_list) {
  for (const auto& uri : uris_of(uri_list))
    if (is_file_uri(uri)) return true;
  return false;
}

void drop_uri_list(std::string uri_list) {
  // One worker: the page hears of two drops in the order they came.
  static GThreadPool* pool = g_thread_pool_new(
      [](gpointer data, gpointer) {
        std::unique_ptr<std::string> list(static_cast<std::string*>(data));
        emit_event("files-dropped", dropped_files_payload(*list));
      },
      nullptr, 1, FALSE, nullptr);
  g_thread_pool_push(pool, new std::string(std::move(uri_list)), nullptr);
}

void take_file_drops(WebKitWebView* view) {
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), nullptr);
}

}  // namespace vorlane::desktop
