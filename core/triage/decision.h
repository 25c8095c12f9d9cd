#pragma once
// Which split a message goes to, the sentence that says why and how sure it is. The chain: triage off, the
// user's own moves, the user's own mail and threads, then what was learned (a moved sender, a split's
// description, the model), then fixed rules over the signals. A learned guess under 0.7 never takes mail
// out of people.
//
//   auto env = VL_TRY(triage::Env::load(conn, embedder));                      // once per batch
//   auto c = VL_TRY(triage::classify_with(env, conn, embedder, message_id));   // decides and stores
//   auto threads = VL_TRY(triage::classify_messages(conn, embedder, ids));     // new mail, in the caller's tx
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "context/ctx.h"
#include "provider/embedder.h"
#include "store/db.h"
#include "triage/model.h"
#include "triage/signals.h"
#include "types/records.h"

namespace vorlane::triage {

struct Decision {
  std::string split_id;
  std::string reason;
  float confidence = 1.0f;
  bool operator==(const Decision&) const = default;
};
// people, the reason, 1.0.
Decision decision(std::string reason);
Decision decision(std::string split_id, std::string reason, float confidence);

// A learned guess below this stays in people.
inline constexpr float kMoveConfidence = 0.7f;
// A split's description decides from this score on.
inline constexpr float kDescriptionScore = 0.35f;

// What happens when no usable model is stored and training one fails.
enum class Untrained {
  Fail,      // the error is the caller's
  UseRules,  // the batch is decided without the model; the worker trains later
};

// Everything a batch of decisions reads, loaded once; read-only while used.
struct Env {
  std::vector<Split> splits;
  std::vector<std::pair<std::string, std::vector<float>>> descriptions;  // split id, embedded description
  std::optional<model::Model> model;  // only with triage and learning on
  std::size_t dim = 0;
  bool enabled = true;
  bool learned = true;

  // Trains and stores a model on this connection when none of the embedder's dimension is stored.
  // Errors: Db; the embedder's while training (unless UseRules).
  static Result<Env> load(store::Conn& conn, Embedder& embedder, Untrained untrained = Untrained::Fail);
  // The split's name; the id itself when no split has it.
  std::string name(std::string_view split_id) const;
  bool has_split(std::string_view split_id) const;
  // The split when it is people or sure enough; otherwise people with "Might be {name}, ...".
  Decision keep_or_move(std::string split_id, std::string reason, float confidence) const;
};

// Decides without writing.
// Errors: Db.
Result<Decision> decide_facts(const Env& env, store::Conn& conn, Embedder& embedder, std::int64_t message_id,
                              const signals::MsgFacts& facts, const signals::SenderHistory& history);
// Names the model's strongest evidence for the class: a signal when its weight beats the vector's share,
// else "Similar to mail you keep in {name}.".
std::string reason_for(const model::Class& c, std::span<const float> features, std::size_t dim,
                       std::string_view name);

struct Classified {
  Decision decision;
  bool changed = false;  // the message's split or reason (or, for the user's own, its thread) changed
  std::int64_t thread_id = 0;
};
// Decides and stores; refreshes the thread when something changed.
// Errors: NotFound "message {id}"; Db.
Result<Classified> classify_with(const Env& env, store::Conn& conn, Embedder& embedder, std::int64_t message_id);
// Env::load, then classify_with.
// Errors: as those.
Result<Decision> classify_message(store::Conn& conn, Embedder& embedder, std::int64_t message_id);
// New mail, in the caller's transaction: the threads whose rows changed, ascending. A model that cannot be
// trained now leaves the batch to the rules rather than failing it.
// Errors: NotFound "message {id}"; Db (the first error ends the batch).
Result<std::vector<std::int64_t>> classify_messages(store::Conn& conn, Embedder& embedder,
                                                    const std::vector<std::int64_t>& message_ids);
// The stored reason; a message without one is classified now (in its own write transaction).
// Errors: NotFound "message {id}"; InvalidInput "no embedding model is installed" (to classify); Db; the
// embedder's while training.
Result<std::string> explain_triage(Ctx& ctx, std::int64_t message_id);
// Re-decides every message of an inbox thread, a page per write transaction (0 counts as 1), publishing
// threadsChanged per page that changed something; answers how many decisions changed (none without an
// embedder).
// Errors: Db; the embedder's while training (pages before stay).
Result<std::uint64_t> reclassify_all(Ctx& ctx, std::uint32_t page);

}  // namespace vorlane::triage
