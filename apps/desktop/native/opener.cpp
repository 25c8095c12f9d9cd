#include "opener.h"

#include <gio/gio.h>

namespace vorlane::desktop {

Status open_uri(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  std::string why = err ? err->message : "no application";
  g_clear_error(&err);
  // Without a desktop's handler database, xdg-open may still know one (argv, no shell).
  const gchar* argv[] = {"xdg-open", uri.c_str(), nullptr};
  if (g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    &err))
    return {};
  if (err) why += std::string("; ") + err->message;
  g_clear_error(&err);
  return fail(Error::io("cannot open " + uri + ": " + why));
}

Status open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string text = uri;
  g_free(uri);
  g_object_unref(file);
  return open_uri(text);
}

}  // namespace vorlane::desktop
