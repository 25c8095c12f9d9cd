/*
 * Checks that pack_html writes raw deflate and that unpack_html restores it, or gives nullopt for
 * a value it cannot decode. inflate_plain decodes with zlib alone, while read_back binds the value
 * to a SELECT, so unpack_html meets it with its SQLite type: blob, text, integer or null.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "sqlite3.h"
#include "store/db.h"
#include "store/pack.h"

using namespace vorlane;

namespace {

// Reads back one bound value the way the store reads body_html.
template <class V>
std::optional<std::string> read_back(const V& value) {
  auto c = store::Conn::open_raw(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  std::optional<std::string> got;
  EXPECT_TRUE(c->each("SELECT ?1", [&](const store::Row& r) { got = store::unpack_html(r, 0); }, value));
  return got;
}

std::string inflate_plain(const std::vector<std::uint8_t>& packed) {
  z_stream z{};
  // Negative window bits ask for raw deflate, so a stream with a zlib header would fail here.
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  // One MiB is ample for the largest input of about 200 KiB, so a single Z_FINISH call reaches the
  // end.
  std::string out(1 << 20, '\0');
  z.next_in = const_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

}  // namespace

TEST(PackHtml, RoundTripsAsRawDeflate) {
  std::string big;
  for (int i = 0; big.size() < 200 * 1024; ++i) big += "<p>Zeile " + std::to_string(i) + " — ünïcödé</p>\n";
  for (const std::string& html : {std::string(), std::string("<p>hi</p>"), big}) {
    const std::vector<std::uint8_t> packed = store::pack_html(html);
    EXPECT_EQ(inflate_plain(packed), html);  // no zlib header, no trailer
    EXPECT_EQ(read_back(packed), html);
  }
  EXPECT_LT(store::pack_html(big).size(), big.size() / 4);
}

TEST(PackHtml, UnreadableValues) {
  const std::vector<std::uint8_t> packed = store::pack_html("<p>a body long enough to cut in half</p>");
  std::vector<std::uint8_t> truncated(packed.begin(), packed.begin() + packed.size() / 2);
  std::vector<std::uint8_t> garbage = {0xff, 0xfe, 0x00, 0x13, 0x37, 0x42};
  std::vector<std::uint8_t> zlib_wrapped(64);
  uLongf n = zlib_wrapped.size();
  // compress reads the buffer's size from n and leaves the written length there, hence the resize.
  ASSERT_EQ(compress(zlib_wrapped.data(), &n, reinterpret_cast<const Bytef*>("<p>x</p>"), 8), Z_OK);
  zlib_wrapped.resize(n);
  // The deflate stream is valid; only the text inside is not UTF-8.
  const std::vector<std::uint8_t> not_utf8 = store::pack_html("caf\xe9");

  EXPECT_EQ(read_back(truncated), std::nullopt);
  EXPECT_EQ(read_back(garbage), std::nullopt);
  EXPECT_EQ(read_back(zlib_wrapped), std::nullopt);
  EXPECT_EQ(read_back(not_utf8), std::nullopt);
  EXPECT_EQ(read_back(std::vector<std::uint8_t>{}), std::nullopt);
  EXPECT_EQ(read_back(nullptr), std::nullopt);
  EXPECT_EQ(read_back(42), std::nullopt);
}

TEST(PackHtml, TextValuesReadAsStored) {
  EXPECT_EQ(read_back(std::string("<p>plain</p>")), "<p>plain</p>");
  // In a text value the stray byte becomes U+FFFD, whereas packed text with such a byte reads as
  // nothing.
  EXPECT_EQ(read_back(std::string("caf\xe9!")), "caf\xef\xbf\xbd!");
}
