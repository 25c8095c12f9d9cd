#pragma once
// Drafts with a mailbox behind them: the mock provider for account 1, wrapped so that a test decides how
// each send is answered and sees every transmission, lookup and upload; and the outbox kinds of the core.
#include <deque>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "actions/outbox_drain.h"
#include "base/channel.h"
#include "compose/fixture.h"
#include "compose/send.h"
#include "mock/mock_provider.h"
#include "support/faulty_provider.h"

namespace vorlane::support {

class Mailbox : public FaultyProvider {
 public:
  explicit Mailbox(std::shared_ptr<mock::MockProvider> m = std::make_shared<mock::MockProvider>())
      : FaultyProvider(m), mock(std::move(m)) {}

  // How a send is answered: delivered; nothing sent for want of a connection; a server error before it
  // went out; a server error after it was delivered (the answer lost).
  enum class Answer { Ok, Offline, Refused503, Lost503 };

  Result<MessageRef> send_raw(const std::string& raw, const std::optional<std::string>& t) override {
    transmitted.push_back(raw);
    Answer a = Answer::Ok;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    if (a == Answer::Offline) return fail(Error::offline());
    if (a == Answer::Refused503) return fail(Error::provider("HTTP 503"));
    auto sent = mock->send_raw(raw, t);
    if (a == Answer::Lost503) return fail(Error::provider("HTTP 503"));
    return sent;
  }
  Result<std::vector<MessageRef>> search(const std::string& q, std::uint32_t max) override {
    searches.push_back(q);
    return mock->search(q, max);
  }
  Result<DraftRef> create_draft(const std::string& raw, const std::optional<std::string>& t) override {
    uploads.push_back(raw);
    auto made = mock->create_draft(raw, t);
    if (lose_next_create) {
      lose_next_create = false;
      return fail(Error::provider("connection closed"));
    }
    return made;
  }
  Result<DraftRef> update_draft(const std::string& d, const std::string& raw, const std::optional<std::string>& t) override {
    uploads.push_back(raw);
    return mock->update_draft(d, raw, t);
  }
  Status delete_draft(const std::string& d) override {
    if (fail_delete) return fail(*fail_delete);
    return mock->delete_draft(d);
  }

  // The Message-ID of raw bytes, without angle brackets.
  static std::string message_id(const std::string& raw) {
    std::smatch m;
    return std::regex_search(raw, m, std::regex("\r\nMessage-ID: <([^>]*)>")) ? m[1].str() : std::string();
  }
  // How many messages of the mailbox carry the Message-ID.
  std::size_t copies(const std::string& id) { return mock->search("rfc822msgid:" + id, 5).value().size(); }

  std::shared_ptr<mock::MockProvider> mock;
  std::deque<Answer> answers;  // for the next sends, in order; Ok once empty
  std::vector<std::string> transmitted, searches, uploads;
  bool lose_next_create = false;  // the next create is made, then its answer is lost
  std::optional<Error> fail_delete;
};

class SendTest : public DraftsTest {
 protected:
  void SetUp() override {
    DraftsTest::SetUp();
    mailbox = std::make_shared<Mailbox>();
    ctx().edit_providers([&](auto& list) { list.push_back({one, mailbox}); });
    kinds = actions::outbox::action_kinds();
    for (auto& k : compose::outbox_kinds()) kinds.push_back(std::move(k));
  }
  std::int64_t drain(std::int64_t now) {
    auto n = actions::outbox::drain_outbox_at(ctx(), now, kinds);
    EXPECT_TRUE(n) << n.error().display();
    return n.value_or(-1);
  }
  std::string draft_state(std::int64_t id) {
    return ctx().read()->query_one<std::string>("SELECT state FROM drafts WHERE id = ?1", id).value();
  }
  // "state|attempts|last_error" of the draft's send rows, in order.
  std::vector<std::string> sends(std::int64_t draft) {
    return ctx()
        .read()
        ->query<std::string>("SELECT state || '|' || attempts || '|' || coalesce(last_error, '') FROM outbox "
                             "WHERE kind = 'send' AND json_extract(payload, '$.draft_id') = ?1 ORDER BY id",
                             draft)
        .value();
  }
  std::string message_id_of_send(std::int64_t draft) {
    return ctx()
        .read()
        ->query_one<std::string>("SELECT rfc_message_id FROM outbox WHERE kind = 'send' AND "
                                 "json_extract(payload, '$.draft_id') = ?1 ORDER BY id DESC LIMIT 1",
                                 draft)
        .value();
  }
  // The sendState events received so far.
  static std::vector<CoreEvent> send_events(Receiver<CoreEvent>& rx) {
    std::vector<CoreEvent> out;
    while (auto e = rx.try_recv())
      if (e->get<CoreEvent::SendStateChanged>()) out.push_back(std::move(*e));
    return out;
  }

  std::shared_ptr<Mailbox> mailbox;
  actions::outbox::RowKinds kinds;
};

}  // namespace vorlane::support
