/*
 * Pins down how MockProvider behaves as a mail account held in memory: listing and search, paging,
 * sending, drafts, labels, attachments and the history of changes. Tests that change mail build a
 * provider of their own, so ids and history ids start from known values and can be written out
 * exactly. Tests that only read share one generated mailbox through SampleMail. The usual pattern
 * is to note profile()->history_id, make some calls, then ask for the changes since that mark.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "mime/mime.h"
#include "mock/mock_provider.h"
#include "mock/sample_gen.h"

namespace vorlane::mock {
namespace {

using Change = decltype(HistoryChange::change);
using Ids = std::vector<std::string>;

// Callers here keep the default Message-ID, so several messages in one provider carry the same one
// and must still get distinct provider ids.
std::string simple_mail(std::string_view subject, std::string_view message_id = "x@sample.example") {
  return "From: A <a@example.com>\r\nTo: me@sample.example\r\nSubject: " + std::string(subject) +
         "\r\nMessage-ID: <" + std::string(message_id) + ">\r\n\r\nBody text.\r\n";
}

// A failed call is recorded as a test failure and yields an empty page, so the caller can go on.
// Cases that expect an error call history_since directly instead.
HistoryPage history(MockProvider& p, const std::string& from, std::optional<std::string> token = std::nullopt) {
  auto page = p.history_since(from, token);
  EXPECT_TRUE(page) << page.error().display();
  return page.value_or(HistoryPage{});
}

Ids ids_of(const std::vector<MessageRef>& refs) {
  Ids out;
  for (const auto& r : refs) out.push_back(r.id);
  return out;
}

// The page size is far above the size of the sample mailbox, so one page holds the whole result
// and no token has to be followed.
Ids all_ids(MockProvider& p, std::optional<std::string> query) {
  return ids_of(p.list_message_ids(query, std::nullopt, 100'000)->refs);
}

// The generated demo mailbox is shared: building it renders some thousands of messages.
class SampleMail : public ::testing::Test {
 protected:
  // Tests in this suite must only read from the provider: a change made by one would stay for the
  // next and shift the fixed counts and history id.
  static void SetUpTestSuite() { demo_ = MockProvider::with_sample_mail(2000, 42); }
  static void TearDownTestSuite() { demo_.reset(); }
  static inline std::shared_ptr<MockProvider> demo_;
};

TEST(MockProvider, FreshProviderHasTheLabelsAndNothingElse) {
  MockProvider p;
  const auto profile = p.profile();
  ASSERT_TRUE(profile);
  EXPECT_EQ(*profile, (Profile{std::string(kSampleAddress), "1", "Sample mail"}));
  const auto labels = p.list_labels();
  ASSERT_TRUE(labels);
  ASSERT_EQ(labels->size(), 11u);
  const Ids want{"INBOX", "SENT", "DRAFT", "TRASH", "SPAM", "STARRED", "UNREAD", "IMPORTANT", "Label_1", "Label_2", "Label_3"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*labels)[i].id, want[i]);
    // The first eight labels are built in; Label_1 to Label_3, at indexes 8 to 10, are the user's.
    EXPECT_EQ((*labels)[i].user, i >= 8);
    EXPECT_FALSE((*labels)[i].color);
  }
  EXPECT_EQ((*labels)[2].name, "Drafts");
  EXPECT_EQ((*labels)[10].name, "Work");
  EXPECT_FALSE(p.quota());
  // For an unknown id get_headers succeeds with an empty optional, whereas get_message returns a
  // not_found error.
  EXPECT_EQ(p.get_headers("m1").value(), std::nullopt);
  EXPECT_TRUE(p.list_message_ids(std::nullopt, std::nullopt, 10)->refs.empty());
}

TEST_F(SampleMail, HoldsTheGeneratedMailboxWithoutHistory) {
  MockProvider& p = *demo_;
  EXPECT_EQ(p.profile()->history_id, "1000");
  // This count and the date below follow from the arguments 2000 and 42 of the fixture. A change
  // to what the generator produces for them changes these numbers too.
  EXPECT_EQ(all_ids(p, std::nullopt).size(), 3849u);
  const auto first = p.get_message("m00000001");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->thread_id, "t00000001");
  EXPECT_EQ(first->label_ids, (Ids{"INBOX", "UNREAD"}));
  EXPECT_EQ(first->internal_date, 1'795'551'840'000);
  EXPECT_EQ(p.get_labels("m00000001").value(), (Ids{"INBOX", "UNREAD"}));
  const auto h = history(p, "1000");
  EXPECT_TRUE(h.changes.empty());
  EXPECT_EQ(h.history_id, "1000");
  EXPECT_FALSE(h.next_page_token);
}

TEST_F(SampleMail, ListingIsNewestFirstAndTermsNarrowIt) {
  MockProvider& p = *demo_;
  const Ids all = all_ids(p, std::nullopt);
  // Starting at the largest value lets the first message pass the order check whatever its date
  // is.
  std::int64_t prev_date = INT64_MAX;
  std::string prev_id;
  for (const auto& id : all) {
    const auto d = p.get_message(id)->internal_date;
    ASSERT_LE(d, prev_date);
    if (d == prev_date) {
      ASSERT_GT(prev_id, id);  // equal dates: greater id first
    }
    prev_date = d;
    prev_id = id;
  }

  const auto count = [&](const std::string& q) { return all_ids(p, q).size(); };
  // Counts the label by reading each listed message, which gives a figure to hold the query
  // against that does not come from the query code. It compares label ids exactly, while the
  // queries below ignore case.
  const auto with_label = [&](const char* label) {
    return std::count_if(all.begin(), all.end(), [&](const std::string& id) {
      const auto l = p.get_message(id)->label_ids;
      return std::find(l.begin(), l.end(), label) != l.end();
    });
  };
  EXPECT_EQ(count("in:inbox"), static_cast<std::size_t>(with_label("INBOX")));
  EXPECT_EQ(count("in:INBOX"), count("in:inbox"));
  EXPECT_EQ(count("label:label_1"), static_cast<std::size_t>(with_label("Label_1")));
  EXPECT_GT(count("label:label_1"), 0u);
  // An empty label name matches no message; it does not mean "no filter".
  EXPECT_EQ(count("in:"), 0u);
  EXPECT_EQ(all_ids(p, "rfc822msgid:<m00000002@sample.example>"), Ids{"m00000002"});
  EXPECT_EQ(all_ids(p, "rfc822msgid:m00000002@sample.example"), Ids{"m00000002"});
  // A query of blanks alone acts like no query.
  EXPECT_EQ(count("  "), all.size());

  const Ids attached = all_ids(p, "has:attachment");
  EXPECT_GT(attached.size(), 0u);
  EXPECT_LT(attached.size(), all.size());
  // The search and the attachment lookup have to agree: a message found by has:attachment must
  // yield at least att0.
  for (const auto& id : attached) ASSERT_TRUE(mime::fetch_attachment(p.get_message(id)->raw, "att0")) << id;

  // Free text: case-insensitive over the raw bytes; every term must hold.
  const auto lisbon = count("LISBON");
  EXPECT_GT(lisbon, 0u);
  EXPECT_EQ(lisbon, count("lisbon"));
  EXPECT_LT(count("lisbon in:inbox"), lisbon);
  // Neither the order of terms nor extra spaces between them matter.
  EXPECT_EQ(count("lisbon in:inbox"), count("in:inbox   lisbon"));
  EXPECT_EQ(count("newer_than:2x"), 0u);  // not a day count: free text

  // newer_than counts from the newest message, not from the clock.
  const auto newest = p.get_message(all[0])->internal_date;
  // The cutoff is inclusive and in milliseconds: 7 days is 7 * 86,400,000 = 604,800,000 before the
  // newest date. With 0 days only messages dated exactly like the newest remain.
  const auto since = [&](std::int64_t days) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& id) {
      return p.get_message(id)->internal_date >= newest - days * 86'400'000;
    }));
  };
  EXPECT_EQ(count("newer_than:0d"), since(0));
  // A missing number counts as 0 days.
  EXPECT_EQ(count("newer_than:d"), since(0));
  EXPECT_EQ(count("newer_than:7d"), since(7));
  EXPECT_EQ(count("newer_than:+30d"), since(30));
  EXPECT_GT(since(30), since(7));
  // This day count fits in 64 bits, but times 86,400,000 it does not. The result must still be the
  // whole list, not a wrapped cutoff.
  EXPECT_EQ(count("newer_than:99999999999999999d"), all.size());
  EXPECT_EQ(count("newer_than:-1d"), 0u);

  const auto found = p.search("lisbon", 5);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, p.list_message_ids("lisbon", std::nullopt, 5)->refs);
}

TEST_F(SampleMail, PageTokens) {
  MockProvider& p = *demo_;
  const Ids all = all_ids(p, std::nullopt);
  const auto page = [&](std::optional<std::string> token, std::uint32_t size) {
    return p.list_message_ids(std::nullopt, token, size).value();
  };
  const auto one = page(std::nullopt, 0);  // a size of 0 counts as 1
  EXPECT_EQ(ids_of(one.refs), Ids{all[0]});
  EXPECT_EQ(one.next_page_token, "1");

  // A token is the decimal offset of the next entry: offset 10 with size 10 covers indexes 10 to
  // 19 and hands back "20".
  const auto second = page("10", 10);
  EXPECT_EQ(ids_of(second.refs), Ids(all.begin() + 10, all.begin() + 20));
  EXPECT_EQ(second.next_page_token, "20");
  EXPECT_EQ(ids_of(page("+10", 10).refs), ids_of(second.refs));

  // A malformed token starts again at offset 0 instead of failing. One leading plus is accepted,
  // as above, but not two, nor a plus without digits; the last value is too large for 64 bits.
  for (const char* bad : {"abc", "-1", "+", "", "++1", "1x", "99999999999999999999999"}) {
    const auto pg = page(bad, 3);
    EXPECT_EQ(ids_of(pg.refs), Ids(all.begin(), all.begin() + 3)) << bad;
    EXPECT_EQ(pg.next_page_token, "3") << bad;
  }
  const auto last = page(std::to_string(all.size() - 2), 5);
  EXPECT_EQ(last.refs.size(), 2u);
  EXPECT_FALSE(last.next_page_token);
  // The page is filled exactly by the last five entries, so a full page alone must not produce a
  // token.
  const auto exact = page(std::to_string(all.size() - 5), 5);
  EXPECT_EQ(exact.refs.size(), 5u);
  EXPECT_FALSE(exact.next_page_token);
  // The second offset is the largest 64-bit unsigned value; adding the page size to it would wrap
  // round to a small number and could look like a valid range.
  for (const char* past : {"100000", "18446744073709551615"}) {
    const auto pg = page(past, 4'000'000'000u);
    EXPECT_TRUE(pg.refs.empty()) << past;
    EXPECT_FALSE(pg.next_page_token) << past;
  }
}

TEST(MockProvider, IdsAndHistoryOfSendAndDrafts) {
  MockProvider p;
  const auto sent = p.send_raw(simple_mail("one"), std::nullopt);
  ASSERT_TRUE(sent);
  // Messages, threads and drafts draw numbers from one counter. A send without a thread takes two,
  // here 1 and 2; the reply names its thread and takes only 3.
  EXPECT_EQ(*sent, (MessageRef{"mx00000001", "tx00000002"}));
  const auto reply = p.send_raw(simple_mail("two"), "tx00000002");
  EXPECT_EQ(*reply, (MessageRef{"mx00000003", "tx00000002"}));
  // The thread id is used as given, even though no message has it yet.
  const auto elsewhere = p.send_raw(simple_mail("three"), "t-anything");
  EXPECT_EQ(elsewhere->thread_id, "t-anything");
  EXPECT_EQ(p.get_message("mx00000001")->label_ids, Ids{"SENT"});

  const auto draft = p.create_draft(simple_mail("draft"), std::nullopt);
  ASSERT_TRUE(draft);
  // The draft's message takes its number first, then the thread, then the draft itself: 5, 6, 7.
  EXPECT_EQ(*draft, (DraftRef{"dx00000007", "mx00000005", "tx00000006"}));
  EXPECT_EQ(p.get_message("mx00000005")->label_ids, Ids{"DRAFT"});

  // Updating keeps the draft id but swaps the message: the old one is deleted and a new one is
  // added under a fresh id.
  const auto updated = p.update_draft("dx00000007", simple_mail("draft 2"), "tx00000006");
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, (DraftRef{"dx00000007", "mx00000008", "tx00000006"}));
  EXPECT_EQ(p.get_message("mx00000005").error(), Error::not_found("message mx00000005"));

  ASSERT_TRUE(p.delete_draft("dx00000007"));
  EXPECT_FALSE(p.get_message("mx00000008"));
  EXPECT_EQ(p.delete_draft("dx00000007").error(), Error::not_found("draft dx00000007"));
  EXPECT_EQ(p.update_draft("d-none", "x", std::nullopt).error(), Error::not_found("draft d-none"));

  const auto h = history(p, "1");
  // The update shows as a deletion followed by an addition. A fresh provider stands at history id
  // 1, so these seven changes take ids 2 to 8.
  const std::vector<Change> want{
      HistoryChange::Added{{"mx00000001", "tx00000002"}}, HistoryChange::Added{{"mx00000003", "tx00000002"}},
      HistoryChange::Added{{"mx00000004", "t-anything"}}, HistoryChange::Added{{"mx00000005", "tx00000006"}},
      HistoryChange::Deleted{"mx00000005"},               HistoryChange::Added{{"mx00000008", "tx00000006"}},
      HistoryChange::Deleted{"mx00000008"}};
  ASSERT_EQ(h.changes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(h.changes[i].change, want[i]) << i;
  EXPECT_EQ(h.history_id, "8");
  EXPECT_EQ(p.profile()->history_id, "8");
  // The start id is exclusive: after 6 come changes 7 and 8.
  EXPECT_EQ(history(p, "6").changes.size(), 2u);
  EXPECT_EQ(history(p, "+6").changes.size(), 2u);
}

TEST(MockProvider, LabelChangesAndTheirHistory) {
  MockProvider p;
  const auto a = p.send_raw(simple_mail("a"), std::nullopt)->id;
  const auto b = p.send_raw(simple_mail("b"), std::nullopt)->id;
  ASSERT_TRUE(p.modify_labels({a, b}, {"INBOX"}, {}));
  const std::string mark = p.profile()->history_id;

  // Adding a label it has and removing one it lacks changes nothing and records nothing.
  ASSERT_TRUE(p.modify_labels({a}, {"INBOX"}, {"STARRED"}));
  EXPECT_EQ(p.profile()->history_id, mark);

  ASSERT_TRUE(p.trash({a}));
  auto h = history(p, mark);
  ASSERT_EQ(h.changes.size(), 2u);
  // One call records its additions before its removals, as two separate changes.
  EXPECT_EQ(h.changes[0].change, Change(HistoryChange::LabelsAdded{a, {"TRASH"}}));
  EXPECT_EQ(h.changes[1].change, Change(HistoryChange::LabelsRemoved{a, {"INBOX"}}));

  // Trash stays hidden, even from in:trash; untrash brings it back without the inbox.
  EXPECT_EQ(all_ids(p, std::nullopt), Ids{b});
  EXPECT_TRUE(all_ids(p, "in:trash").empty());
  ASSERT_TRUE(p.untrash({a}));
  EXPECT_EQ(p.get_message(a)->label_ids, (Ids{"SENT"}));
  EXPECT_EQ(all_ids(p, std::nullopt).size(), 2u);
  ASSERT_TRUE(p.modify_labels({b}, {"SPAM"}, {}));
  EXPECT_EQ(all_ids(p, std::nullopt), Ids{a});

  // Added labels are listed in argument order, each once.
  const std::string before = p.profile()->history_id;
  ASSERT_TRUE(p.modify_labels({a}, {"Label_2", "IMPORTANT", "Label_2"}, {}));
  EXPECT_EQ(history(p, before).changes.at(0).change,
            Change(HistoryChange::LabelsAdded{a, {"Label_2", "IMPORTANT"}}));

  // A missing id stops the call there; earlier ids keep their change.
  const std::string at = p.profile()->history_id;
  // Ids are handled in order and nothing is rolled back: a gets STARRED, "nope" stops the call,
  // and b is never reached.
  const auto r = p.modify_labels({a, "nope", b}, {"STARRED"}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::not_found("message nope"));
  EXPECT_EQ(history(p, at).changes.size(), 1u);
  const auto b_labels = p.get_message(b)->label_ids;
  EXPECT_EQ(std::count(b_labels.begin(), b_labels.end(), "STARRED"), 0);
  EXPECT_EQ(p.trash({"nope"}).error(), Error::not_found("message nope"));
  EXPECT_EQ(p.untrash({"nope"}).error(), Error::not_found("message nope"));
}

TEST(MockProvider, HistoryPagesAndExpiry) {
  MockProvider p;
  const auto id = p.send_raw(simple_mail("x"), std::nullopt)->id;
  ASSERT_TRUE(p.modify_labels({id}, {"INBOX"}, {}));
  const std::string start = p.profile()->history_id;
  // Each round ends with the labels it began with, so every call in the next round has something
  // to add and something to remove. A call without effect would record nothing and break the count
  // of 300.
  for (int i = 0; i < 75; ++i) ASSERT_TRUE(p.modify_labels({id}, {"STARRED"}, {"INBOX"}) &&
                                           p.modify_labels({id}, {"INBOX"}, {"STARRED"}));
  // 75 rounds of two calls, each call one add and one remove: 300 changes.
  auto first = history(p, start);
  EXPECT_EQ(first.changes.size(), 100u);
  EXPECT_EQ(first.next_page_token, "100");
  // The token is an offset into the changes after the start id, not a history id: 200 of 300
  // leaves exactly 100 and no further page.
  auto third = history(p, start, "200");
  EXPECT_EQ(third.changes.size(), 100u);
  EXPECT_FALSE(third.next_page_token);
  // Skipping 150 of the 300 changes leaves 150, which split into pages of 100 and 50.
  const std::string mid = std::to_string(std::stoull(start) + 150);
  auto tail = history(p, mid);
  EXPECT_EQ(tail.changes.size(), 100u);
  EXPECT_EQ(tail.next_page_token, "100");
  auto rest = history(p, mid, "100");
  EXPECT_EQ(rest.changes.size(), 50u);
  EXPECT_FALSE(rest.next_page_token);
  EXPECT_EQ(rest.history_id, p.profile()->history_id);
  // As with listings, an unreadable token means the first page, and an offset past the end gives
  // an empty page.
  EXPECT_TRUE(history(p, mid, "junk").changes.size() == 100u);
  EXPECT_TRUE(history(p, mid, "5000").changes.empty());

  const auto now = p.profile()->history_id;
  EXPECT_TRUE(history(p, now).changes.empty());
  // The current id is a valid start with nothing after it, but one higher has not been issued yet.
  // That id and text that is not a number in range are both reported as expired history.
  for (const std::string& bad : {std::to_string(std::stoull(now) + 1), std::string("abc"), std::string(""),
                                std::string("-1"), std::string("99999999999999999999999")}) {
    const auto r = p.history_since(bad, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::HistoryExpired) << bad;
  }
}

TEST_F(SampleMail, FetchAttachment) {
  MockProvider& p = *demo_;
  std::optional<SampleMessage> with_file;
  // The same seed as the fixture makes the generator repeat the same messages, so the id found
  // here exists in the shared mailbox and its original attachment data is at hand for comparison.
  SampleGen gen(42);
  while (!with_file)
    for (auto& m : gen.thread())
      if (!m.attachments.empty() && !m.invitation) with_file = m;
  const auto bytes = p.fetch_attachment(with_file->id, "att0");
  ASSERT_TRUE(bytes) << bytes.error().display();
  const std::string& want = with_file->attachments[0].data;
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), want);
  EXPECT_EQ(p.fetch_attachment(with_file->id, "att+0"), bytes);
  // These cover a wrong prefix, a missing number, a negative one, an index past the last
  // attachment and a number too large to hold. Each error repeats the id as it was passed in.
  for (const char* bad : {"attachment0", "att", "att-1", "att1", "att99999999999999999999999"})
    EXPECT_EQ(p.fetch_attachment(with_file->id, bad).error(), Error::not_found(std::string("attachment ") + bad)) << bad;
  EXPECT_EQ(p.fetch_attachment("m-none", "att0").error(), Error::not_found("message m-none"));
}

TEST(MockProvider, FetchAttachmentOfUnreadableBytes) {
  MockProvider p;
  // Sending accepts empty bytes; they fail only when an attachment is asked for and the message
  // has to be parsed.
  const auto id = p.send_raw("", std::nullopt)->id;
  const auto r = p.fetch_attachment(id, "att0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::invalid_input("unparseable message"));
  // An id of the wrong form is refused before the bytes are looked at.
  EXPECT_EQ(p.fetch_attachment(id, "x").error(), Error::not_found("attachment x"));
}

TEST(MockProvider, ConcurrentChangesGetConsecutiveHistoryIds) {
  MockProvider p;
  Ids ids;
  for (int i = 0; i < 4; ++i) ids.push_back(p.send_raw(simple_mail("c"), std::nullopt)->id);
  const std::string start = p.profile()->history_id;
  std::vector<std::thread> workers;
  // Each worker toggles a message of its own, so every call really changes a label and is
  // recorded. On a shared message two adds could meet, and the second would record nothing. The
  // index t is captured by value because the loop goes on changing it.
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        (void)p.modify_labels({ids[t]}, {"STARRED"}, {});
        (void)p.modify_labels({ids[t]}, {}, {"STARRED"});
        (void)p.list_message_ids("in:starred", std::nullopt, 10);
      }
    });
  for (auto& w : workers) w.join();
  // 4 workers * 100 rounds * 2 changes = 800; a lost or doubled id would show here.
  EXPECT_EQ(std::stoull(p.profile()->history_id), std::stoull(start) + 800);
  std::size_t total = 0;
  // Offset "0" is the first page, and following the tokens until none is left must account for all
  // 800 changes.
  for (std::optional<std::string> token = std::string("0"); token;) {
    const auto page = history(p, start, token);
    total += page.changes.size();
    token = page.next_page_token;
  }
  EXPECT_EQ(total, 800u);
}

}  // namespace
}  // namespace vorlane::mock
