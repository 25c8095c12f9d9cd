/*
 * Follows an unsubscribe request from the action that queues it, through its outbox row, to the
 * drain pass that carries it out. Name lookup and the POST are replaced by functions that note
 * their calls and answer from the fixture's fields, so a test sets addresses, status or
 * resolve_error and then calls run(). The row's state and error text tell whether the request was
 * done, refused for good or kept for another try.
 */
#include <gtest/gtest.h>

#include "actions/actions.h"
#include "actions/fixture.h"
#include "actions/outbox.h"
#include "actions/recording_provider.h"
#include "actions/unsubscribe.h"
#include "actions/outbox_drain.h"
#include "base/clock.h"
#include "store/accounts.h"

using namespace vorlane;
namespace outbox = actions::outbox;
using actions::Unsub;

namespace {

class Unsubscribe : public support::ActionsTest {
 protected:
  // The list is emptied first so that the account has just this provider; the pointer is kept to
  // read sent() later.
  void use(std::shared_ptr<support::RecordingProvider> p) {
    provider = std::move(p);
    ctx().edit_providers([&](auto& list) {
      list.clear();
      list.push_back({account, provider});
    });
  }
  // The account as stored: "gmail" for real mail, "mock" for the demo's.
  void stored_kind(const char* kind) {
    // Storing the same address again must give back the same account id, or the provider
    // registered under account would no longer belong to the stored row.
    ASSERT_EQ(store::upsert_account(*ctx().write(), kind, "me@example.com", std::nullopt).value(), account);
  }
  void SetUp() override {
    ActionsTest::SetUp();
    stored_kind("gmail");
    use(std::make_shared<support::RecordingProvider>());
    // Both functions read the fields when called, not when set up, so a test can change the
    // answers between runs. A lookup is noted even if it then fails.
    net.resolve = [this](const std::string& host) -> Result<std::vector<std::string>> {
      calls.push_back("resolve " + host);
      if (resolve_error) return fail(*resolve_error);
      return addresses;
    };
    net.post = [this](const std::string& url, const std::string& host, const std::string& address) -> Result<int> {
      calls.push_back("post " + url + " " + host + " " + address);
      return status;
    };
  }
  // Queues an "unsubscribe" row, runs one drain pass, answers the row as "state|last_error|".
  std::string run(const Unsub& u) {
    // Static, so each row queued in this process gets its own op_key.
    static int key = 0;
    calls.clear();
    {
      // The inner block gives the write handle back before the drain starts on the same context.
      auto db = ctx().write();
      EXPECT_TRUE(outbox::enqueue(*db, account, outbox::kind::kUnsubscribe, "unsub:" + std::to_string(++key),
                                  u.to_json(), 0, std::nullopt, std::nullopt));
    }
    EXPECT_TRUE(outbox::drain_outbox_at(ctx(), now_ms(), net));
    return dump("SELECT state, last_error FROM outbox ORDER BY id DESC LIMIT 1");
  }

  std::shared_ptr<support::RecordingProvider> provider;
  outbox::UnsubNet net;
  std::vector<std::string> calls;
  std::vector<std::string> addresses{"93.184.216.34"};
  std::optional<Error> resolve_error;
  int status = 200;
};

TEST_F(Unsubscribe, ActionQueuesTheRequestArchivesAndUndoes) {
  const std::string list = "List-Unsubscribe: <mailto:leave@list.example>, <https://list.example/u/1>\r\n";
  // m1's older link must lose to the newer m2. m3 has no link, and m4 has only a plain http one,
  // which one-click does not accept.
  const auto ids = add({{.id = "m1", .thread = "t1", .date = 10, .labels = {"INBOX"},
                         .extra_headers = "List-Unsubscribe: <https://old.example/u>\r\n"},
                        {.id = "m2", .thread = "t1", .date = 20, .labels = {"INBOX"},
                         .extra_headers = list + "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"},
                        {.id = "m3", .thread = "t2", .date = 30, .labels = {"INBOX"}},
                        {.id = "m4", .thread = "t3", .date = 40, .labels = {"INBOX"},
                         .extra_headers = "List-Unsubscribe: <http://list.example/u>\r\nList-Unsubscribe-Post: "
                                          "List-Unsubscribe=One-Click\r\n"}});
  const auto t1 = thread_of(ids[0]);
  for (auto [thread, text] : {std::pair{thread_of(ids[2]), "invalid input: this thread has no unsubscribe link"},
                              std::pair{thread_of(ids[3]),
                                        "invalid input: no one-click or mailto unsubscribe; open the link instead"},
                              std::pair{std::int64_t{999}, "not found: thread 999"}}) {
    auto r = actions::unsubscribe(ctx(), thread);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), text);
  }
  EXPECT_EQ(count("SELECT count(*) FROM outbox") + count("SELECT count(*) FROM undo_log"), 0);

  const auto before = now_ms();
  const auto token = actions::unsubscribe(ctx(), t1).value();
  EXPECT_EQ(token.description, "Unsubscribed.");
  EXPECT_GE(token.expires_at, before + 3'600'000);
  const std::string key = std::to_string(t1);
  EXPECT_EQ(dump("SELECT kind, op_key, state FROM outbox ORDER BY id"),
            "unsubscribe|unsub:" + key + "|pending|\nmodify|thread:" + key + "|pending|\n");
  // m2 offers a mailto and an https link; its List-Unsubscribe-Post header makes the POST win
  // although the mailto comes first.
  EXPECT_EQ(dump("SELECT payload FROM outbox WHERE kind = 'unsubscribe'"),
            "{\"method\":\"post\",\"url\":\"https://list.example/u/1\"}|\n");
  std::string archived;
  const auto payload =
      ctx().read()->query_one<std::string>("SELECT payload FROM outbox WHERE kind = 'modify'").value();
  const auto ops = outbox::parse_modify_ops(payload).value();
  // Written as message:label with + for add and - for remove. Both messages of the thread leave
  // the inbox, not just the one whose link was used.
  for (const auto& op : ops)
    archived += op.p + ":" + op.l + (op.a ? "+ " : "- ");
  EXPECT_EQ(archived, "m1:INBOX- m2:INBOX- ");
  EXPECT_EQ(count("SELECT count(*) FROM threads WHERE in_inbox = 1"), 2);
  EXPECT_EQ(dump("SELECT m.provider_message_id, e.source FROM triage_examples e JOIN messages m ON m.id = e.message_id"),
            "m2|unsubscribe|\n");

  ASSERT_TRUE(actions::undo(ctx(), token.token));
  // Nothing has been drained yet, so both rows can still be cancelled; they stay in the table with
  // that state.
  EXPECT_EQ(dump("SELECT kind, state FROM outbox ORDER BY id"), "unsubscribe|cancelled|\nmodify|cancelled|\n");
  EXPECT_EQ(count("SELECT count(*) FROM threads WHERE in_inbox = 1"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM triage_examples"), 0);
}

TEST_F(Unsubscribe, OneClickGoesOnlyToAVettedPublicAddress) {
  const Unsub u{Unsub::Post{"https://list.example/u"}};
  const std::string refused = "failed|invalid input: refusing to POST to https://list.example/u|\n";
  // An empty calls list means that the calls are not compared for that case.
  struct Case {
    std::vector<std::string> addresses;
    int status;
    std::string row;
    std::vector<std::string> calls;
  } cases[] = {
      {{"93.184.216.34"}, 200, "done|NULL|\n",
       {"resolve list.example", "post https://list.example/u list.example 93.184.216.34"}},
      {{"10.0.0.1"}, 200, refused, {"resolve list.example"}},
      {{"::ffff:127.0.0.1", "fd00::1", "100.64.1.1"}, 200, refused, {"resolve list.example"}},
      {{}, 200, refused, {"resolve list.example"}},
      // Only the vetted address is connected to, whatever else the name has.
      {{"10.0.0.1", "2606:4700::1"}, 204, "done|NULL|\n",
       {"resolve list.example", "post https://list.example/u list.example 2606:4700::1"}},
      // A redirect is the list's answer: success, and its target (never vetted) is not followed.
      {{"93.184.216.34"}, 302, "done|NULL|\n", {}},
      {{"93.184.216.34"}, 404, "failed|invalid input: unsubscribe refused: HTTP 404|\n", {}},
      {{"93.184.216.34"}, 429, "pending|provider error: unsubscribe POST: HTTP 429|\n", {}},
      {{"93.184.216.34"}, 503, "pending|provider error: unsubscribe POST: HTTP 503|\n", {}},
  };
  for (const auto& c : cases) {
    addresses = c.addresses;
    status = c.status;
    // A 404 ends the row for good, while 429 and 503 keep it pending with the error noted. A
    // lookup that yields no public address, or no address at all, is refused before any POST.
    EXPECT_EQ(run(u), c.row) << c.status << " " << c.addresses.size();
    if (!c.calls.empty()) EXPECT_EQ(calls, c.calls);
    if (c.status == 302) EXPECT_EQ(calls.size(), 2u);  // one request, nothing after it
  }
  // URLs whose text already names an internal host never reach the resolver.
  for (const char* url : {"https://127.1/u", "https://0x7f.0.0.1/u", "http://list.example/u", "https://intranet/u"}) {
    EXPECT_EQ(run(Unsub{Unsub::Post{url}}), std::string("failed|invalid input: refusing to POST to ") + url + "|\n");
    // This also shows that the rows left pending by the 429 and 503 cases are not tried again at
    // once, since their calls would appear here.
    EXPECT_EQ(calls, std::vector<std::string>{});
  }
  resolve_error = Error::provider("unsubscribe POST: cannot resolve list.example");
  // A failed lookup keeps the row pending, unlike one that succeeds with no addresses, which fails
  // it.
  EXPECT_EQ(run(u), "pending|provider error: unsubscribe POST: cannot resolve list.example|\n");
}

TEST_F(Unsubscribe, DemoMailIsAnsweredWithoutTheNetworkAndSignedOutMailWaits) {
  const std::string signed_out = "sign-in required: account " + std::to_string(account) + " is not signed in";
  struct Case {
    const char* kind;
    bool registered;
    std::string row;
  } cases[] = {
      {"mock", true, "done|NULL|\n"},
      // Whether the account is the demo's is read from the store, not from a provider that may be missing.
      {"mock", false, "done|NULL|\n"},
      {"gmail", false, "pending|" + signed_out + "|\n"},
  };
  for (const auto& c : cases) {
    stored_kind(c.kind);
    ctx().edit_providers([&](auto& list) {
      list.clear();
      if (c.registered) list.push_back({account, provider});
    });
    EXPECT_EQ(run(Unsub{Unsub::Post{"https://news.example/unsubscribe/7"}}), c.row) << c.kind << c.registered;
    // Neither outcome touches the network: the demo's row is done at once, and the signed-out one
    // waits without even a lookup.
    EXPECT_EQ(calls, std::vector<std::string>{}) << c.kind << c.registered;
  }
}

TEST_F(Unsubscribe, MailGoesToExactlyOneAddress) {
  EXPECT_EQ(run(Unsub{Unsub::Mailto{"leave@list.example", "Stop\r\nBcc: spy@evil.example", "please"}}), "done|NULL|\n");
  const auto sent = provider->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("From: me@example.com\r\n"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("To: leave@list.example\r\n"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("Message-ID: <vl."), std::string::npos) << sent[0];
  // The search includes the line break, since only a Bcc that starts a line would be a header; the
  // same letters inside the subject are just text.
  EXPECT_EQ(sent[0].find("\r\nBcc:"), std::string::npos) << sent[0];
  // A payload stored by an older version with a list in it is refused, not sent.
  EXPECT_EQ(run(Unsub{Unsub::Mailto{"a@x.com,b@y.com", "unsubscribe", "unsubscribe"}}),
            "failed|invalid input: bad unsubscribe address a@x.com,b@y.com|\n");
  // Still the one mail from before: the second never got as far as the provider.
  EXPECT_EQ(provider->sent().size(), 1u);
}

}  // namespace
