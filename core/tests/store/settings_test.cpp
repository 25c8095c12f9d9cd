#include <gtest/gtest.h>

#include <string>

#include "support/mail_store.h"

using namespace vorlane;

namespace {

// Stores `text` as the raw value of the key (nullptr: no row).
void store_raw(support::MailStore& s, std::string_view key, const char* text) {
  ASSERT_TRUE(s.conn.exec("DELETE FROM settings WHERE key = ?1", key));
  if (text) {
    ASSERT_TRUE(s.conn.exec("INSERT INTO settings (key, value) VALUES (?1, ?2)", key, text));
  }
}

}  // namespace

TEST(Settings, TypedReadsFallBackOnAnythingButTheirType) {
  support::MailStore s;
  using store::settings::kAttachmentCacheMb, store::settings::kBodyDays, store::settings::kEmbedModel,
      store::settings::kHeadersFirst;
  EXPECT_EQ(kBodyDays.fallback, 90);
  struct Case {
    const char* stored;  // raw JSON text; nullptr: no row
    std::int64_t days;
    std::uint64_t mb;
    bool headers_first;
    std::string model;
  } cases[] = {
      {nullptr, 90, 500, true, "bge-small-en-v1.5"},
      {"30", 30, 30, true, "bge-small-en-v1.5"},
      {"0", 0, 0, true, "bge-small-en-v1.5"},
      {"-7", -7, 500, true, "bge-small-en-v1.5"},
      {"18446744073709551615", 90, 18446744073709551615ull, true, "bge-small-en-v1.5"},
      {"2.5", 90, 500, true, "bge-small-en-v1.5"},
      {"false", 90, 500, false, "bge-small-en-v1.5"},
      {"\"other-model\"", 90, 500, true, "other-model"},
      {"not json", 90, 500, true, "bge-small-en-v1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    for (auto key : {kBodyDays.key, kAttachmentCacheMb.key, kHeadersFirst.key, kEmbedModel.key})
      store_raw(s, key, c.stored);
    EXPECT_EQ(store::setting(s.conn, kBodyDays), c.days);
    EXPECT_EQ(store::setting(s.conn, kAttachmentCacheMb), c.mb);
    EXPECT_EQ(store::setting(s.conn, kHeadersFirst), c.headers_first);
    EXPECT_EQ(store::setting(s.conn, kEmbedModel), c.model);
  }
  EXPECT_EQ(store::settings::of_account(store::settings::kRecheck, 42), "sync.recheck.42");
}
