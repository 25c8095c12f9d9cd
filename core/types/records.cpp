// Instantiates every record's writer and reader once, so a bad field list fails this build.
#include "types/records.h"

#include "types/event.h"

namespace vorlane {
namespace {

template <class... T>
[[maybe_unused]] void instantiate() {
  ((void)to_value(T{}), ...);
  ((void)from_value<T>(OrderedJson()), ...);
}

[[maybe_unused]] auto* const all_records =
    &instantiate<View, ThreadRow, Cursor, Page, ThreadCount, EmailAddress, AttachmentMeta, MessageDetail,
                 MessageBody, ThreadDetail, Account, Label, Split, Snippet, SavedSearch, UndoToken,
                 AttachmentUpload, Draft, DraftInput, SearchHit, SearchResults, Quota, AccountSyncStatus,
                 SyncStatus, StorageUse, LatencyBucket, BucketShare, InteractionLatency, LatencyReport, CoreEvent>;

}  // namespace
}  // namespace vorlane
