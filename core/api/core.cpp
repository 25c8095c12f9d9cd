// The facade's operations that carry logic of their own, and the one-line forwards.
#include "api/core.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "actions/actions.h"
#include "actions/blocked.h"
#include "actions/snooze.h"
#include "actions/unsubscribe.h"
#include "api/signin.h"
#include "compose/drafts.h"
#include "compose/reply.h"
#include "compose/snippets.h"
#include "compose/send.h"
#include "attachments/attachments.h"
#include "context/ctx.h"
#include "gmail/oauth.h"
#include "html/html.h"
#include "latency/latency.h"
#include "search/search.h"
#include "search/server.h"
#include "search/semantic.h"
#include "store/accounts.h"
#include "store/housekeeping.h"
#include "store/mail.h"
#include "store/settings.h"
#include "store/threads.h"
#include "sync/engine.h"
#include "sync/sync.h"
#include "triage/decision.h"
#include "triage/examples.h"
#include "triage/splits.h"

namespace vorlane {
namespace {

// A message's body rendered for the reading pane; remote content stays when `force` is set or the
// message's sender is on the account's image allow list.
Result<MessageBody> body_of(store::Conn& conn, std::int64_t message_id, bool force) {
  // Both reads use the caller's connection, so get_thread can have them inside its snapshot.
  auto content = VL_TRY(store::message_content(conn, message_id));
  // With force set the allow list is not consulted at all, and so a failing lookup there cannot
  // fail the call.
  const bool allow = force || VL_TRY(store::is_image_allowed(conn, message_id));
  return html::render_body(message_id, content.body_html, content.body_text, allow);
}

}  // namespace

Result<Core> Core::open(const std::string& path, std::shared_ptr<SecretStore> secrets,
                        std::shared_ptr<Embedder> embedder) {
  return Core(VL_TRY(Ctx::open(path, std::move(secrets), std::move(embedder))));
}

Receiver<CoreEvent> Core::subscribe() { return ctx_->subscribe(); }

// Ties the provider to an account already known by its id; add_profile_provider is for one whose
// account is not yet known.
void Core::set_provider(std::int64_t account_id, std::shared_ptr<Provider> provider) {
  ctx_->set_provider(account_id, std::move(provider));
}

void Core::add_profile_provider(std::shared_ptr<Provider> provider) {
  // The entry has no account id yet, so remove_account has to wait for its first pass under a
  // different lock.
  ctx_->edit_providers([&](std::vector<ProviderEntry>& list) { list.push_back({std::nullopt, std::move(provider)}); });
  sync::wake(*ctx_);  // the sync loop starts its thread
}

void Core::set_embedder(std::shared_ptr<Embedder> embedder) { ctx_->set_embedder(std::move(embedder)); }

std::shared_ptr<SecretStore> Core::secrets() const { return ctx_->secrets(); }

Result<Page> Core::list_threads_in(const View& view, std::optional<std::int64_t> account_id,
                                   std::optional<Cursor> cursor, std::uint32_t limit) {
  // A limit of 0 becomes 1 and one above kMaxPage becomes kMaxPage, so a bad limit is adjusted
  // rather than refused.
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxPage);
  // Searches must branch off before the key is asked for: the store lists threads by key, and a
  // search is answered from its query text.
  if (const auto* s = view.get<View::Search>())
    return search::list_threads(*ctx_, s->query, account_id, cursor, limit);
  const auto key = view.key();
  if (!key) return fail(Error::invalid_input("view has no key"));
  auto db = ctx_->read();
  return store::list_threads_in(*db, *key, account_id, cursor, limit);
}

// Unlike list_threads_in there is no branch for searches, so a view without a key is an invalid
// input here.
Result<ThreadCount> Core::thread_count_in(const View& view, std::optional<std::int64_t> account_id) {
  const auto key = view.key();
  if (!key) return fail(Error::invalid_input("search views have no count"));
  auto db = ctx_->read();
  return store::thread_count_in(*db, *key, account_id);
}

// Reads everything the reader shows in one snapshot, then asks for missing bodies in the
// background, so the answer may carry messages whose body is still pending.
Result<ThreadDetail> Core::get_thread(std::int64_t thread_id) {
  ThreadDetail detail;
  {
    auto db = ctx_->read();
    // Sync commits between statements: the row, the messages and the body come from one snapshot.
    auto snapshot = VL_TRY(db->read_transaction());
    detail.thread = VL_TRY(store::get_thread_row(*db, thread_id));
    detail.messages = VL_TRY(store::thread_messages(*db, thread_id));
    // Must come before the choice below: with no messages, std::prev on the end iterator would be
    // undefined.
    if (detail.messages.empty()) return fail(Error::not_found("messages of thread " + std::to_string(thread_id)));
    // The body shown is that of the first unread message, or of the last message when all are
    // read: for read, unread, unread it is the second.
    auto shown = std::ranges::find_if(detail.messages, [](const MessageDetail& m) { return m.unread; });
    if (shown == detail.messages.end()) shown = std::prev(detail.messages.end());
    // Opening a thread never forces remote content; only the allow list can let it in here.
    detail.body = VL_TRY(body_of(*db, shown->id, false));
  }
  // This runs after the block above has closed, so the snapshot and the read connection are
  // already given back.
  if (std::ranges::any_of(detail.messages, [](const MessageDetail& m) { return m.body_pending; })) {
    // The reader must not wait for the write lock; bodies fetched later arrive as threadsChanged.
    try {
      // The thread is detached and shutdown does not join it, so it holds its own shared pointer
      // to the context and must not touch this Core.
      std::thread([ctx = ctx_, thread_id] {
        auto marked = sync::engine::want_bodies(*ctx, thread_id);
        // Sync is woken only if the call succeeded and reported true; an error is dropped, as the
        // thread has been answered already.
        if (marked && *marked) sync::wake(*ctx);
      }).detach();
    } catch (const std::system_error&) {
      // Without the request the bodies still come with the next regular pass.
    }
  }
  return detail;
}

// allow_remote counts for this one rendering and is not stored; allow_remote_images is the call
// that writes the permission.
Result<MessageBody> Core::get_message_body(std::int64_t message_id, bool allow_remote) {
  auto db = ctx_->read();
  return body_of(*db, message_id, allow_remote);
}

Status Core::allow_remote_images(std::int64_t message_id) {
  auto db = ctx_->write();
  return store::allow_remote_images(*db, message_id);
}

Result<std::filesystem::path> Core::attachment_file(std::int64_t message_id, std::int64_t attachment_id) {
  return attachments::file(*ctx_, message_id, attachment_id);
}

Result<UndoToken> Core::archive(const std::vector<std::int64_t>& thread_ids) {
  return actions::archive(*ctx_, thread_ids);
}

Result<UndoToken> Core::trash(const std::vector<std::int64_t>& thread_ids) {
  // Both label changes go into one action, so a single undo token takes back the move to the trash
  // and the loss of INBOX together.
  static constexpr actions::LabelChange kTrash[] = {{"TRASH", true, false}, {"INBOX", false, false}};
  return actions::labels_action(*ctx_, thread_ids, "Trashed.", kTrash);
}

Result<UndoToken> Core::mark_read(const std::vector<std::int64_t>& thread_ids, bool read) {
  // Read is stored as the absence of UNREAD, so marking read removes the label and marking unread
  // adds it.
  static constexpr actions::LabelChange kRead[] = {{"UNREAD", false, false}};
  static constexpr actions::LabelChange kUnread[] = {{"UNREAD", true, true}};
  if (read) return actions::labels_action(*ctx_, thread_ids, "Marked read.", kRead);
  return actions::labels_action(*ctx_, thread_ids, "Marked unread.", kUnread);
}

Result<UndoToken> Core::add_label(const std::vector<std::int64_t>& thread_ids, std::string_view label_id) {
  return actions::add_label(*ctx_, thread_ids, label_id);
}

Result<UndoToken> Core::remove_label(const std::vector<std::int64_t>& thread_ids, std::string_view label_id) {
  return actions::remove_label(*ctx_, thread_ids, label_id);
}

Status Core::undo(std::string_view token) {
  // The hook lets an undo reach into compose to cancel a send, which the label actions know
  // nothing about.
  return actions::undo(*ctx_, token, actions::UndoHooks{&compose::cancel_send_tx});
}

Result<std::optional<UndoToken>> Core::last_undo() { return actions::last_undo(*ctx_); }

Result<UndoToken> Core::snooze(const std::vector<std::int64_t>& thread_ids, std::int64_t until) {
  return actions::snooze(*ctx_, thread_ids, until);
}

Result<UndoToken> Core::unsnooze(const std::vector<std::int64_t>& thread_ids) {
  return actions::unsnooze(*ctx_, thread_ids);
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> Core::woken_threads() {
  return actions::woken_threads(*ctx_);
}

Result<UndoToken> Core::block_sender(std::string_view sender) { return actions::block_sender(*ctx_, sender); }

Result<Draft> Core::save_draft(const DraftInput& input) { return compose::save_with(*ctx_, input, std::nullopt); }

Result<Draft> Core::get_draft(std::int64_t draft_id) { return compose::get_draft(*ctx_, draft_id); }

Result<std::vector<Draft>> Core::list_drafts() { return compose::list_drafts(*ctx_); }

Status Core::delete_draft(std::int64_t draft_id) { return compose::delete_draft(*ctx_, draft_id); }

Result<Draft> Core::attach_file(std::int64_t draft_id, const std::string& path) {
  return compose::attach_file(*ctx_, draft_id, path);
}

Result<Draft> Core::change_draft_account(std::int64_t draft_id, std::int64_t account_id) {
  return compose::change_account(*ctx_, draft_id, account_id);
}

Result<Draft> Core::reply(std::int64_t message_id, bool all) { return compose::reply(*ctx_, message_id, all); }

Result<Draft> Core::forward(std::int64_t message_id) { return compose::forward(*ctx_, message_id); }

Result<std::vector<Snippet>> Core::list_snippets() { return compose::list_snippets(*ctx_); }

Result<Snippet> Core::save_snippet(const Snippet& snippet) { return compose::save_snippet(*ctx_, snippet); }

Status Core::delete_snippet(std::int64_t id) { return compose::delete_snippet(*ctx_, id); }

Result<std::string> Core::expand_snippet(std::int64_t snippet_id, const EmailAddress& to) {
  return compose::expand_snippet_by_id(*ctx_, snippet_id, to);
}


// ---- Sending ----

Result<UndoToken> Core::send(std::int64_t draft_id, std::optional<std::int64_t> send_at) {
  return compose::send(*ctx_, draft_id, send_at);
}

Status Core::cancel_send(std::int64_t draft_id) { return compose::cancel_send(*ctx_, draft_id); }

// One of the two answers to a send whose outcome is unknown: true sends the draft again, at the
// risk of a second copy, and false in discard_send gives it up.
Status Core::send_again(std::int64_t draft_id) { return compose::decide_uncertain(*ctx_, draft_id, true); }

Status Core::discard_send(std::int64_t draft_id) { return compose::decide_uncertain(*ctx_, draft_id, false); }

Result<UndoToken> Core::unsubscribe(std::int64_t thread_id) { return actions::unsubscribe(*ctx_, thread_id); }

// ---- Search ----

Result<SearchResults> Core::search_in(std::string_view query, std::uint32_t limit,
                                      std::optional<std::int64_t> account_id) {
  return search::search(*ctx_, query, account_id, limit);
}

Result<std::vector<SavedSearch>> Core::list_saved_searches() { return search::list_saved_searches(*ctx_); }

// Until the decision procedure is part of the core, fetched mail is left unclassified for the next
// classification (see delete_split).
Result<SearchResults> Core::search_server(std::string_view query, std::uint32_t limit) {
  return search::search_server(*ctx_, query, limit, triage::decide_now);
}

Result<SavedSearch> Core::save_saved_search(const SavedSearch& search) {
  return search::save_saved_search(*ctx_, search);
}

Status Core::delete_saved_search(std::int64_t id) { return search::delete_saved_search(*ctx_, id); }

// ---- Search by meaning ----

Result<SearchResults> Core::search_semantic_in(std::string_view query, std::uint32_t limit,
                                               std::optional<std::int64_t> account_id) {
  return search::search_semantic(*ctx_, query, account_id, limit);
}

Result<SearchResults> Core::more_like_this(std::int64_t message_id, std::uint32_t limit) {
  return search::more_like_this(*ctx_, message_id, limit);
}

Result<std::vector<Split>> Core::list_splits() {
  auto db = ctx_->read();
  return store::list_splits(*db);
}

Result<std::string> Core::explain_triage(std::int64_t message_id) { return triage::explain_triage(*ctx_, message_id); }

Result<Split> Core::save_split(const Split& split) { return triage::save_split(*ctx_, split); }

Status Core::delete_split(std::string_view id) { return triage::delete_split(*ctx_, id, triage::decide_now); }

Result<UndoToken> Core::move_to_split(const std::vector<std::int64_t>& thread_ids, std::string_view split_id) {
  return actions::move_to_split(*ctx_, thread_ids, split_id);
}

Result<std::optional<nlohmann::json>> Core::get_setting(std::string_view key) {
  auto db = ctx_->read();
  return store::get_setting(*db, key);
}

Status Core::set_setting(std::string_view key, const nlohmann::json& value) {
  {
    // The inner scope returns the write connection before the bells ring, so a worker that wakes
    // at once does not find it held. If the write fails, the early return leaves the workers
    // asleep.
    auto db = ctx_->write();
    VL_CHECK(store::set_setting(*db, key, value));
  }
  // Triage and embedding read settings of their own (enabled, learned, paused) at every pass.
  ctx_->triage_work.ring();
  // Both workers are rung whatever the key was; a setting that does not concern them costs just
  // one extra pass.
  ctx_->embed_work.ring();
  return {};
}

Result<std::vector<Label>> Core::list_labels() {
  auto db = ctx_->read();
  return store::list_labels(*db);
}

Result<std::vector<Account>> Core::list_accounts() {
  auto db = ctx_->read();
  return store::list_accounts(*db);
}

Result<std::int64_t> Core::record_account(std::string_view kind, std::string_view email,
                                          std::optional<std::string> display_name) {
  auto db = ctx_->write();
  return store::upsert_account(*db, kind, email, std::move(display_name));
}

// The order matters: the provider goes first and running passes are awaited, so no sync writes
// mail back while it is deleted. Files and the stored sign-in follow, then triage data, then the
// mail in steps. An error on the way returns early with the account row still there, and calling
// again resumes.
Status Core::remove_account(std::int64_t account_id) {
  std::optional<Account> account;
  {
    auto db = ctx_->read();
    // Only a missing row is "not found"; a failing lookup stays a database error.
    account = VL_TRY(store::get_account(*db, account_id));
  }
  // Read before anything is changed, and kept: the provider kind and email are needed later to
  // find the stored sign-in.
  if (!account) return fail(Error::not_found("account " + std::to_string(account_id)));

  // No new pass can start for the account, and a running one is awaited.
  std::vector<std::shared_ptr<Provider>> removed;
  // The removed providers are collected before they are erased, because the locks of their first
  // passes are derived from the provider pointers further down.
  ctx_->edit_providers([&](std::vector<ProviderEntry>& list) {
    for (const auto& e : list)
      if (e.account_id == account_id) removed.push_back(e.provider);
    std::erase_if(list, [&](const ProviderEntry& e) { return e.account_id == account_id; });
  });
  // Comes after the list was edited, so the woken loop sees the account gone.
  sync::wake(*ctx_);  // its account thread ends
  auto run = sync::run_lock(*ctx_, RunLockKey{account_id, 0});
  // Held until the function returns, not just for the wait, so a pass for this account cannot run
  // during the deletion. The lock object is declared before its guard and therefore outlives it.
  std::lock_guard hold(*run);
  // A provider registered without an account (the demo's) learns its account in its first pass, which
  // runs under the provider's own lock: that pass is awaited too.
  for (const auto& p : removed) {
    auto first_pass = sync::run_lock(*ctx_, sync::run_lock_key(sync::Slot{true, std::nullopt}, p));
    // This guard lasts for one turn of the loop: taking the lock is enough to know that the pass
    // has ended.
    std::lock_guard awaited(*first_pass);
  }

  // Files and the stored sign-in go while the account row still exists: a failure here leaves the account
  // listed, so removing it again retries, and no secret outlives its account.
  VL_CHECK(attachments::clear(*ctx_, account_id));
  // Only Gmail accounts have a refresh token in the secret store, and its key is built from the
  // email read at the start.
  if (account->provider == "gmail") VL_CHECK(secrets()->remove(gmail::oauth::refresh_key(account->email)));

  {
    // What triage learnt from the account, and the model trained on it, go before its mail.
    auto db = ctx_->write();
    VL_CHECK(triage::delete_account_data(*db, account_id));
  }
  // One short transaction per step so other writers interleave; the last step removes the account row.
  for (;;) {
    // Shadows the list of providers above: here it is the count of one step, set in the inner
    // scope so that the write connection is free again before it is checked.
    Result<std::int64_t> removed = 0;
    {
      auto db = ctx_->write();
      // Each step is its own transaction of limited size. An error ends the loop, but the steps
      // before it stay committed.
      removed = db->transact([&] { return store::delete_account_step(*db, account_id, kDeleteStep); });
    }
    if (!removed) return fail(std::move(removed).error());
    // A step that finds nothing left to delete ends the loop.
    if (*removed == 0) break;
  }
  // The vectors held in memory are dropped for all accounts, not just this one. It follows the
  // deletion, so that a reload does not bring back the deleted mail's vectors.
  ctx_->vectors.clear();
  // The list is empty because the deleted threads are not tracked one by one.
  ctx_->emit(CoreEvent::threads_changed({}));
  return {};
}

// Fails at once when the environment holds no usable OAuth configuration. The context is passed as
// a shared pointer, and the sign-in gets 300 seconds, five minutes, to complete.
Result<std::string> Core::begin_sign_in() {
  auto config = VL_TRY(gmail::OAuthConfig::from_env());
  return gmail::oauth::begin_sign_in_with(ctx_, config, gmail::google_endpoints().api_base, secrets(),
                                          std::chrono::seconds(300));
}

Status Core::sync_now() { return sync::sync_now(ctx_); }

Result<SyncStatus> Core::sync_status() { return sync::sync_status(*ctx_); }

Result<StorageUse> Core::storage() {
  // Uses the background read connection, so this tally does not occupy the one that the lists and
  // the reader use.
  auto db = ctx_->read_bg();
  auto use = VL_TRY(store::storage(*db));
  // The attachment figure comes from the attachment cache and is filled in over what the store
  // reported.
  use.attachment_bytes = attachments::cache_bytes(*db);
  return use;
}

// Eviction and packing come first because they free room inside the database; compacting before
// them would miss that room. A failing step returns at once, with the earlier ones kept.
Result<StorageUse> Core::free_space() {
  VL_CHECK(sync::engine::evict(*ctx_));
  // Receives a way to obtain the write connection instead of the connection itself, so it can be
  // taken when needed and is not held here.
  VL_CHECK(store::pack_stored_html([&] { return ctx_->write(); }));
  {
    // Taken before the write connection and, being declared first, released after it, so
    // checkpoints stay held for the whole compaction.
    auto hold = ctx_->hold_checkpoints();
    auto db = ctx_->write();
    VL_CHECK(store::compact(*db));
  }
  // Measured after the scope has closed, so the figures show the result and no write connection is
  // held while counting.
  return storage();
}

Result<StorageUse> Core::clear_attachments() {
  // Without an account id the cache of every account is cleared; remove_account calls the same
  // function for one.
  VL_CHECK(attachments::clear(*ctx_, std::nullopt));
  return storage();
}

// Needs the write connection, since each measurement is stored; latency_report only reads.
Result<LatencyBucket> Core::record_latency(std::string_view interaction, double ms) {
  auto db = ctx_->write();
  return latency::record(*db, interaction, ms);
}

Result<LatencyReport> Core::latency_report() {
  auto db = ctx_->read();
  return latency::report(*db);
}

}  // namespace vorlane
