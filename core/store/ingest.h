#pragma once
// The database half of ingest: one fetched message into threads, messages, labels and attachment rows.
// Never opens a transaction: callers run it inside their write transaction and roll back on error.
#include <cstdint>
#include <utility>

#include "error/error.h"
#include "mime/parsed.h"
#include "provider/provider.h"
#include "store/db.h"

namespace vorlane::store::ingest {

struct Ingested {
  std::int64_t message_id = 0;
  std::int64_t thread_id = 0;
};

Result<Ingested> ingest(Conn& conn, std::int64_t account_id, const RawMessage& raw);
// Same, with the message already parsed (callers that also need the parse, e.g. for embedding).
Result<Ingested> ingest_parsed(Conn& conn, std::int64_t account_id, const RawMessage& raw, const Parsed& parsed);

}  // namespace vorlane::store::ingest
