// Real-world mail through ingest: the email test corpus that Debian ships with the Python test suite
// (package libpython3.11-testsuite, installed by scripts/setup). Its files are odd on purpose: broken
// MIME, odd charsets, missing headers, and a few files that are not mail at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/text.h"
#include "mime/parsed.h"
#include "support/mail_store.h"

namespace vorlane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCorpus = "/usr/lib/python3.11/test/test_email/data";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Valid UTF-8 (NUL included, which binary files bring).
bool utf8(const std::string& s) { return text::to_valid_utf8(s) == s; }

TEST(Corpus, EveryFileIngestsTwiceAndLeavesTheStoreConsistent) {
  ASSERT_TRUE(fs::is_directory(kCorpus)) << kCorpus
                                         << " is missing: run scripts/setup (it installs libpython3.11-testsuite)";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kCorpus))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  const auto messages = std::count_if(files.begin(), files.end(), [](const fs::path& p) {
    return p.filename().string().starts_with("msg_");
  });
  ASSERT_GE(messages, 40) << "the corpus under " << kCorpus << " looks incomplete";

  support::MailStore s;
  std::vector<std::int64_t> ids;
  // Twice: the second pass rewrites every row in place (update path, full-text rows replaced).
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t k = 0; k < files.size(); ++k) {
      const std::string name = files[k].filename().string();
      SCOPED_TRACE(name);
      // A few messages share each thread, so real messages are merged into thread rows.
      RawMessage raw{"c-" + name, "t" + std::to_string(k % 9), {"INBOX"}, read_file(files[k]),
                     1'700'000'000'000 + static_cast<std::int64_t>(k) * 60'000};
      if (k % 3 == 0) raw.label_ids.push_back("UNREAD");
      if (k % 5 == 0) raw.label_ids.push_back(pass == 0 ? "STARRED" : "Label_1");
      const auto parsed = store::ingest::Parsed::from_raw(raw.raw);

      auto tx = s.conn.transaction();
      ASSERT_TRUE(tx);
      auto r = store::ingest::ingest(s.conn, s.account, raw);
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_TRUE(tx->commit());
      if (pass == 0) ids.push_back(r->message_id);
      EXPECT_EQ(r->message_id, ids[k]);

      auto row = s.conn.query_one<std::string, std::string, std::string, std::string, std::int64_t>(
          "SELECT subject, from_email, body_text, snippet, thread_id FROM messages WHERE id = ?1", r->message_id);
      ASSERT_TRUE(row) << row.error().display();
      const auto& [subject, from_email, body_text, snippet, thread_id] = *row;
      EXPECT_EQ(thread_id, r->thread_id);
      if (parsed) {
        EXPECT_EQ(subject, parsed->subject);
        EXPECT_EQ(from_email, parsed->from.email);
        EXPECT_EQ(body_text, parsed->body_text);
      } else {
        EXPECT_EQ(subject, store::ingest::kUnreadableSubject);
        EXPECT_LE(body_text.size(), 65'536u * 3);  // 64 KiB of bytes, each at worst one U+FFFD
      }
      EXPECT_TRUE(utf8(subject) && utf8(from_email) && utf8(body_text) && utf8(snippet));
    }
  }

  auto counts = s.conn.query_one<std::int64_t, std::int64_t, std::int64_t>(
      "SELECT (SELECT count(*) FROM messages), (SELECT count(*) FROM threads), "
      "(SELECT coalesce(sum(message_count), 0) FROM threads)");
  ASSERT_TRUE(counts);
  EXPECT_EQ(std::get<0>(*counts), static_cast<std::int64_t>(files.size()));
  EXPECT_EQ(std::get<1>(*counts), 9);
  EXPECT_EQ(std::get<2>(*counts), static_cast<std::int64_t>(files.size()));
  s.expect_counts_consistent();
  auto starred = store::thread_count_in(s.conn, "label:STARRED", std::nullopt);
  ASSERT_TRUE(starred);
  EXPECT_EQ(starred->total, 0) << "the second pass replaced every STARRED label";
  auto fts = s.conn.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 0)");
  EXPECT_TRUE(fts) << fts.error().display();
  // The index holds exactly what the triggers give it: each message's columns, its body followed by the
  // visible text the body lacks. (FTS5's own comparison with the content table reads body_text alone.)
  ASSERT_TRUE(s.conn.exec_script(
      "CREATE VIRTUAL TABLE temp.expected USING fts5(subject, addresses, body_text, attachment_names, "
      "tokenize='unicode61 remove_diacritics 2');"
      "INSERT INTO temp.expected(rowid, subject, addresses, body_text, attachment_names) "
      "SELECT id, subject, addresses, body_text || CASE WHEN search_text = '' THEN '' ELSE char(10) || search_text "
      "END, attachment_names FROM messages;"
      "CREATE VIRTUAL TABLE temp.expected_terms USING fts5vocab(temp, expected, instance);"
      "CREATE VIRTUAL TABLE temp.actual_terms USING fts5vocab(main, messages_fts, instance);"));
  EXPECT_EQ(s.conn.query_one<std::int64_t>(
                    "SELECT (SELECT count(*) FROM (SELECT * FROM temp.actual_terms EXCEPT "
                    "SELECT * FROM temp.expected_terms)) + (SELECT count(*) FROM (SELECT * FROM temp.expected_terms "
                    "EXCEPT SELECT * FROM temp.actual_terms)) + (SELECT count(*) = 0 FROM temp.actual_terms)")
                .value(),
            0);
  EXPECT_GT(s.conn.query_one<std::int64_t>("SELECT count(*) FROM messages WHERE search_text != ''").value(), 0);
}

}  // namespace
}  // namespace vorlane
