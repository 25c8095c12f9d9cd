#pragma once
// The provider's copy of each draft, brought up to date by the outbox worker: "draft_upsert" rows run
// sync_draft, "draft_delete" rows delete_remote_draft. Both read the draft when they run, so one row carries
// its latest content; retries and giving up are the worker's.
//
// A copy is created only under a Message-ID first kept in the claimed row ("vl.draft.{unique}@{domain}"),
// and a row that runs again without a stored copy id first asks the provider for that Message-ID: a create
// whose answer was lost is adopted, never made twice. Every update carries a fresh Message-ID.
#include <string_view>

#include "actions/outbox.h"
#include "base/error.h"
#include "context/ctx.h"

namespace vorlane::compose {

// The Message-ID prefix of draft copies.
inline constexpr std::string_view kDraftIdPrefix = "vl.draft.";

// Uploads the draft of a claimed "draft_upsert" row: updates the stored copy (NotFound: a new copy), else
// creates one; stores the copy's id whatever the draft's state is by then. A missing draft, or one that is
// not "editing" or "failed", succeeds without a call.
// Errors: those of load_data and build_mime; Auth (not signed in); the provider's; Db.
Status sync_draft(Ctx& ctx, const actions::outbox::OutboxRow& row);

// Deletes the draft's copy (an answer NotFound counts as deleted), and any copy a create left whose answer
// was lost (looked up by the Message-ID its row kept), then the draft's row if it is "deleted" or "sent". A
// missing row succeeds without a call.
// Errors: Auth; the provider's (the row stays for the retry); Db.
Status delete_remote_draft(Ctx& ctx, std::int64_t draft_id);

}  // namespace vorlane::compose
