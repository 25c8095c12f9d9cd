#pragma once
// A store on a temporary file with one account, and a small builder of raw messages to ingest.
//   support::MailStore s;                       // account s.account
//   auto ids = s.add({.id = "m1", .thread = "t1", .date = 30, .labels = {"INBOX"}});
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/accounts.h"
#include "store/ingest.h"
#include "store/mail.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/threads.h"
#include "support/temp_dir.h"
#include "support/view_counts.h"

namespace vorlane::support {

struct Msg {
  std::string id;
  std::string thread;
  std::int64_t date = 0;
  std::vector<std::string> labels;
  std::string subject = "Hello";
  std::string from = "Ann <ann@example.com>";
  std::string body = "Body text.";
  std::string to = "me@example.com";
  std::string extra_headers;  // whole lines with CRLF
};

inline std::string raw_of(const Msg& m) {
  return "From: " + m.from + "\r\nTo: " + m.to + "\r\nSubject: " + m.subject + "\r\nMessage-ID: <" + m.id +
         "@example.com>\r\n" + m.extra_headers + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + m.body + "\r\n";
}

// Ingests the messages in one transaction; answers the local (message, thread) ids of the last.
inline std::pair<std::int64_t, std::int64_t> ingest_all(store::Conn& conn, std::int64_t account,
                                                       const std::vector<Msg>& msgs) {
  auto tx = conn.transaction();
  EXPECT_TRUE(tx);
  for (const auto& m : msgs) {
    auto r = store::ingest::ingest(conn, account, {m.id, m.thread, m.labels, raw_of(m), m.date});
    EXPECT_TRUE(r) << r.error().display();
  }
  EXPECT_TRUE(tx->commit());
  if (msgs.empty()) return {0, 0};
  auto ids = conn.query_one<std::int64_t, std::int64_t>(
      "SELECT id, thread_id FROM messages WHERE provider_message_id = ?1", msgs.back().id);
  EXPECT_TRUE(ids);
  if (!ids) return {0, 0};
  return {std::get<0>(*ids), std::get<1>(*ids)};
}

class MailStore {
 public:
  MailStore() : conn(open()) {
    account = store::upsert_account(conn, "mock", "me@example.com", std::nullopt).value();
  }
  store::ingest::Ingested add(const Msg& m, std::int64_t acct = 0) {
    RawMessage raw{m.id, m.thread, m.labels, raw_of(m), m.date};
    auto tx = conn.transaction();
    EXPECT_TRUE(tx);
    auto r = store::ingest::ingest(conn, acct ? acct : account, raw);
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_TRUE(tx->commit());
    return r.value_or(store::ingest::Ingested{});
  }
  // Runs fn inside a write transaction and commits.
  template <class F>
  void write(F&& fn) {
    auto tx = conn.transaction();
    ASSERT_TRUE(tx);
    fn();
    ASSERT_TRUE(tx->commit());
  }
  void refresh(std::int64_t thread) {
    write([&] { ASSERT_TRUE(store::refresh_thread(conn, thread)); });
  }
  void expect_counts_consistent() { support::expect_counts_consistent(conn); }

  TempDir dir;
  store::Conn conn;
  std::int64_t account = 0;

 private:
  store::Conn open() {
    auto c = store::open(dir.file("t.sqlite"));
    if (!c) throw std::runtime_error(c.error().display());
    return std::move(*c);
  }
};

}  // namespace vorlane::support
