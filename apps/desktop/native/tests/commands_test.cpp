// The mailbox, compose and search commands of the shell's table, run through the frame on a core of their
// own: argument keys as the page sends them reach the right core call.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "actions/snooze.h"
#include "base/clock.h"
#include "chosen.h"
#include "commands.h"
#include "secret.h"
#include "store/accounts.h"
#include "store/ingest.h"
#include "support/mail_store.h"
#include "support/test_ctx.h"

namespace vorlane::desktop {
namespace {

// Runs commands as the page would: a name is looked up in the real table and its arguments travel
// as JSON text through run_frame to a Shell whose active core is the test's own. Tests seed mail
// straight into the store with `account` and `ingest`, act through `call` or `ok`, and mostly read
// the outcome back through the frame.
struct Fixture {
  support::TestCtx t = support::test_ctx();
  // The folder is read when real() opens the profile and the emitter is called from a forwarder
  // thread; commands that work on the active core need neither, so a missing path and an empty
  // function do.
  std::shared_ptr<Shell> shell = std::make_shared<Shell>("/nonexistent", nullptr, nullptr);
  Commands table = commands();
  // A core has to be active before the first call, since Shell::core() aborts the process while
  // there is none.
  Fixture() { shell->set_active(t.core()); }
  // Records the account in the store and attaches no provider, so mail gets in through `ingest`
  // alone. The answered id is what `ingest` and the `accountId` arguments take.
  std::int64_t account(std::string_view email) {
    return t.core().record_account("mock", email, std::nullopt).value();
  }
  // Stores one message in a transaction of its own and answers the ids of its rows. Messages with
  // the same `thread` on one account share a conversation: in the mailbox test m1 and m2 both
  // carry t1, and the thread id answered for m2 stands for both.
  store::ingest::Ingested ingest(std::int64_t account, const support::Msg& m) {
    auto db = t.ctx->write();
    auto tx = db->transaction().value();
    auto stored = store::ingest::ingest(*db, account, RawMessage{m.id, m.thread, m.labels, support::raw_of(m), m.date});
    // The order in the condition matters: a failed ingest ends it early, so commit is not tried on
    // a transaction whose work did not succeed.
    EXPECT_TRUE(stored && tx.commit());
    // After a failed ingest the caller gets default ids; the failure is already recorded above and
    // the test runs on.
    return stored.value_or(store::ingest::Ingested{});
  }

  // The command refuses the arguments and names the key.
  void expect_refused(std::string_view name, std::string_view args, std::string_view key) {
    // The key is searched for with its backquotes, so `id` is not found inside a longer name such
    // as `messageId`.
    const Answer a = call(name, json::parse(args));
    EXPECT_FALSE(a.ok) << name << " " << args;
    EXPECT_NE(a.json.find("`" + std::string(key) + "`"), std::string::npos) << a.json;
  }

  // The arguments are dumped to text because run_frame takes text, which puts the decoding under
  // test as well. The name must match exactly.
  Answer call(std::string_view name, const json& args) {
    for (const auto& c : table)
      if (c.name == name) return run_frame(c, *shell, args.dump());
    // A name the table lacks is a mistake in the test, not a refusal by the shell, so it throws
    // instead of giving an Answer that a test expecting failure would accept.
    throw std::logic_error("no command " + std::string(name));
  }
  // For calls that should succeed. A refusal is recorded, but its text is still parsed and
  // returned as a JSON string, so a later `.at()` on it throws and ends the test.
  json ok(std::string_view name, const json& args) {
    Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return json::parse(a.json);
  }
};

// The outcome shows how far a call got. An `invalid args` text means that decoding stopped it;
// `not found: draft 99` means that decoding passed and the core looked for a draft that does not
// exist.
TEST(DraftCommands, DecodeTheirArgumentsByKey) {
  Fixture f;
  f.account("me@example.com");
  // A draft that decodes although its three address lists are empty. `no_to` drops one of them,
  // which shows that an empty list and an absent one are not the same.
  const json draft = {{"to", json::array()}, {"cc", json::array()}, {"bcc", json::array()},
                      {"subject", "s"},      {"bodyText", ""}};
  json no_to = draft;
  no_to.erase("to");
  // One expectation applies per row: `key` is looked at first, then `answer`, and with both empty
  // the call has only to succeed. An id of 1.0 is refused although its value is whole, and so is
  // the text "1". Unknown arguments such as `extra` are ignored, and a fault inside the draft is
  // reported under the outer key `draft`.
  struct Case {
    std::string_view name;
    json args;
    std::string_view key;     // set: the argument error names this key
    std::string_view answer;  // else: the exact answer
  } cases[] = {
      {"save_draft", json::object(), "draft", ""},
      {"save_draft", {{"draft", no_to}}, "draft", ""},
      {"save_draft", {{"draft", {{"to", "a@example.com"}}}}, "draft", ""},
      {"save_draft", {{"draft", draft}, {"extra", 1}}, "", ""},
      {"get_draft", {{"draftId", "1"}}, "draftId", ""},
      {"get_draft", {{"draftId", 1.0}}, "draftId", ""},
      {"get_draft", {{"draftId", 99}}, "", R"("not found: draft 99")"},
      {"list_drafts", {{"draftId", "ignored"}}, "", ""},
      {"delete_draft", json::object(), "draftId", ""},
      {"delete_draft", {{"draftId", 99}}, "", R"("not found: draft 99")"},
      {"attach_file", {{"draftId", 99}}, "path", ""},
      {"attach_file", {{"draftId", 99}, {"path", 5}}, "path", ""},
      {"attach_file", {{"path", "/etc/hostname"}}, "draftId", ""},
      {"change_draft_account", {{"draftId", 99}}, "accountId", ""},
      {"change_draft_account", {{"draftId", 99}, {"accountId", nullptr}}, "accountId", ""},
      {"change_draft_account", {{"draftId", 99}, {"accountId", 1}}, "", R"("not found: draft 99")"},
  };
  for (const auto& c : cases) {
    Answer a = f.call(c.name, c.args);
    const std::string what = std::string(c.name) + " " + c.args.dump() + ": " + a.json;
    if (!c.key.empty()) {
      EXPECT_FALSE(a.ok) << what;
      // Only this part of the text is held, because the reason that follows the command's name
      // differs with the fault.
      EXPECT_NE(a.json.find("invalid args `" + std::string(c.key) + "` for command `" + std::string(c.name) + "`"),
                std::string::npos)
          << what;
    } else if (!c.answer.empty()) {
      EXPECT_EQ(a.json, c.answer) << what;
    } else {
      EXPECT_TRUE(a.ok) << what;
    }
  }
}

// Saves a draft with a large upload and compares the two ways to read it. list_drafts keeps the
// file's name, type and size but answers empty contents, so a listing does not grow with the
// files; get_draft answers the contents in full.
TEST(DraftCommands, ListingLeavesOutTheContentsThatReadingAnswers) {
  Fixture f;
  f.account("me@example.com");
  // 2 << 20 is 2 × 1,048,576 = 2,097,152 bytes, the size expected below. Base64 turns each started
  // group of 3 bytes into 4 characters, so `content` has 2,796,204 of them.
  const std::string bytes = random_bytes(2 << 20);
  const std::string content = base64(bytes);
  // The upload claims a size of 0, yet 2,097,152 is expected back: the size comes from the decoded
  // contents, not from the page's claim.
  const json upload = {{"filename", "plan.pdf"}, {"mimeType", "application/pdf"}, {"size", 0},
                       {"contentBase64", content}};
  // In these initializers a list made up only of pairs that start with a string becomes an object.
  // The outer braces around the address therefore make an array holding one such object.
  const json saved = f.ok("save_draft", {{"draft",
                                          {{"to", {{{"name", nullptr}, {"email", "a@example.com"}}}},
                                           {"cc", json::array()},
                                           {"bcc", json::array()},
                                           {"subject", "Plan"},
                                           {"bodyText", "See attached."},
                                           {"attachments", {upload}}}}});
  const json id = saved.at("id");

  const json listed = f.ok("list_drafts", json::object());
  // The printed text is cut to 300 characters because a listing that wrongly kept the contents
  // would run to megabytes.
  ASSERT_EQ(listed.size(), 1u) << listed.dump().substr(0, 300);
  EXPECT_EQ(listed[0].at("subject"), "Plan");
  EXPECT_EQ(listed[0].at("attachments"),
            json::parse(R"([{"filename":"plan.pdf","mimeType":"application/pdf","size":2097152,"contentBase64":""}])"));

  // The listing emptied its own copy only: the draft still holds the file.
  const json read = f.ok("get_draft", {{"draftId", id}});
  ASSERT_EQ(read.at("attachments").size(), 1u);
  EXPECT_EQ(read.at("attachments")[0].at("size"), 2 << 20);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, about 2.8 million
  // characters each, on a mismatch.
  EXPECT_TRUE(read.at("attachments")[0].at("contentBase64") == content);

  // `call` gives the raw text, here the JSON null of a command that has nothing to answer; the
  // empty listing after it shows that the draft is gone.
  EXPECT_EQ(f.call("delete_draft", {{"draftId", id}}).json, "null");
  EXPECT_EQ(f.ok("list_drafts", json::object()), json::array());
}

// Follows one draft from saving through attaching a file to a change of account. It starts on the
// second account and moves to the first, so the `accountId` in the answer shows that the move took
// place.
TEST(DraftCommands, AttachAndMoveTakeTheirArgumentsInOrder) {
  Fixture f;
  const auto one = f.account("one@example.com");
  const auto two = f.account("two@example.com");
  const json draft = {{"accountId", two}, {"to", json::array()}, {"cc", json::array()},
                      {"bcc", json::array()}, {"subject", "Trip"}, {"bodyText", ""}};
  const json id = f.ok("save_draft", {{"draft", draft}}).at("id");
  const std::string path = f.t.dir->file("notes.txt");
  // The unnamed stream is destroyed at the end of this statement, which writes out and closes the
  // file before a command reads it.
  std::ofstream(path) << "notes";

  // The page attaches only what the user chose, by the handle it was given; a path or a handle of anything
  // else is refused and the draft keeps nothing.
  const json refused = json("invalid input: not a file you chose");
  // Four names get the same text: the real path of the file, another path, a handle that was not
  // given out and the empty name. They are tried before choose_paths runs, so the file's own path
  // is refused although the file exists.
  for (const std::string& named : {path, std::string("/etc/passwd"), std::string("chosen-0123456789abcdef"),
                                   std::string("")})
    EXPECT_EQ(f.call("attach_file", {{"draftId", id}, {"path", named}}).json, refused.dump()) << named;
  EXPECT_EQ(f.ok("get_draft", {{"draftId", id}}).at("keptAttachments"), json::array());
  // Registers the path as chosen and answers a handle for it. The handle, not the path just
  // refused, is what gets the file attached.
  const ChosenFiles chosen = choose_paths({path});
  ASSERT_EQ(chosen.files.size(), 1u);
  const json attached = f.ok("attach_file", {{"draftId", id}, {"path", chosen.files[0].handle}});
  EXPECT_EQ(attached.at("keptAttachments"), json::array({"notes.txt"})) << attached.dump();

  const json moved = f.ok("change_draft_account", {{"draftId", id}, {"accountId", one}});
  EXPECT_EQ(moved.at("accountId"), one) << moved.dump();
  EXPECT_EQ(moved.at("subject"), "Trip");
  // Reads by the id in the answer, not by the old `id`, so the check holds whether or not the move
  // gives the draft a new one.
  EXPECT_EQ(f.ok("get_draft", {{"draftId", moved.at("id")}}), moved);
  // The core still judges the file it names: one replaced by a folder since it was chosen is no file.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  // The handle is accepted a second time, so the refusal has another source than the one above: it
  // names the path and says that it is not a file, where an unknown handle gets `not a file you
  // chose`.
  EXPECT_EQ(f.call("attach_file", {{"draftId", moved.at("id")}, {"path", chosen.files[0].handle}}).json,
            json("invalid input: " + path + " is not a file").dump());
}

// The message has a sender and two recipients, one of them the account itself. A reply to all is
// expected to have two addresses, a plain reply one.
TEST(ComposeCommands, RepliesForwardsAndSnippets) {
  Fixture f;
  const std::int64_t account = f.account("me@example.com");
  const std::int64_t message =
      f.ingest(account, {.id = "m1", .thread = "t1", .subject = "Plan", .to = "me@example.com, bo@x.org"}).message_id;
  json reply = f.ok("reply", {{"messageId", message}, {"all", true}});
  EXPECT_EQ(reply["subject"], "Re: Plan");
  EXPECT_EQ(reply["to"].size(), 2u) << reply["to"];
  reply = f.ok("reply", {{"messageId", message}, {"all", false}});
  EXPECT_EQ(reply["to"].size(), 1u) << reply["to"];
  EXPECT_EQ(f.ok("forward", {{"messageId", message}})["subject"], "Fwd: Plan");
  EXPECT_EQ(f.call("forward", {{"messageId", 99}}).json, R"("not found: message 99")");

  // The id of 0 asks for a new snippet. The later calls use the id from the answer, and the
  // listing must hold exactly the object that saving answered.
  const json snippet = f.ok("save_snippet", {{"snippet", {{"id", 0}, {"name", "Hi"}, {"shortcut", nullptr},
                                                          {"body", "Hi {first_name}"}}}});
  const json id = snippet["id"];
  EXPECT_EQ(f.ok("list_snippets", json::object()), json::array({snippet}));
  // `{first_name}` takes the first word of the recipient's name: "Ada King" gives Ada, so "Hi
  // {first_name}" becomes "Hi Ada".
  EXPECT_EQ(f.ok("expand_snippet", {{"snippetId", id}, {"to", {{"name", "Ada King"}, {"email", "a@x"}}}}), "Hi Ada");
  EXPECT_EQ(f.call("delete_snippet", {{"id", id}}).json, "null");
  // A second delete is an error, not a silent success. `id.dump()` writes the number as JSON text
  // for the expected sentence.
  EXPECT_EQ(f.call("delete_snippet", {{"id", id}}).json, json("not found: snippet " + id.dump()).dump());
}

// The sentence can be compared word for word because the learned setting is switched off first;
// with the rules deciding, the subject "Your receipt" leads to one fixed text.
TEST(TriageCommands, ExplainTriageAnswersTheMessagesSentence) {
  Fixture f;
  const std::int64_t account = f.account("me@example.com");
  const std::int64_t message =
      f.ingest(account, {.id = "m1", .thread = "t1", .subject = "Your receipt", .from = "Shop <noreply@shop.example>"}).message_id;
  ASSERT_TRUE(f.t.core().set_setting("triage.learned", false));  // the rules decide, without a model
  EXPECT_EQ(f.ok("explain_triage", {{"messageId", message}}), "The subject looks like a receipt or order.");
  EXPECT_EQ(f.call("explain_triage", {{"messageId", 99}}).json, R"("not found: message 99")");
  // The id is sent under `message` instead of `messageId`. The unknown key is passed over and the
  // absent one is what the refusal names.
  const Answer missing = f.call("explain_triage", {{"message", message}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("`messageId`"), std::string::npos) << missing.json;
}

// Sends malformed arguments first and checks that the draft is still being edited, then takes the
// same draft through sending, cancelling and scheduling.
TEST(ComposeCommands, SendingCommandsCheckTheirArgumentsAndReachTheCore) {
  Fixture f;
  f.account("me@example.com");
  DraftInput in;
  in.to = {{std::nullopt, "ann@example.com"}};
  const auto draft = f.t.core().save_draft(in).value();
  const std::string id = std::to_string(draft.id);

  // Draft 7 need not exist for the `sendAt` rows: the time is decoded before a draft is looked up,
  // and both a word and a fraction are refused.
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
  for (const auto& c : bad) f.expect_refused(c.name, c.args, c.key);
  EXPECT_EQ(f.t.core().get_draft(draft.id)->state, "editing");  // none of them reached the core

  // The rows build on each other and must keep this order. A null `sendAt` sends now; Send again
  // and Discard are refused because the draft is not waiting for them. The first cancel takes the
  // send back, so the second finds nothing left to cancel. The last row schedules the same draft,
  // and its undo expires at the very time given as `sendAt`.
  struct Good {
    std::string name, args;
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
    const Answer a = f.call(c.name, json::parse(c.args));
    EXPECT_EQ(a.ok, c.ok) << c.name << ": " << a.json;
    EXPECT_NE(a.json.find(c.want), std::string::npos) << c.name << ": " << a.json;
  }
  // The draft was back in editing after the cancel, so `scheduled` can only come from the last
  // row.
  EXPECT_EQ(f.t.core().get_draft(draft.id)->state, "scheduled");
}

// Takes one split through its life: created, given a thread, deleted. Refused calls stand between
// these steps, and the count at the end shows that they left nothing behind.
TEST(SplitCommands, SaveDeleteAndMoveReachTheCore) {
  Fixture f;
  const std::int64_t account = f.account("me@example.com");
  const std::int64_t thread = f.ingest(account, {.id = "m1", .thread = "t1", .labels = {"INBOX"}}).thread_id;
  // A JSON array as text, since the rows below are raw JSON strings put together by joining.
  const std::string ids = "[" + std::to_string(thread) + "]";
  // The second row creates `travel`, which the rows after it need. Its id is made from the name,
  // with the spaces around " Travel " trimmed, and `builtin` is answered as false although true
  // was sent. Leaving `builtin` out is an argument error, while an empty name decodes and is
  // refused by the core.
  struct Case {
    std::string name, args;
    bool ok;
    std::string want;  // a part of the answer (for an argument error, the key it names)
  } cases[] = {
      {"save_split", R"({"split":{"id":"","name":"Travel","position":6}})", false, "`split`"},
      {"save_split", R"({"split":{"id":"","name":" Travel ","position":6,"builtin":true}})", true,
       R"({"id":"travel","name":"Travel","position":6,"builtin":false,"query":null,"description":null})"},
      {"save_split", R"({"split":{"id":"","name":"","position":6,"builtin":false}})", false,
       "invalid input: a split name is 1 to 40 characters"},
      {"move_to_split", R"({"splitId":"travel"})", false, "`threadIds`"},
      {"move_to_split", R"({"threadIds":)" + ids + R"(,"splitId":7})", false, "`splitId`"},
      {"move_to_split", R"({"threadIds":)" + ids + R"(,"splitId":"nope"})", false, "not found: split nope"},
      {"move_to_split", R"({"threadIds":)" + ids + R"(,"splitId":"travel"})", true, R"("description":"Moved to Travel.")"},
      {"delete_split", R"({"id":"people"})", false, "invalid input: built-in splits cannot be deleted"},
      {"delete_split", R"({"id":"nope"})", false, "not found: split nope"},
      {"delete_split", R"({})", false, "`id`"},
      {"delete_split", R"({"id":"travel"})", true, "null"},
  };
  for (const auto& c : cases) {
    const Answer a = f.call(c.name, json::parse(c.args));
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args << ": " << a.json;
    EXPECT_NE(a.json.find(c.want), std::string::npos) << c.name << " " << c.args << ": " << a.json;
  }
  // With `travel` created and deleted again, six is also the number of splits the core began with.
  EXPECT_EQ(f.ok("list_splits", json::object()).size(), 6u);
}

// Covers a local search, a server search and the life of a saved search. `fromServer` tells the
// first two apart even when both find nothing.
TEST(SearchCommands, SearchAndSavedSearchesThroughTheFrame) {
  Fixture f;
  f.account("me@example.com");
  // `limit` is required and may not be negative; both faults are refused.
  EXPECT_EQ(f.call("search", {{"query", "x"}}).ok, false);
  EXPECT_EQ(f.call("search", {{"query", "x"}, {"limit", -1}}).ok, false);
  // A null `accountId` is accepted here, and the server search below leaves the key out
  // altogether.
  const json found = f.ok("search", {{"query", "anything"}, {"limit", 5}, {"accountId", nullptr}});
  EXPECT_EQ(found.at("hits"), json::array());
  EXPECT_EQ(found.at("query"), "anything");
  EXPECT_EQ(found.at("fromServer"), false);
  // No provider serves the account: the server search finds nothing, as the page expects it.
  const json remote = f.ok("search_server", {{"query", "anything"}, {"limit", 0}});
  EXPECT_EQ(remote.at("hits"), json::array());
  EXPECT_EQ(remote.at("fromServer"), true);
  EXPECT_EQ(remote.at("correctedQuery"), nullptr);
  EXPECT_EQ(f.call("search_server", {{"query", "x"}, {"limit", -1}}).ok, false);

  // An id of 0 creates the search and the answer carries its new id. The name is stored trimmed: "
  // Unread " comes back as "Unread".
  const json saved = f.ok("save_saved_search", {{"search", {{"id", 0}, {"name", " Unread "}, {"query", "is:unread"}}}});
  EXPECT_GT(saved.at("id").get<std::int64_t>(), 0);
  EXPECT_EQ(saved.at("name"), "Unread");
  EXPECT_EQ(f.call("save_saved_search", {{"search", {{"name", "n"}, {"query", "q"}}}}).ok, false);  // id required
  EXPECT_EQ(f.ok("list_saved_searches", json::object()), json::array({saved}));
  EXPECT_EQ(f.call("delete_saved_search", {{"id", saved.at("id")}}).json, "null");
  // An id other than 0 refers to an existing search and does not create one: 99 is refused, and
  // the listing after it is still empty.
  EXPECT_EQ(f.call("save_saved_search", {{"search", {{"id", 99}, {"name", "n"}, {"query", "q"}}}}).json,
            R"("not found: saved search 99")");
  EXPECT_EQ(f.ok("list_saved_searches", json::object()), json::array());
}

// Sends texts one character past their limit, such as 2,001 for a query of at most 2,000 or 201
// for a label id of at most 200, besides two that are far longer. Each must get its exact refusal,
// and the store is then read to show that no call took effect.
TEST(LimitCommands, TextsBeyondTheirLimitsAreRefusedBeforeAnyWork) {
  Fixture f;
  const std::int64_t account = f.account("me@example.com");
  const std::int64_t thread = f.ingest(account, {.id = "m1", .thread = "t1", .labels = {"INBOX"}}).thread_id;
  const auto text = [](std::size_t n, std::string_view unit = "x") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const json draft = {{"to", json::array()}, {"cc", json::array()}, {"bcc", json::array()},
                      {"subject", "s"},      {"bodyText", ""}};
  // Copies of a draft that decodes, with one field made too long in each, so that the refusal can
  // come from that field alone.
  json long_subject = draft, long_address = draft;
  long_subject["subject"] = text(10'001);
  long_address["to"] = json::array({{{"email", text(4'097)}}});
  // `key` is the command's argument and `why` the reason. For a text nested in an object the
  // reason starts with the way to it, such as `query: ` within `search` or `to: email: ` within
  // `draft`. A position in a list is not told: the second of two samples is reported without an
  // index.
  struct Case {
    std::string_view name;
    json args;
    std::string_view key, why;
  } cases[] = {
      // A megabyte of quotes once took the query parser seconds.
      {"search", {{"query", text(1'000'000, "\"")}, {"limit", 5}}, "query", "longer than 2000 characters"},
      {"search", {{"query", text(2'001)}, {"limit", 5}}, "query", "longer than 2000 characters"},
      {"search_server", {{"query", text(2'001)}, {"limit", 5}}, "query", "longer than 2000 characters"},
      {"search_semantic", {{"query", text(2'001)}, {"limit", 5}}, "query", "longer than 2000 characters"},
      {"save_saved_search", {{"search", {{"id", 0}, {"name", "n"}, {"query", text(2'001)}}}}, "search",
       "query: longer than 2000 characters"},
      {"save_saved_search", {{"search", {{"id", 0}, {"name", text(201)}, {"query", "q"}}}}, "search",
       "name: longer than 200 characters"},
      {"add_label", {{"threadIds", {thread}}, {"labelId", text(201)}}, "labelId", "longer than 200 characters"},
      {"move_to_split", {{"threadIds", {thread}}, {"splitId", text(201)}}, "splitId", "longer than 200 characters"},
      {"save_split", {{"split", {{"id", ""}, {"name", text(201)}, {"position", 6}, {"builtin", false}}}}, "split",
       "name: longer than 200 characters"},
      {"list_threads", {{"view", {{"kind", "label"}, {"id", text(201)}}}, {"limit", 5}}, "view",
       "id: longer than 200 characters"},
      {"record_latency", {{"interaction", text(101)}, {"ms", 5}}, "interaction", "longer than 100 characters"},
      {"record_latencies", {{"samples", json::array({json::array({"open", 5}), json::array({text(101), 5})})}}, "samples", "longer than 100 characters"},
      {"get_settings", {{"keys", {"a", text(201)}}}, "keys", "longer than 200 characters"},
      {"set_setting", {{"key", "k"}, {"value", text(70'000)}}, "value", "longer than 65536 characters as JSON"},
      {"save_draft", {{"draft", long_subject}}, "draft", "subject: longer than 10000 characters"},
      {"save_draft", {{"draft", long_address}}, "draft", "to: email: longer than 4096 characters"},
      {"block_sender", {{"sender", text(4'097)}}, "sender", "longer than 4096 characters"},
  };
  for (const auto& c : cases) {
    const Answer a = f.call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    // The whole answer is compared, quoted by json_string, because the frame gives an error as a
    // single JSON string.
    EXPECT_EQ(a.json, json_string("invalid args `" + std::string(c.key) + "` for command `" + std::string(c.name) +
                                  "`: " + std::string(c.why)))
        << c.name;
  }
  // Nothing was done: nothing saved, measured, labelled or blocked.
  EXPECT_EQ(f.ok("list_saved_searches", json::object()), json::array());
  // The refused batch held a valid sample, "open" with 5, before the overlong one. A total of 0
  // therefore shows that a batch is refused whole, not saved up to its first fault.
  EXPECT_EQ(f.ok("latency_report", json::object()).at("total"), 0);
  EXPECT_EQ(f.ok("list_drafts", json::object()), json::array());
  // Labelling or moving the thread would have left an undo entry, so null covers those two rows.
  EXPECT_EQ(f.ok("last_undo", json::object()), nullptr);
  // A limit counts characters, not bytes: two thousand two-byte letters are a query.
  EXPECT_TRUE(f.call("search", {{"query", text(2'000, "\u00e9")}, {"limit", 5}}).ok);
  // 200 characters in 400 bytes, exactly at the limit, which is therefore inclusive.
  EXPECT_TRUE(f.call("add_label", {{"threadIds", {thread}}, {"labelId", text(200, "\u00fc")}}).ok);
}

// Checks the decoding of both commands first, then that well-formed calls get an answer in the
// shape of an ordinary search, with `query`, `hits` and `fromServer`.
TEST(SemanticCommands, SearchAndMoreLikeThisDecodeTheirArgumentsAndReachTheCore) {
  Fixture f;
  const std::int64_t account = f.account("me@example.com");
  const std::int64_t message =
      f.ingest(account, {.id = "m1", .thread = "t1", .date = 0, .labels = {"INBOX"}, .subject = "Plan"}).message_id;
  // `accountId` may be null, as the call below shows, but a value of the wrong type is still an
  // error: the text "1" is refused, not read as a number or as absent.
  struct Bad {
    std::string_view name, args, key;
  } bad[] = {
      {"search_semantic", R"({"limit":5})", "query"},
      {"search_semantic", R"({"query":"plan"})", "limit"},
      {"search_semantic", R"({"query":"plan","limit":-1})", "limit"},
      {"search_semantic", R"({"query":"plan","limit":5,"accountId":"1"})", "accountId"},
      {"more_like_this", R"({"limit":5})", "messageId"},
      {"more_like_this", R"({"messageId":1})", "limit"},
  };
  for (const auto& c : bad) f.expect_refused(c.name, c.args, c.key);
  const json found = f.ok("search_semantic", {{"query", "plan"}, {"limit", 5}, {"accountId", nullptr}});
  EXPECT_EQ(found.at("query"), "plan");
  EXPECT_EQ(found.at("fromServer"), false);
  // Only the kind of value is checked here; whether the message is found is left open.
  EXPECT_TRUE(found.at("hits").is_array());
  // The search starts from a message and not from typed text, so `query` is answered empty.
  const json similar = f.ok("more_like_this", {{"messageId", message}, {"limit", 0}});
  EXPECT_EQ(similar.at("query"), "");
  EXPECT_EQ(similar.at("hits"), json::array());  // not embedded yet
  EXPECT_EQ(f.call("more_like_this", {{"messageId", 99}, {"limit", 5}}).json, R"("not found: message 99")");
}

// One long sequence on three threads: t1 takes the label actions, t2 the snooze and the
// unsubscribe, t3 the block. Later rows rely on what earlier ones left, and the end takes back the
// last action and wakes two snoozes.
TEST(MailboxCommands, ActionsAnswerTokensThatUndoTakesBack) {
  Fixture f;
  const std::int64_t account = f.account("me@example.com");
  // The dates put m1 before m2, which the `Marked unread.` row depends on: only the later message
  // becomes unread, hence {false, true}.
  f.ingest(account, {.id = "m1", .thread = "t1", .date = 1, .labels = {"INBOX", "UNREAD"}});
  const std::int64_t t1 = f.ingest(account, {.id = "m2", .thread = "t1", .date = 2, .labels = {"INBOX", "UNREAD"}}).thread_id;
  // The List-Unsubscribe header is what lets t2 be unsubscribed; t1 has none and is refused for
  // it.
  const std::int64_t t2 = f.ingest(account, {.id = "m3", .thread = "t2", .labels = {"INBOX"}, .from = "News <news@list.example>",
                                             .extra_headers = "List-Unsubscribe: <mailto:leave@list.example>\r\n"})
                              .thread_id;
  const std::int64_t t3 =
      f.ingest(account, {.id = "m4", .thread = "t3", .labels = {"INBOX"}, .from = "Spam <spam@junk.example>"}).thread_id;
  // A thread as the store holds it, read through the frame: per label, whether each message carries it.
  const auto look = [&](std::int64_t thread) {
    const json detail = f.ok("get_thread", {{"threadId", thread}});
    // The snooze time stands beside the labels in one object, so a row can reach either with a
    // pointer such as /snoozedUntil or /INBOX. Each label holds one truth value per message: t1
    // after archiving has [false, false] under INBOX.
    json out = {{"snoozedUntil", detail.at("thread").at("snoozedUntil")}};
    for (const char* label : {"INBOX", "UNREAD", "TRASH", "Label_7"}) {
      out[label] = json::array();
      for (const auto& m : detail.at("messages")) {
        const json& held = m.at("labels");
        out[label].push_back(std::find(held.begin(), held.end(), label) != held.end());
      }
    }
    return out;
  };
  EXPECT_EQ(f.call("last_undo", json::object()).json, "null");
  EXPECT_EQ(f.call("woken_threads", json::object()).json, "[]");

  // 3,600,000 ms, one hour ahead. The lifetime of an undo checked in the loop has the same length
  // but does not depend on this value.
  const std::int64_t until = now_ms() + 3'600'000;
  // A braced `want` has one entry per message of the thread, two for t1 and one for t2 and t3; the
  // snooze rows hold a time or null. A refused row expects what earlier rows left: INBOX on t1 is
  // still {false, false} from the archive, and UNREAD still {false, true}. Thread 0 means that
  // there is no thread to look at.
  struct Case {
    bool ok;
    std::string name;
    json args;
    std::string answer;  // the undo sentence; refused: the start of the text
    std::int64_t thread;
    std::string at;  // then `look(thread)` holds `want` there
    json want;
  } cases[] = {
      {true, "archive", {{"threadIds", {t1}}}, "Archived.", t1, "/INBOX", {false, false}},
      {true, "trash", {{"threadIds", {t1}}}, "Trashed.", t1, "/TRASH", {true, true}},
      {true, "mark_read", {{"threadIds", {t1}}, {"read", true}}, "Marked read.", t1, "/UNREAD", {false, false}},
      {true, "mark_read", {{"threadIds", {t1}}, {"read", false}}, "Marked unread.", t1, "/UNREAD", {false, true}},
      {true, "add_label", {{"threadIds", {t1}}, {"labelId", "Label_7"}}, "Labelled.", t1, "/Label_7", {true, true}},
      {true, "remove_label", {{"threadIds", {t1}}, {"labelId", "Label_7"}}, "Label removed.", t1, "/Label_7", {false, false}},
      {true, "snooze", {{"threadIds", {t2}}, {"until", until}}, "Snoozed.", t2, "/snoozedUntil", until},
      {true, "unsnooze", {{"threadIds", {t2}}}, "Unsnoozed.", t2, "/snoozedUntil", nullptr},
      {true, "block_sender", {{"sender", "spam@junk.example"}}, "Blocked.", t3, "/TRASH", {true}},
      {true, "unsubscribe", {{"threadId", t2}}, "Unsubscribed.", t2, "/INBOX", {false}},
      // Refused: by the core, with its text; by the frame, before the core is reached.
      {false, "archive", {{"threadIds", {999}}}, "not found: thread 999", 0, "", nullptr},
      {false, "add_label", {{"threadIds", {t1}}, {"labelId", "My label"}}, "invalid input: bad label id ", t1, "/Label_7",
       {false, false}},
      {false, "snooze", {{"threadIds", {t2}}, {"until", now_ms() - 1000}}, "invalid input: snooze time is in the past", t2,
       "/snoozedUntil", nullptr},
      {false, "unsubscribe", {{"threadId", t1}}, "invalid input: this thread has no unsubscribe link", t1, "/INBOX",
       {false, false}},
      {false, "archive", json::object(), "invalid args `threadIds` for command `archive`", 0, "", nullptr},
      {false, "mark_read", {{"threadIds", {t1}}}, "invalid args `read` for command `mark_read`", t1, "/UNREAD", {false, true}},
  };
  json token;  // the last action's answer
  for (const auto& c : cases) {
    // Taken before the call so that `expiresAt` can be bounded without knowing the exact moment of
    // the action: it lies between `before` plus an hour and the time after the call plus an hour.
    const std::int64_t before = now_ms();
    const Answer a = f.call(c.name, c.args);
    const std::string what = c.name + " " + c.args.dump() + ": " + a.json;
    const json answer = json::parse(a.json);
    if (c.ok) {
      ASSERT_TRUE(a.ok) << what;
      // The three members are token, description and expiresAt; one more or one fewer stops the
      // test.
      ASSERT_EQ(answer.size(), 3u) << what;
      EXPECT_FALSE(answer.at("token").get<std::string>().empty()) << what;
      EXPECT_EQ(answer.at("description"), c.answer) << what;
      EXPECT_GE(answer.at("expiresAt").get<std::int64_t>(), before + 3'600'000) << what;
      EXPECT_LE(answer.at("expiresAt").get<std::int64_t>(), now_ms() + 3'600'000) << what;
      EXPECT_EQ(f.ok("last_undo", json::object()), answer) << what;
      // Set by accepted rows only. Those after the unsubscribe are all refused, so that action's
      // token is the one left for the undo below.
      token = answer;
    } else {
      EXPECT_FALSE(a.ok) << what;
      // Only the start is held, since a core's text may go on, as after `bad label id `.
      EXPECT_TRUE(answer.is_string() && answer.get<std::string>().starts_with(c.answer)) << what;
    }
    if (c.thread) {
      EXPECT_EQ(look(c.thread).at(json::json_pointer(c.at)), c.want) << what;
    }
  }

  // Undo takes the unsubscribe back once; the newest live entry is then the block before it.
  const json args = {{"token", token.at("token")}};
  EXPECT_EQ(f.call("undo", args).json, "null");
  EXPECT_EQ(look(t2).at("INBOX"), json::array({true}));
  // The same token a second time is unknown, because an undo uses it up.
  const Answer again = f.call("undo", args);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(json::parse(again.json), "not found: undo token " + token.at("token").get<std::string>());
  EXPECT_EQ(f.ok("last_undo", json::object()).at("description"), "Blocked.");

  // Two snoozes end at different times: [thread, woken at] pairs, the latest first.
  const std::int64_t now = now_ms();
  // t1 is due at now + 60,000 and t2 at now + 120,000. Waking takes the time as an argument, so
  // nothing has to wait: the call at + 90,000 wakes t1 alone and the one at + 150,000 wakes t2.
  f.ok("snooze", {{"threadIds", {t1}}, {"until", now + 60'000}});
  f.ok("snooze", {{"threadIds", {t2}}, {"until", now + 120'000}});
  ASSERT_TRUE(actions::wake_due_snoozes(*f.t.ctx, now + 90'000));
  ASSERT_TRUE(actions::wake_due_snoozes(*f.t.ctx, now + 150'000));
  // The times listed are those passed to the waking calls, 150,000 and 90,000 after `now`, not the
  // ones the snoozes were due at.
  EXPECT_EQ(f.ok("woken_threads", json::object()),
            json::parse("[[" + std::to_string(t2) + "," + std::to_string(now + 150'000) + "],[" + std::to_string(t1) +
                        "," + std::to_string(now + 90'000) + "]]"));
}

// Signing in needs the real-profile core, and opening that fails here before anything is
// forwarded. A core takes over as the active one only when a sign-in completes on it, so the
// test's core has to stay in place.
TEST(AccountCommands, SignInAnswersTheRealProfilesFailureAndKeepsTheActiveCore) {
  Fixture f;
  // The real profile's folder is missing, so it cannot be opened.
  f.shell = std::make_shared<Shell>(f.t.dir->path() / "absent", nullptr, nullptr);
  // The new Shell starts without an active core; unless one is set again, the core() call at the
  // end would abort.
  f.shell->set_active(f.t.core());
  const Answer a = f.call("begin_sign_in", json::object());
  EXPECT_FALSE(a.ok) << a.json;
  // The wording depends on the cause, so only the form is checked: a JSON string longer than 2
  // characters, which is what the quotes of an empty one take.
  EXPECT_TRUE(json::parse(a.json).is_string() && a.json.size() > 2) << a.json;
  // core() answers a copy, so the contexts are compared to tell that both stand for the same core.
  EXPECT_EQ(f.shell->core().ctx(), f.t.ctx);
}

}  // namespace
}  // namespace vorlane::desktop
