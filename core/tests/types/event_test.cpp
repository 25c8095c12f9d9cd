#include "types/event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorlane {
namespace {

TEST(CoreEventJson, EveryKindByteForByte) {
  struct Case {
    CoreEvent event;
    const char* json;
  };
  const Case cases[] = {
      {CoreEvent::threads_changed({}), R"({"type":"threadsChanged","threadIds":[]})"},
      {CoreEvent::threads_changed({5, -7, INT64_MIN}),
       R"({"type":"threadsChanged","threadIds":[5,-7,-9223372036854775808]})"},
      {CoreEvent::labels_changed(3), R"({"type":"labelsChanged","accountId":3})"},
      {CoreEvent::labels_changed(-2), R"({"type":"labelsChanged","accountId":-2})"},
      {CoreEvent::sync_progress(1, "initial", 0),
       R"({"type":"syncProgress","accountId":1,"phase":"initial","done":0,"total":null})"},
      {CoreEvent::sync_progress(4, "bodies", 10, UINT64_MAX),
       R"({"type":"syncProgress","accountId":4,"phase":"bodies","done":10,"total":18446744073709551615})"},
      {CoreEvent::send_state(12, SendState::Scheduled),
       R"({"type":"sendState","draftId":12,"state":"scheduled","error":null})"},
      {CoreEvent::send_state(12, SendState::Sending), R"({"type":"sendState","draftId":12,"state":"sending","error":null})"},
      {CoreEvent::send_state(12, SendState::Sent), R"({"type":"sendState","draftId":12,"state":"sent","error":null})"},
      {CoreEvent::send_state(12, SendState::Cancelled),
       R"({"type":"sendState","draftId":12,"state":"cancelled","error":null})"},
      {CoreEvent::send_state(12, SendState::Failed, "provider error: 400"),
       R"({"type":"sendState","draftId":12,"state":"failed","error":"provider error: 400"})"},
      {CoreEvent::send_state(12, SendState::Uncertain, "offline"),
       R"({"type":"sendState","draftId":12,"state":"uncertain","error":"offline"})"},
      {CoreEvent::error("Sync failed: offline"), R"({"type":"error","message":"Sync failed: offline"})"},
      // Quotes, backslashes and control characters are escaped; non-ASCII stays UTF-8.
      {CoreEvent::error("a \"b\" \\ c\n\t\x01 é"),
       "{\"type\":\"error\",\"message\":\"a \\\"b\\\" \\\\ c\\n\\t\\u0001 \xC3\xA9\"}"},
      // Invalid UTF-8 cannot make the event unwritable.
      {CoreEvent::error("bad \xFF byte"), "{\"type\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.to_json(), c.json);
    EXPECT_TRUE(nlohmann::json::accept(c.event.to_json())) << c.json;
  }
}

TEST(ErrorJson, DisplayTextAsOneJsonString) {
  struct Case {
    Error error;
    const char* display;
    const char* json;
  };
  const Case cases[] = {
      {Error::not_found("thread 7"), "not found: thread 7", R"("not found: thread 7")"},
      {Error::invalid_input("bad label"), "invalid input: bad label", R"("invalid input: bad label")"},
      {Error::db(2067, "UNIQUE constraint failed: labels.id"), "database error: UNIQUE constraint failed: labels.id",
       R"("database error: UNIQUE constraint failed: labels.id")"},
      {Error::io("disk full"), "io error: disk full", R"("io error: disk full")"},
      {Error::json("unexpected end"), "json error: unexpected end", R"("json error: unexpected end")"},
      {Error::provider("HTTP 500"), "provider error: HTTP 500", R"("provider error: HTTP 500")"},
      {Error::auth("account 2 is not signed in"), "sign-in required: account 2 is not signed in",
       R"("sign-in required: account 2 is not signed in")"},
      {Error::history_expired(), "history expired", R"("history expired")"},
      {Error::offline(), "offline", R"("offline")"},
      {Error::provider("say \"hi\" \\ now\r\n\x7f\x1b"), "provider error: say \"hi\" \\ now\r\n\x7f\x1b",
       "\"provider error: say \\\"hi\\\" \\\\ now\\r\\n\x7f\\u001b\""},
      {Error::io("name \xC3("), "io error: name \xC3(", "\"io error: name \xEF\xBF\xBD(\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.to_json(), c.json);
    EXPECT_TRUE(nlohmann::json::accept(c.error.to_json())) << c.json;
  }
}

TEST(ErrorJson, OnlyWrappingKindsHaveACause) {
  auto db = Error::db(2067, "UNIQUE constraint failed: t.x");
  ASSERT_TRUE(db.source().has_value());
  EXPECT_EQ(db.source()->domain, Cause::Domain::Sqlite);
  EXPECT_EQ(db.source()->code, 2067);
  EXPECT_EQ(db.source()->message, "UNIQUE constraint failed: t.x");
  EXPECT_EQ(Error::errno_io(2).source()->domain, Cause::Domain::Os);
  EXPECT_EQ(Error::errno_io(2).display(), "io error: No such file or directory");
  EXPECT_EQ(Error::json("x").source()->domain, Cause::Domain::Json);
  for (const auto& e : {Error::not_found("a"), Error::invalid_input("a"), Error::provider("a"), Error::auth("a"),
                        Error::history_expired(), Error::offline()})
    EXPECT_FALSE(e.source().has_value()) << e.display();
}

TEST(CoreEventJson, ReadsBackWhatItWrites) {
  for (const auto& e : {CoreEvent::threads_changed({1, 2}), CoreEvent::sync_progress(1, "idle", 3, 4),
                        CoreEvent::send_state(-1, SendState::Uncertain, "x"), CoreEvent::error("boom")}) {
    auto back = from_json<CoreEvent>(e.to_json());
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, e);
    EXPECT_EQ(back->type(), e.type());
  }
}

}  // namespace
}  // namespace vorlane
