/*
 * Checks how the records are written as JSON, which input their readers accept, and which words a
 * refusal uses. Literal comparisons fix the written form, expect_round_trip shows that reading
 * undoes writing, and a table of inputs runs the readers at their limits. The last test covers
 * read_arg, which takes a single typed value out of an object of arguments. Refusals are matched
 * by a part of the display text, including the path to the offending key, so rewording an error
 * message can fail tests here.
 */
#include "types/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace vorlane {
namespace {

// Makes lastDate depend on id, so rows with different ids also differ in date: id -5 gives
// 1700000000000 - 5 = 1699999999995. The quotes in the subject make each use of the row exercise
// escaping as well.
ThreadRow sample_row(std::int64_t id, std::optional<std::int64_t> snoozed = std::nullopt) {
  return ThreadRow{id,   2,     "Re: \"plans\"", "Ann", "ann@example.com", "see you", 1700000000000 + id, 3,
                   true, false, "people",       snoozed, true, false, false};
}

TEST(RecordJson, ThreadRowKeysInOrderWithNullForAbsent) {
  // Compares the whole text, so reordering the fields of the record fails here even though a JSON
  // reader would not care. The absent snoozedUntil must appear as null in its place.
  EXPECT_EQ(to_json(sample_row(-5)),
            R"({"id":-5,"accountId":2,"subject":"Re: \"plans\"","senderName":"Ann","senderEmail":"ann@example.com",)"
            R"("snippet":"see you","lastDate":1699999999995,"messageCount":3,"unread":true,"hasAttachments":false,)"
            R"("splitId":"people","snoozedUntil":null,"inInbox":true,"starred":false,"bodyPending":false})");
}

TEST(RecordJson, WrittenForms) {
  struct Case {
    std::string written;
    const char* json;
  };
  // JSON has no form for NaN or infinity. These two values check that such a double is written as
  // null, both inside a record (tookMs) and on its own (hit.score), so the output can still be
  // parsed.
  SearchResults odd{"q", {}, false, std::numeric_limits<double>::quiet_NaN(), std::nullopt};
  SearchHit hit{sample_row(1), 4, "<b>x</b>", -std::numeric_limits<double>::infinity(), false, true};
  // Each text is produced while the table is built, which lets one table hold records, a list, an
  // enum, an optional, a bare number and a string. An empty optional at the top level becomes the
  // text null, and an empty list becomes [].
  const Case cases[] = {
      {to_json(Page{}), R"({"items":[],"nextCursor":null})"},
      {to_json(Page{{}, Cursor{1700000000000, 42}}), R"({"items":[],"nextCursor":{"lastDate":1700000000000,"threadId":42}})"},
      {to_json(EmailAddress{std::nullopt, "a@b.c"}), R"({"name":null,"email":"a@b.c"})"},
      {to_json(std::vector<EmailAddress>{}), "[]"},
      {to_json(Label{1, "Label_9", "Work", LabelKind::User, std::nullopt}),
       R"({"accountId":1,"id":"Label_9","name":"Work","kind":"user","color":null})"},
      {to_json(odd), R"({"query":"q","hits":[],"fromServer":false,"tookMs":null,"correctedQuery":null})"},
      {to_json(hit.score), "null"},
      {to_json(SearchResults{"q", {}, true, 0.25, "fix"}),
       R"({"query":"q","hits":[],"fromServer":true,"tookMs":0.25,"correctedQuery":"fix"})"},
      {to_json(LatencyBucket::Terrible), R"("terrible")"},
      {to_json(std::optional<UndoToken>{}), "null"},
      {to_json(AccountSyncStatus{1, "ready", std::nullopt, std::nullopt, 0, Quota{5, 6000, 60}}),
       R"({"accountId":1,"state":"ready","lastSyncAt":null,"error":null,"bodiesPending":0,)"
       R"("quota":{"used":5,"limit":6000,"windowSecs":60}})"},
      {to_json(StorageUse{1, 2, 3, 4, 5, 6, UINT64_MAX}),
       R"({"dbBytes":1,"freeBytes":2,"textBytes":3,"indexBytes":4,"messages":5,"messagesWithText":6,)"
       R"("attachmentBytes":18446744073709551615})"},
      {to_json(View::split("news")), R"({"kind":"split","id":"news"})"},
      {to_json(std::string("bad \xFF")), "\"bad \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.json);
}

TEST(RecordJson, MessageDetailHasNoBodyOrBcc) {
  // Looks the keys up by name first, so that a failure says which of the two has appeared. The
  // full text after it would also catch any other new key.
  auto j = to_value(MessageDetail{});
  EXPECT_FALSE(j.contains("body"));
  EXPECT_FALSE(j.contains("bcc"));
  EXPECT_EQ(to_json(MessageDetail{}),
            R"({"id":0,"threadId":0,"from":{"name":null,"email":""},"to":[],"cc":[],"subject":"","date":0,)"
            R"("snippet":"","unread":false,"labels":[],"attachments":[],"listUnsubscribe":null,"hasCalendar":false,)"
            R"("bodyPending":false})");
}

// Goes from value to text, back to a value, and to text again. T must have operator==, and its
// values must equal themselves: a NaN would fail here whatever the reader did, since NaN never
// compares equal.
template <class T>
void expect_round_trip(const T& v) {
  auto text = to_json(v);
  auto back = from_json<T>(text);
  // A failed ASSERT leaves only this helper, not the test that called it, so the remaining records
  // in RoundTrips are still tried.
  ASSERT_TRUE(back.has_value()) << text << ": " << back.error().display();
  EXPECT_EQ(*back, v) << text;
  // Writing the result again catches a difference in the output that operator== on the record
  // might not see.
  EXPECT_EQ(to_json(*back), text);
}

TEST(RecordJson, RoundTrips) {
  // One address has a name, with quotes that need escaping, and the other has none. Records built
  // from both cover the present and the absent name.
  EmailAddress ann{"Ann \"A\" O'Neil", "ann@example.com"}, bob{std::nullopt, "bob@example.com"};
  AttachmentMeta att{9, "plan.pdf", "application/pdf", 1234, false, std::nullopt};
  AttachmentMeta logo{10, "logo.png", "image/png", 99, true, "logo@x"};
  MessageDetail m1{1, 7, ann, {bob}, {}, "Hi", 1700000000000, "hello", true, {"INBOX", "UNREAD"}, {att, logo},
                   "<mailto:u@x>", true, false};
  MessageDetail m2{2, 7, bob, {}, {ann, bob}, "Re: Hi", 1700000000001, "", false, {}, {}, std::nullopt, false, true};
  expect_round_trip(ThreadDetail{sample_row(7, 1800000000000), {m1, m2}, MessageBody{2, "<p>x</p>", true}});
  // The second row is snoozed until -1, so a negative time must survive and must not be taken for
  // "not snoozed", which is null.
  expect_round_trip(Page{{sample_row(1), sample_row(2, -1)}, Cursor{1, 2}});
  expect_round_trip(Page{});
  expect_round_trip(Draft{5, 1, std::nullopt, {ann}, {}, {}, "s", "b\n", 1800000000000, "scheduled", 3, std::nullopt,
                          {AttachmentUpload{"a.txt", "text/plain", 3, "YWJj"}}, {"att0"}});
  expect_round_trip(Draft{5, 1, 7, {}, {}, {bob}, "", "", std::nullopt, "draft", 3, 2, {}, {}});
  // The list type is spelled out because a bare {} here would mean no list at all. An empty list
  // is written as [] and has to come back as an empty list, distinct from the null that
  // DraftInput{} writes on the next line.
  expect_round_trip(DraftInput{1, std::nullopt, 3, std::nullopt, {ann}, {}, {bob}, "s", "b", "<p>b</p>",
                               std::vector<AttachmentUpload>{}});
  expect_round_trip(DraftInput{});
  expect_round_trip(std::vector<Account>{{1, "gmail", "a@b", "A", "ready", 5}, {2, "mock", "m@x", {}, "initial", {}}});
  expect_round_trip(std::vector<Label>{{1, "INBOX", "Inbox", LabelKind::System, {}}, {1, "L", "l", LabelKind::User, "#fff"}});
  expect_round_trip(Split{"people", "People", 0, true, std::nullopt, "The main inbox."});
  expect_round_trip(Snippet{3, "Thanks", "ty", "Thank you!"});
  expect_round_trip(SavedSearch{4, "Unread", "is:unread"});
  expect_round_trip(UndoToken{"00ab", "Archived.", 1700000000000});
  expect_round_trip(SearchResults{"from:ann", {SearchHit{sample_row(1), 3, "<mark>ann</mark>", 0.1, true, false}}, false,
                                  12.5, "from:ann"});
  expect_round_trip(SyncStatus{{{1, "ready", 5, "offline", 3, Quota{1, 2, 3}}, {2, "initial", {}, {}, 0, {}}}, 1, 0,
                               false, "bge-small-en-v1.5"});
  // Two thirds and one third have no exact binary or decimal form. The comparison is for equality
  // without a tolerance, so the writer must print enough digits for the reader to arrive at the
  // very same double.
  expect_round_trip(LatencyReport{3,
                                  {{LatencyBucket::Fast, 2, 2.0 / 3}, {LatencyBucket::Slow, 1, 1.0 / 3}},
                                  {{"open_thread", 3, 12.25, 99.5}}});
  expect_round_trip(std::vector<ThreadCount>{{10, 2}, {0, 0}});
  expect_round_trip(View::search("is:unread"));
  expect_round_trip(View::drafts());
}

// One table of what the readers accept and refuse.
using Reader = std::function<Status(std::string_view)>;
// Wraps from_json<T> in one common signature, so that a single table can mix record types. The
// value read is dropped and only success or the error is passed on; what the values mean is
// checked in ReadsWhatItMeans.
template <class T>
Reader reader() {
  return [](std::string_view text) -> Status {
    auto r = from_json<T>(text);
    if (!r) return fail(r.error());
    return {};
  };
}

// Rows come in neighbouring pairs around a limit. For int64, 9223372036854775807 is accepted and
// 9223372036854775808 refused; for uint32, 4294967295 is accepted and 4294967296 refused, while -1
// has its own message, "negative".
TEST(RecordJson, ReadersAcceptAndRefuse) {
  struct Case {
    const char* what;
    Reader read;
    const char* input;
    const char* refusal;  // nullptr: accepted; else a part of the error's display text
  };
  // Holds just the keys a draft cannot do without. The row after its use drops bcc and must be
  // refused, which shows that even an empty list has to be sent.
  const char* draft_min = R"({"to":[],"cc":[],"bcc":[],"subject":"","bodyText":""})";
  // Integers are judged by how they are spelled: 1.0 and 1e2 are refused though their values are
  // whole, and -0 is accepted. The number 18446744073709551616 no longer fits uint64, yet it must
  // be reported as out of range and not as a number with a fraction. Paths count list items from
  // 0, so a missing email in the second recipient is named to[1].email.
  const Case cases[] = {
      {"cursor", reader<Cursor>(), R"({"lastDate":1,"threadId":2})", nullptr},
      {"unknown keys ignored", reader<Cursor>(), R"({"x":[1],"lastDate":1,"threadId":2,"LastDate":"a"})", nullptr},
      {"missing required", reader<Cursor>(), R"({"lastDate":1})", R"(key "threadId" is missing)"},
      {"null required", reader<Cursor>(), R"({"lastDate":null,"threadId":2})", R"(key "lastDate": expected an integer, found null)"},
      {"key case matters", reader<Cursor>(), R"({"lastdate":1,"threadId":2})", R"(key "lastDate" is missing)"},
      {"text for integer", reader<Cursor>(), R"({"lastDate":"1","threadId":2})", R"(key "lastDate": expected an integer, found a string)"},
      {"point", reader<Cursor>(), R"({"lastDate":1.0,"threadId":2})", "found the number 1.0"},
      {"exponent", reader<Cursor>(), R"({"lastDate":1e2,"threadId":2})", "expected an integer"},
      {"capital exponent", reader<Cursor>(), R"({"lastDate":1E2,"threadId":2})", "expected an integer"},
      {"fraction", reader<Cursor>(), R"({"lastDate":2.5,"threadId":2})", "expected an integer"},
      {"int64 max", reader<Cursor>(), R"({"lastDate":9223372036854775807,"threadId":2})", nullptr},
      {"int64 min", reader<Cursor>(), R"({"lastDate":-9223372036854775808,"threadId":2})", nullptr},
      {"above int64", reader<Cursor>(), R"({"lastDate":9223372036854775808,"threadId":2})", "out of range"},
      {"below int64", reader<Cursor>(), R"({"lastDate":-9223372036854775809,"threadId":2})", "out of range"},
      {"above uint64", reader<Cursor>(), R"({"lastDate":18446744073709551616,"threadId":2})", "out of range"},
      {"minus zero", reader<Cursor>(), R"({"lastDate":-0,"threadId":2})", nullptr},
      {"not an object", reader<Cursor>(), "[1,2]", "expected an object, found an array"},
      {"syntax", reader<Cursor>(), R"({"lastDate":1,)", "json error: [json.exception.parse_error"},
      {"trailing text", reader<Cursor>(), R"({"lastDate":1,"threadId":2} x)", "parse_error"},
      {"invalid UTF-8", reader<SavedSearch>(), "{\"id\":1,\"name\":\"\xFF\",\"query\":\"\"}", "parse_error"},
      {"address without name", reader<EmailAddress>(), R"({"email":"a@b"})", nullptr},
      {"address name null", reader<EmailAddress>(), R"({"name":null,"email":"a@b"})", nullptr},
      {"address without email", reader<EmailAddress>(), R"({"name":"A"})", R"(key "email" is missing)"},
      {"optional of wrong kind", reader<EmailAddress>(), R"({"name":5,"email":"a"})", R"(key "name": expected a string)"},
      {"draft minimal", reader<DraftInput>(), draft_min, nullptr},
      {"draft without bcc", reader<DraftInput>(), R"({"to":[],"cc":[],"subject":"","bodyText":""})", R"(key "bcc" is missing)"},
      {"draft attachments null", reader<DraftInput>(),
       R"({"to":[],"cc":[],"bcc":[],"subject":"","bodyText":"","attachments":null,"id":null})", nullptr},
      {"draft list of wrong kind", reader<DraftInput>(), R"({"to":{},"cc":[],"bcc":[],"subject":"","bodyText":""})",
       R"(key "to": expected an array, found an object)"},
      {"nested path", reader<DraftInput>(),
       R"({"to":[{"email":"a"},{"name":"b"}],"cc":[],"bcc":[],"subject":"","bodyText":""})", R"(key "to[1].email" is missing)"},
      {"nested attachment", reader<DraftInput>(),
       R"({"to":[],"cc":[],"bcc":[],"subject":"","bodyText":"","attachments":[{"filename":"a","mimeType":"t","size":1.5,"contentBase64":""}]})",
       R"(key "attachments[0].size": expected an integer)"},
      {"view inbox extra key", reader<View>(), R"({"kind":"inbox","id":"x"})", nullptr},
      {"view split", reader<View>(), R"({"id":"news","kind":"split"})", nullptr},
      {"view split without id", reader<View>(), R"({"kind":"split"})", R"(key "id" is missing)"},
      {"view search null query", reader<View>(), R"({"kind":"search","query":null})", R"(key "query": expected a string, found null)"},
      {"view upper case", reader<View>(), R"({"kind":"Inbox"})", R"(key "kind": unknown value "Inbox")"},
      {"view without kind", reader<View>(), R"({"id":"x"})", R"(key "kind" is missing)"},
      {"view kind not text", reader<View>(), R"({"kind":1})", R"(key "kind": expected a string, found the integer 1)"},
      {"split optional null", reader<Split>(), R"({"id":"a","name":"A","position":1,"builtin":false,"query":null})", nullptr},
      {"boolean as text", reader<Split>(), R"({"id":"a","name":"A","position":1,"builtin":"false"})", R"(key "builtin": expected a boolean)"},
      {"boolean as number", reader<Split>(), R"({"id":"a","name":"A","position":1,"builtin":0})", "found the integer 0"},
      {"snippet", reader<Snippet>(), R"({"id":1,"name":"n","body":"b"})", nullptr},
      {"snippet without body", reader<Snippet>(), R"({"id":1,"name":"n","shortcut":"s"})", R"(key "body" is missing)"},
      {"uint32 max", reader<Quota>(), R"({"used":4294967295,"limit":0,"windowSecs":0})", nullptr},
      {"uint32 over", reader<Quota>(), R"({"used":4294967296,"limit":0,"windowSecs":0})", "out of range"},
      {"uint32 negative", reader<Quota>(), R"({"used":-1,"limit":0,"windowSecs":0})", "negative"},
      {"enum text", reader<Label>(), R"({"accountId":1,"id":"x","name":"x","kind":"System"})", R"(key "kind": unknown value "System")"},
      {"float accepts integer", reader<BucketShare>(), R"({"bucket":"ok","count":1,"share":1})", nullptr},
      {"float refuses null", reader<BucketShare>(), R"({"bucket":"ok","count":1,"share":null})", "expected a number, found null"},
  };
  for (const auto& c : cases) {
    auto r = c.read(c.input);
    // A null refusal marks an input that must be read. These rows use EXPECT and continue, so one
    // wrong refusal does not hide the rows after it.
    if (!c.refusal) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
      continue;
    }
    // Without this stop, the checks below would ask for the error of a result that has none. A
    // wrongly accepted input therefore ends the whole table at that row.
    ASSERT_FALSE(r.has_value()) << c.what << " was accepted";
    // Syntax errors, missing keys, wrong types and numbers out of range must all carry the same
    // kind, so a caller can recognise bad input without looking at the text.
    EXPECT_EQ(r.error().kind(), Error::Kind::Json) << c.what;
    EXPECT_NE(r.error().display().find(c.refusal), std::string::npos) << c.what << ": " << r.error().display();
  }
}

TEST(RecordJson, ReadsWhatItMeans) {
  auto d = from_json<DraftInput>(R"({"to":[{"email":"a@b"}],"cc":[],"bcc":[],"subject":"s","bodyText":"t","attachments":null})");
  ASSERT_TRUE(d.has_value());
  // The keys left out and the attachments given as null both end up as empty optionals; the reader
  // does not tell them apart. The address without a name likewise gets nullopt.
  EXPECT_EQ(*d, (DraftInput{{}, {}, {}, {}, {EmailAddress{std::nullopt, "a@b"}}, {}, {}, "s", "t", {}, {}}));
  // The query key belongs to another kind of view. It must be ignored and leave no trace, or the
  // comparison with View::label would fail.
  auto v = from_json<View>(R"({"kind":"label","id":"Label_1","query":"ignored"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, View::label("Label_1"));
  // get returns a pointer to the requested variant, so a non-null result shows that Label is the
  // active one.
  ASSERT_NE(v->get<View::Label>(), nullptr);
}

TEST(ReadArg, ByKey) {
  // One object serves all the reads below, the good and the bad, so changing a value here can
  // affect several checks. "limit", for instance, is read both as a plain uint32 and as an
  // optional int64.
  auto args = *parse_json(
      R"({"limit":5,"neg":-1,"half":2.5,"accountId":null,"value":null,"view":{"kind":"sent"},"ids":[1,2],)"
      R"("samples":[["open",1.5],["x",2]],"bad":[["open"]],"ms":3})");
  EXPECT_EQ(read_arg<std::uint32_t>(args, "limit"), std::uint32_t{5});
  using OptId = std::optional<std::int64_t>;
  // For an optional, a key holding null and a key that is absent give the same successful result,
  // nullopt. Neither one is an error.
  EXPECT_EQ(read_arg<OptId>(args, "accountId").value(), std::nullopt);
  EXPECT_EQ(read_arg<OptId>(args, "absent").value(), std::nullopt);
  EXPECT_EQ(read_arg<OptId>(args, "limit").value(), OptId(5));
  // Raw JSON is different: a null that is present is returned as a null value, while the refusals
  // below show that an absent key is an error even for this type.
  EXPECT_EQ(read_arg<OrderedJson>(args, "value"), OrderedJson(nullptr));
  EXPECT_EQ(read_arg<View>(args, "view"), View::sent());
  EXPECT_EQ(read_arg<std::vector<std::int64_t>>(args, "ids"), (std::vector<std::int64_t>{1, 2}));
  // The whole number 3 is accepted where a double is wanted. The reverse does not hold: "half",
  // 2.5, is refused as an integer below.
  EXPECT_EQ(read_arg<double>(args, "ms"), 3.0);
  using Samples = std::vector<std::pair<std::string, double>>;
  // A pair is read from an array of two values, in order. The entry ["open"] under "bad" has only
  // one and is refused with the path bad[0].
  EXPECT_EQ(read_arg<Samples>(args, "samples"), (Samples{{"open", 1.5}, {"x", 2}}));

  struct Refusal {
    Status got;
    const char* text;
  };
  // Drops the value type of a result and keeps its error, so that reads of different types fit
  // into one table.
  auto status = [](auto r) -> Status { return r ? Status{} : fail(r.error()); };
  // Covers the ways a read can fail: the key is absent, the value has the wrong sign or type, an
  // inner element has the wrong shape, or the arguments are not an object at all. In that last
  // case the message speaks of the arguments and names no key.
  const Refusal refusals[] = {
      {status(read_arg<std::uint32_t>(args, "absent")), R"(key "absent" is missing)"},
      {status(read_arg<OrderedJson>(args, "absent")), R"(key "absent" is missing)"},
      {status(read_arg<std::uint32_t>(args, "neg")), R"(key "neg": negative)"},
      {status(read_arg<std::uint32_t>(args, "half")), R"(key "half": expected an integer without a decimal point or exponent, found the number 2.5)"},
      {status(read_arg<std::int64_t>(args, "accountId")), R"(key "accountId": expected an integer, found null)"},
      {status(read_arg<Samples>(args, "bad")), R"(key "bad[0]": expected an array of two values)"},
      {status(read_arg<std::int64_t>(OrderedJson::array(), "x")), "expected an object of arguments"},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.got.has_value()) << r.text;
    EXPECT_NE(r.got.error().display().find(r.text), std::string::npos) << r.got.error().display();
  }
  // The frame may hand over the plain (unordered) JSON type as well.
  nlohmann::json plain = {{"threadId", 4}, {"cursor", {{"threadId", 2}, {"lastDate", 1}}}};
  // The plain type sorts its keys, so the order they were written in is lost. Reading goes by key,
  // and the cursor still arrives as lastDate 1 and threadId 2.
  EXPECT_EQ(read_arg<std::int64_t>(plain, "threadId"), std::int64_t{4});
  EXPECT_EQ(read_arg<std::optional<Cursor>>(plain, "cursor").value(), (Cursor{1, 2}));
}

}  // namespace
}  // namespace vorlane
