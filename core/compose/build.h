#pragma once
// The message of a draft, as sent and as copied to the provider: its data turned into RFC 5322 bytes with
// a Message-ID the caller chooses. Files are read and forwarded attachments fetched at every build, with no
// connection held.
//
//   std::string raw = VL_TRY(compose::build_draft_mime(ctx, draft_id, "vl.0123...@example.com"));
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "compose/drafts.h"
#include "context/ctx.h"

namespace vorlane::compose {

// From, Subject, Date (now), Message-ID, the text body, To, Cc, Bcc, the HTML body, In-Reply-To and
// References (only for a reply), then the attachments in order.
// Errors: Io (a file that cannot be read); Auth (no provider for a forwarded attachment's account) and the
// provider's errors; InvalidInput for a value no header can carry.
Result<std::string> build_mime(Ctx& ctx, const DraftData& data, std::string_view message_id);
// Loads the draft on the read connection, then builds it without the lock.
// Errors: those of load_data (NotFound "draft {id}") and build_mime.
Result<std::string> build_draft_mime(Ctx& ctx, std::int64_t draft_id, std::string_view message_id);

}  // namespace vorlane::compose
