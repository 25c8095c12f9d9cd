#pragma once
// Message rows for the vector and worker tests, written straight into the tables (no MIME, no thread rows
// beyond the one they share), and random unit vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "context/ctx.h"
#include "store/db.h"

namespace vorlane::embed_test {

struct Row {
  std::int64_t date = 0;
  std::string subject = "Subject";
  std::string from_name = "Ann";
  std::string body = "Body";
};

// Inserts the rows in one transaction and answers their ids (the account and thread are made on first use).
inline std::vector<std::int64_t> add_messages(Ctx& ctx, const std::vector<Row>& rows) {
  auto db = ctx.write();
  auto tx = db->transaction();
  EXPECT_TRUE(tx);
  EXPECT_TRUE(db->exec("INSERT OR IGNORE INTO accounts (id, provider, email, created_at) VALUES (1, 'mock', 'me@x', 0)"));
  EXPECT_TRUE(db->exec("INSERT OR IGNORE INTO threads (id, account_id, provider_thread_id) VALUES (1, 1, 't')"));
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) {
    auto id = db->insert(
        "INSERT INTO messages (account_id, provider_message_id, thread_id, subject, from_name, internal_date, "
        "body_text) VALUES (1, 'p' || (SELECT count(*) FROM messages), 1, ?1, ?2, ?3, ?4)",
        r.subject, r.from_name, r.date, r.body);
    EXPECT_TRUE(id) << id.error().display();
    ids.push_back(id.value_or(0));
  }
  EXPECT_TRUE(tx->commit());
  return ids;
}

inline std::vector<std::int64_t> add_messages(Ctx& ctx, int n) {
  std::vector<Row> rows(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows[static_cast<std::size_t>(i)].date = 1000 + i;
  return add_messages(ctx, rows);
}

inline std::vector<float> random_unit(std::mt19937_64& rng, std::size_t dim) {
  std::normal_distribution<float> g;
  std::vector<float> v(dim);
  double s = 0;
  for (auto& x : v) {
    x = g(rng);
    s += double(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

inline std::int64_t count(Ctx& ctx, const std::string& sql) {
  auto db = ctx.read();
  return db->query_one<std::int64_t>(sql).value_or(-1);
}

}  // namespace vorlane::embed_test
