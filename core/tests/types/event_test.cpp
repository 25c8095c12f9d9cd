/*
 * Pins the JSON text that CoreEvent writes and checks that it can be read back. One test compares
 * to_json() with literal strings, so key order, the place of nulls and the escaping are all held
 * fixed. The other passes a smaller set of events through to_json() and from_json() and compares
 * the results. The tests share no state, and the events are built through CoreEvent's factory
 * functions.
 */
#include "types/event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorlane {
namespace {

TEST(CoreEventJson, EveryKindByteForByte) {
  struct Case {
    CoreEvent event;
    const char* json;
  };
  // An omitted total or error is written as null; the key stays. The integers go to their limits:
  // INT64_MIN as a thread id and UINT64_MAX, 18446744073709551615, as a total, which a detour
  // through a signed integer or a double would not keep.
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
      {CoreEvent::status_changed(), R"({"type":"statusChanged"})"},
      // Quotes, backslashes and control characters are escaped; non-ASCII stays UTF-8.
      {CoreEvent::error("a \"b\" \\ c\n\t\x01 é"),
       "{\"type\":\"error\",\"message\":\"a \\\"b\\\" \\\\ c\\n\\t\\u0001 \xC3\xA9\"}"},
      // Invalid UTF-8 cannot make the event unwritable.
      {CoreEvent::error("bad \xFF byte"), "{\"type\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.to_json(), c.json);
    // The comparison above would also pass if the expected literal were itself malformed, so a
    // parser has to accept the output too.
    EXPECT_TRUE(nlohmann::json::accept(c.event.to_json())) << c.json;
  }
}

TEST(CoreEventJson, ReadsBackWhatItWrites) {
  for (const auto& e : {CoreEvent::threads_changed({1, 2}), CoreEvent::sync_progress(1, "idle", 3, 4),
                        CoreEvent::send_state(-1, SendState::Uncertain, "x"), CoreEvent::error("boom"),
                        CoreEvent::status_changed()}) {
    auto back = from_json<CoreEvent>(e.to_json());
    // Must be an ASSERT, because the next lines dereference back. The streamed error is evaluated
    // only on failure, when there is one.
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, e);
    EXPECT_EQ(back->type(), e.type());
  }
}

}  // namespace
}  // namespace vorlane
