#pragma once
// The database half of ingest: fetched messages into threads, messages, labels and attachment rows.
// Never opens a transaction: callers run it inside their write transaction and roll back on error.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mime/parsed.h"
#include "provider/provider.h"
#include "store/db.h"
#include "store/pace.h"

namespace vorlane::store::ingest {

struct Ingested {
  std::int64_t message_id = 0;
  std::int64_t thread_id = 0;
};

// One parsed message with the column values that cost CPU (address lists as JSON, the packed HTML body)
// worked out ahead, so fetch workers can do it outside the write lock.
struct Prepared {
  std::int64_t account_id = 0;
  RawMessage raw;
  Parsed parsed;
  std::string to_json, cc_json;
  std::optional<std::vector<std::uint8_t>> html;
  // Written with the message when set (sync knows whether it holds the body); else a new message gets 0
  // and an existing one keeps its own.
  std::optional<std::int64_t> body_pending;
};
Prepared prepare(std::int64_t account_id, RawMessage raw, Parsed parsed);

// A message the provider moved to another thread takes along the drafts answering in its old thread when
// that thread is left empty (it is removed).
Result<Ingested> ingest(Conn& conn, std::int64_t account_id, const RawMessage& raw);
// Several messages, answered in their order; the same end state as ingesting them one by one. New messages
// are inserted a group per statement, so the full-text index takes them as one segment instead of one per
// message, and each touched thread is refreshed once.
Result<std::vector<Ingested>> ingest_batch(Conn& conn, std::span<const Prepared> items);

// The pace of a bulk ingest (the backfill of a mailbox): a transaction of 25 messages rewrites a leaf of
// every index and writes a full-text segment for a handful of messages; larger ones share those writes, but
// each holds the writer longer, so each step takes as many messages as fit in Pace's target. Quick steps
// (new mail while the user works) keep the smallest.
inline constexpr std::size_t kStepMin = 25;
inline constexpr std::size_t kStepMax = 800;
inline Pace bulk_pace() { return Pace(kStepMin, kStepMax); }

}  // namespace vorlane::store::ingest
