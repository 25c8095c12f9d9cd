#pragma once
// The sync engine: one pass of one account, the batch fetch-and-apply through which every provider change
// enters the store, and the upkeep of message bodies.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "provider/provider.h"
#include "store/db.h"
#include "store/ingest.h"
#include "store/settings.h"

namespace vorlane {
class Ctx;
}

namespace vorlane::sync::engine {

namespace fetch {
enum class Want { Full, Headers, Labels };
}

// One provider change to make in the store, for one provider message id.
struct Op {
  enum class Kind { Fetch, Delete, LabelsAdded, LabelsRemoved, Relabel };
  Kind kind = Kind::Fetch;
  std::string id;
  // Fetch: fetch even when stored (as `want` says); delete the stored copy when the server has none;
  // the id came from the recheck list.
  bool refetch = false;
  bool delete_if_gone = false;
  bool from_recheck = false;
  fetch::Want want = fetch::Want::Full;
  std::vector<std::string> label_ids;  // LabelsAdded, LabelsRemoved

  static Op fetch(std::string id) { return Op{Kind::Fetch, std::move(id)}; }
  static Op refetch_full(std::string id, bool from_recheck) {
    Op o{Kind::Fetch, std::move(id)};
    o.refetch = o.delete_if_gone = true;
    o.from_recheck = from_recheck;
    return o;
  }
  static Op from(const HistoryChange& change);
};

using FinalStep = std::function<Status(store::Conn&)>;

// A message fetched as its header block and the server's snippet, made ready to store with its body still
// to fetch and no attachments.
store::ingest::Prepared prepare_headers(std::int64_t account_id, RawMessage header, std::string snippet);
// Stores such a message on the caller's connection, inside its transaction.
// Errors: Db.
Result<store::ingest::Ingested> ingest_headers(store::Conn& conn, std::int64_t account_id, RawMessage header,
                                               std::string snippet);

// Set once the context's stop flag is (a shutdown, or the shell replacing the core): a pass gives up between
// units of work (a listed page, a chunk, a fetch), keeping what it committed; the next pass resumes there.
bool stopping(Ctx& ctx);
// What a pass cut short that way answers. sync::sync_one records nothing for it.
Error stopped();

// Fetches what the operations need and writes them in chunks, one transaction each: of 25 operations, or as
// many as `pace` says (a backfill; each chunk's hold of the writer is reported to it). Stops before a chunk,
// and before any further fetch, once the context is stopping.
// Errors: stopped(); those of the provider and the store.
Status apply(Ctx& ctx, std::int64_t account_id, const std::vector<Op>& ops, FinalStep final_step = nullptr,
             store::Pace* pace = nullptr);

bool headers_first(Ctx& ctx);
Result<std::set<std::string>> load_recheck(store::Conn& conn, std::int64_t account_id);

// The day count of the setting; none when not positive (no window).
std::optional<std::int64_t> days(Ctx& ctx, const store::Setting<std::int64_t>& setting);
std::optional<std::string> list_query(Ctx& ctx);

Result<bool> fill_bodies(Ctx& ctx, std::int64_t account_id, bool urgent, bool limited);
Result<std::int64_t> bodies_done(Ctx& ctx, std::int64_t account_id);
Result<std::int64_t> bodies_waiting(Ctx& ctx, std::int64_t account_id);
Result<std::int64_t> local_count(Ctx& ctx, std::int64_t account_id);
Result<bool> want_bodies(Ctx& ctx, std::int64_t thread_id);
Result<std::uint64_t> evict(Ctx& ctx);
Status pack_html_once(Ctx& ctx);
// Once per profile: stored mail gets the visible text its body lacks into the full-text index; messages whose
// missing text is only in the raw message join their account's list of messages to fetch again.
Status index_search_text_once(Ctx& ctx);
Status mark_attachments(Ctx& ctx, std::int64_t account_id, const std::string& list_query_text);

// The account pass.
Result<bool> sync_account(Ctx& ctx, const std::shared_ptr<Provider>& provider, std::optional<std::uint32_t> budget);
Result<std::pair<std::string, std::optional<std::string>>> account_state(Ctx& ctx, std::int64_t account_id);
Status set_state(store::Conn& conn, std::int64_t account_id);
Status initial_recent(Ctx& ctx, std::int64_t account_id);
Status incremental(Ctx& ctx, std::int64_t account_id);
Status recheck(Ctx& ctx, std::int64_t account_id);
Result<bool> backfill(Ctx& ctx, std::int64_t account_id, std::optional<std::uint32_t> budget);

// now_ms() less `days` (not negative) days; 0 when that reaches back before the epoch.
std::int64_t days_ago(std::int64_t days);
// Cut-off of the body window in ms (0 without a window).
std::int64_t body_cutoff(Ctx& ctx);

}  // namespace vorlane::sync::engine
