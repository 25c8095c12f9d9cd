// The records as the core writes them, held in core/tests/data/records.json: the page's own test
// reads the same file into its TypeScript types, so a field added, renamed or retyped on one side
// fails on the other. Each record appears filled in (every optional set) and as a default value
// (every optional null, every list empty); a tagged union appears once per variant.
//
// After a deliberate change of a record: VL_UPDATE_GOLDEN=1 ctest -R RecordsGolden, then update the
// page's types until its contract test passes.
#include <gtest/gtest.h>

#include "support/golden.h"
#include "types/event.h"
#include "types/records.h"

namespace vorlane {
namespace {

// The values may differ in type, since to_value turns each one into JSON separately. The fold over
// the comma operator runs left to right, so the array keeps the order of the arguments.
template <class... T>
OrderedJson samples(const T&... values) {
  OrderedJson list = OrderedJson::array();
  (list.push_back(to_value(values)), ...);
  return list;
}

OrderedJson records() {
  const EmailAddress ann{"Ann O'Neil", "ann@example.com"};
  // Members are set by position, so a field added in the middle of a record shifts the values
  // after it. The row's snoozedUntil, 1700003600000, lies 3600000 after its lastDate, which keeps
  // the two apart in the file. This row is reused in Page, ThreadDetail and SearchHit, so changing
  // it changes each of those entries.
  const ThreadRow row{7,     2,     "Plans", "Ann", "ann@example.com", "see you", 1700000000000, 3,
                      true,  true,  "people", 1700003600000, true, false, true};
  const AttachmentMeta file{9, "plan.pdf", "application/pdf", 1234, true, "logo@x"};
  const MessageDetail message{70,  7, ann, {ann}, {ann}, "Plans", 1700000000000, "see you", true, {"INBOX"},
                              {file}, "<mailto:u@example.com>", true, true};
  // Carries 70, the id of the message above, whose own thread id 7 is that of the row.
  // ThreadDetail below is therefore a consistent set: one thread, its message and that message's
  // body.
  const MessageBody body{70, "<p>Hi</p>", true};
  const SearchHit hit{row, 70, "<mark>plans</mark>", 0.5, true, true};
  const AttachmentUpload upload{"a.txt", "text/plain", 2, "aGk="};
  const Quota quota{5, 6000, 60};
  const AccountSyncStatus status{2, "ready", 1700000000000, "quota exceeded", 4, quota};
  const BucketShare share{LatencyBucket::Ok, 3, 0.25};
  const InteractionLatency latency{"next", 3, 12.5, 40.25};

  // An ordered object keeps keys as they are inserted. The order of the assignments below is thus
  // the order in the file, and moving one changes the compared text even if no record changed.
  OrderedJson all = OrderedJson::object();
  all["View"] = samples(View::inbox(), View::split("people"), View::label("Label_1"), View::snoozed(), View::sent(),
                        View::drafts(), View::search("from:ann"));
  all["Cursor"] = samples(Cursor{1700000000000, 7});
  all["ThreadRow"] = samples(row, ThreadRow{});
  all["Page"] = samples(Page{{row}, Cursor{1700000000000, 7}}, Page{});
  all["ThreadCount"] = samples(ThreadCount{12, 3});
  all["EmailAddress"] = samples(ann, EmailAddress{});
  all["AttachmentMeta"] = samples(file, AttachmentMeta{});
  all["MessageDetail"] = samples(message, MessageDetail{});
  all["MessageBody"] = samples(body);
  all["ThreadDetail"] = samples(ThreadDetail{row, {message}, body}, ThreadDetail{});
  all["Account"] = samples(Account{2, "gmail", "ann@example.com", "Ann", "ready", 1700000000000}, Account{});
  all["Label"] = samples(Label{2, "Label_1", "Work", LabelKind::User, "#ff0000"}, Label{});
  all["Split"] = samples(Split{"news", "News", 2, false, "from:news", "Newsletters"}, Split{});
  all["Snippet"] = samples(Snippet{3, "Thanks", "ty", "Thank you, {first_name}!"}, Snippet{});
  all["SavedSearch"] = samples(SavedSearch{4, "Unread", "is:unread"});
  all["UndoToken"] = samples(UndoToken{"u-1", "Archived.", 1700000030000});
  all["AttachmentUpload"] = samples(upload);
  all["Draft"] = samples(Draft{5, 2, 7, {ann}, {ann}, {ann}, "Re: Plans", "Yes.", 1700000060000, "scheduled",
                               1700000000000, 70, {upload}, {"plan.pdf"}},
                         Draft{});
  // The last member needs both pairs of braces: the attachments are an optional list, so the outer
  // pair fills the optional and the inner one is the list with its single upload. DraftInput{}
  // gives the absent case.
  all["DraftInput"] = samples(DraftInput{5, 2, 7, 70, {ann}, {ann}, {ann}, "Re: Plans", "Yes.", "<p>Yes.</p>", {{upload}}},
                              DraftInput{});
  all["SearchHit"] = samples(hit, SearchHit{});
  all["SearchResults"] = samples(SearchResults{"plans", {hit}, true, 12.5, "plan"}, SearchResults{});
  all["Quota"] = samples(quota);
  all["AccountSyncStatus"] = samples(status, AccountSyncStatus{});
  all["SyncStatus"] = samples(SyncStatus{{status}, 2, 1, false, "bge-small-en-v1.5"}, SyncStatus{});
  all["StorageUse"] = samples(StorageUse{1, 2, 3, 4, 5, 6, 7});
  all["LatencyBucket"] = samples(LatencyBucket::Fast, LatencyBucket::Ok, LatencyBucket::Slow, LatencyBucket::Terrible);
  all["BucketShare"] = samples(share);
  all["InteractionLatency"] = samples(latency);
  all["LatencyReport"] = samples(LatencyReport{3, {share}, {latency}}, LatencyReport{});
  // The kinds with an optional part appear both ways: sync_progress with total 100 and without
  // one, send_state with an error text and without one. The file so shows the page that both a
  // value and null can arrive.
  all["CoreEvent"] = samples(CoreEvent::threads_changed({7, 8}), CoreEvent::labels_changed(2),
                             CoreEvent::sync_progress(2, "initial", 10, 100), CoreEvent::sync_progress(2, "idle", 0),
                             CoreEvent::send_state(5, SendState::Failed, "no network"),
                             CoreEvent::send_state(5, SendState::Sent), CoreEvent::error("outbox: boom"),
                             CoreEvent::status_changed());
  return all;
}

TEST(RecordsGolden, TheCoreWritesWhatTheFileHolds) {
  // Text is compared, so the indentation of two and the final newline are part of the format.
  // Changing either one makes the test fail although the data is the same.
  VL_EXPECT_GOLDEN(support::source_file("core/tests/data/records.json"), records().dump(2) + "\n",
                   "then make the page's types read it (its records contract test).");
}

}  // namespace
}  // namespace vorlane
