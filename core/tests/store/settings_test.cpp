/*
 * Checks how typed settings are read back from raw JSON text in the settings table. The test
 * stores one text under four keys of different types, then reads each key through store::setting,
 * which gives a plain value, and store::read_setting, which gives a value or an error. At the end
 * it renames the table, so that a failed query can be told from a missing row.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/mail_store.h"

using namespace vorlane;

namespace {

// Stores `text` as the raw value of the key (nullptr: no row).
void store_raw(support::MailStore& s, std::string_view key, const char* text) {
  // Deleting first lets each case reuse the same keys, and for nullptr it is the whole job.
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
    // Unsigned, so the two integer columns differ at the edges: -7 fits only days and leaves mb at
    // 500, while 18446744073709551615, the largest 64-bit value, fits only mb and leaves days at
    // 90.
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
    // The reads that hand errors on agree, but for a text that is not JSON.
    const bool damaged = c.stored && std::string_view(c.stored) == "not json";
    // Valid JSON of the wrong type is no error here either: "2.5" read as days still gives 90.
    auto days = store::read_setting(s.conn, kBodyDays);
    auto headers_first = store::read_setting(s.conn, kHeadersFirst);
    if (damaged) {
      EXPECT_EQ(days.error().kind(), Error::Kind::Json);
      EXPECT_EQ(headers_first.error().kind(), Error::Kind::Json);
    } else {
      EXPECT_EQ(days.value(), c.days);
      EXPECT_EQ(store::read_setting(s.conn, kAttachmentCacheMb).value(), c.mb);
      EXPECT_EQ(headers_first.value(), c.headers_first);
      EXPECT_EQ(store::read_setting(s.conn, kEmbedModel).value(), c.model);
    }
  }
  EXPECT_EQ(store::settings::of_account(store::settings::kRecheck, 42), "sync.recheck.42");

  // A database that cannot be read: the fallback, or the error for the caller that hands it on.
  ASSERT_TRUE(s.conn.exec("ALTER TABLE settings RENAME TO settings_away"));
  EXPECT_EQ(store::setting(s.conn, kHeadersFirst), true);
  EXPECT_EQ(store::read_setting(s.conn, kHeadersFirst).error().kind(), Error::Kind::Db);
}
