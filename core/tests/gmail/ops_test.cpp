#include <gtest/gtest.h>

#include "fixture.h"
#include "gmail/codec.h"

namespace vorlane::gmail {
namespace {

using testing::Fixture;
using json = nlohmann::json;

// Each case scripts one answer for the operation's request and checks the record read from it, or that the
// whole answer fails.
template <class T>
struct ReadCase {
  const char* name;
  std::string body;
  std::optional<T> want;  // none: Json error
};

template <class T, class Op>
void run_reads(const char* method, const char* path, std::vector<ReadCase<T>> cases, Op op) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.google.answer(method, path, 200, c.body);
    auto r = op(*f.client);
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Error::Kind::Json) << r.error().display();
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, *c.want);
  }
}

TEST(GmailOps, ProfileAndLabels) {
  run_reads<Profile>("GET", "profile",
                     {{"lower-cased", R"({"emailAddress":"Ann@Example.COM","historyId":"77"})", Profile{"ann@example.com", "77", {}}},
                      {"wrong types count as absent", R"({"emailAddress":5,"historyId":77})", Profile{}},
                      {"repeated key", R"({"historyId":"1","historyId":"2"})", std::nullopt}},
                     [](GmailClient& c) { return c.profile(); });
  using Labels = std::vector<ProviderLabel>;
  run_reads<Labels>(
      "GET", "labels",
      {{"kinds and colours",
        R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"},{"id":"L1","name":"Work","type":"user",
            "color":{"backgroundColor":"#fb4c2f","textColor":"#fff"}},{"id":"L2"},{"id":7,"name":"skipped"},
            {"id":"L3","color":{"textColor":"#000"}}]})",
        Labels{{"INBOX", "INBOX", {}, false}, {"L1", "Work", "#fb4c2f", true}, {"L2", "", {}, true}, {"L3", "", {}, true}}},
       {"no list", R"({"labels":{}})", Labels{}},
       {"empty", "", Labels{}}},
      [](GmailClient& c) { return c.list_labels(); });
}

TEST(GmailOps, ListingAsksForAClampedPageAndReadsItStrictly) {
  for (auto [size, want] : {std::pair{0u, "1"}, {800u, "500"}, {30u, "30"}}) {
    Fixture f;
    ASSERT_TRUE(f.client->list_message_ids("from:a b", "tok/1", size));
    EXPECT_EQ(f.google.requests().at(0).path,
              std::string("messages?maxResults=") + want + "&q=from%3Aa+b&pageToken=tok%2F1");
  }
  run_reads<MessageIdPage>(
      "GET", "messages?",
      {{"page", R"({"messages":[{"id":"a","threadId":"t"},{"id":"b"}],"nextPageToken":"n","resultSizeEstimate":2})",
        MessageIdPage{{{"a", "t"}, {"b", ""}}, "n"}},
       {"no messages", R"({"resultSizeEstimate":0})", MessageIdPage{}},
       {"null messages", R"({"messages":null})", MessageIdPage{}},
       {"token of another type", R"({"nextPageToken":5})", MessageIdPage{}},
       {"entry without id", R"({"messages":[{"id":"a"},{"threadId":"t"}]})", std::nullopt},
       {"id of the wrong type", R"({"messages":[{"id":1}]})", std::nullopt},
       {"threadId of the wrong type", R"({"messages":[{"id":"a","threadId":null}]})", std::nullopt},
       {"messages not a list", R"({"messages":{"id":"a"}})", std::nullopt},
       {"answer not an object", R"([])", std::nullopt}},
      [](GmailClient& c) { return c.list_message_ids(std::nullopt, std::nullopt, 10); });
  Fixture f;
  f.google.answer("GET", "messages?", 200, R"({"messages":[{"id":"a","threadId":"t"}]})");
  EXPECT_EQ(f.client->search("x", 0).value(), (std::vector<MessageRef>{{"a", "t"}}));
  EXPECT_EQ(f.google.requests().at(0).path, "messages?maxResults=1&q=x");
}

TEST(GmailOps, MessagesAreReadStrictly) {
  const std::string raw = "Subject: hi\r\n\r\nbody";
  const std::string b64 = base64url_encode(raw);
  auto msg = [&](std::string extra) {
    return R"({"id":"m1","threadId":"t1","labelIds":["INBOX"],"raw":")" + b64 + "\"" + extra + "}";
  };
  run_reads<RawMessage>(
      "GET", "messages/m1?format=raw",
      {{"whole", msg(R"(,"internalDate":"1700000000123")"), RawMessage{"m1", "t1", {"INBOX"}, raw, 1700000000123}},
       {"signed date", msg(R"(,"internalDate":"+12")"), RawMessage{"m1", "t1", {"INBOX"}, raw, 12}},
       {"unreadable date", msg(R"(,"internalDate":"12x")"), RawMessage{"m1", "t1", {"INBOX"}, raw, 0}},
       {"date out of range", msg(R"(,"internalDate":"99999999999999999999")"), RawMessage{"m1", "t1", {"INBOX"}, raw, 0}},
       {"padded raw", R"({"id":"m1","threadId":"t1","raw":"YQ=="})", RawMessage{"m1", "t1", {}, "a", 0}},
       {"no raw", R"({"id":"m1","threadId":"t1"})", RawMessage{"m1", "t1", {}, "", 0}},
       {"date as a number", msg(R"(,"internalDate":12)"), std::nullopt},
       {"labelIds of the wrong type", R"({"id":"m1","threadId":"t1","labelIds":"INBOX"})", std::nullopt},
       {"label of the wrong type", R"({"id":"m1","threadId":"t1","labelIds":["A",1]})", std::nullopt},
       {"no threadId", R"({"id":"m1"})", std::nullopt},
       {"payload of the wrong type", msg(R"(,"payload":[])"), std::nullopt},
       {"trailing text", msg("") + " x", std::nullopt}},
      [](GmailClient& c) { return c.get_message("m1"); });
  Fixture f;
  for (const char* bad : {"YR", "Y+Q", "YQ="}) {
    f.google.answer("GET", std::string("messages/") + bad, 200,
                    std::string(R"({"id":"x","threadId":"t","raw":")") + bad + "\"}");
    auto r = f.client->get_message(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::Provider);
    EXPECT_TRUE(r.error().detail().starts_with(std::string("message ") + bad + ": bad base64: ")) << r.error().detail();
  }
  EXPECT_EQ(f.client->get_message("missing").error(), Error::not_found("messages/missing?format=raw"));
  EXPECT_EQ(f.client->get_labels("missing").error(), Error::not_found("messages/missing?format=minimal"));
}

TEST(GmailOps, HeadersBuildABlockAndUnescapeTheSnippet) {
  Fixture f;
  f.google.answer("GET", "messages/m1?format=metadata", 200, R"({"id":"m1","threadId":"t1","labelIds":["A"],
    "internalDate":"5","snippet":"a &amp;lt; b &lt;c&gt; &quot;d&quot; &#39;e&#39; f&amp;g",
    "payload":{"headers":[{"name":"Subject","value":"two\r\nlines"},{"name":"Bad Name","value":"x"},
    {"name":"Bad:Name","value":"x"},{"name":"Bad\u00a0Name","value":"x"},{"name":"From","value":"a@b"}]}})");
  f.google.answer("GET", "messages/m2?format=metadata", 200, R"({"id":"m2","threadId":"t2"})");
  f.google.answer("GET", "messages/m3?format=metadata", 200,
                  R"({"id":"m3","threadId":"t3","payload":{"headers":[{"name":"X"}]}})");
  auto h = f.client->get_headers("m1").value();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first, (RawMessage{"m1", "t1", {"A"}, "Subject: two  lines\r\nFrom: a@b\r\n\r\n", 5}));
  EXPECT_EQ(h->second, "a &lt; b <c> \"d\" 'e' f&g");
  auto bare = f.client->get_headers("m2").value();
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->first.raw, "\r\n");
  EXPECT_EQ(bare->second, "");
  EXPECT_EQ(f.client->get_headers("m3").error().kind(), Error::Kind::Json);  // a header without its value
}

TEST(GmailOps, HistoryKeepsTheOrderOfKindsAndExpiresOn404) {
  using C = HistoryChange;
  run_reads<HistoryPage>(
      "GET", "history?",
      {{"kinds in order",
        R"({"history":[{"id":"9","labelsAdded":[{"message":{"id":"c","threadId":"t"},"labelIds":["L"]}],
           "messagesDeleted":[{"message":{"id":"b"}}],
           "messagesAdded":[{"message":{"id":"a","threadId":"ta"},"labelIds":["INBOX"]}]},
           {"labelsRemoved":[{"message":{"id":"d"},"labelIds":["X","Y"]}]}],"historyId":"120","nextPageToken":"p2"})",
        HistoryPage{{C{C::Added{{"a", "ta"}}}, C{C::Deleted{"b"}}, C{C::LabelsAdded{"c", {"L"}}},
                     C{C::LabelsRemoved{"d", {"X", "Y"}}}},
                    "120",
                    "p2"}},
       {"no changes, no historyId", R"({})", HistoryPage{{}, "100", {}}},
       {"history null", R"({"history":null,"historyId":"101"})", HistoryPage{{}, "101", {}}},
       {"entry without message", R"({"history":[{"messagesAdded":[{"labelIds":[]}]}]})", std::nullopt},
       {"message without id", R"({"history":[{"messagesDeleted":[{"message":{"threadId":"t"}}]}]})", std::nullopt},
       {"kind not a list", R"({"history":[{"labelsAdded":{}}]})", std::nullopt},
       {"history not a list", R"({"history":{}})", std::nullopt}},
      [](GmailClient& c) { return c.history_since("100", std::nullopt); });
  Fixture f;
  f.google.forget_history_before(500);
  EXPECT_EQ(f.client->history_since("100", "tok").error(), Error::history_expired());
  EXPECT_EQ(f.google.requests().at(0).path, "history?startHistoryId=100&maxResults=500&pageToken=tok");
  f.google.fault("GET", "history", {.status = 400, .body = "x"});
  EXPECT_EQ(f.client->history_since("600", std::nullopt).error().kind(), Error::Kind::Provider);
}

TEST(GmailOps, LabelChangesGoInChunksOfAThousand) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 2500; ++i) ids.push_back("m" + std::to_string(i));
  ASSERT_TRUE(f.client->modify_labels(ids, {"A"}, {"B", "C"}));
  const auto reqs = f.google.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::size_t at = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(reqs[k].method + " " + reqs[k].path, "POST messages/batchModify");
    const auto body = json::parse(reqs[k].body);
    const auto chunk = body["ids"].get<std::vector<std::string>>();
    EXPECT_EQ(chunk.size(), k < 2 ? 1000u : 500u);
    EXPECT_EQ(chunk.front(), ids[at]);
    at += chunk.size();
    EXPECT_EQ(body["addLabelIds"], json({"A"}));
    EXPECT_EQ(body["removeLabelIds"], json({"B", "C"}));
  }
  EXPECT_EQ(f.client->quota()->used, 150u);
  // Nothing to change sends nothing; a failing chunk ends the operation, earlier ones stay.
  ASSERT_TRUE(f.client->modify_labels({}, {"A"}, {}));
  f.google.clear_requests();
  f.google.fault("POST", "messages/batchModify", {.status = 404});
  EXPECT_EQ(f.client->modify_labels(ids, {"A"}, {}).error().kind(), Error::Kind::NotFound);
  EXPECT_EQ(f.google.requests().size(), 1u);
}

TEST(GmailOps, TrashAndUntrashOneRequestPerIdUntilTheFirstFailure) {
  Fixture f;
  f.google.add_message({.id = "a", .thread_id = "t"});
  f.google.add_message({.id = "b", .thread_id = "t"});
  ASSERT_TRUE(f.client->trash({"a", "b"}));
  EXPECT_EQ(f.google.message("b")->labels, std::vector<std::string>{"TRASH"});
  EXPECT_EQ(f.client->untrash({"a", "gone", "b"}).error(), Error::not_found("messages/gone/untrash"));
  EXPECT_TRUE(f.google.message("a")->labels.empty());
  EXPECT_EQ(f.google.message("b")->labels, std::vector<std::string>{"TRASH"});
  EXPECT_EQ(f.client->quota()->used, 20u);  // four requests: the one after the failure is not made
  ASSERT_TRUE(f.client->trash({}));
}

// A create whose answer was lost is found again by the Message-ID the copy carries.
TEST(GmailOps, FindsADraftByItsMessageId) {
  Fixture f;
  const auto d = f.client->create_draft("Message-ID: <vl.draft.1@example.com>\r\nSubject: a\r\n\r\nx", std::nullopt).value();
  f.client->create_draft("Message-ID: <vl.draft.2@example.com>\r\n\r\ny", std::nullopt).value();
  const auto found = f.client->find_draft("vl.draft.1@example.com").value();
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, d);
  const auto req = f.google.requests().back();
  EXPECT_EQ(req.method + " " + req.path, "GET drafts?maxResults=1&q=rfc822msgid%3Avl.draft.1%40example.com");
  EXPECT_EQ(f.client->find_draft("vl.draft.9@example.com").value(), std::nullopt);

  struct Case {
    std::string_view answer;
    bool ok;
  } cases[] = {
      {R"({"resultSizeEstimate":0})", true},
      {R"({"drafts":null})", true},
      {R"({"drafts":{"id":"d"}})", false},
      {R"({"drafts":[{"id":"d"}]})", false},
      {R"({"drafts":[{"id":7,"message":{"id":"m"}}]})", false},
  };
  for (const auto& c : cases) {
    f.google.answer("GET", "drafts", 200, std::string(c.answer));
    const auto r = f.client->find_draft("vl.draft.1@example.com");
    if (c.ok) {
      EXPECT_EQ(r.value(), std::nullopt) << c.answer;
    } else {
      EXPECT_EQ(r.error().kind(), Error::Kind::Json) << c.answer;
    }
  }
}

TEST(GmailOps, SendingAndDraftsWriteTheirBodiesAndReadTheAnswer) {
  Fixture f;
  const std::string raw = "Subject: s\r\n\r\n\xff body";
  auto sent = f.client->send_raw(raw, "t9").value();
  auto req = f.google.requests().back();
  EXPECT_EQ(json::parse(req.body), json({{"raw", base64url_encode(raw)}, {"threadId", "t9"}}));
  EXPECT_EQ(f.google.message(sent.id)->raw, raw);
  EXPECT_EQ(sent.thread_id, "t9");

  auto d = f.client->create_draft(raw, std::nullopt).value();
  EXPECT_EQ(json::parse(f.google.requests().back().body), json({{"message", {{"raw", base64url_encode(raw)}}}}));
  EXPECT_FALSE(d.message_id.empty());
  EXPECT_EQ(d.thread_id, d.message_id);
  auto u = f.client->update_draft(d.id, "Subject: t\r\n\r\n", "t1").value();
  EXPECT_EQ(f.google.requests().back().method + " " + f.google.requests().back().path, "PUT drafts/" + d.id);
  EXPECT_EQ(json::parse(f.google.requests().back().body),
            json({{"id", d.id}, {"message", {{"raw", base64url_encode("Subject: t\r\n\r\n")}, {"threadId", "t1"}}}}));
  EXPECT_EQ(u.id, d.id);
  EXPECT_EQ(f.google.drafts().at(d.id), "Subject: t\r\n\r\n");
  ASSERT_TRUE(f.client->delete_draft(d.id));
  EXPECT_TRUE(f.google.drafts().empty());
  // Compose relies on these kinds: a missing draft is NotFound for update and delete.
  EXPECT_EQ(f.client->update_draft(d.id, raw, std::nullopt).error(), Error::not_found("drafts/" + d.id));
  EXPECT_EQ(f.client->delete_draft(d.id).error(), Error::not_found("drafts/" + d.id));
  EXPECT_EQ(f.client->quota()->used, 100u + 10 + 15 + 10 + 15 + 10);

  f.google.answer("POST", "drafts", 200, R"({"id":"d","message":{"threadId":"t"}})");
  EXPECT_EQ(f.client->create_draft(raw, std::nullopt).error().kind(), Error::Kind::Json);
  f.google.answer("POST", "messages/send", 200, R"({"threadId":"t"})");
  EXPECT_EQ(f.client->send_raw(raw, std::nullopt).error().kind(), Error::Kind::Json);
}

// Sending and creating a draft are never repeated once they may have reached Google: a repeat after a lost
// answer or a 5xx would send the mail twice or leave a second draft. Google keeps connections alive, and
// one that dies before the answer's first byte is one the HTTP layer would quietly send again on.
TEST(GmailOps, SendAndCreateDraftAreNotRepeatedOnceTheyMayHaveArrived) {
  using Fault = support::FakeGoogle::Fault;
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {{"lost answer", {.lose_answer = true}}, {"503", {.status = 503, .body = "x"}}, {"500", {.status = 500}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(std::nullopt, support::FakeGoogle::Connections::KeepAlive);
    ASSERT_TRUE(f.client->profile());
    f.google.fault("POST", "messages/send", c.fault);
    f.google.fault("POST", "drafts", c.fault);
    auto s = f.client->send_raw("Subject: a\r\n\r\n", std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), Error::Kind::Provider);
    EXPECT_FALSE(s.error().is_unsent());
    ASSERT_TRUE(f.client->profile());
    auto d = f.client->create_draft("Subject: a\r\n\r\n", std::nullopt);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), Error::Kind::Provider);
    EXPECT_EQ(f.google.requests().size(), 4u);
    EXPECT_EQ(f.google.messages().size(), c.fault.lose_answer ? 1u : 0u);
    EXPECT_EQ(f.google.drafts().size(), c.fault.lose_answer ? 1u : 0u);
  }
  // A refused request is the caller's to fix: InvalidInput, also for drafts.
  Fixture f;
  f.google.fault("POST", "messages/send", {.status = 400, .body = "bad"});
  EXPECT_EQ(f.client->send_raw("x", std::nullopt).error(), Error::invalid_input("POST messages/send: 400 bad"));
  // Updating a draft is repeated: the same PUT twice leaves one draft.
  auto d = f.client->create_draft("x", std::nullopt).value();
  f.google.fault("PUT", "drafts/", {.lose_answer = true});
  EXPECT_TRUE(f.client->update_draft(d.id, "y", std::nullopt));
  EXPECT_EQ(f.google.drafts().size(), 1u);
}

TEST(GmailOps, AttachmentsByPositionOrById) {
  Fixture f;
  const std::string raw =
      "From: a@b\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAEC\r\n"
      "--B\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"b.txt\"\r\n\r\nsecond\r\n"
      "--B--\r\n";
  f.google.add_message({.id = "m1", .thread_id = "t", .raw = raw});
  EXPECT_EQ(f.client->fetch_attachment("m1", "att0").value(), (std::vector<std::uint8_t>{0, 1, 2}));
  auto second = f.client->fetch_attachment("m1", "att1").value();
  EXPECT_EQ(std::string(second.begin(), second.end()), "second");
  EXPECT_EQ(f.client->fetch_attachment("m1", "att2").error(), Error::not_found("attachment att2"));
  f.google.add_message({.id = "m2", .thread_id = "t", .raw = ""});
  EXPECT_EQ(f.client->fetch_attachment("m2", "att0").error().kind(), Error::Kind::InvalidInput);

  f.google.answer("GET", "messages/m1/attachments/ANGjd", 200, R"({"size":3,"data":"AAEC"})");
  f.google.answer("GET", "messages/m1/attachments/bad", 200, R"({"data":"AAF"})");
  f.google.answer("GET", "messages/m1/attachments/none", 200, R"({})");
  EXPECT_EQ(f.client->fetch_attachment("m1", "ANGjd").value(), (std::vector<std::uint8_t>{0, 1, 2}));
  auto bad = f.client->fetch_attachment("m1", "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().detail().starts_with("attachment: bad base64: ")) << bad.error().detail();
  EXPECT_TRUE(f.client->fetch_attachment("m1", "none").value().empty());
}

TEST(GmailOps, TheProviderOfAnAddressIsBuiltWithoutARequest) {
  auto p = gmail_provider("Someone@Example.com");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind(), "gmail");
  EXPECT_EQ(p->quota(), (Quota{0, 6000, 60}));
}

}  // namespace
}  // namespace vorlane::gmail
