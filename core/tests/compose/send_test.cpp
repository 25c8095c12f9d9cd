/*
 * Follows a draft from compose::send through the outbox worker to its end: sent, cancelled, failed
 * or in doubt. A test queues the send, scripts the provider's answers in mailbox->answers and
 * moves time forward by the value it hands to drain, so no test waits for the undo window or a
 * retry. Three records are then compared: the outbox row as "state|attempts|last_error", the
 * draft's own state, and the events a subscriber received. The Message-ID fixed at send time ties
 * them together, since the worker searches the sent mail for it before a doubtful message may go
 * out again.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "actions/actions.h"
#include "actions/outbox.h"
#include "api/core.h"
#include "base/clock.h"
#include "compose/send.h"
#include "compose/send_fixture.h"
#include "store/accounts.h"
#include "support/killed_child.h"
#include "support/stub_provider.h"

namespace vorlane {
namespace {

using support::Mailbox;
using support::SendTest;
using Answer = Mailbox::Answer;
namespace outbox = actions::outbox;

// The earliest send time is now + 10'000, the undo window. A missing, past or nearer time is
// raised to it, so now + 5'000 becomes now + 10'000 and still reads "Sent."; one millisecond
// beyond the window is kept as asked and reads "Scheduled."
TEST_F(SendTest, SendTimeDescriptionAndUndoWindow) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    std::optional<std::int64_t> send_at;
    std::int64_t want_at;
    std::string_view want;
  } cases[] = {
      {std::nullopt, now + 10'000, "Sent."},
      {now + 5'000, now + 10'000, "Sent."},
      {now - 60'000, now + 10'000, "Sent."},
      {now + 10'000, now + 10'000, "Sent."},
      {now + 10'001, now + 10'001, "Scheduled."},
  };
  for (const auto& c : cases) {
    const auto d = save(input());
    // Each case subscribes afresh just before its send, so the single event expected below is that
    // send's own.
    auto rx = ctx().subscribe();
    const auto token = compose::send(ctx(), d.id, c.send_at, now).value();
    EXPECT_EQ(token.description, c.want) << c.want_at - now;
    EXPECT_EQ(token.expires_at, c.want_at);
    const auto draft = compose::get_draft(ctx(), d.id).value();
    EXPECT_EQ(draft.state, "scheduled");
    EXPECT_EQ(draft.send_at, c.want_at);
    // Uploaded draft copies carry ids that begin with vl.draft., so the missing "draft." tells a
    // real send from a mirrored copy.
    const std::string id = message_id_of_send(d.id);
    EXPECT_TRUE(id.starts_with("vl.") && id.ends_with("@example.com") && !id.starts_with("vl.draft.")) << id;
    EXPECT_EQ(ctx().read()->query_one<std::string>(
                  "SELECT op_key || ' ' || payload || ' ' || not_before FROM outbox WHERE rfc_message_id = ?1", id).value(),
              "send:" + id + " {\"draft_id\":" + std::to_string(d.id) + ",\"thread\":null} " + std::to_string(c.want_at));
    EXPECT_EQ(send_events(rx), std::vector{CoreEvent::send_state(d.id, SendState::Scheduled)});
  }
}

TEST_F(SendTest, RefusesWhatCannotBeSent) {
  const auto d = save(input());
  ASSERT_TRUE(compose::send(ctx(), d.id, std::nullopt));
  EXPECT_EQ(compose::send(ctx(), d.id, std::nullopt).error().display(),
            "invalid input: draft " + std::to_string(d.id) + " is scheduled; cancel the send first");
  auto nobody = input();
  nobody.to.clear();
  const auto n = save(nobody);
  EXPECT_EQ(compose::send(ctx(), n.id, std::nullopt).error().display(), "invalid input: add a recipient");
  EXPECT_EQ(draft_state(n.id), "editing");
  EXPECT_EQ(compose::send(ctx(), 999, std::nullopt).error().display(), "not found: draft 999");
  // The one row and the one undo entry belong to the first send; the refusals added nothing to
  // either table.
  EXPECT_EQ(count("SELECT count(*) FROM outbox WHERE kind = 'send'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM undo_log"), 1);

  // Only Bcc is a recipient too; an address without "@" gives the Message-ID a domain no host has.
  const auto odd = store::upsert_account(*ctx().write(), "mock", "localpart", std::nullopt).value();
  auto hidden = input();
  hidden.to.clear();
  hidden.bcc = {{std::nullopt, "bo@example.com"}};
  hidden.account_id = odd;
  const auto h = save(hidden);
  ASSERT_TRUE(compose::send(ctx(), h.id, std::nullopt));
  EXPECT_TRUE(message_id_of_send(h.id).ends_with("@vorlane.invalid")) << message_id_of_send(h.id);
}

// Both ways of taking a send back: while the row is untried they cancel it; once the worker took it, the
// same text answers and nothing changes.
TEST_F(SendTest, CancelAndUndoOnlyWhileTheSendIsUntried) {
  Core core = t.core();
  struct Way {
    std::string_view name;
    std::function<Status(std::int64_t draft, const UndoToken&)> take_back;
  } ways[] = {
      {"cancel_send", [&](std::int64_t d, const UndoToken&) { return core.cancel_send(d); }},
      {"undo", [&](std::int64_t, const UndoToken& tok) { return core.undo(tok.token); }},
  };
  for (const auto& way : ways) {
    const auto d = save(input());
    const auto first = core.send(d.id, std::nullopt).value();
    auto rx = ctx().subscribe();
    ASSERT_TRUE(way.take_back(d.id, first)) << way.name;
    const auto back = compose::get_draft(ctx(), d.id).value();
    EXPECT_EQ(back.state, "editing") << way.name;
    EXPECT_EQ(back.send_at, std::nullopt);
    EXPECT_EQ(sends(d.id), std::vector<std::string>{"cancelled|0|"}) << way.name;
    EXPECT_EQ(send_events(rx), std::vector{CoreEvent::send_state(d.id, SendState::Cancelled)}) << way.name;
    // Cancelling twice is refused as well: a cancelled row is no longer waiting, and the text is
    // the same as for a message that has left.
    EXPECT_EQ(core.cancel_send(d.id).error().display(),
              "invalid input: too late to cancel: the message is sending or sent");

    // The claims below use a time 60 seconds ahead, past the 10-second undo window, so the new
    // send is due. Its row is only claimed, not run, which holds it at the moment when taking it
    // back must fail.
    const auto second = core.send(d.id, std::nullopt).value();
    // The worker takes the draft's upsert, then the send.
    while (auto row = outbox::claim(ctx(), outbox::state::kPending, now_ms() + 60'000).value())
      if (row->kind == "send") break;
    const auto late = way.take_back(d.id, second);
    ASSERT_FALSE(late) << way.name;
    EXPECT_EQ(late.error().display(), "invalid input: too late to cancel: the message is sending or sent") << way.name;
    EXPECT_EQ(draft_state(d.id), "scheduled");
    // Claiming counts the attempt at once, hence 1 here although nothing was transmitted. The
    // draft still reads "scheduled" because a claim alone does not touch it.
    EXPECT_EQ(sends(d.id), (std::vector<std::string>{"cancelled|0|", "claimed|1|"}));
    EXPECT_EQ(send_events(rx), std::vector{CoreEvent::send_state(d.id, SendState::Scheduled)}) << way.name;
  }
  // No such draft was ever sent: it is unknown, not too late.
  EXPECT_EQ(core.cancel_send(999'999).error(), Error::not_found("draft 999999"));
}

// Lost503 delivers the message to the mock and then reports an error, so the worker cannot tell
// whether it went out. Sending again at this point would give the recipient two copies.
TEST_F(SendTest, ASendInDoubtFoundInTheSentMailIsNotSentAgain) {
  const auto d = save(input());
  const std::int64_t now = now_ms();
  ASSERT_TRUE(compose::send(ctx(), d.id, std::nullopt, now));
  const std::string id = message_id_of_send(d.id);
  mailbox->answers = {Answer::Lost503};
  auto rx = ctx().subscribe();
  // drain returns how many rows it handled. At 9'999 ms the send is one millisecond short of due.
  EXPECT_EQ(drain(now + 9'999), 1);  // the draft's upsert only: the send is not due
  EXPECT_EQ(drain(now + 10'000), 1);
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"uncertain|1|provider error: HTTP 503"});
  EXPECT_EQ(draft_state(d.id), "uncertain");
  EXPECT_EQ(send_events(rx), (std::vector{CoreEvent::send_state(d.id, SendState::Sending),
                                          CoreEvent::send_state(d.id, SendState::Uncertain, "provider error: HTTP 503")}));

  EXPECT_EQ(drain(now + 400'000), 2);  // the lookup finds it; the copy's removal follows in the same pass
  EXPECT_EQ(mailbox->searches, std::vector<std::string>{"rfc822msgid:" + id});
  EXPECT_EQ(mailbox->transmitted.size(), 1u);
  EXPECT_EQ(mailbox->copies(id), 1u);
  // The lookup counts as the second attempt, and success clears the error text.
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"done|2|"});
  EXPECT_EQ(send_events(rx), std::vector{CoreEvent::send_state(d.id, SendState::Sent)});
  // A scheduled draft is never uploaded, and a sent one leaves the table once its delete row ran.
  EXPECT_TRUE(mailbox->uploads.empty());
  EXPECT_EQ(count("SELECT count(*) FROM drafts WHERE id = " + std::to_string(d.id)), 0);
  EXPECT_EQ(outbox(), (std::vector<std::string>{"draft_upsert:done", "send:done", "draft_delete:done"}));
}

// The two failures part ways here. Offline means nothing left, so the row returns to pending and
// is simply retried; a 503 leaves that open, so the row turns uncertain even though this mock
// never got the message. The attempts add up as offline 1, 503 2, lookup 3 and the send after the
// decision 4.
TEST_F(SendTest, NotInTheSentMailSendAgainTransmitsTheSameBytes) {
  const auto d = save(input());
  std::int64_t now = now_ms();
  ASSERT_TRUE(compose::send(ctx(), d.id, std::nullopt, now));
  const std::string id = message_id_of_send(d.id);
  mailbox->answers = {Answer::Offline, Answer::Refused503};
  now += 10'000;
  drain(now);
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"pending|1|offline"});  // nothing left: plain retry
  EXPECT_EQ(draft_state(d.id), "sending");
  drain(now += 400'000);
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"uncertain|2|provider error: HTTP 503"});
  drain(now += 400'000);
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"uncertain|3|not found in sent mail; Send again or Discard"});
  EXPECT_EQ(draft_state(d.id), "uncertain");
  // Mailbox records the bytes before it picks an answer, so the offline try is counted as well.
  EXPECT_EQ(mailbox->transmitted.size(), 2u);  // the lookup sent nothing

  auto rx = ctx().subscribe();
  ASSERT_TRUE(compose::decide_uncertain(ctx(), d.id, true));
  EXPECT_EQ(draft_state(d.id), "sending");
  EXPECT_EQ(send_events(rx), std::vector{CoreEvent::send_state(d.id, SendState::Scheduled)});
  // One millisecond after the last pass is enough: the decision leaves the row due with no new
  // retry wait. The scripted answers are used up, so this send is answered Ok.
  drain(now += 1);
  ASSERT_EQ(mailbox->transmitted.size(), 3u);
  // Equal bytes mean an equal Message-ID, so a later lookup would find any of the three
  // transmissions under the one id.
  EXPECT_EQ(mailbox->transmitted[2], mailbox->transmitted[0]);
  EXPECT_EQ(mailbox->transmitted[1], mailbox->transmitted[0]);
  EXPECT_EQ(Mailbox::message_id(mailbox->transmitted[2]), id);
  EXPECT_EQ(mailbox->copies(id), 1u);
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"done|4|"});
  EXPECT_EQ(compose::decide_uncertain(ctx(), d.id, true).error().display(),
            "invalid input: this message is not waiting for Send again or Discard");
}

TEST_F(SendTest, DiscardGivesUpTheSendAndTheDraft) {
  const auto d = save(input());
  std::int64_t now = now_ms();
  ASSERT_TRUE(compose::send(ctx(), d.id, std::nullopt, now));
  mailbox->answers = {Answer::Refused503};
  drain(now += 10'000);
  ASSERT_EQ(draft_state(d.id), "uncertain");
  // Not while the worker holds the row for its lookup.
  ASSERT_TRUE(outbox::claim(ctx(), outbox::state::kUncertain, now + 400'000).value());
  // The claim above moved the row from uncertain to claimed, and a decision is taken only on an
  // uncertain row. Otherwise a discard could cross with the worker's lookup.
  EXPECT_EQ(compose::decide_uncertain(ctx(), d.id, false).error().display(),
            "invalid input: this message is not waiting for Send again or Discard");
  // Gives the row back by hand, as no worker finishes the claimed lookup here.
  ASSERT_TRUE(ctx().write()->exec("UPDATE outbox SET state = 'uncertain' WHERE kind = 'send'"));

  auto rx = ctx().subscribe();
  ASSERT_TRUE(compose::decide_uncertain(ctx(), d.id, false));
  // The two attempts are the refused send and the claim made above.
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"cancelled|2|"});
  EXPECT_EQ(draft_state(d.id), "deleted");
  // The draft row stays, marked deleted, until its draft_delete row has run; the drain below does
  // that.
  EXPECT_EQ(outbox(), (std::vector<std::string>{"draft_upsert:done", "send:cancelled", "draft_delete:pending"}));
  EXPECT_EQ(send_events(rx), std::vector{CoreEvent::send_state(d.id, SendState::Cancelled)});
  EXPECT_EQ(compose::decide_uncertain(ctx(), d.id, true).error().display(),
            "invalid input: this message is not waiting for Send again or Discard");
  drain(now += 400'000);
  EXPECT_EQ(mailbox->transmitted.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 0);
}

TEST_F(SendTest, ARefusedSendFailsTheDraftAndASignedOutAccountWaits) {
  // A recipient no header can carry: the message cannot be built, which no retry mends.
  auto bad = input();
  // The line break would start a header line of its own, here a second Bcc. Saving and queueing
  // accept the address; it is refused when the worker builds the message.
  bad.to = {{std::nullopt, "ann@example.com\nBcc: eve@example.com"}};
  const auto d = save(bad);
  std::int64_t now = now_ms();
  ASSERT_TRUE(compose::send(ctx(), d.id, std::nullopt, now));
  const std::string first = message_id_of_send(d.id);
  auto rx = ctx().subscribe();
  drain(now += 10'000);
  const auto rows = sends(d.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("failed|1|invalid input: bad address")) << rows[0];
  EXPECT_EQ(draft_state(d.id), "failed");
  EXPECT_TRUE(mailbox->transmitted.empty());
  const auto events = send_events(rx);
  // Failed comes without a Sending event before it, since the message never got as far as the
  // provider.
  ASSERT_EQ(events.size(), 1u);
  const auto* failed = events[0].get<CoreEvent::SendStateChanged>();
  EXPECT_EQ(failed->state, SendState::Failed);
  // "failed|1|" is nine characters long, so the rest of the row is its error text, which the event
  // has to repeat.
  EXPECT_EQ(failed->error, rows[0].substr(9));

  // A failed draft is edited and sent again: a new row under a new Message-ID.
  auto fixed = input();
  fixed.id = d.id;
  save(fixed);
  ASSERT_TRUE(compose::send(ctx(), d.id, std::nullopt, now));
  EXPECT_NE(message_id_of_send(d.id), first);
  ctx().edit_providers([](auto& list) { list.clear(); });
  // Each pass without a provider costs an attempt, yet 15 of them leave the row pending and not
  // failed. Once the account is back, attempt 16 delivers it.
  for (int i = 0; i < 15; ++i) drain(now += 400'000);  // signed out: it waits, however long
  const std::string why = "sign-in required: account " + std::to_string(one) + " is not signed in";
  EXPECT_EQ(sends(d.id).back(), "pending|15|" + why);
  EXPECT_EQ(draft_state(d.id), "sending");
  ctx().edit_providers([&](auto& list) { list.push_back({one, mailbox}); });
  drain(now += 400'000);
  EXPECT_EQ(sends(d.id).back(), "done|16|");
  EXPECT_EQ(mailbox->transmitted.size(), 1u);
}

// A provider that takes the bytes of a send, tells the test so, and never answers.
class Stuck : public support::StubProvider {
 public:
  // The descriptor is borrowed: this class writes one byte to it and does not close it.
  explicit Stuck(int fd) : fd_(fd) {}
  Result<MessageRef> send_raw(const std::string&, const std::optional<std::string>&) override {
    const char c = 's';
    (void)!write(fd_, &c, 1);
    // pause returns after a handled signal, so the loop is what keeps the call from ever
    // answering.
    for (;;) pause();
  }

 private:
  int fd_;
};

TEST_F(SendTest, ASendKilledInFlightIsLookedUpNeverSentBlindly) {
  const auto d = save(input());
  const std::int64_t now = now_ms();
  ASSERT_TRUE(compose::send(ctx(), d.id, std::nullopt, now));
  const std::string id = message_id_of_send(d.id);
  // Another process on the same store runs the worker and is killed inside the provider's send.
  const char said = support::kill_when_told(ctx(), [&](int tell) {
    // The other process works through a Ctx of its own, and its provider list holds Stuck instead
    // of the mailbox. Whatever it does can therefore reach this test only through the store.
    if (auto other = Ctx::open(t.db_path, t.secrets, t.embedder)) {
      (*other)->edit_providers([&](auto& list) { list.push_back({one, std::make_shared<Stuck>(tell)}); });
      (void)actions::outbox::drain_outbox_at(**other, now + 10'000, kinds);
    }
  });
  ASSERT_EQ(said, 's');
  // The claim and the draft's new state were stored before the provider was called, so they
  // outlive the killed process. Without them a restart would take the row for untried and send it.
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"claimed|1|"});
  EXPECT_EQ(draft_state(d.id), "sending");
  std::string stored;
  // The built message was stored before the call too, so a later send can use the very same bytes.
  // They are copied out inside the callback, while the row is at hand.
  ASSERT_TRUE(ctx().read()->each("SELECT mime FROM outbox WHERE kind = 'send'", [&](const store::Row& r) {
    const auto b = r.bytes(0);
    stored.assign(b.begin(), b.end());
  }));
  EXPECT_EQ(Mailbox::message_id(stored), id);

  // The restart: the send may have left, so it is in doubt, and the next pass asks the sent mail first.
  ASSERT_TRUE(outbox::recover_outbox(ctx(), now_ms()));
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"uncertain|1|interrupted while sending"});
  EXPECT_EQ(draft_state(d.id), "uncertain");
  // Recovery leaves the row due at once: the lookup runs at the plain current time, with no retry
  // wait.
  drain(now_ms());
  EXPECT_EQ(mailbox->searches, std::vector<std::string>{"rfc822msgid:" + id});
  EXPECT_TRUE(mailbox->transmitted.empty());
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"uncertain|2|not found in sent mail; Send again or Discard"});

  // It had gone out after all: the next lookup finds it and the draft is sent, with one copy in Sent.
  ASSERT_TRUE(mailbox->mock->send_raw(stored, std::nullopt));
  drain(now_ms() + 400'000);
  EXPECT_TRUE(mailbox->transmitted.empty());
  // A lookup that finds nothing does not end the matter: the row is looked up again later. The
  // three attempts are the killed send and two lookups.
  EXPECT_EQ(sends(d.id), std::vector<std::string>{"done|3|"});
  EXPECT_EQ(mailbox->copies(id), 1u);
}

}  // namespace
}  // namespace vorlane
