// The outbox worker replaying changes and sends through the Gmail client against the fake Google server,
// under sign-in failures, a full disk and a process killed mid-drain.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "actions/actions.h"
#include "actions/outbox_drain.h"
#include "api/core.h"
#include "base/clock.h"
#include "compose/drafts.h"
#include "compose/send.h"
#include "fixture.h"
#include "store/mail.h"
#include "support/eventually.h"
#include "support/full_disk.h"
#include "support/killed_child.h"
#include "support/mail_store.h"
#include "support/stub_provider.h"
#include "support/test_ctx.h"
#include "sync/sync.h"

namespace vorlane::gmail {
namespace {

namespace outbox = actions::outbox;
using namespace std::chrono_literals;

// Before any store of this process is opened: every file of every store here sits on a disk that can fill.
const bool kFullDisk = support::FullDisk::install();

class GmailOutbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kFullDisk);
    support::FullDisk::set(false);
    ASSERT_TRUE(t.ctx);
    kinds = outbox::action_kinds();
    for (auto& k : compose::outbox_kinds()) kinds.push_back(k);
  }
  void TearDown() override { support::FullDisk::set(false); }
  Ctx& ctx() { return *t.ctx; }

  // Inbox messages "a", "b", ... on the server, each in a thread of its own, synced into the store.
  void mailbox(std::initializer_list<const char*> ids) {
    for (const char* id : ids)
      f.google.add_message({.id = id, .thread_id = std::string("t") + id, .labels = {"INBOX"},
                            .raw = support::raw_of({.id = id, .thread = std::string("t") + id}),
                            .internal_date = now_ms() - 3600'000});
    std::shared_ptr<Provider> p = f.client;
    ctx().edit_providers([&](auto& l) { l.push_back({std::nullopt, p}); });
    sync();
    account = ctx().providers().at(0).account_id.value();
  }
  void sync() {
    std::shared_ptr<Provider> p = f.client;
    for (int pass = 0; pass < 10; ++pass) {
      auto more = sync::sync_one(ctx(), p, 4);
      ASSERT_TRUE(more) << more.error().display();
      if (!*more) break;
    }
  }
  std::int64_t thread(const std::string& provider_id) {
    return ctx().read()->query_one<std::int64_t>("SELECT thread_id FROM messages WHERE provider_message_id = ?1",
                                                 provider_id).value();
  }
  std::vector<std::string> server_labels(const std::string& id) {
    auto labels = f.google.message(id).value().labels;
    std::ranges::sort(labels);
    return labels;
  }
  std::string local_labels(const std::string& id) {
    std::string out;
    EXPECT_TRUE(ctx().read()->each(
        "SELECT l.label_id FROM message_labels l JOIN messages m ON m.id = l.message_id "
        "WHERE m.provider_message_id = ?1 ORDER BY l.label_id",
        [&](const store::Row& r) { out += r.text(0) + " "; }, id));
    return out;
  }
  // How many Gmail requests of that method began with that path.
  std::size_t requests(const std::string& method, const std::string& path) {
    const auto log = f.google.requests();
    return std::ranges::count_if(log, [&](const auto& r) { return r.method == method && r.path.starts_with(path); });
  }
  std::string rows() {
    std::string out;
    EXPECT_TRUE(ctx().read()->each("SELECT kind, state, attempts FROM outbox ORDER BY id", [&](const store::Row& r) {
      out += r.text(0) + ":" + r.text(1) + ":" + r.text(2) + " ";
    }));
    return out;
  }
  Result<std::int64_t> drain(std::int64_t now) { return outbox::drain_outbox_at(ctx(), now, kinds); }
  std::int64_t draft(const std::string& subject) {
    DraftInput in;
    in.account_id = account;
    in.to = {{std::nullopt, "ann@example.com"}};
    in.subject = subject;
    in.body_text = "Body";
    auto d = compose::save_with(ctx(), in, std::nullopt);
    EXPECT_TRUE(d) << d.error().display();
    return d ? d->id : 0;
  }

  testing::Fixture f;
  support::TestCtx t = support::test_ctx();
  outbox::RowKinds kinds;
  std::int64_t account = 0;
};

TEST_F(GmailOutbox, AnUndoAfterASignInFailureMidRowTakesTheChangeBackOnTheServer) {
  mailbox({"a"});
  const std::vector<actions::LabelChange> trash{{"TRASH", true, false}, {"INBOX", false, false}};
  const auto token = actions::labels_action(ctx(), {thread("a")}, "Trashed.", trash).value();
  // The trash gets through; the row's next request is refused twice over, so the call fails with Auth.
  f.google.fault("POST", "messages/batchModify", {.status = 401}, 2);
  const std::int64_t now = now_ms();
  ASSERT_EQ(drain(now).value(), 1);
  ASSERT_EQ(server_labels("a"), (std::vector<std::string>{"INBOX", "TRASH"}));
  EXPECT_EQ(rows(), "modify:pending:1 ");

  // Z within the hour: the server has the trash, so the undo cannot cancel it away; it is sent back.
  ASSERT_TRUE(actions::undo(ctx(), token.token));
  EXPECT_EQ(drain(now + 400'000).value(), 2);
  EXPECT_EQ(rows(), "modify:done:2 modify:done:1 ");
  EXPECT_EQ(requests("POST", "messages/a/untrash"), 1u);
  EXPECT_EQ(server_labels("a"), std::vector<std::string>{"INBOX"});
  sync();
  EXPECT_EQ(local_labels("a"), "INBOX ");
}

TEST_F(GmailOutbox, ASignedOutAccountCostsOneRefusedRefreshPerStepNotOnePerRow) {
  mailbox({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"});
  std::vector<std::int64_t> threads;
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}) threads.push_back(thread(id));
  ASSERT_TRUE(actions::archive(ctx(), threads));
  const std::int64_t send_at = now_ms() + 3600'000;
  ASSERT_TRUE(compose::send(ctx(), draft("Later"), send_at));
  f.google.revoke_tokens();
  const auto before = f.refreshes();

  std::int64_t now = now_ms();
  for (int step = 1; step <= 8; ++step) {
    ASSERT_EQ(drain(now).value(), 1) << step;
    EXPECT_EQ(f.refreshes() - before, static_cast<std::size_t>(step));
    now = ctx().read()->query_one<std::int64_t>("SELECT min(not_before) FROM outbox WHERE kind = 'modify'").value();
  }
  EXPECT_EQ(ctx().read()->query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE kind = 'modify' AND "
                                                  "state = 'pending'").value(), 12);
  EXPECT_EQ(requests("POST", "messages/batchModify"), 1u);  // the first step's, refused with 401
  // The scheduled send keeps the time the user chose.
  EXPECT_EQ(ctx().read()->query_one<std::int64_t>("SELECT not_before FROM outbox WHERE kind = 'send'").value(), send_at);
}

TEST_F(GmailOutbox, AfterAFullDiskEveryRowEndsAsTheServerSaysOnce) {
  mailbox({"a"});
  const auto archived = actions::archive(ctx(), {thread("a")}).value();
  const std::int64_t now = now_ms();
  const auto d = draft("Hello");
  ASSERT_TRUE(compose::send(ctx(), d, std::nullopt, now));
  // The disk fills the moment a row of this kind has been answered, before its outcome is written.
  std::string fill;
  for (auto& k : kinds) {
    k.run = [run = k.run, &fill](Ctx& c, const outbox::OutboxRow& row) {
      auto o = run(c, row);
      if (row.kind == fill) {
        fill.clear();
        support::FullDisk::set(true);
      }
      return o;
    };
  }
  auto sends = [&] { return requests("POST", "messages/send"); };

  fill = "modify";
  auto r = drain(now);  // the archive reaches the server; writing that it did fails
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Db) << r.error().display();
  EXPECT_EQ(server_labels("a"), std::vector<std::string>{});
  EXPECT_EQ(requests("POST", "messages/batchModify"), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(drain(now + 11'000));  // still full: nothing taken, nothing sent
  EXPECT_EQ(sends(), 0u);

  // Space again: the archive is recorded, not repeated; the send goes out, and recording that fails too.
  support::FullDisk::set(false);
  fill = "send";
  ASSERT_FALSE(drain(now + 11'000));
  EXPECT_EQ(sends(), 1u);
  support::FullDisk::set(false);
  ASSERT_TRUE(actions::undo(ctx(), archived.token));
  ASSERT_TRUE(drain(now + 12'000));  // the send recorded, then the undo, then the sent draft's server copy

  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(requests("POST", "messages/batchModify"), 2u);  // the archive and its undo, once each
  EXPECT_EQ(server_labels("a"), std::vector<std::string>{"INBOX"});
  EXPECT_EQ(local_labels("a"), "INBOX ");
  EXPECT_EQ(ctx().read()->query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE state != 'done'").value(), 0)
      << rows();
  // Sent: the draft and its server copy are gone.
  EXPECT_EQ(ctx().read()->query_one<std::int64_t>("SELECT count(*) FROM drafts WHERE id = ?1", d).value(), 0);
  EXPECT_TRUE(f.google.drafts().empty());
}

// The Gmail client, through which the disk fills the moment a label change has been answered.
class FillsTheDisk final : public support::StubProvider {
 public:
  explicit FillsTheDisk(std::shared_ptr<Provider> real) : real_(std::move(real)) {}
  Status modify_labels(const std::vector<std::string>& ids, const std::vector<std::string>& add,
                       const std::vector<std::string>& remove) override {
    auto s = real_->modify_labels(ids, add, remove);
    if (calls++ == 0) support::FullDisk::set(true);
    return s;
  }
  std::atomic<int> calls{0};

 private:
  std::shared_ptr<Provider> real_;
};

TEST_F(GmailOutbox, TheWorkerOutlivesAFullDiskAndRecordsWhatReachedTheServer) {
  mailbox({"a"});
  auto gmail = std::make_shared<FillsTheDisk>(f.client);
  ctx().edit_providers([&](auto& l) { l.clear(); l.push_back({account, gmail}); });
  auto rx = ctx().subscribe();
  Core core = t.core();
  ASSERT_TRUE(core.start_background());
  const auto archived = actions::archive(ctx(), {thread("a")}).value();
  // The worker meets the full disk when it records the archive, and says so.
  bool told = false;
  while (auto e = rx.recv_for(60s)) {
    if (auto* m = e->get<CoreEvent::ErrorMessage>(); m && m->message.starts_with("outbox: database error")) {
      told = true;
      break;
    }
  }
  ASSERT_TRUE(told);
  support::FullDisk::set(false);
  // Space again: the same running worker records the archive and runs its undo.
  auto done = [&] {
    return ctx().read()->query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE state = 'done'").value();
  };
  EXPECT_TRUE(support::eventually([&] { return done() >= 1; }));
  ASSERT_TRUE(actions::undo(ctx(), archived.token));
  EXPECT_TRUE(support::eventually([&] { return done() >= 2; }));
  core.shutdown();
  EXPECT_EQ(rows(), "modify:done:1 modify:done:1 ");
  EXPECT_EQ(gmail->calls, 2);
  EXPECT_EQ(server_labels("a"), std::vector<std::string>{"INBOX"});
}

TEST_F(GmailOutbox, AProcessKilledHoldingAClaimedSendLeavesEveryChangeAppliedOnce) {
  mailbox({"a", "b", "c"});
  ASSERT_TRUE(actions::archive(ctx(), {thread("a")}));
  const std::int64_t now = now_ms();
  const auto d = draft("Hello");
  ASSERT_TRUE(compose::send(ctx(), d, std::nullopt, now - 20'000));
  ASSERT_TRUE(actions::archive(ctx(), {thread("b")}));
  ASSERT_TRUE(actions::archive(ctx(), {thread("c")}));
  // Another process on the same store drains; it dies once the send has reached the server, its row claimed.
  const char said = support::kill_when_told(ctx(), [&](int tell) {
    auto other = Ctx::open(t.db_path, t.secrets, t.embedder);
    if (!other) return;
    (*other)->edit_providers([&](auto& l) {
      l.push_back({account, std::make_shared<GmailClient>(f.config(), f.secrets, "me@example.com")});
    });
    auto stuck = kinds;
    for (auto& k : stuck) {
      if (k.name != outbox::kind::kSend) continue;
      k.run = [run = k.run, tell](Ctx& c, const outbox::OutboxRow& row) {
        auto o = run(c, row);
        const char s = 's';
        (void)!write(tell, &s, 1);
        for (;;) pause();
        return o;
      };
    }
    (void)outbox::drain_outbox_at(**other, now_ms(), stuck);
  });
  ASSERT_EQ(said, 's');
  EXPECT_EQ(ctx().read()->query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE state = 'claimed'").value(), 1);
  ASSERT_EQ(requests("POST", "messages/send"), 1u);

  // The restart: recovery, then the worker, through the core.
  ctx().edit_providers([&](auto& l) { l.clear(); l.push_back({account, f.client}); });
  Core core = t.core();
  ASSERT_TRUE(core.start_background());
  auto unfinished = [&] {
    return ctx().read()->query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE state != 'done'").value();
  };
  EXPECT_TRUE(support::eventually([&] { return unfinished() == 0; }));
  core.shutdown();
  EXPECT_EQ(unfinished(), 0) << rows();
  EXPECT_EQ(requests("POST", "messages/send"), 1u);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(server_labels(id), std::vector<std::string>{}) << id;
  EXPECT_EQ(requests("POST", "messages/batchModify"), 3u);
  EXPECT_EQ(ctx().read()->query_one<std::int64_t>("SELECT count(*) FROM drafts WHERE id = ?1", d).value(), 0);
  EXPECT_TRUE(f.google.drafts().empty());
}

}  // namespace
}  // namespace vorlane::gmail
