/*
 * Pins down how an Error presents itself. display() puts the kind's prefix before the message, and
 * to_json() gives that same text as a single JSON string. source() adds the underlying cause for
 * the kinds that wrap a SQLite, system or JSON failure.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorlane {
namespace {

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
    // A parser's verdict, independent of the texts typed into the table.
    EXPECT_TRUE(nlohmann::json::accept(c.error.to_json())) << c.json;
  }
}

TEST(ErrorJson, OnlyWrappingKindsHaveACause) {
  auto db = Error::db(2067, "UNIQUE constraint failed: t.x");
  ASSERT_TRUE(db.source().has_value());
  EXPECT_EQ(db.source()->domain, Cause::Domain::Sqlite);
  // The code is reachable only through the cause; the display text carries just the message.
  EXPECT_EQ(db.source()->code, 2067);
  EXPECT_EQ(db.source()->message, "UNIQUE constraint failed: t.x");
  EXPECT_EQ(Error::errno_io(2).source()->domain, Cause::Domain::Os);
  EXPECT_EQ(Error::errno_io(2).display(), "io error: No such file or directory");
  EXPECT_EQ(Error::json("x").source()->domain, Cause::Domain::Json);
  for (const auto& e : {Error::not_found("a"), Error::invalid_input("a"), Error::provider("a"), Error::auth("a"),
                        Error::history_expired(), Error::offline()})
    EXPECT_FALSE(e.source().has_value()) << e.display();
}

}  // namespace
}  // namespace vorlane
