#pragma once
// The embedded media as the web-process extension receives them: a{ss}, path -> the file's bytes in
// base64. WebKit carries an extension's initialization data to the web process as printed GVariant text
// and parses it there before the process serves any page; bytes as `ay` print as one number per byte (six
// times the size), and parsing that for the splash's video alone held the first page back by a fifth of a
// second. Base64 text prints and parses in a few milliseconds.
#include <glib.h>

namespace vorlane::desktop {

struct MediaFile {
  const char* path;  // "/startup.mp4"
  const void* data;
  gsize size;
};

// A floating a{ss} of `files` (ended by a null path).
inline GVariant* media_to_variant(const MediaFile* files) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  for (const MediaFile* f = files; f->path; ++f) {
    gchar* text = g_base64_encode(static_cast<const guchar*>(f->data), f->size);
    g_variant_builder_add(&b, "{ss}", f->path, text);
    g_free(text);
  }
  return g_variant_builder_end(&b);
}

// path -> GBytes of a value made by media_to_variant; anything else gives an empty table.
inline GHashTable* media_from_variant(GVariant* v) {
  GHashTable* media = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, reinterpret_cast<GDestroyNotify>(g_bytes_unref));
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE("a{ss}"))) return media;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  const gchar* path = nullptr;
  const gchar* text = nullptr;
  while (g_variant_iter_next(&it, "{&s&s}", &path, &text)) {
    gsize size = 0;
    guchar* bytes = g_base64_decode(text, &size);
    g_hash_table_insert(media, g_strdup(path), g_bytes_new_take(bytes, size));
  }
  return media;
}

}  // namespace vorlane::desktop
