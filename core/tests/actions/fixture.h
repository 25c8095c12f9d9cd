#pragma once
// A core context holding one account (me@example.com) and helpers to fill it and look at it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/ctx.h"
#include "store/accounts.h"
#include "store/ingest.h"
#include "support/mail_store.h"
#include "support/test_ctx.h"

namespace vorlane::support {

class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = test_ctx();
    ASSERT_TRUE(t.ctx);
    account = store::upsert_account(*t.ctx->write(), "mock", "me@example.com", std::nullopt).value();
  }
  Ctx& ctx() { return *t.ctx; }

  // Ingests the messages in one transaction; answers their local ids in order.
  std::vector<std::int64_t> add(const std::vector<Msg>& msgs) {
    std::vector<std::int64_t> ids;
    auto db = ctx().write();
    auto tx = db->transaction();
    EXPECT_TRUE(tx);
    for (const auto& m : msgs) {
      auto r = store::ingest::ingest(*db, account, RawMessage{m.id, m.thread, m.labels, raw_of(m), m.date});
      EXPECT_TRUE(r) << r.error().display();
      ids.push_back(r ? r->message_id : 0);
    }
    EXPECT_TRUE(tx->commit());
    return ids;
  }
  std::int64_t thread_of(std::int64_t message) {
    return ctx().read()->query_one<std::int64_t>("SELECT thread_id FROM messages WHERE id = ?1", message).value();
  }
  std::int64_t count(const std::string& sql) { return ctx().read()->query_one<std::int64_t>(sql).value(); }
  // The rows of a query as one text, "|" between columns and a line per row.
  std::string dump(const std::string& sql) {
    std::string out;
    auto db = ctx().read();
    EXPECT_TRUE(db->each(sql, [&](const store::Row& r) {
      for (int i = 0; i < r.size(); ++i) out += (r.is_null(i) ? std::string("NULL") : r.text(i)) + "|";
      out += "\n";
    }));
    return out;
  }
  // "m1:INBOX,UNREAD m2:..." by provider message id.
  std::string labels() {
    return dump("SELECT m.provider_message_id, group_concat(l.label_id, ',') FROM messages m "
                "LEFT JOIN (SELECT * FROM message_labels ORDER BY label_id) l ON l.message_id = m.id "
                "GROUP BY m.id ORDER BY m.provider_message_id");
  }

  TestCtx t;
  std::int64_t account = 0;
};

}  // namespace vorlane::support
