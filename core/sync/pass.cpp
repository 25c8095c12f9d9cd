// One sync pass of one account: labels, first 30 days, history, recheck, bodies, backfill and upkeep.
#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "actions/outbox.h"
#include "context/ctx.h"
#include "store/accounts.h"
#include "store/mail.h"
#include "store/schema.h"
#include "store/settings.h"
#include "sync/engine.h"
#include "sync/sync.h"

namespace vorlane::sync::engine {
namespace {

// An existing account keeps its stored kind and display name; both are used only when the email
// has no row yet. Lookup and insert share one hold of the writer.
Result<std::int64_t> ensure_account(Ctx& ctx, const Profile& profile, std::string_view kind) {
  auto db = ctx.write();
  if (auto id = VL_TRY(store::account_id_of(*db, profile.email))) return *id;
  return store::upsert_account(*db, kind, profile.email, profile.display_name);
}

// Orders by id alone, so that two label lists can be compared whatever order the server or the
// store returned them in.
bool label_less(const ProviderLabel& a, const ProviderLabel& b) { return a.id < b.id; }

// Fetches the server's labels before taking any store connection, and writes only when the two
// sorted lists differ, so an ordinary pass neither takes the writer here nor emits an event.
Status refresh_labels(Ctx& ctx, std::int64_t account_id) {
  auto provider = VL_TRY(ctx.provider(account_id));
  auto fresh = VL_TRY(provider->list_labels());
  provider.reset();
  std::stable_sort(fresh.begin(), fresh.end(), label_less);
  std::vector<ProviderLabel> stored;
  {
    auto db = ctx.read_bg();
    for (auto& l : VL_TRY(store::list_labels(*db))) {
      if (l.account_id != account_id) continue;
      // Stored labels take the provider's form, with the kind reduced to a user-or-not flag, so
      // that the lists compare directly.
      stored.push_back({l.id, l.name, l.color, l.kind == LabelKind::User});
    }
  }
  std::stable_sort(stored.begin(), stored.end(), label_less);
  if (stored == fresh) return {};
  {
    auto db = ctx.write();
    auto tx = VL_TRY(db->transaction());
    VL_CHECK(store::replace_labels(*db, account_id, fresh));
    VL_CHECK(tx.commit());
  }
  // Emitted after the commit, so a listener that reads the labels at once finds the new ones.
  ctx.emit(CoreEvent::labels_changed(account_id));
  return {};
}

// Publishes `phase` with the bodies stored and the bodies stored plus those still waiting.
Status report_bodies(Ctx& ctx, std::int64_t account_id, const char* phase) {
  // The clamp comes before the cast: a negative count would turn into a huge unsigned number. With
  // 40 bodies stored and 10 waiting, the report is 40 of 50.
  const auto done = static_cast<std::uint64_t>(std::max<std::int64_t>(0, VL_TRY(bodies_done(ctx, account_id))));
  const auto waiting = static_cast<std::uint64_t>(std::max<std::int64_t>(0, VL_TRY(bodies_waiting(ctx, account_id))));
  progress(ctx, account_id, phase, done, done + waiting);
  return {};
}

Status report_stored(Ctx& ctx, std::int64_t account_id, const char* phase) {
  auto n = VL_TRY(local_count(ctx, account_id));
  progress(ctx, account_id, phase, static_cast<std::uint64_t>(n), std::nullopt);
  return {};
}

// A per-account setting holding a JSON text; anything else reads as none.
Result<std::optional<std::string>> text_setting(Ctx& ctx, const std::string& key, bool* present = nullptr) {
  // `present` tells a missing key from one whose value is not a string; the returned optional is
  // empty in both cases.
  auto db = ctx.read_bg();
  auto v = VL_TRY(store::get_setting(*db, key));
  if (present) *present = v.has_value();
  if (v && v->is_string()) return std::optional<std::string>{v->get<std::string>()};
  return std::optional<std::string>{};
}

// Fallback for an expired history cursor: lists the mailbox within the window, compares it with
// the stored ids and turns the differences into operations.
Status reconcile(Ctx& ctx, std::int64_t account_id) {
  progress(ctx, account_id, "reconcile", 0, std::nullopt);
  std::string cursor;
  {
    // The cursor is taken before listing. Changes made during the listing then lie after it and
    // reach the next incremental run; a cursor taken afterwards would skip them.
    auto provider = VL_TRY(ctx.provider(account_id));
    cursor = VL_TRY(provider->profile()).history_id;
  }
  const auto query = list_query(ctx);
  std::int64_t cutoff = 0;
  // Compares one day less than the window, so mail at its edge that the query has just stopped
  // listing is not taken for missing. A 30-day window checks stored mail of the last 29 days;
  // without a window the cutoff is 0.
  if (auto d = days(ctx, store::settings::kListDays)) cutoff = days_ago(*d - 1);
  std::vector<std::string> listed;
  std::optional<std::string> token;
  do {
    if (stopping(ctx)) return fail(stopped());
    auto provider = VL_TRY(ctx.provider(account_id));
    auto page = VL_TRY(provider->list_message_ids(query, token, 500));
    for (auto& r : page.refs) listed.push_back(std::move(r.id));
    token = page.next_page_token;
  } while (token);
  std::vector<std::string> stored_list;
  {
    auto db = ctx.read();
    stored_list = VL_TRY(store::provider_message_ids_since(*db, account_id, cutoff));
  }
  std::set<std::string> stored(stored_list.begin(), stored_list.end());
  std::set<std::string> seen;
  std::vector<Op> ops;
  for (const auto& id : listed) {
    // An id repeated across pages yields one operation only.
    if (!seen.insert(id).second) continue;
    ops.push_back(stored.contains(id) ? Op{Op::Kind::Relabel, id} : Op::fetch(id));
  }
  for (const auto& id : stored_list) {
    // Absence from the list is no proof of deletion, so the message is asked for by id and its
    // stored copy goes only if the server has none.
    if (!seen.contains(id)) ops.push_back(Op::refetch_full(id, false));
  }
  // Set to idle, not backfill, since the whole list has just been gone through.
  return apply(ctx, account_id, ops, [&](store::Conn& c) { return store::restart_sync(c, account_id, "idle", cursor); });
}

}  // namespace

Result<std::pair<std::string, std::optional<std::string>>> account_state(Ctx& ctx, std::int64_t account_id) {
  auto db = ctx.read_bg();
  auto cursor = VL_TRY(store::sync_cursor(*db, account_id));
  return std::pair{std::move(cursor.state), std::move(cursor.history_id)};
}

Status set_state(store::Conn& conn, std::int64_t account_id) {
  // No page token: the backfill starts from the first page of the list.
  return store::set_sync_state(conn, account_id, "backfill", std::nullopt);
}

// The page token is not stored. A run cut short leaves the state at "initial", and the next pass
// lists from the first page again; plain fetch operations do not ask for stored messages a second
// time.
Status initial_recent(Ctx& ctx, std::int64_t account_id) {
  progress(ctx, account_id, "initial", 0, std::nullopt);
  std::optional<std::string> token;
  for (;;) {
    if (stopping(ctx)) return fail(stopped());
    MessageIdPage page;
    {
      auto provider = VL_TRY(ctx.provider(account_id));
      page = VL_TRY(provider->list_message_ids(std::string("newer_than:30d"), token, 500));
    }
    std::vector<Op> ops;
    for (const auto& r : page.refs) ops.push_back(Op::fetch(r.id));
    FinalStep final;
    // Only the last page moves the account on to backfill.
    if (!page.next_page_token) final = [&](store::Conn& c) { return set_state(c, account_id); };
    VL_CHECK(apply(ctx, account_id, ops, final));
    VL_CHECK(report_stored(ctx, account_id, "initial"));
    if (!page.next_page_token) break;
    token = page.next_page_token;
  }
  return report_stored(ctx, account_id, "inbox_ready");
}

// Needs a stored history cursor. Each page is asked for from that same cursor plus a page token,
// and the new cursor is saved only with the last page, so an interrupted run replays its changes
// from the start.
Status incremental(Ctx& ctx, std::int64_t account_id) {
  auto [state, history] = VL_TRY(account_state(ctx, account_id));
  if (!history) return fail(Error::invalid_input("account has no history cursor"));
  std::optional<std::string> token;
  std::optional<std::string> cursor;
  for (;;) {
    if (stopping(ctx)) return fail(stopped());
    // This initial error is never returned: either VL_TRY leaves the function or history_since
    // overwrites it.
    Result<HistoryPage> page = fail(Error::offline());
    {
      auto provider = VL_TRY(ctx.provider(account_id));
      page = provider->history_since(*history, token);
    }
    if (!page) {
      if (page.error().kind() == Error::Kind::HistoryExpired) return reconcile(ctx, account_id);
      return fail(std::move(page).error());
    }
    // Keeps the first page's history id, so changes that arrive while later pages are read fall to
    // the next run.
    if (!cursor) cursor = page->history_id;
    std::vector<Op> ops;
    for (const auto& ch : page->changes) ops.push_back(Op::from(ch));
    FinalStep final;
    if (!page->next_page_token) {
      final = [&](store::Conn& c) { return store::set_history_id(c, account_id, *cursor); };
    }
    VL_CHECK(apply(ctx, account_id, ops, final));
    if (!page->next_page_token) return {};
    token = page->next_page_token;
  }
}

Status recheck(Ctx& ctx, std::int64_t account_id) {
  std::vector<Op> ops;
  {
    auto db = ctx.read_bg();
    const auto pending = VL_TRY(actions::outbox::pending_ids(*db, account_id));
    const auto list = VL_TRY(load_recheck(*db, account_id));
    for (const auto& id : list) {
      auto local = VL_TRY(store::find_message(*db, account_id, id));
      // Messages with a local action still queued, on themselves or their thread, are passed over:
      // a fetch now could overwrite a change the server has not seen. They stay listed for a later
      // pass.
      if (!pending.empty() && (pending.contains(id) || (local && pending.contains(local->provider_thread_id))))
        continue;
      ops.push_back(Op::refetch_full(id, true));
    }
  }
  if (ops.empty()) return {};
  return apply(ctx, account_id, ops);
}

// Returns true while pages remain. The budget counts pages, and none means no limit: with a budget
// of 2, a second page that has a successor returns true, while a second page that is the last
// returns false.
Result<bool> backfill(Ctx& ctx, std::int64_t account_id, std::optional<std::uint32_t> budget) {
  std::optional<std::string> token;
  {
    auto db = ctx.read_bg();
    token = VL_TRY(store::sync_cursor(*db, account_id)).backfill_page_token;
  }
  if (budget && *budget == 0) return true;
  const auto query = list_query(ctx);
  std::uint32_t pages = 0;
  // Mail comes in bulk here: larger transactions as far as their holds allow, fewer checkpoints, wider
  // full-text merges (what they leave due is merged once the mailbox is in).
  store::Pace pace = store::ingest::bulk_pace();
  auto bulk = ctx.bulk_writes();
  for (;;) {
    if (stopping(ctx)) return fail(stopped());
    MessageIdPage page;
    {
      auto provider = VL_TRY(ctx.provider(account_id));
      page = VL_TRY(provider->list_message_ids(query, token, 500));
    }
    std::vector<Op> ops;
    for (const auto& r : page.refs) ops.push_back(Op::fetch(r.id));
    const auto next = page.next_page_token;
    VL_CHECK(apply(
        ctx, account_id, ops,
        [&](store::Conn& c) { return store::set_sync_state(c, account_id, next ? "backfill" : "idle", next); },
        &pace));
    VL_CHECK(report_stored(ctx, account_id, "backfill"));
    if (!next) return false;
    ++pages;
    if (budget && pages >= *budget) return true;
    token = next;
  }
}

// Returns true when work remains for another pass. Recent mail and changes come first, then urgent
// bodies, older mail and the other bodies; upkeep runs only once none of these is left.
Result<bool> sync_account(Ctx& ctx, const std::shared_ptr<Provider>& provider, std::optional<std::uint32_t> budget) {
  if (stopping(ctx)) return fail(stopped());
  const Profile profile = VL_TRY(provider->profile());
  // Keep the kind the provider was registered as: the demo's mock account must not turn into a Gmail one.
  const std::int64_t account_id = VL_TRY(ensure_account(ctx, profile, provider->kind()));
  // Must precede the steps below, which obtain their provider by account id.
  ctx.edit_providers([&](std::vector<ProviderEntry>& list) {
    for (auto& e : list) {
      if (e.provider == provider) {
        e.account_id = account_id;
        break;
      }
    }
  });
  VL_CHECK(refresh_labels(ctx, account_id));

  auto [state, history] = VL_TRY(account_state(ctx, account_id));
  if (!history || state == "new") {
    // The history id was read before any listing, so the incremental run below also picks up
    // changes made during the initial fetch.
    auto db = ctx.write();
    VL_CHECK(store::restart_sync(*db, account_id, "initial", profile.history_id));
  }
  // The state is read again because it may just have been set, or may be left over from an
  // unfinished earlier pass.
  if (VL_TRY(account_state(ctx, account_id)).first == "initial") VL_CHECK(initial_recent(ctx, account_id));
  VL_CHECK(incremental(ctx, account_id));
  VL_CHECK(recheck(ctx, account_id));

  auto finish = [&](bool more) -> Result<bool> {
    const auto st = VL_TRY(account_state(ctx, account_id)).first;
    VL_CHECK(report_bodies(ctx, account_id, !more ? "idle" : st == "backfill" ? "backfill" : "bodies"));
    return more;
  };

  if (VL_TRY(fill_bodies(ctx, account_id, true, budget.has_value()))) {
    VL_CHECK(report_bodies(ctx, account_id, "bodies"));
    return true;
  }

  const std::string window = list_query(ctx).value_or("");
  const std::string window_key = store::settings::of_account(store::settings::kListedWindow, account_id);
  bool present = false;
  auto listed = VL_TRY(text_setting(ctx, window_key, &present));
  if (listed != window) {
    // A changed window restarts the backfill, because the stored page token belongs to the old
    // query. On first recording there is nothing to restart. The state is written before the key:
    // if the key fails to save, the difference remains and the next pass tries again.
    auto db = ctx.write();
    // Read on the writer itself: no second connection may be taken while it is held.
    if (present && VL_TRY(store::sync_cursor(*db, account_id)).state != "initial") VL_CHECK(set_state(*db, account_id));
    VL_CHECK(store::set_setting(*db, window_key, window));
  }

  if (VL_TRY(account_state(ctx, account_id)).first == "backfill" && VL_TRY(backfill(ctx, account_id, budget)))
    return finish(true);
  if (VL_TRY(fill_bodies(ctx, account_id, false, budget.has_value()))) return finish(true);

  VL_CHECK(evict(ctx));
  VL_CHECK(pack_html_once(ctx));
  VL_CHECK(index_search_text_once(ctx));
  VL_CHECK(store::merge_indexes([&] { return ctx.write(); }, [&] { return stopping(ctx); }));
  const std::string marked_key = store::settings::of_account(store::settings::kFilesMarked, account_id);
  // Runs once per window. The key is saved only after the marking succeeds, so a failed run is
  // repeated.
  if (VL_TRY(text_setting(ctx, marked_key)) != window) {
    VL_CHECK(mark_attachments(ctx, account_id, window));
    auto db = ctx.write();
    VL_CHECK(store::set_setting(*db, marked_key, window));
  }
  return finish(false);
}

}  // namespace vorlane::sync::engine
