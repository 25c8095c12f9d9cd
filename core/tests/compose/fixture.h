#pragma once
// A core context with two accounts (1: me@example.com, 2: two@example.com), mail to answer, and helpers to
// save drafts and look at the outbox.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/drafts.h"
#include "context/ctx.h"
#include "store/accounts.h"
#include "store/ingest.h"
#include "support/mail_store.h"
#include "support/test_ctx.h"

namespace vorlane::support {

class DraftsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = test_ctx();
    ASSERT_TRUE(t.ctx);
    one = store::upsert_account(*t.ctx->write(), "mock", "me@example.com", std::nullopt).value();
    two = store::upsert_account(*t.ctx->write(), "mock", "two@example.com", std::nullopt).value();
  }
  Ctx& ctx() { return *t.ctx; }

  // Ingests a message into the account; answers (message id, thread id).
  std::pair<std::int64_t, std::int64_t> add(std::int64_t account, const Msg& m) {
    auto db = ctx().write();
    auto tx = db->transaction();
    EXPECT_TRUE(tx);
    auto r = store::ingest::ingest(*db, account, RawMessage{m.id, m.thread, m.labels, raw_of(m), m.date});
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_TRUE(tx->commit());
    return r ? std::pair{r->message_id, r->thread_id} : std::pair<std::int64_t, std::int64_t>{};
  }

  static DraftInput input(std::string subject = "Hi") {
    DraftInput in;
    in.to = {{std::nullopt, "ann@example.com"}};
    in.subject = std::move(subject);
    in.body_text = "Body";
    return in;
  }
  Draft save(const DraftInput& in) {
    auto d = compose::save_with(ctx(), in, std::nullopt);
    EXPECT_TRUE(d) << d.error().display();
    return d.value_or(Draft{});
  }
  std::int64_t count(const std::string& sql) { return ctx().read()->query_one<std::int64_t>(sql).value(); }
  // "kind:state" of the outbox rows, in order.
  std::vector<std::string> outbox() {
    return ctx().read()->query<std::string>("SELECT kind || ':' || state FROM outbox ORDER BY id").value();
  }
  void exec(const std::string& sql) { ASSERT_TRUE(ctx().write()->exec(sql)); }

  TestCtx t;
  std::int64_t one = 0, two = 0;
};

}  // namespace vorlane::support
