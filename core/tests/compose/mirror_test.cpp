#include <gtest/gtest.h>

#include "compose/drafts.h"
#include "compose/send.h"
#include "compose/send_fixture.h"

namespace vorlane {
namespace {

using support::Mailbox;
using support::SendTest;

class MirrorTest : public SendTest {
 protected:
  std::optional<std::string> copy_of(std::int64_t draft) {
    return ctx().read()->query_one<std::optional<std::string>>("SELECT provider_draft_id FROM drafts WHERE id = ?1", draft).value();
  }
  // The provider's draft holding the message with that Message-ID.
  std::optional<std::string> provider_draft(const std::string& message_id) {
    auto found = mailbox->mock->find_draft(message_id).value();
    return found ? std::optional(found->id) : std::nullopt;
  }
};

TEST_F(MirrorTest, FirstUpsertCreatesLaterOnesUpdateThatCopy) {
  auto in = input();
  const auto d = save(in);
  drain(now_ms());
  ASSERT_EQ(mailbox->uploads.size(), 1u);
  const auto copy = copy_of(d.id);
  ASSERT_TRUE(copy);
  const std::string first = Mailbox::message_id(mailbox->uploads[0]);
  EXPECT_EQ(provider_draft(first), copy);

  in.id = d.id;
  in.subject = "Second";
  save(in);
  drain(now_ms());
  ASSERT_EQ(mailbox->uploads.size(), 2u);
  const std::string second = Mailbox::message_id(mailbox->uploads[1]);
  EXPECT_NE(second, first);
  for (const auto& id : {first, second})
    EXPECT_TRUE(id.starts_with("vl.draft.") && id.ends_with("@example.com")) << id;
  EXPECT_EQ(copy_of(d.id), copy);
  EXPECT_EQ(provider_draft(second), copy);
  EXPECT_EQ(provider_draft(first), std::nullopt);

  // The copy is gone at the provider: the next upsert makes a new one and keeps its id.
  ASSERT_TRUE(mailbox->mock->delete_draft(*copy));
  save(in);
  drain(now_ms());
  ASSERT_EQ(mailbox->uploads.size(), 4u);  // the update that answered NotFound, then the create
  const auto renewed = copy_of(d.id);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, copy);
  EXPECT_EQ(provider_draft(Mailbox::message_id(mailbox->uploads[3])), renewed);
  EXPECT_EQ(outbox(), (std::vector<std::string>{"draft_upsert:done", "draft_upsert:done", "draft_upsert:done"}));
}

TEST_F(MirrorTest, ACreateWhoseAnswerWasLostIsFoundNotMadeTwice) {
  auto in = input();
  const auto d = save(in);
  mailbox->lose_next_create = true;
  std::int64_t now = now_ms();
  drain(now);
  EXPECT_EQ(copy_of(d.id), std::nullopt);
  const auto kept = ctx().read()->query_one<std::string>("SELECT state || ' ' || rfc_message_id FROM outbox").value();
  const std::string created_as = Mailbox::message_id(mailbox->uploads.at(0));
  EXPECT_EQ(kept, "pending " + created_as);  // retried, with the Message-ID it created under
  const auto lost = provider_draft(created_as);
  ASSERT_TRUE(lost);

  // Edited meanwhile: the pending row carries the change.
  in.id = d.id;
  in.subject = "Edited";
  save(in);
  drain(now += 400'000);
  EXPECT_EQ(copy_of(d.id), lost);  // adopted, and updated in place
  ASSERT_EQ(mailbox->uploads.size(), 2u);  // one create, one update: never a second create
  EXPECT_EQ(provider_draft(Mailbox::message_id(mailbox->uploads[1])), lost);
  EXPECT_NE(mailbox->uploads[1].find("Subject: Edited"), std::string::npos);
  EXPECT_EQ(mailbox->mock->list_message_ids("in:DRAFT", std::nullopt, 10).value().refs.size(), 1u);
}

TEST_F(MirrorTest, DeleteRemovesTheCopyThenTheRowAndKeepsBothWhileTheProviderFails) {
  const auto d = save(input());
  drain(now_ms());
  const auto copy = copy_of(d.id);
  ASSERT_TRUE(copy);
  ASSERT_TRUE(compose::delete_draft(ctx(), d.id));
  mailbox->fail_delete = Error::offline();
  std::int64_t now = now_ms();
  drain(now);
  EXPECT_EQ(copy_of(d.id), copy);
  EXPECT_EQ(outbox(), (std::vector<std::string>{"draft_upsert:done", "draft_delete:pending"}));
  mailbox->fail_delete.reset();
  drain(now += 400'000);
  EXPECT_EQ(mailbox->mock->list_message_ids("in:DRAFT", std::nullopt, 10).value().refs.size(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 0);

  // Never uploaded (discarded before the worker ran): no provider call, the row goes.
  const auto never = save(input());
  ASSERT_TRUE(compose::delete_draft(ctx(), never.id));
  mailbox->fail_delete = Error::offline();
  drain(now += 400'000);
  EXPECT_EQ(count("SELECT count(*) FROM drafts"), 0);
  EXPECT_EQ(mailbox->uploads.size(), 1u);
}

}  // namespace
}  // namespace vorlane
