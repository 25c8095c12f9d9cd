// The command table on a real core: argument keys as the page sends them reach the right core call.
#include <gtest/gtest.h>

#include <stdexcept>

#include "commands.h"
#include "store/accounts.h"
#include "store/ingest.h"
#include "support/mail_store.h"
#include "support/test_ctx.h"

namespace vorlane::desktop {
namespace {

class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    t = support::test_ctx();
    ASSERT_TRUE(t.ctx);
    shell->set_active(t.core());
  }
  // Answers (ok, parsed answer).
  std::pair<bool, json> call(std::string_view name, const json& args) {
    for (const auto& c : table)
      if (c.name == name) {
        Answer a = run_frame(c, *shell, args.dump());
        return {a.ok, json::parse(a.json)};
      }
    throw std::logic_error("no command " + std::string(name));
  }

  support::TestCtx t;
  std::shared_ptr<Shell> shell = std::make_shared<Shell>("/nonexistent", [](std::string_view, std::string) {}, nullptr);
  Commands table = commands();
};

TEST_F(CommandTable, RepliesForwardsAndSnippets) {
  const std::int64_t account = store::upsert_account(*t.ctx->write(), "mock", "me@example.com", std::nullopt).value();
  std::int64_t message = 0;
  {
    auto db = t.ctx->write();
    auto tx = db->transaction().value();
    const support::Msg m{.id = "m1", .thread = "t1", .date = 0, .subject = "Plan", .to = "me@example.com, bo@x.org"};
    message = store::ingest::ingest(*db, account, RawMessage{m.id, m.thread, {}, support::raw_of(m), 0})
                  .value()
                  .message_id;
    ASSERT_TRUE(tx.commit());
  }
  auto [ok, reply] = call("reply", {{"messageId", message}, {"all", true}});
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply["subject"], "Re: Plan");
  EXPECT_EQ(reply["to"].size(), 2u) << reply["to"];
  std::tie(ok, reply) = call("reply", {{"messageId", message}, {"all", false}});
  EXPECT_EQ(reply["to"].size(), 1u) << reply["to"];
  auto [forwarded, fwd] = call("forward", {{"messageId", message}});
  EXPECT_TRUE(forwarded);
  EXPECT_EQ(fwd["subject"], "Fwd: Plan");
  EXPECT_EQ(call("forward", {{"messageId", 99}}).second, "not found: message 99");

  auto [saved, snippet] = call("save_snippet", {{"snippet", {{"id", 0}, {"name", "Hi"}, {"shortcut", nullptr},
                                                            {"body", "Hi {first_name}"}}}});
  ASSERT_TRUE(saved) << snippet;
  const json id = snippet["id"];
  EXPECT_EQ(call("list_snippets", json::object()).second, json::array({snippet}));
  EXPECT_EQ(call("expand_snippet", {{"snippetId", id}, {"to", {{"name", "Ada King"}, {"email", "a@x"}}}}).second,
            "Hi Ada");
  EXPECT_EQ(call("delete_snippet", {{"id", id}}), (std::pair{true, json(nullptr)}));
  EXPECT_EQ(call("delete_snippet", {{"id", id}}).second, "not found: snippet " + id.dump());
}

}  // namespace
}  // namespace vorlane::desktop
