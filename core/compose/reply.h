#pragma once
// Reply, reply-all and forward: a new draft started from a stored message, in its account and thread and
// answering it (so it is sent with In-Reply-To and References). Plain text only: the quoted or forwarded
// text goes into the body text. The message is read on the reader connection, then the draft is saved
// through save_with in its own transaction; nothing is written when either step fails.
//
//   Draft r = VL_TRY(compose::reply(ctx, message_id, /*all=*/true));   // sender, the other recipients, quote
//   Draft f = VL_TRY(compose::forward(ctx, message_id));               // no recipients, its file attachments
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "context/ctx.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::compose {

// A stored message as reply and forward need it.
struct Original {
  std::int64_t account_id = 0;
  std::string own_address;  // the account's address, fully lower-cased
  std::int64_t thread_id = 0;
  EmailAddress sender;      // an empty stored name gives no name
  std::vector<EmailAddress> to;
  std::vector<EmailAddress> cc;
  std::optional<std::string> reply_to;
  std::string subject;
  std::string body_text;
  std::int64_t date = 0;    // the Date header, else the provider's receive time (ms)
};

// Errors: InvalidInput "the text of this message is still being copied; try again in a moment" (its body
// is not fetched yet); NotFound "message {id}"; Db.
Result<Original> load_original(store::Conn& conn, std::int64_t message_id);
// "{prefix}: {subject}" with the subject trimmed, unless it already starts with "re:" (for the prefix "Re")
// or "fwd:"/"fw:" (for any other), in any ASCII letter case: then the trimmed subject alone.
std::string prefixed_subject(std::string_view prefix, std::string_view subject);
// "Name <address>", or the address alone without a name (an empty name still gives the first form). For
// message text only: nothing parses it back as an address.
std::string display(const EmailAddress& address);
// "YYYY-MM-DD HH:MM UTC" for milliseconds since the epoch, seconds dropped (floored, so times before the
// epoch fall in the right minute).
std::string date_text(std::int64_t ms);

// A new draft answering the message: to its reply-to address, else its sender (to its To list when the
// sender is the account itself); `all` adds its To and Cc. The own address and repeated addresses are
// dropped, first occurrence kept, compared fully lower-cased.
// Errors: those of load_original and of save_with.
Result<Draft> reply(Ctx& ctx, std::int64_t message_id, bool all);
// A new draft forwarding the message's text and its attachments that are not inline, in id order.
// Errors: those of load_original and of save_with; Db.
Result<Draft> forward(Ctx& ctx, std::int64_t message_id);

}  // namespace vorlane::compose
