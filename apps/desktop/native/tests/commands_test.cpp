// The real command table: the sending commands' argument checks, and their arguments reaching the core.
#include <gtest/gtest.h>

#include <stdexcept>

#include "commands.h"
#include "store/accounts.h"
#include "support/test_ctx.h"

namespace vorlane::desktop {
namespace {

Answer call(Shell& shell, std::string_view name, std::string_view args) {
  static const Commands table = commands();
  for (const auto& c : table)
    if (c.name == name) return run_frame(c, shell, args);
  throw std::logic_error("no command " + std::string(name));
}

TEST(Commands, SendingCommandsCheckTheirArgumentsAndReachTheCore) {
  auto t = support::test_ctx();
  ASSERT_TRUE(t.ctx);
  ASSERT_TRUE(store::upsert_account(*t.ctx->write(), "mock", "me@example.com", std::nullopt));
  auto shell = std::make_shared<Shell>("/nonexistent", [](std::string_view, std::string) {}, nullptr);
  shell->set_active(t.core());
  DraftInput in;
  in.to = {{std::nullopt, "ann@example.com"}};
  const auto draft = t.core().save_draft(in).value();
  const std::string id = std::to_string(draft.id);

  struct Bad {
    std::string_view name, args, key;
  } bad[] = {
      {"send", R"({})", "draftId"},
      {"send", R"({"draftId":"7"})", "draftId"},
      {"send", R"({"draftId":7,"sendAt":"soon"})", "sendAt"},
      {"send", R"({"draftId":7,"sendAt":1.5})", "sendAt"},
      {"cancel_send", R"({})", "draftId"},
      {"send_again", R"({"draftId":null})", "draftId"},
      {"discard_send", R"({"draftId":true})", "draftId"},
  };
  for (const auto& c : bad) {
    const Answer a = call(*shell, c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    EXPECT_NE(a.json.find("`" + std::string(c.key) + "`"), std::string::npos) << a.json;
  }
  EXPECT_EQ(t.core().get_draft(draft.id)->state, "editing");  // none of them reached the core

  struct Good {
    std::string args_name, args;
    bool ok;
    std::string want;  // a part of the answer
  } good[] = {
      {"send", R"({"draftId":)" + id + R"(,"sendAt":null})", true, R"("description":"Sent.")"},
      {"send_again", R"({"draftId":)" + id + "}", false, "this message is not waiting for Send again or Discard"},
      {"discard_send", R"({"draftId":)" + id + "}", false, "this message is not waiting for Send again or Discard"},
      {"cancel_send", R"({"draftId":)" + id + "}", true, "null"},
      {"cancel_send", R"({"draftId":)" + id + "}", false, "too late to cancel: the message is sending or sent"},
      {"send", R"({"draftId":)" + id + R"(,"sendAt":4102444800000})", true, R"("expiresAt":4102444800000)"},
  };
  for (const auto& c : good) {
    const Answer a = call(*shell, c.args_name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args_name << ": " << a.json;
    EXPECT_NE(a.json.find(c.want), std::string::npos) << c.args_name << ": " << a.json;
  }
  EXPECT_EQ(t.core().get_draft(draft.id)->state, "scheduled");
}

}  // namespace
}  // namespace vorlane::desktop
