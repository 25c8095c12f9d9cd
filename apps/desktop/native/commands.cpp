/*
 * Builds the table through which the page's named calls reach the mail core or the shell.
 * run_frame parses a call's JSON and passes it to the entry's bind, which decodes the arguments by
 * key, refuses over-long texts, takes the target and returns a job. Running the job calls the
 * lambda below, and its result goes back as JSON or as one error string. Most lambdas forward to
 * one core method; a few loop, trim the result or check a file first. The table keeps no state,
 * but attach_file depends on a handle obtained earlier from choose_files or a drop.
 */
#include "commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "api/core.h"
#include "chosen.h"
#include "opener.h"

namespace vorlane::desktop {

// Argument types are deduced from each lambda's signature, and the key array has exactly one slot
// per parameter after the target. A missing or extra key therefore doesn't compile, but two keys
// swapped between parameters of the same type do. Names and keys are views, so they must outlive
// the table, as literals do.
Commands commands() {
  using Id = std::int64_t;
  using Ids = std::vector<Id>;
  using Account = std::optional<Id>;
  using Values = std::vector<std::optional<json>>;
  // One line per command: name, argument keys in parameter order, the call on the active core
  // (first parameter `Core`) or on the shell (first parameter `Shell&`).
  return {
      // Lists, threads and counts
      command<Shell>("list_threads", {"view", "cursor", "limit", "accountId"},
                     [](Core c, View view, std::optional<Cursor> cursor, std::uint32_t limit, Account account) {
                       return c.list_threads_in(view, account, cursor, limit);
                     }),
      command<Shell>("thread_count", {"view", "accountId"},
                     [](Core c, View view, Account account) { return c.thread_count_in(view, account); }),
      command<Shell>("thread_counts", {"views", "accountId"},
                     [](Core c, std::vector<View> views, Account account) -> Result<std::vector<ThreadCount>> {
                       std::vector<ThreadCount> out;
                       // Counts come back in the order of the views, a repeated view is counted
                       // again, and an empty list gives an empty answer. The first failing count
                       // ends the command with its error, and the counts gathered so far are
                       // dropped.
                       for (const auto& view : views) out.push_back(VL_TRY(c.thread_count_in(view, account)));
                       return out;
                     }),
      command<Shell>("get_settings", {text("keys", kName)}, [](Core c, std::vector<std::string> keys) -> Result<Values> {
        Values out;
        // Values line up with the keys by position, and each slot is optional so that a key
        // without a value can hold its place. The 200-character limit applies to each key, not to
        // the list: three keys of 150 pass, while one of 201 refuses the whole call before any
        // setting is read.
        for (const auto& key : keys) out.push_back(VL_TRY(c.get_setting(key)));
        return out;
      }),
      command<Shell>("record_latencies", {text("samples", kInteraction)},
                     [](Core c, std::vector<std::pair<std::string, double>> samples) -> Status {
                       // Samples go to the core one by one and stop at the first failure, with no
                       // undo here: if the second of three fails, the first has already been
                       // handed over and the third never is.
                       for (const auto& [interaction, ms] : samples) VL_CHECK(c.record_latency(interaction, ms));
                       return {};
                     }),
      command<Shell>("get_thread", {"threadId"}, [](Core c, Id thread) { return c.get_thread(thread); }),
      command<Shell>("get_message_body", {"messageId", "allowRemote"}, [](Core c, Id message, std::optional<bool> remote) {
        return c.get_message_body(message, remote.value_or(false));
      }),
      command<Shell>("list_splits", {}, [](Core c) { return c.list_splits(); }),
      command<Shell>("list_labels", {}, [](Core c) { return c.list_labels(); }),
      command<Shell>("list_accounts", {}, [](Core c) { return c.list_accounts(); }),
      command<Shell>("latency_report", {}, [](Core c) { return c.latency_report(); }),
      command<Shell>("woken_threads", {}, [](Core c) { return c.woken_threads(); }),
      command<Shell>("allow_remote_images", {"messageId"}, [](Core c, Id message) { return c.allow_remote_images(message); }),
      // Triage
      command<Shell>("explain_triage", {"messageId"}, [](Core c, Id message) { return c.explain_triage(message); }),
      // Replies, forwards and snippets
      command<Shell>("reply", {"messageId", "all"}, [](Core c, Id message, bool all) { return c.reply(message, all); }),
      command<Shell>("forward", {"messageId"}, [](Core c, Id message) { return c.forward(message); }),
      command<Shell>("list_snippets", {}, [](Core c) { return c.list_snippets(); }),
      command<Shell>("save_snippet", {"snippet"}, [](Core c, Snippet snippet) { return c.save_snippet(snippet); }),
      command<Shell>("delete_snippet", {"id"}, [](Core c, Id id) { return c.delete_snippet(id); }),
      command<Shell>("expand_snippet", {"snippetId", "to"},
                     [](Core c, Id snippet, EmailAddress to) { return c.expand_snippet(snippet, to); }),
      // Search by meaning
      command<Shell>("search_semantic", {text("query", kQuery), "limit", "accountId"},
                     [](Core c, std::string query, std::uint32_t limit, Account account) {
                       // Query limits count code points rather than bytes: 2,000 two-byte letters
                       // take 4,000 bytes and still pass, while one more is refused before the
                       // core is called.
                       return c.search_semantic_in(query, limit, account);
                     }),
      command<Shell>("more_like_this", {"messageId", "limit"},
                     [](Core c, Id message, std::uint32_t limit) { return c.more_like_this(message, limit); }),
      // Mailbox actions and undo
      command<Shell>("archive", {"threadIds"}, [](Core c, Ids threads) { return c.archive(threads); }),
      command<Shell>("trash", {"threadIds"}, [](Core c, Ids threads) { return c.trash(threads); }),
      command<Shell>("mark_read", {"threadIds", "read"}, [](Core c, Ids threads, bool read) {
        return c.mark_read(threads, read);
      }),
      command<Shell>("add_label", {"threadIds", text("labelId", kName)}, [](Core c, Ids threads, std::string label) {
        return c.add_label(threads, label);
      }),
      command<Shell>("remove_label", {"threadIds", text("labelId", kName)}, [](Core c, Ids threads, std::string label) {
        return c.remove_label(threads, label);
      }),
      command<Shell>("snooze", {"threadIds", "until"}, [](Core c, Ids threads, Id until) { return c.snooze(threads, until); }),
      command<Shell>("unsnooze", {"threadIds"}, [](Core c, Ids threads) { return c.unsnooze(threads); }),
      command<Shell>("move_to_split", {"threadIds", text("splitId", kName)}, [](Core c, Ids threads, std::string split) {
        return c.move_to_split(threads, split);
      }),
      command<Shell>("block_sender", {"sender"}, [](Core c, std::string sender) { return c.block_sender(sender); }),
      command<Shell>("unsubscribe", {"threadId"}, [](Core c, Id thread) { return c.unsubscribe(thread); }),
      command<Shell>("undo", {text("token", kName)}, [](Core c, std::string token) { return c.undo(token); }),
      command<Shell>("last_undo", {}, [](Core c) { return c.last_undo(); }),
      // Drafts
      command<Shell>("save_draft", {"draft"}, [](Core c, DraftInput draft) { return c.save_draft(draft); }),
      command<Shell>("get_draft", {"draftId"}, [](Core c, Id draft) { return c.get_draft(draft); }),
      // Read after every sync reading that reports sends in doubt: the contents stay out of it.
      command<Shell>("list_drafts", {}, [](Core c) -> Result<std::vector<Draft>> {
        auto drafts = VL_TRY(c.list_drafts());
        // Clearing happens in this local list and keeps the answer small: a 25 MB attachment is
        // about 33 MB in base64. The attachments stay listed with their other fields; get_draft
        // returns its draft without this trimming.
        for (auto& d : drafts)
          for (auto& a : d.attachments) a.content_base64.clear();
        return drafts;
      }),
      command<Shell>("delete_draft", {"draftId"}, [](Core c, Id draft) { return c.delete_draft(draft); }),
      // Only a file the user chose: the page names it by the handle the chooser or a drop gave it.
      command<Shell>("attach_file", {"draftId", "path"}, [](Core c, Id draft, std::string handle) -> Result<Draft> {
        // Despite its key, `path` carries a handle, which chosen_path turns into the file's path.
        // Without a result the command ends before the core is called, so the draft isn't touched.
        const auto path = chosen_path(handle);
        if (!path) return fail(Error::invalid_input("not a file you chose"));
        return c.attach_file(draft, *path);
      }),
      command<Shell>("choose_files", {}, [](Shell&) -> Result<ChosenFiles> { return run_file_chooser(); }),
      // Another From keeps the draft: it moves in one step rather than being deleted and saved anew.
      command<Shell>("change_draft_account", {"draftId", "accountId"}, [](Core c, Id draft, Id account) {
        // Both arguments are plain 64-bit ids, so the compiler can't tell them apart: with the two
        // keys swapped, draft 7 and account 2 would reach the core as draft 2 and account 7.
        return c.change_draft_account(draft, account);
      }),
      // Sending
      command<Shell>("send", {"draftId", "sendAt"}, [](Core c, Id draft, std::optional<Id> at) { return c.send(draft, at); }),
      command<Shell>("cancel_send", {"draftId"}, [](Core c, Id draft) { return c.cancel_send(draft); }),
      command<Shell>("send_again", {"draftId"}, [](Core c, Id draft) { return c.send_again(draft); }),
      command<Shell>("discard_send", {"draftId"}, [](Core c, Id draft) { return c.discard_send(draft); }),
      // Search and saved searches
      command<Shell>("search", {text("query", kQuery), "limit", "accountId"},
                     [](Core c, std::string query, std::uint32_t limit, Account account) {
                       return c.search_in(query, limit, account);
                     }),
      command<Shell>("search_server", {text("query", kQuery), "limit"}, [](Core c, std::string query, std::uint32_t limit) {
        return c.search_server(query, limit);
      }),
      command<Shell>("list_saved_searches", {}, [](Core c) { return c.list_saved_searches(); }),
      command<Shell>("save_saved_search", {"search"}, [](Core c, SavedSearch search) {
        // A record's own limits replace the argument's default of 4,096: here the query may have
        // 2,000 characters and the other texts 200.
        return c.save_saved_search(search);
      }),
      command<Shell>("delete_saved_search", {"id"}, [](Core c, Id id) { return c.delete_saved_search(id); }),
      // Splits
      command<Shell>("save_split", {"split"}, [](Core c, Split split) { return c.save_split(split); }),
      command<Shell>("delete_split", {text("id", kName)}, [](Core c, std::string id) { return c.delete_split(id); }),
      // Settings
      command<Shell>("get_setting", {text("key", kName)}, [](Core c, std::string key) { return c.get_setting(key); }),
      command<Shell>("set_setting", {text("key", kName), text("value", 65'536)}, [](Core c, std::string key, json value) {
        // A JSON value is measured by its serialised bytes, quotes and escapes included. A plain
        // ASCII string of 65,534 characters that needs no escapes becomes 65,536 bytes and passes;
        // one character more is refused.
        return c.set_setting(key, value);
      }),
      // Accounts, sync, storage and diagnostics
      command<Shell>("record_latency", {text("interaction", kInteraction), "ms"},
                     [](Core c, std::string interaction, double ms) { return c.record_latency(interaction, ms); }),
      command<Shell>("sync_now", {}, [](Core c) { return c.sync_now(); }),
      command<Shell>("sync_status", {}, [](Core c) { return c.sync_status(); }),
      command<Shell>("storage", {}, [](Core c) { return c.storage(); }),
      command<Shell>("free_space", {}, [](Core c) { return c.free_space(); }),
      command<Shell>("clear_attachments", {}, [](Core c) { return c.clear_attachments(); }),
      command<Shell>("open_attachment", {"messageId", "attachmentId"}, [](Core c, Id message, Id attachment) -> Status {
        auto path = VL_TRY(c.attachment_file(message, attachment));
        std::error_code ec;
        // The error_code form doesn't throw, which lets the answer name the path and the reason;
        // an exception would be reported by run_frame with its own text instead.
        const auto st = std::filesystem::status(path, ec);
        // Both tests are needed, since a missing file can be reported as a not_found status with
        // no error code; the fallback text covers that case.
        if (ec || !std::filesystem::exists(st))
          return fail(Error::io(path.string() + ": " + (ec ? ec.message() : "no such file")));
        // Its default application might run a program sent by mail: such a file is only shown.
        return runs_as_program(path) ? show_in_folder(path) : open_path(path);
      }),
      // Always on the real profile, whichever core is active: its "signed_in" makes it the active one.
      command<Shell>("begin_sign_in", {}, [](Shell& shell) -> Result<std::string> {
        // Taking Shell& means bind doesn't fetch the active core: the real profile is looked up
        // when the job runs, and if that fails its error is the answer. The job holds a reference
        // to the shell, which must outlive it.
        return VL_TRY(shell.real()).begin_sign_in();
      }),
      command<Shell>("remove_account", {"accountId"}, [](Core c, Id account) { return c.remove_account(account); }),
  };
}

}  // namespace vorlane::desktop
