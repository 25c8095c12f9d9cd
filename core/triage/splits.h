#pragma once
// The splits mail is sorted into: six built in (people is the main inbox), the rest the user's own. Saving
// creates or changes one, deleting one re-decides its mail at once; the list itself is store::list_splits.
//
//   auto s = VL_TRY(triage::save_split(ctx, Split{.name = "Travel", .position = 6}));   // id "travel"
//   VL_CHECK(triage::delete_split(ctx, s.id, triage::decide_now));                      // its mail re-decided
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "context/ctx.h"
#include "provider/embedder.h"
#include "store/db.h"
#include "types/records.h"

namespace vorlane::triage {

inline constexpr std::size_t kMaxSplitName = 40;          // Unicode scalar values, after trimming
inline constexpr std::size_t kMaxSplitDescription = 200;

// Decides the messages on the caller's connection, inside its transaction, with one decision environment
// for the whole list; answers the threads whose rows changed, ascending, without repeats.
using Classify = std::function<Result<std::vector<std::int64_t>>(
    store::Conn&, const std::shared_ptr<Embedder>&, const std::vector<std::int64_t>& message_ids)>;
// A Classify that cannot decide yet: the messages lose their decision (split, reason and confidence become
// NULL), so they show in people and the next classification of unclassified mail decides them. Answers the
// threads of the messages that had one.
// Errors: Db.
Result<std::vector<std::int64_t>> forget_decisions(store::Conn& conn, const std::shared_ptr<Embedder>& embedder,
                                                   const std::vector<std::int64_t>& message_ids);
// The Classify of the core: classify_messages with the embedder; without one (none installed yet),
// forget_decisions, and the triage worker decides them once an embedder is there.
// Errors: those of classify_messages or forget_decisions.
Result<std::vector<std::int64_t>> decide_now(store::Conn& conn, const std::shared_ptr<Embedder>& embedder,
                                             const std::vector<std::int64_t>& message_ids);

// The id candidate of a (trimmed) name: lower-cased, every character but ASCII letters and digits a
// separator, the pieces joined by "-"; "split" when nothing is left ("Café" gives "caf").
std::string slug(std::string_view name);
// The split with exactly this id.
// Errors: Db.
Result<std::optional<Split>> get_split(store::Conn& conn, std::string_view id);
// Creates (empty id: a unique id from the name's slug) or changes a split and answers it as stored; a
// built-in split takes only its name and position. Publishes nothing and re-decides nothing.
// Errors: InvalidInput "a split name is 1 to 40 characters", "a split description is one sentence of at
// most 200 characters" (nothing written); NotFound "split {id}" when it cannot be read back; Db.
Result<Split> save_split(Ctx& ctx, const Split& split);
// Deletes a user split with its model row and examples, releases the senders moved to it and re-decides
// its mail, all in one transaction; then threadsChanged for the threads whose rows changed.
// Errors: NotFound "split {id}"; InvalidInput "built-in splits cannot be deleted"; those of `classify`; Db.
Status delete_split(Ctx& ctx, std::string_view id, const Classify& classify);
// One threadsChanged with the ids ascending; nothing for an empty set.
void emit_threads(Ctx& ctx, const std::set<std::int64_t>& thread_ids);

}  // namespace vorlane::triage
