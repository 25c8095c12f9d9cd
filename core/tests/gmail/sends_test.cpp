// Sends and draft copies through the outbox worker and the real Gmail client, against the fake Google
// server keeping its connections alive as Google does: a lost answer or a failing token endpoint never
// leaves a message sent twice, a send stuck in doubt, or a draft copy behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "actions/outbox_drain.h"
#include "base/clock.h"
#include "compose/drafts.h"
#include "compose/fixture.h"
#include "compose/send.h"
#include "fixture.h"

namespace vorlane::gmail {
namespace {

using namespace std::chrono_literals;
using support::FakeGoogle;
namespace outbox = actions::outbox;

class GmailSends : public support::DraftsTest {
 protected:
  void SetUp() override {
    DraftsTest::SetUp();
    google.grant("rt-0");
    ASSERT_TRUE(t.secrets->set(oauth::refresh_key("me@example.com"), "rt-0"));
    client = std::make_shared<GmailClient>(
        GmailConfig{google.api_base(), google.oauth(), std::chrono::seconds(1), 95.0, 8}, t.secrets,
        "me@example.com", clock);
    std::shared_ptr<Provider> p = client;
    ctx().edit_providers([&](auto& list) { list.push_back({one, p}); });
    kinds = outbox::action_kinds();
    for (auto& k : compose::outbox_kinds()) kinds.push_back(std::move(k));
    // A kept-alive connection for the requests that follow, as an app that has been syncing has.
    ASSERT_TRUE(client->profile());
  }

  // The client's kept-alive connections close before the fake stops, which would wait for them otherwise.
  void TearDown() override {
    ctx().edit_providers([](auto& list) { list.clear(); });
    client.reset();
  }

  // Drain passes, each 301 s after the last (past any backoff), until no row is left unfinished.
  void settle(std::int64_t from) {
    for (std::int64_t now = from, pass = 0; pass < 40; ++pass, now += 301'000) {
      ASSERT_TRUE(outbox::drain_outbox_at(ctx(), now, kinds));
      if (outbox::count_unfinished(*ctx().read()).value() == 0) return;
    }
    FAIL() << "the outbox never settled: " << ::testing::PrintToString(outbox());
  }
  std::size_t requests(std::string_view method, std::string_view prefix) {
    const auto all = google.requests();
    return std::ranges::count_if(all, [&](const auto& r) { return r.method == method && r.path.starts_with(prefix); });
  }
  // The messages in the fake's Sent whose header block carries the Message-ID.
  std::size_t in_sent(const std::string& message_id) {
    const auto all = google.messages();
    return std::ranges::count_if(all, [&](const auto& m) {
      return std::ranges::find(m.labels, "SENT") != m.labels.end() && FakeGoogle::message_id_of(m.raw) == message_id;
    });
  }
  std::string send_message_id(std::int64_t draft) {
    return ctx().read()->query_one<std::string>(
        "SELECT rfc_message_id FROM outbox WHERE kind = 'send' AND json_extract(payload, '$.draft_id') = ?1", draft).value();
  }
  // "state|last_error" of the draft's send rows.
  std::vector<std::string> sends(std::int64_t draft) {
    return ctx().read()->query<std::string>(
        "SELECT state || '|' || coalesce(last_error, '') FROM outbox WHERE kind = 'send' AND "
        "json_extract(payload, '$.draft_id') = ?1 ORDER BY id", draft).value();
  }
  static std::vector<SendState> send_states(Receiver<CoreEvent>& rx) {
    std::vector<SendState> out;
    while (auto e = rx.try_recv())
      if (auto* s = e->get<CoreEvent::SendStateChanged>()) out.push_back(s->state);
    return out;
  }
  std::int64_t drafts_left() { return count("SELECT count(*) FROM drafts"); }

  FakeGoogle google{0ms, FakeGoogle::Connections::KeepAlive};
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::shared_ptr<GmailClient> client;
  outbox::RowKinds kinds;
};

// messages.send and drafts.create carried out by Google, then the connection closes before the answer: each
// reached Google once (a kept-alive connection would have had the HTTP layer send it again), the send is
// found by its Message-ID and counted sent, and the draft's create is found and kept as its one copy.
TEST_F(GmailSends, AnAnswerLostAfterGoogleActedNeverRepeatsTheRequest) {
  const auto d = save(input());
  google.fault("POST", "drafts", {.lose_answer = true});
  const std::int64_t now = now_ms();
  ASSERT_TRUE(outbox::drain_outbox_at(ctx(), now, kinds));
  EXPECT_EQ(google.drafts().size(), 1u);
  settle(now + 1000);
  EXPECT_EQ(requests("POST", "drafts"), 1u);
  ASSERT_EQ(google.drafts().size(), 1u);
  EXPECT_EQ(compose::get_draft(ctx(), d.id).value().state, "editing");
  EXPECT_EQ(ctx().read()->query_one<std::optional<std::string>>("SELECT provider_draft_id FROM drafts").value(),
            google.drafts().begin()->first);

  auto rx = ctx().subscribe();
  ASSERT_TRUE(compose::send(ctx(), d.id, std::nullopt, now));
  const auto id = send_message_id(d.id);
  google.fault("POST", "messages/send", {.lose_answer = true});
  settle(now + 10'000);
  EXPECT_EQ(requests("POST", "messages/send"), 1u);
  EXPECT_EQ(in_sent(id), 1u);
  EXPECT_EQ(requests("GET", "messages?maxResults=5&q=rfc822msgid"), 1u);
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"done|"});
  EXPECT_EQ(send_states(rx), (std::vector{SendState::Scheduled, SendState::Sending, SendState::Uncertain, SendState::Sent}));
  EXPECT_EQ(drafts_left(), 0);
  EXPECT_TRUE(google.drafts().empty());
}

// A failure before the send could leave the machine (here the token endpoint answering 503) is "not
// sent": the send waits on the backoff, never in doubt, and goes out once the endpoint answers again.
TEST_F(GmailSends, ASendThatCouldNotGetATokenIsRetriedNotInDoubt) {
  const auto d = save(input());
  const std::int64_t now = now_ms();
  ASSERT_TRUE(outbox::drain_outbox_at(ctx(), now, kinds));  // the draft's copy
  ASSERT_TRUE(compose::send(ctx(), d.id, std::nullopt, now));
  clock->advance(2h);  // the access token has run out
  google.token_answer(503, "unavailable", 3);
  auto rx = ctx().subscribe();
  for (std::int64_t at = now + 10'000, i = 0; i < 3; ++i, at += 301'000) {
    ASSERT_TRUE(outbox::drain_outbox_at(ctx(), at, kinds));
    EXPECT_EQ(sends(d.id), std::vector<std::string>{"pending|provider error: token endpoint 503"});
    EXPECT_EQ(compose::get_draft(ctx(), d.id).value().state, "sending");
  }
  EXPECT_EQ(requests("POST", "messages/send"), 0u);
  settle(now + 1'000'000);
  EXPECT_EQ(requests("POST", "messages/send"), 1u);
  EXPECT_EQ(in_sent(send_message_id(d.id)), 1u);
  EXPECT_EQ(requests("GET", "messages?"), 0u);  // nothing was in doubt to look up
  const auto states = send_states(rx);
  EXPECT_FALSE(std::ranges::find(states, SendState::Uncertain) != states.end());
  EXPECT_EQ(states.back(), SendState::Sent);
  EXPECT_TRUE(google.drafts().empty());
  EXPECT_EQ(requests("GET", "drafts?"), 0u);  // a copy whose create was answered is never looked for
}

// A create whose answer was lost, then the draft is sent or discarded before an upload runs again: its copy
// is found by the Message-ID the create was made under and deleted.
TEST_F(GmailSends, ACopyWhoseCreateAnswerWasLostGoesWithTheSentOrDiscardedDraft) {
  struct Case {
    const char* name;
    bool send;
  } cases[] = {{"send", true}, {"discard", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = save(input(c.name));
    google.fault("POST", "drafts", {.lose_answer = true});
    const std::int64_t now = now_ms();
    ASSERT_TRUE(outbox::drain_outbox_at(ctx(), now, kinds));
    ASSERT_EQ(google.drafts().size(), 1u);
    if (c.send) {
      ASSERT_TRUE(compose::send(ctx(), d.id, std::nullopt, now));
    } else {
      ASSERT_TRUE(compose::delete_draft(ctx(), d.id));
    }
    settle(now + 10'000);
    EXPECT_TRUE(google.drafts().empty());
    EXPECT_EQ(drafts_left(), 0);
    if (c.send) EXPECT_EQ(in_sent(send_message_id(d.id)), 1u);
  }
}

}  // namespace
}  // namespace vorlane::gmail
