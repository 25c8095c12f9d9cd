/*
 * Draws random bytes from the kernel and turns byte strings into digests and text through GLib.
 * The functions share no state and take lengths, not terminators, so NULs pass through and results
 * chain, such as a digest into base64.
 */
#include "secret.h"

#include <glib.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

namespace vorlane::desktop {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so each round fills the rest from offset `got`;
  // an `n` of 0 makes no call.
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      std::fputs("vorlane: no secure random source\n", stderr);
      std::fflush(stderr);
      std::_Exit(101);
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  return {reinterpret_cast<const char*>(digest), len};
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

std::string base64(std::string_view bytes) {
  gchar* b = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string s(b);
  g_free(b);
  return s;
}

}  // namespace vorlane::desktop
