#pragma once
// The handle through which the desktop shell reaches every core operation; holds shared ownership of the
// profile's context, so copies share one context and it lives while any copy or core thread holds it.
// Each method makes one store or module call; the few with logic of their own are in core.cpp.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/error.h"
#include "provider/embedder.h"
#include "provider/provider.h"
#include "provider/secret_store.h"
#include "types/event.h"
#include "types/records.h"

namespace vorlane {

class Ctx;

class Core {
 public:
  static constexpr std::uint32_t kMaxPage = 500;
  static constexpr std::int64_t kDeleteStep = 200;  // threads per account-deletion transaction

  explicit Core(std::shared_ptr<Ctx> ctx) : ctx_(std::move(ctx)) {}
  // A core on the profile's database file (created and migrated when missing): no provider, no thread.
  static Result<Core> open(const std::string& path, std::shared_ptr<SecretStore> secrets,
                           std::shared_ptr<Embedder> embedder);

  // The context, for the core's modules and tests; outside the core it serves only as the profile's
  // identity (Ctx stays an incomplete type there).
  const std::shared_ptr<Ctx>& ctx() const { return ctx_; }

  // ---- Context and lifecycle ----
  // Starts the long-lived background loops once; a second call while they run does nothing.
  Status start_background();
  // Sets the stop flag, wakes sync and joins the background threads.
  void shutdown();
  // Every event published from now on, in order; drop the receiver to unsubscribe.
  Receiver<CoreEvent> subscribe();
  void set_provider(std::int64_t account_id, std::shared_ptr<Provider> provider);
  // Registers a provider under no account: it serves every account of the profile (the demo's sample mail).
  void add_profile_provider(std::shared_ptr<Provider> provider);
  // Holders of the old embedder go on using it until they release it.
  void set_embedder(std::shared_ptr<Embedder> embedder);
  std::shared_ptr<SecretStore> secrets() const;

  // ---- Thread lists and reading ----
  // limit is clamped to 1..500.
  Result<Page> list_threads_in(const View& view, std::optional<std::int64_t> account_id,
                               std::optional<Cursor> cursor, std::uint32_t limit);
  Result<ThreadCount> thread_count_in(const View& view, std::optional<std::int64_t> account_id);
  // Renders the first unread message's body, else the last one's; asks sync for bodies still missing.
  Result<ThreadDetail> get_thread(std::int64_t thread_id);
  Result<MessageBody> get_message_body(std::int64_t message_id, bool allow_remote);
  Status allow_remote_images(std::int64_t message_id);
  Result<std::filesystem::path> attachment_file(std::int64_t message_id, std::int64_t attachment_id);

  // ---- Mailbox actions and undo ----
  // Each changes the store at once, queues the change for the server, and answers how to undo it for an hour.
  Result<UndoToken> archive(const std::vector<std::int64_t>& thread_ids);
  Result<UndoToken> trash(const std::vector<std::int64_t>& thread_ids);
  // read false marks only each thread's last message unread.
  Result<UndoToken> mark_read(const std::vector<std::int64_t>& thread_ids, bool read);
  Result<UndoToken> add_label(const std::vector<std::int64_t>& thread_ids, std::string_view label_id);
  Result<UndoToken> remove_label(const std::vector<std::int64_t>& thread_ids, std::string_view label_id);
  Status undo(std::string_view token);
  // The newest entry that can still be undone.
  Result<std::optional<UndoToken>> last_undo();
  // Hides the threads until `until` (later than now); purely local.
  Result<UndoToken> snooze(const std::vector<std::int64_t>& thread_ids, std::int64_t until);
  Result<UndoToken> unsnooze(const std::vector<std::int64_t>& thread_ids);
  // (thread id, woken at) of the threads their snooze ended for, most recently woken first.
  Result<std::vector<std::pair<std::int64_t, std::int64_t>>> woken_threads();
  // An address, or "@domain" for a whole domain; its stored mail goes to the trash, and so does new mail.
  Result<UndoToken> block_sender(std::string_view sender);
  // Queues the list's one-click or mailto request and archives the thread.
  Result<UndoToken> unsubscribe(std::int64_t thread_id);

  // ---- Search by meaning ----
  // The keyword ranking and the ranking by meaning, fused; limit held to 1..200.
  Result<SearchResults> search_semantic_in(std::string_view query, std::uint32_t limit,
                                           std::optional<std::int64_t> account_id);
  // Threads similar to the message, its own left out; limit held to 1..200. NotFound "message {id}".
  Result<SearchResults> more_like_this(std::int64_t message_id, std::uint32_t limit);

  // ---- Drafts ----
  // Creates the draft (no id) or replaces an editable one's fields; its provider copy is queued for update.
  Result<Draft> save_draft(const DraftInput& input);
  Result<Draft> get_draft(std::int64_t draft_id);
  // Drafts of every account but sent and deleted ones, most recently changed first.
  Result<std::vector<Draft>> list_drafts();
  Status delete_draft(std::int64_t draft_id);
  Result<Draft> attach_file(std::int64_t draft_id, const std::string& path);
  // Another From for a draft that answers nothing: answers the draft that replaces it, saved at once.
  Result<Draft> change_draft_account(std::int64_t draft_id, std::int64_t account_id);

  // ---- Replies, forwards and snippets ----
  // A new draft answering the message, its text quoted; `all` also addresses its other recipients.
  Result<Draft> reply(std::int64_t message_id, bool all);
  // A new draft forwarding the message's text and its attachments that are not inline.
  Result<Draft> forward(std::int64_t message_id);
  Result<std::vector<Snippet>> list_snippets();
  // Creates (id 0) or updates the snippet; answers it with its id.
  Result<Snippet> save_snippet(const Snippet& snippet);
  Status delete_snippet(std::int64_t id);
  // The snippet's body with its recipient placeholders filled from `to`.
  Result<std::string> expand_snippet(std::int64_t snippet_id, const EmailAddress& to);
  // ---- Sending ----
  // Queues the draft to go at the later of send_at and now + 10 s; the token takes it back until then.
  Result<UndoToken> send(std::int64_t draft_id, std::optional<std::int64_t> send_at);
  // Only while the send was never tried; the draft is editable again.
  Status cancel_send(std::int64_t draft_id);
  // For a send in doubt: transmit the same message again, or give it up and discard the draft.
  Status send_again(std::int64_t draft_id);
  Status discard_send(std::int64_t draft_id);

  // ---- Search ----
  // Keyword search with typo correction; limit held to 1..200. (Fused with meaning: search_semantic_in.)
  Result<SearchResults> search_in(std::string_view query, std::uint32_t limit, std::optional<std::int64_t> account_id);
  // The query on every account's server; mail the store lacks is fetched, stored and classified. Limit
  // held to 1..100 per account.
  Result<SearchResults> search_server(std::string_view query, std::uint32_t limit);
  // By name, then id.
  Result<std::vector<SavedSearch>> list_saved_searches();
  // Name and query trimmed, both required; id 0 creates one, any other id updates that one.
  Result<SavedSearch> save_saved_search(const SavedSearch& search);
  // An id that names nothing is NotFound.
  Status delete_saved_search(std::int64_t id);

  // ---- Splits ----
  Result<std::vector<Split>> list_splits();
  // The sentence that says why the message is in its split; a message without one is classified now.
  Result<std::string> explain_triage(std::int64_t message_id);
  // Creates (empty id) or changes a split; a built-in one takes only its name and position.
  Result<Split> save_split(const Split& split);
  // A user split only; its mail is decided again.
  Status delete_split(std::string_view id);
  // Moves whole threads and teaches triage; the token undoes it for 30 seconds.
  Result<UndoToken> move_to_split(const std::vector<std::int64_t>& thread_ids, std::string_view split_id);

  // ---- Settings, accounts and sync ----
  Result<std::optional<nlohmann::json>> get_setting(std::string_view key);
  Status set_setting(std::string_view key, const nlohmann::json& value);
  Result<std::vector<Label>> list_labels();
  Result<std::vector<Account>> list_accounts();
  // Records an account (or updates the one with that address) without registering a provider.
  Result<std::int64_t> record_account(std::string_view kind, std::string_view email,
                                      std::optional<std::string> display_name);
  // Removes the account, its mail, cached files and stored sign-in; a failed call can be repeated.
  Status remove_account(std::int64_t account_id);
  // Starts a browser sign-in with Google and answers the URL to open (Auth at once without a client id);
  // the outcome arrives as an event: syncProgress "signed_in" for the new account, or "Sign-in failed: ...".
  Result<std::string> begin_sign_in();
  Status sync_now();
  Result<SyncStatus> sync_status();

  // ---- Storage and diagnostics ----
  Result<StorageUse> storage();
  // Evicts old bodies, packs stored HTML, compacts the database; answers the new report.
  Result<StorageUse> free_space();
  Result<StorageUse> clear_attachments();
  Result<LatencyBucket> record_latency(std::string_view interaction, double ms);
  Result<LatencyReport> latency_report();

 private:
  std::shared_ptr<Ctx> ctx_;
};

}  // namespace vorlane
