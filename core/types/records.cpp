// Instantiates every record's writer and reader once, so a bad field list fails this build.
#include "types/records.h"

#include "types/event.h"

namespace vorlane {

// Visits the payload with one overload per alternative, so a new alternative without its own
// overload does not compile. Sent and Drafts have no prefix of their own and share the keys of the
// labels SENT and DRAFT.
std::optional<std::string> View::key() const {
  struct Key {
    std::optional<std::string> operator()(const Inbox&) const { return "inbox"; }
    std::optional<std::string> operator()(const Split& s) const { return "split:" + s.id; }
    std::optional<std::string> operator()(const Label& l) const { return "label:" + l.id; }
    std::optional<std::string> operator()(const Snoozed&) const { return "snoozed"; }
    std::optional<std::string> operator()(const Sent&) const { return "label:SENT"; }
    std::optional<std::string> operator()(const Drafts&) const { return "label:DRAFT"; }
    std::optional<std::string> operator()(const Search&) const { return std::nullopt; }
  };
  return std::visit(Key{}, payload);
}

namespace {

// Needs each T to be default-constructible. The null passed to from_value is there for its type
// only, since the function is never called.
template <class... T>
[[maybe_unused]] void instantiate() {
  ((void)to_value(T{}), ...);
  ((void)from_value<T>(OrderedJson()), ...);
}

// Taking the address is enough to make the compiler generate both directions for each listed
// record; a new record has to be added here to be covered.
[[maybe_unused]] auto* const all_records =
    &instantiate<View, ThreadRow, Cursor, Page, ThreadCount, EmailAddress, AttachmentMeta, MessageDetail,
                 MessageBody, ThreadDetail, Account, Label, Split, Snippet, SavedSearch, UndoToken,
                 AttachmentUpload, Draft, DraftInput, SearchHit, SearchResults, Quota, AccountSyncStatus,
                 SyncStatus, StorageUse, LatencyBucket, BucketShare, InteractionLatency, LatencyReport, CoreEvent>;

}  // namespace
}  // namespace vorlane
