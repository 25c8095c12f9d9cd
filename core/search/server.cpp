/*
 * Asks each account's provider for the query's matches and turns every match into a hit built from
 * the store. A match already stored is used as it is; a missing one is fetched with no connection
 * held, then ingested and classified in one write transaction, so a failed classify leaves no
 * commit. The loop shares two collections across accounts: the threads already shown, which keep a
 * thread to one hit, and the threads of newly stored mail, announced in a single event after the
 * last account.
 */
#include "search/server.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "search/search.h"
#include "store/accounts.h"
#include "store/ingest.h"
#include "store/mail.h"
#include "sync/engine.h"

namespace vorlane::search {
namespace {

// A message the provider found, as the store holds it.
struct Found {
  std::int64_t thread_id = 0;
  std::int64_t message_id = 0;
};

Result<std::optional<Found>> stored(store::Conn& conn, std::int64_t account_id, const std::string& provider_id) {
  auto m = VL_TRY(store::find_message(conn, account_id, provider_id));
  if (!m) return std::optional<Found>();
  return std::optional<Found>(Found{m->thread_id, m->id});
}

// Fetches a message the store lacks (headers when the provider offers them); none when the provider no
// longer has it.
Result<std::optional<std::pair<RawMessage, std::optional<std::string>>>> fetch(Provider& p, const std::string& id) {
  using Out = std::optional<std::pair<RawMessage, std::optional<std::string>>>;
  // Three outcomes: an error, a value holding headers and snippet, or an empty value, which falls
  // through to the full message. The caller tells the two kinds apart by whether the snippet is
  // set.
  auto headers = p.get_headers(id);
  if (!headers) {
    if (headers.error().kind() == Error::Kind::NotFound) return Out();
    return fail(std::move(headers).error());
  }
  if (*headers) return Out(std::pair{std::move((*headers)->first), std::optional<std::string>(std::move((*headers)->second))});
  auto full = p.get_message(id);
  if (!full) {
    if (full.error().kind() == Error::Kind::NotFound) return Out();
    return fail(std::move(full).error());
  }
  return Out(std::pair{std::move(*full), std::optional<std::string>()});
}

}  // namespace

Result<SearchResults> search_server(Ctx& ctx, std::string_view query_text, std::uint32_t limit,
                                    const triage::Classify& classify) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Account> accounts;
  {
    auto db = ctx.read();
    accounts = VL_TRY(store::list_accounts(*db));
  }
  if (accounts.empty()) return fail(Error::not_found("account"));
  const auto terms = query::parse(query_text).highlight_terms();
  // Applied per account: a limit of 0 becomes 1 and 500 becomes 100, so two accounts can together
  // yield up to 200 hits.
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxServerHits);
  const std::string text(query_text);

  SearchResults out{text, {}, true, 0, std::nullopt};
  std::set<std::int64_t> shown;
  std::vector<std::int64_t> changed;
  for (const auto& account : accounts) {
    auto provider = ctx.provider(account.id);
    if (!provider) continue;
    const auto refs = VL_TRY((*provider)->search(text, limit));
    for (const auto& ref : refs) {
      std::optional<Found> found;
      {
        auto db = ctx.read();
        found = VL_TRY(stored(*db, account.id, ref.id));
      }
      if (!found) {
        auto fetched = VL_TRY(fetch(**provider, ref.id));
        if (!fetched) continue;
        const auto embedder = ctx.embedder();
        auto db = ctx.write();
        store::Conn& conn = *db;
        auto tx = VL_TRY(conn.transaction());
        // Looked up again under the write connection, because another writer may have stored the
        // message while it was being fetched. If so, the fetched copy is dropped and nothing is
        // ingested twice.
        found = VL_TRY(stored(conn, account.id, ref.id));
        if (!found) {
          auto& [raw, snippet] = *fetched;
          const auto in = snippet ? VL_TRY(sync::engine::ingest_headers(conn, account.id, std::move(raw), std::move(*snippet)))
                                  : VL_TRY(store::ingest::ingest(conn, account.id, raw));
          VL_CHECK(classify(conn, embedder, {in.message_id}));
          VL_CHECK(tx.commit());
          found = Found{in.thread_id, in.message_id};
          changed.push_back(in.thread_id);
        }
      }
      if (shown.contains(found->thread_id)) continue;
      auto db = ctx.read();
      auto h = VL_TRY(hit(*db, found->thread_id, found->message_id, terms, 0));
      // A message gone since it was found leaves its thread to a later message of the provider's answer.
      if (!h) continue;
      // Marked only once a hit was built, so a failed attempt doesn't block the thread's other
      // messages.
      shown.insert(found->thread_id);
      h->remote = true;
      out.hits.push_back(std::move(*h));
    }
  }
  if (!changed.empty()) ctx.emit(CoreEvent::threads_changed(std::move(changed)));
  out.took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return out;
}

}  // namespace vorlane::search
