#pragma once
// Snippets: reusable pieces of text for the composer, local to the profile (never synchronised, no
// account). A body may hold the recipient placeholders {first_name}, {last_name}, {name} and {email},
// matched exactly; anything else in braces stays as typed. Compose owns the snippets table.
//
//   Snippet s = VL_TRY(compose::save_snippet(ctx, {0, "Thanks", std::nullopt, "Thanks, {first_name}!"}));
//   std::string text = VL_TRY(compose::expand_snippet_by_id(ctx, s.id, {"Ada Lovelace", "ada@example.com"}));
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "context/ctx.h"
#include "types/records.h"

namespace vorlane::compose {

// Every snippet, by name (byte order), then id.
// Errors: Db.
Result<std::vector<Snippet>> list_snippets(Ctx& ctx);
// Stores a new snippet (id 0) or replaces the fields of one; name, shortcut and body are kept exactly as
// given. Answers the snippet with its id.
// Errors: InvalidInput "snippet needs a name" (blank name); NotFound "snippet {id}"; Db.
Result<Snippet> save_snippet(Ctx& ctx, const Snippet& snippet);
// Errors: NotFound "snippet {id}"; Db.
Status delete_snippet(Ctx& ctx, std::int64_t id);
// The stored body expanded for the recipient.
// Errors: NotFound "snippet {id}"; Db.
Result<std::string> expand_snippet_by_id(Ctx& ctx, std::int64_t id, const EmailAddress& to);
// The body with its placeholders filled from the recipient; values are not scanned again, and a "{" with
// no "}" after it leaves the rest as it is.
std::string expand_snippet(std::string_view body, const EmailAddress& to);

}  // namespace vorlane::compose
