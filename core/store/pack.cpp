#include "store/pack.h"

#include <zlib.h>

#include <new>

#include "base/text.h"

namespace vorlane::store {
namespace {
// Inflated bodies larger than this are treated as corrupt rather than exhausting memory.
constexpr std::size_t kMaxInflated = 256u << 20;
}  // namespace

std::vector<std::uint8_t> pack_html(std::string_view html) {
  // One deflate state per thread, reset between bodies: setting up a fresh one (about 256 KiB, zeroed) for
  // every message cost more than compressing it.
  struct Deflater {
    z_stream z{};
    bool ready = deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    ~Deflater() {
      if (ready) deflateEnd(&z);
    }
  };
  thread_local Deflater d;
  z_stream& z = d.z;
  // A state that could not be set up would store every body empty; out of memory is the only cause.
  if (!d.ready) d.ready = deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  if (!d.ready) throw std::bad_alloc();
  deflateReset(&z);
  std::vector<std::uint8_t> out(deflateBound(&z, html.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(html.data()));
  z.avail_in = static_cast<uInt>(html.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  return out;
}

std::optional<std::string> unpack_html_blob(std::span<const std::uint8_t> packed) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  unsigned char buf[32 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    if (out.size() > kMaxInflated) rc = Z_MEM_ERROR;
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;  // truncated stream
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || !text::is_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> unpack_html(const Row& row, int col) {
  switch (row.type(col)) {
    case Row::Type::Text: return text::to_valid_utf8(row.text_view(col));
    case Row::Type::Blob: return unpack_html_blob(row.bytes_view(col));
    default: return std::nullopt;
  }
}

}  // namespace vorlane::store
