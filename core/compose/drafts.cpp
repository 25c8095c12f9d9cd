// Drafts: saving, attaching files, reading, listing and discarding, and the queuing of their mirror rows.
#include "compose/drafts.h"

#include <filesystem>
#include <system_error>

#include "actions/outbox.h"
#include "base/clock.h"
#include "base/text.h"

namespace vorlane::compose {

namespace {

namespace outbox = actions::outbox;

// Read wherever a Draft is built, in draft_row's order.
constexpr std::string_view kDraftColumns =
    "id, account_id, thread_id, to_json, cc_json, bcc_json, subject, body_text, send_at, state, updated_at, "
    "in_reply_to_message_id, attachments_json";

// The drafts matching `where` (which may bind ?1 to id), without their attachment fields.
Result<std::vector<std::pair<Draft, std::string>>> draft_rows(store::Conn& conn, std::string_view where,
                                                              std::optional<std::int64_t> id) {
  // Each draft is paired with its raw attachment JSON, so the caller decides whether to parse it;
  // save_draft_tx already holds the list and skips that. `where` goes into the SQL as it stands
  // and must be fixed text, with values bound.
  std::vector<std::pair<Draft, std::string>> rows;
  const std::string sql = "SELECT " + std::string(kDraftColumns) + " FROM drafts " + std::string(where);
  auto collect = [&](const store::Row& r) -> Status {
    rows.push_back(VL_TRY(draft_row(r)));
    return {};
  };
  // Binding is skipped when there is no id, since the statement for list_drafts has no ?1.
  if (id) VL_CHECK(conn.each(sql, collect, *id));
  else VL_CHECK(conn.each(sql, collect));
  return rows;
}

Result<std::vector<Draft>> drafts_where(store::Conn& conn, std::string_view where, std::optional<std::int64_t> id) {
  auto rows = VL_TRY(draft_rows(conn, where, id));
  std::vector<Draft> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(VL_TRY(with_attachments(conn, std::move(row))));
  return out;
}

Error mismatched() { return Error::invalid_input("the draft and the mail it answers are in different accounts"); }

// The account a new draft sends from.
Result<std::int64_t> choose_account(store::Conn& conn, const DraftInput& input) {
  // An account named by the input wins, then the owner of the thread, then that of the answered
  // message, then the default. A thread id whose row is gone does not fall back to the message:
  // the default is chosen and check_account then refuses it.
  if (input.account_id) return *input.account_id;
  std::optional<std::int64_t> owner;
  if (input.thread_id) owner = VL_TRY(owner_of(conn, "threads", *input.thread_id));
  else if (input.in_reply_to) owner = VL_TRY(owner_of(conn, "messages", *input.in_reply_to));
  if (owner) return *owner;
  // The setting holds JSON text; the conversion to INTEGER reads a number and makes anything else 0.
  auto fallback = VL_TRY(conn.query_opt<std::int64_t>(
      "SELECT id FROM accounts ORDER BY id = coalesce((SELECT CAST(value AS INTEGER) FROM settings "
      "WHERE key = 'accounts.default'), 0) DESC, id LIMIT 1"));
  // With accounts 3, 5 and 8, a default of 5 sorts first because its comparison is 1; a default of
  // 9, or none, makes all three equal and the lowest id, 3, is taken. No row means there are no
  // accounts at all.
  if (!fallback) return fail(Error::invalid_input("no account to send from"));
  return *fallback;
}

}  // namespace

Result<Draft> save_with(Ctx& ctx, const DraftInput& input, std::optional<std::vector<DraftAttachment>> initial) {
  auto db = ctx.write();
  auto tx = VL_TRY(db->transaction());
  auto draft = VL_TRY(save_draft_tx(*db, input, std::move(initial)));
  VL_CHECK(tx.commit());
  return draft;
}

Result<Draft> save_draft_tx(store::Conn& conn, const DraftInput& input,
                            std::optional<std::vector<DraftAttachment>> initial) {
  const std::int64_t now = now_ms();
  const std::string to = to_json(input.to), cc = to_json(input.cc), bcc = to_json(input.bcc);
  std::int64_t id = 0;
  if (input.id) {
    id = *input.id;
    // A missing draft is let through here: the UPDATE then changes nothing and not_editable words
    // the error.
    auto account = VL_TRY(conn.query_opt<std::int64_t>("SELECT account_id FROM drafts WHERE id = ?1", id));
    if (account) VL_CHECK(check_account(conn, *account, input));
    // The state test sits in the UPDATE itself, and a failed draft goes back to editing. coalesce
    // lets a save set a thread or answered message but never clear one: a null input keeps the
    // stored id.
    const auto changed = VL_TRY(conn.exec(
        "UPDATE drafts SET to_json = ?2, cc_json = ?3, bcc_json = ?4, subject = ?5, body_text = ?6, body_html = ?7, "
        "thread_id = coalesce(?8, thread_id), in_reply_to_message_id = coalesce(?9, in_reply_to_message_id), "
        "state = 'editing', updated_at = ?10 WHERE id = ?1 AND state IN ('editing', 'failed')",
        id, to, cc, bcc, input.subject, input.body_text, input.body_html, input.thread_id, input.in_reply_to, now));
    if (changed == 0) return fail(not_editable(conn, id));
  } else {
    const std::int64_t account = VL_TRY(choose_account(conn, input));
    // Still needed after choose_account: a named account may not own the thread, and the thread
    // and the answered message may belong to different accounts.
    VL_CHECK(check_account(conn, account, input));
    id = VL_TRY(conn.insert(
        "INSERT INTO drafts (account_id, thread_id, in_reply_to_message_id, to_json, cc_json, bcc_json, subject, "
        "body_text, body_html, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        account, input.thread_id, input.in_reply_to, to, cc, bcc, input.subject, input.body_text, input.body_html,
        now));
  }
  // A given initial list is the base for the uploads; without one, they are merged over the stored
  // entries that are not inline; with neither, the column is not touched. An upload list that is
  // present but empty still removes the inline entries.
  std::optional<std::vector<DraftAttachment>> list = std::move(initial);
  if (input.attachments) {
    if (!list) list = VL_TRY(kept_entries(conn, id));
    VL_CHECK(merge_uploads(*list, *input.attachments));
    VL_CHECK(check_size(conn, *list));
  }
  if (list) VL_CHECK(conn.exec("UPDATE drafts SET attachments_json = ?2 WHERE id = ?1", id, attachments_json(*list)));
  // Queued on the same connection as the save, so the caller's transaction commits the draft and
  // its sync row together.
  VL_CHECK(enqueue_draft_sync(conn, id, outbox::kind::kDraftUpsert));
  if (!list) return load_draft(conn, id);
  // The list just written is the one to show: reading it back would parse every upload again.
  auto rows = VL_TRY(draft_rows(conn, "WHERE id = ?1", id));
  if (rows.empty()) return fail(Error::not_found("draft " + std::to_string(id)));
  return show_attachments(conn, std::move(rows.front().first), *list);
}

Result<Draft> get_draft(Ctx& ctx, std::int64_t draft_id) { return load_draft(*ctx.read(), draft_id); }

Result<std::vector<Draft>> list_drafts(Ctx& ctx) {
  auto db = ctx.read();
  // Holds one view of the data across the drafts query and the attachment name lookups that follow
  // it.
  auto snap = VL_TRY(db->read_transaction());
  return drafts_where(*db, "WHERE state NOT IN ('deleted', 'sent') ORDER BY updated_at DESC, id DESC", std::nullopt);
}

Status delete_draft(Ctx& ctx, std::int64_t draft_id) {
  auto db = ctx.write();
  auto tx = VL_TRY(db->transaction());
  // discard_tx updates without looking at the state, so the test has to come first, in the same
  // transaction.
  const auto editable = VL_TRY(db->query_opt<std::int64_t>(
      "SELECT 1 FROM drafts WHERE id = ?1 AND state IN ('editing', 'failed')", draft_id));
  if (!editable) return fail(not_editable(*db, draft_id));
  VL_CHECK(discard_tx(*db, draft_id));
  return tx.commit();
}

Result<Draft> attach_file(Ctx& ctx, std::int64_t draft_id, const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec) return fail(Error::io(ec.message(), ec.value()));
  if (!std::filesystem::is_regular_file(st)) return fail(Error::invalid_input(path + " is not a file"));
  auto db = ctx.write();
  auto tx = VL_TRY(db->transaction());
  auto text = VL_TRY(db->query_opt<std::string>(
      "SELECT attachments_json FROM drafts WHERE id = ?1 AND state IN ('editing', 'failed')", draft_id));
  if (!text) return fail(not_editable(*db, draft_id));
  auto list = VL_TRY(parse_attachments(*text));
  // Only the path is stored and duplicates are not looked for: attaching a file twice adds two
  // entries, and check_size counts both.
  list.push_back({DraftAttachment::File{path}});
  VL_CHECK(check_size(*db, list));
  VL_CHECK(db->exec("UPDATE drafts SET attachments_json = ?2, updated_at = ?3 WHERE id = ?1", draft_id,
                    attachments_json(list), now_ms()));
  VL_CHECK(enqueue_draft_sync(*db, draft_id, outbox::kind::kDraftUpsert));
  auto draft = VL_TRY(load_draft(*db, draft_id));
  VL_CHECK(tx.commit());
  return draft;
}

// The draft is copied under the new account and the old row discarded. The draft that comes back
// has a new id, which the caller must use from then on.
Result<Draft> change_account(Ctx& ctx, std::int64_t draft_id, std::int64_t account_id) {
  auto db = ctx.write();
  auto tx = VL_TRY(db->transaction());
  auto row = VL_TRY((db->query_opt<std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>>(
      "SELECT account_id, thread_id, in_reply_to_message_id FROM drafts WHERE id = ?1 AND state IN ('editing', "
      "'failed')",
      draft_id)));
  if (!row) return fail(not_editable(*db, draft_id));
  const auto& [current, thread, reply] = *row;
  if (current == account_id) return load_draft(*db, draft_id);
  if (!VL_TRY(db->query_opt<std::int64_t>("SELECT 1 FROM accounts WHERE id = ?1", account_id)))
    return fail(Error::not_found("account " + std::to_string(account_id)));
  // Only the two links are filled in, so check_account tests who owns them: a draft tied to a
  // thread or message can move only to the account that owns it.
  DraftInput answers;
  answers.thread_id = thread;
  answers.in_reply_to = reply;
  VL_CHECK(check_account(*db, account_id, answers));
  // provider_draft_id, state and send_at are not copied: they describe the old row, and the new
  // one starts from the column defaults.
  const std::int64_t copy = VL_TRY(db->insert(
      "INSERT INTO drafts (account_id, thread_id, in_reply_to_message_id, to_json, cc_json, bcc_json, subject, "
      "body_text, body_html, attachments_json, updated_at) SELECT ?2, thread_id, in_reply_to_message_id, to_json, "
      "cc_json, bcc_json, subject, body_text, body_html, attachments_json, ?3 FROM drafts WHERE id = ?1",
      draft_id, account_id, now_ms()));
  VL_CHECK(discard_tx(*db, draft_id));
  VL_CHECK(enqueue_draft_sync(*db, copy, outbox::kind::kDraftUpsert));
  auto draft = VL_TRY(load_draft(*db, copy));
  VL_CHECK(tx.commit());
  return draft;
}

Result<Draft> load_draft(store::Conn& conn, std::int64_t draft_id) {
  // A sent draft can still be loaded though list_drafts hides it; a deleted one counts as missing.
  auto found = VL_TRY(drafts_where(conn, "WHERE id = ?1 AND state <> 'deleted'", draft_id));
  if (found.empty()) return fail(Error::not_found("draft " + std::to_string(draft_id)));
  return std::move(found.front());
}

Result<std::pair<Draft, std::string>> draft_row(const store::Row& r) {
  Draft d;
  d.id = r.i64(0);
  d.account_id = r.i64(1);
  d.thread_id = r.opt_i64(2);
  d.to = VL_TRY(addrs_json(r, 3));
  d.cc = VL_TRY(addrs_json(r, 4));
  d.bcc = VL_TRY(addrs_json(r, 5));
  d.subject = r.text(6);
  d.body_text = r.text(7);
  d.send_at = r.opt_i64(8);
  d.state = r.text(9);
  d.updated_at = r.i64(10);
  d.in_reply_to = r.opt_i64(11);
  return std::pair{std::move(d), r.text(12)};
}

Result<std::vector<EmailAddress>> addrs_json(const store::Row& row, int column) {
  if (row.type(column) == store::Row::Type::Blob)
    return fail(Error::db(20 /* SQLITE_MISMATCH */, "address column is not text"));
  // Text that does not parse as an address list becomes an empty one and reads like a draft with
  // no recipients; a blob fails the whole read.
  return from_json<std::vector<EmailAddress>>(row.text_view(column)).value_or(std::vector<EmailAddress>{});
}

// No state is filtered out: a deleted draft loads too, with its state in the result for the caller
// to judge. The inner join makes a draft without its account row count as not found.
Result<DraftData> load_data(store::Conn& conn, std::int64_t draft_id) {
  std::optional<DraftData> data;
  std::string attachments;
  std::optional<std::int64_t> answered;
  VL_CHECK(conn.each(
      "SELECT a.email, a.display_name, d.to_json, d.cc_json, d.bcc_json, d.subject, d.body_text, d.body_html, "
      "d.attachments_json, d.in_reply_to_message_id, "
      "(SELECT t.provider_thread_id FROM threads t WHERE t.id = d.thread_id), d.provider_draft_id, d.state, "
      "d.account_id FROM drafts d JOIN accounts a ON a.id = d.account_id WHERE d.id = ?1",
      [&](const store::Row& r) -> Status {
        DraftData out;
        out.account_email = r.text(0);
        out.account_name = r.opt_text(1);
        out.to = VL_TRY(addrs_json(r, 2));
        out.cc = VL_TRY(addrs_json(r, 3));
        out.bcc = VL_TRY(addrs_json(r, 4));
        out.subject = r.text(5);
        out.body_text = r.text(6);
        out.body_html = r.opt_text(7);
        attachments = r.text(8);
        answered = r.opt_i64(9);
        out.provider_thread_id = r.opt_text(10);
        out.provider_draft_id = r.opt_text(11);
        out.state = r.text(12);
        out.account_id = r.i64(13);
        data = std::move(out);
        return {};
      },
      draft_id));
  if (!data) return fail(Error::not_found("draft " + std::to_string(draft_id)));
  if (answered) {
    auto [message_id, refs] = VL_TRY((conn.query_one<std::optional<std::string>, std::optional<std::string>>(
        "SELECT rfc_message_id, references_ids FROM messages WHERE id = ?1", *answered)));
    auto strip = [](std::string_view s) {
      while (!s.empty() && s.front() == '<') s.remove_prefix(1);
      while (!s.empty() && s.back() == '>') s.remove_suffix(1);
      return std::string(s);
    };
    if (refs)
      for (auto piece : text::split_white_space(*refs)) data->references.push_back(strip(piece));
    if (message_id) {
      const std::string own = strip(*message_id);
      // The answered message comes last and once. References "<a> <c> <b>" with own id "<c>" are
      // stripped to a, c, b, lose c here, and end as a, b, c.
      std::erase(data->references, own);
      data->references.push_back(own);
      data->in_reply_to = own;
    }
  }
  data->attachments = VL_TRY(resolve_attachments(conn, VL_TRY(parse_attachments(attachments))));
  return std::move(*data);
}

Status discard_tx(store::Conn& conn, std::int64_t draft_id) {
  const std::int64_t now = now_ms();
  // The row stays, marked deleted, because enqueue_draft_sync below still reads its account_id.
  // Callers check the state and hold the transaction.
  VL_CHECK(conn.exec("UPDATE drafts SET state = 'deleted', updated_at = ?2 WHERE id = ?1", draft_id, now));
  VL_CHECK(outbox::cancel_pending(conn, draft_key(draft_id), outbox::kind::kDraftUpsert, now));
  return enqueue_draft_sync(conn, draft_id, outbox::kind::kDraftDelete);
}

Error not_editable(store::Conn& conn, std::int64_t draft_id) {
  // Call this only after an editable row was not found: it does not test for editing or failed
  // itself. A failed query, no row and a deleted draft all give the same not found error.
  auto st = conn.query_opt<std::string>("SELECT state FROM drafts WHERE id = ?1", draft_id);
  if (st && *st && **st != state::kDeleted)
    return Error::invalid_input("draft " + std::to_string(draft_id) + " is " + **st + "; cancel the send first");
  return Error::not_found("draft " + std::to_string(draft_id));
}

Status check_account(store::Conn& conn, std::int64_t account_id, const DraftInput& input) {
  // owner_of gives an empty optional for a row that is gone, which differs from any account id, so
  // a dead link is refused as a mismatch.
  if (input.thread_id && VL_TRY(owner_of(conn, "threads", *input.thread_id)) != account_id) return fail(mismatched());
  if (input.in_reply_to && VL_TRY(owner_of(conn, "messages", *input.in_reply_to)) != account_id)
    return fail(mismatched());
  if (input.account_id && *input.account_id != account_id)
    return fail(Error::invalid_input("a draft cannot move to another account"));
  return {};
}

Result<std::optional<std::int64_t>> owner_of(store::Conn& conn, std::string_view table, std::int64_t id) {
  // A table name cannot be bound as a parameter, so it is joined into the SQL: pass literals only,
  // as choose_account and check_account do.
  return conn.query_opt<std::int64_t>("SELECT account_id FROM " + std::string(table) + " WHERE id = ?1", id);
}

Status set_draft_state(store::Conn& conn, std::int64_t draft_id, std::string_view st) {
  VL_CHECK(conn.exec("UPDATE drafts SET state = ?2, updated_at = ?3 WHERE id = ?1 AND state <> 'deleted'", draft_id,
                     st, now_ms()));
  return {};
}

// Queuing, looking up and cancelling must share this text, "draft:42" for draft 42, or they would
// miss each other's rows.
std::string draft_key(std::int64_t draft_id) { return "draft:" + std::to_string(draft_id); }

Status enqueue_draft_sync(store::Conn& conn, std::int64_t draft_id, std::string_view kind) {
  const std::string key = draft_key(draft_id);
  // The payload holds only the draft's id and no content, so an entry of the same kind still
  // waiting serves for later saves as well.
  if (VL_TRY(outbox::has_pending(conn, key, kind))) return {};
  const auto account = VL_TRY(conn.query_opt<std::int64_t>("SELECT account_id FROM drafts WHERE id = ?1", draft_id));
  if (!account) return fail(Error::db(101 /* SQLITE_DONE */, "query returned no rows"));
  OrderedJson payload = OrderedJson::object();
  payload["draft_id"] = draft_id;
  VL_CHECK(outbox::enqueue(conn, *account, kind, key, payload, 0, std::nullopt, std::nullopt));
  return {};
}

}  // namespace vorlane::compose
