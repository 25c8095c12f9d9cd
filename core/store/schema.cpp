#include "store/schema.h"

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sqlite3.h"

#include "store/pace.h"
#include "store/settings.h"

namespace vorlane::store {

namespace {

struct Script {
  std::int64_t version;
  std::string_view sql;
};

// The mail mirror, then the service tables, settings last.
constexpr std::string_view kScript1 = R"sql(
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  provider TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE,
  display_name TEXT,
  history_id TEXT,
  sync_state TEXT NOT NULL DEFAULT 'new',
  sync_error TEXT,
  backfill_page_token TEXT,
  last_sync_at INTEGER,
  created_at INTEGER NOT NULL
);

CREATE TABLE labels (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  color TEXT,
  PRIMARY KEY (account_id, id)
) WITHOUT ROWID;

CREATE TABLE threads (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  provider_thread_id TEXT NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  sender_name TEXT NOT NULL DEFAULT '',
  sender_email TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '',
  last_date INTEGER NOT NULL DEFAULT 0,
  last_message_id INTEGER,
  message_count INTEGER NOT NULL DEFAULT 0,
  unread_count INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  split_id TEXT NOT NULL DEFAULT 'people',
  snoozed_until INTEGER,
  in_inbox INTEGER NOT NULL DEFAULT 0,
  starred INTEGER NOT NULL DEFAULT 0,
  view_keys TEXT NOT NULL DEFAULT '',
  UNIQUE (account_id, provider_thread_id)
);

CREATE TABLE thread_views (
  view TEXT NOT NULL,
  last_date INTEGER NOT NULL,
  thread_id INTEGER NOT NULL,
  PRIMARY KEY (view, last_date DESC, thread_id DESC)
) WITHOUT ROWID;

CREATE TABLE view_counts (
  view TEXT PRIMARY KEY,
  total INTEGER NOT NULL DEFAULT 0,
  unread INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;

CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  provider_message_id TEXT NOT NULL,
  thread_id INTEGER NOT NULL REFERENCES threads(id),
  rfc_message_id TEXT,
  in_reply_to TEXT,
  references_ids TEXT,
  subject TEXT NOT NULL DEFAULT '',
  from_name TEXT NOT NULL DEFAULT '',
  from_email TEXT NOT NULL DEFAULT '',
  to_json TEXT NOT NULL DEFAULT '[]',
  cc_json TEXT NOT NULL DEFAULT '[]',
  reply_to TEXT,
  addresses TEXT NOT NULL DEFAULT '',
  date INTEGER,
  internal_date INTEGER NOT NULL,
  snippet TEXT NOT NULL DEFAULT '',
  body_text TEXT NOT NULL DEFAULT '',
  body_html TEXT,
  attachment_names TEXT NOT NULL DEFAULT '',
  has_attachments INTEGER NOT NULL DEFAULT 0,
  unread INTEGER NOT NULL DEFAULT 0,
  list_unsubscribe TEXT,
  list_unsubscribe_post TEXT,
  has_calendar INTEGER NOT NULL DEFAULT 0,
  split_id TEXT,
  triage_reason TEXT,
  triage_confidence REAL,
  size INTEGER NOT NULL DEFAULT 0,
  UNIQUE (account_id, provider_message_id)
);
CREATE INDEX messages_thread ON messages(thread_id, internal_date, id);
CREATE INDEX messages_from ON messages(from_email);
CREATE INDEX messages_rfc_id ON messages(rfc_message_id);

CREATE TABLE message_labels (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  label_id TEXT NOT NULL,
  PRIMARY KEY (message_id, label_id)
) WITHOUT ROWID;
CREATE INDEX message_labels_label ON message_labels(label_id, message_id);

CREATE TABLE attachments (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  provider_attachment_id TEXT NOT NULL,
  filename TEXT NOT NULL DEFAULT '',
  mime_type TEXT NOT NULL DEFAULT 'application/octet-stream',
  size INTEGER NOT NULL DEFAULT 0,
  content_id TEXT,
  inline INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX attachments_message ON attachments(message_id);

CREATE VIRTUAL TABLE messages_fts USING fts5(
  subject, addresses, body_text, attachment_names,
  content='messages', content_rowid='id',
  tokenize='unicode61 remove_diacritics 2', prefix='2 3'
);
CREATE TRIGGER messages_fts_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, subject, addresses, body_text, attachment_names)
  VALUES (new.id, new.subject, new.addresses, new.body_text, new.attachment_names);
END;
CREATE TRIGGER messages_fts_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, addresses, body_text, attachment_names)
  VALUES ('delete', old.id, old.subject, old.addresses, old.body_text, old.attachment_names);
END;
CREATE TRIGGER messages_fts_au AFTER UPDATE OF subject, addresses, body_text, attachment_names ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, addresses, body_text, attachment_names)
  VALUES ('delete', old.id, old.subject, old.addresses, old.body_text, old.attachment_names);
  INSERT INTO messages_fts(rowid, subject, addresses, body_text, attachment_names)
  VALUES (new.id, new.subject, new.addresses, new.body_text, new.attachment_names);
END;

CREATE TABLE outbox (
  id INTEGER PRIMARY KEY,
  client_id TEXT NOT NULL UNIQUE,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending', 'claimed', 'done', 'failed', 'uncertain', 'cancelled')),
  not_before INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  mime BLOB,
  rfc_message_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX outbox_ready ON outbox(state, not_before);

CREATE TABLE undo_log (
  token TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  inverse TEXT NOT NULL,
  outbox_client_ids TEXT NOT NULL DEFAULT '[]',
  undone INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;

CREATE TABLE drafts (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  provider_draft_id TEXT,
  thread_id INTEGER REFERENCES threads(id),
  in_reply_to_message_id INTEGER REFERENCES messages(id),
  to_json TEXT NOT NULL DEFAULT '[]',
  cc_json TEXT NOT NULL DEFAULT '[]',
  bcc_json TEXT NOT NULL DEFAULT '[]',
  subject TEXT NOT NULL DEFAULT '',
  body_text TEXT NOT NULL DEFAULT '',
  body_html TEXT,
  attachments_json TEXT NOT NULL DEFAULT '[]',
  send_at INTEGER,
  state TEXT NOT NULL DEFAULT 'editing',
  updated_at INTEGER NOT NULL
);

CREATE TABLE snoozes (
  thread_id INTEGER PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE,
  until INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX snoozes_until ON snoozes(until);

CREATE TABLE splits (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  position INTEGER NOT NULL,
  builtin INTEGER NOT NULL DEFAULT 0,
  query TEXT,
  description TEXT
) WITHOUT ROWID;
INSERT INTO splits(id, name, position, builtin) VALUES
  ('people', 'People', 0, 1),
  ('notifications', 'Notifications', 1, 1),
  ('newsletters', 'Newsletters', 2, 1),
  ('receipts', 'Receipts', 3, 1),
  ('calendar', 'Calendar', 4, 1),
  ('other', 'Other', 5, 1);

CREATE TABLE triage_examples (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  split_id TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX triage_examples_split ON triage_examples(split_id);

CREATE TABLE triage_model (
  split_id TEXT PRIMARY KEY,
  weights BLOB NOT NULL,
  bias REAL NOT NULL,
  n_examples INTEGER NOT NULL,
  trained_at INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE embeddings (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  chunk INTEGER NOT NULL,
  model TEXT NOT NULL,
  scale REAL NOT NULL,
  vector BLOB NOT NULL,
  PRIMARY KEY (message_id, chunk)
) WITHOUT ROWID;

CREATE TABLE embedding_signatures (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  chunk INTEGER NOT NULL,
  bits BLOB NOT NULL,
  PRIMARY KEY (message_id, chunk)
) WITHOUT ROWID;

CREATE TABLE snippets (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  shortcut TEXT,
  body TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE image_allowlist (
  sender TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE blocked_senders (
  sender TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE saved_searches (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  query TEXT NOT NULL,
  created_at INTEGER NOT NULL
);

CREATE TABLE latency (
  id INTEGER PRIMARY KEY,
  interaction TEXT NOT NULL,
  ms REAL NOT NULL,
  bucket TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX latency_interaction ON latency(interaction);

CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
)sql";

constexpr std::string_view kScript3 = R"sql(
ALTER TABLE outbox ADD COLUMN op_key TEXT NOT NULL DEFAULT '';
CREATE INDEX outbox_key ON outbox(op_key, state);
CREATE TABLE woken (
  thread_id INTEGER PRIMARY KEY REFERENCES threads(id) ON DELETE CASCADE,
  woken_at INTEGER NOT NULL
);
)sql";

// A recipient list that is not a JSON array counts as empty; an element that is not an object has no address.
constexpr std::string_view kScript4 = R"sql(
CREATE INDEX messages_recent ON messages(internal_date, thread_id, from_email, unread, has_attachments);

CREATE VIEW message_recipients(message_id, email) AS
  SELECT m.id, CASE WHEN r.type = 'object' THEN lower(json_extract(r.value, '$.email')) END
  FROM messages m,
       json_each(CASE WHEN json_valid(m.to_json) THEN
                   CASE json_type(m.to_json) WHEN 'array' THEN m.to_json ELSE '[]' END
                 ELSE '[]' END) r
  UNION ALL
  SELECT m.id, CASE WHEN r.type = 'object' THEN lower(json_extract(r.value, '$.email')) END
  FROM messages m,
       json_each(CASE WHEN json_valid(m.cc_json) THEN
                   CASE json_type(m.cc_json) WHEN 'array' THEN m.cc_json ELSE '[]' END
                 ELSE '[]' END) r;

CREATE TABLE correspondents (
  email TEXT PRIMARY KEY,
  sent_count INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO correspondents(email, sent_count)
  SELECT r.email, count(*) FROM message_recipients r
  WHERE r.email IS NOT NULL
    AND r.message_id IN (SELECT message_id FROM message_labels WHERE label_id = 'SENT')
  GROUP BY r.email;

CREATE TRIGGER correspondents_sent_ai AFTER INSERT ON message_labels WHEN new.label_id = 'SENT' BEGIN
  INSERT INTO correspondents(email, sent_count)
    SELECT email, 1 FROM message_recipients WHERE message_id = new.message_id AND email IS NOT NULL
  ON CONFLICT(email) DO UPDATE SET sent_count = sent_count + 1;
END;
CREATE TRIGGER correspondents_sent_ad AFTER DELETE ON message_labels WHEN old.label_id = 'SENT' BEGIN
  UPDATE correspondents SET sent_count = sent_count - 1
  WHERE email IN (SELECT email FROM message_recipients WHERE message_id = old.message_id);
END;
)sql";

constexpr std::string_view kScript5 = R"sql(
ALTER TABLE messages ADD COLUMN precedence TEXT;
CREATE INDEX messages_unclassified ON messages(internal_date, id) WHERE split_id IS NULL;
CREATE INDEX triage_examples_message ON triage_examples(message_id);
CREATE TABLE triage_senders (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  email TEXT NOT NULL,
  contact INTEGER NOT NULL DEFAULT 0,
  replied INTEGER NOT NULL DEFAULT 0,
  starred INTEGER NOT NULL DEFAULT 0,
  archived_unread INTEGER NOT NULL DEFAULT 0,
  unsubscribed INTEGER NOT NULL DEFAULT 0,
  moved_split TEXT,
  PRIMARY KEY (account_id, email)
) WITHOUT ROWID;
)sql";

// Image grants were profile-wide; each old grant now holds for every account.
constexpr std::string_view kScript6 = R"sql(
ALTER TABLE messages ADD COLUMN sender_verified INTEGER NOT NULL DEFAULT 0;
CREATE TABLE image_allowlist_by_account (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  sender TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, sender)
) WITHOUT ROWID;
INSERT INTO image_allowlist_by_account(account_id, sender, created_at)
  SELECT a.id, i.sender, i.created_at FROM image_allowlist i, accounts a;
DROP TABLE image_allowlist;
ALTER TABLE image_allowlist_by_account RENAME TO image_allowlist;
)sql";

constexpr std::string_view kScript7 = R"sql(
ALTER TABLE messages ADD COLUMN body_pending INTEGER NOT NULL DEFAULT 0;
ALTER TABLE threads ADD COLUMN body_pending INTEGER NOT NULL DEFAULT 0;
CREATE INDEX messages_body_pending ON messages(account_id, body_pending DESC, internal_date DESC)
  WHERE body_pending > 0;
)sql";

// Messages still waiting for their body cannot know their attachments yet: earlier builds guessed them
// from headers; forget those guesses so that the fetched body decides.
constexpr std::string_view kScript8 = R"sql(
ALTER TABLE messages ADD COLUMN opened_at INTEGER;
CREATE INDEX messages_body_here ON messages(opened_at, internal_date) WHERE body_pending = 0;
DELETE FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE body_pending > 0);
UPDATE messages SET has_attachments = 0, attachment_names = ''
  WHERE body_pending > 0 AND (has_attachments != 0 OR attachment_names != '');
UPDATE threads SET has_attachments =
  EXISTS (SELECT 1 FROM messages m WHERE m.thread_id = threads.id AND m.has_attachments != 0);
)sql";

// Visible text that body_text lacks (the HTML alternative's own lines, invitations, attached messages) is
// indexed with the body. Stored mail gets it from a background pass, so this script only adds the column
// and the triggers; until then the new column is empty and each index entry equals what was indexed before.
constexpr std::string_view kScript9 = R"sql(
ALTER TABLE messages ADD COLUMN search_text TEXT NOT NULL DEFAULT '';
DROP TRIGGER messages_fts_ai;
DROP TRIGGER messages_fts_ad;
DROP TRIGGER messages_fts_au;
CREATE TRIGGER messages_fts_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, subject, addresses, body_text, attachment_names)
  VALUES (new.id, new.subject, new.addresses,
          new.body_text || CASE WHEN new.search_text = '' THEN '' ELSE char(10) || new.search_text END,
          new.attachment_names);
END;
CREATE TRIGGER messages_fts_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, addresses, body_text, attachment_names)
  VALUES ('delete', old.id, old.subject, old.addresses,
          old.body_text || CASE WHEN old.search_text = '' THEN '' ELSE char(10) || old.search_text END,
          old.attachment_names);
END;
CREATE TRIGGER messages_fts_au AFTER UPDATE OF subject, addresses, body_text, attachment_names, search_text
ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, addresses, body_text, attachment_names)
  VALUES ('delete', old.id, old.subject, old.addresses,
          old.body_text || CASE WHEN old.search_text = '' THEN '' ELSE char(10) || old.search_text END,
          old.attachment_names);
  INSERT INTO messages_fts(rowid, subject, addresses, body_text, attachment_names)
  VALUES (new.id, new.subject, new.addresses,
          new.body_text || CASE WHEN new.search_text = '' THEN '' ELSE char(10) || new.search_text END,
          new.attachment_names);
END;
)sql";


// Senders and recipients, folded as vl_fold folds them, in an index of every three characters: the address
// filters look up the messages whose sender (or recipients) may contain their text there, and test only
// those exactly. Each recipient is its name and address on lines of their own, read from the lists as the
// filters read them.
#define VL_RECIPIENTS(row, column)                                                                         \
  "(SELECT group_concat(coalesce(vl_fold(json_extract(r.value, '$.name')), '') || char(10) || "              \
  "coalesce(vl_fold(json_extract(r.value, '$.email')), ''), char(10)) FROM json_each(CASE WHEN json_valid(" \
  row "." column ") THEN " row "." column " ELSE '[]' END) r WHERE r.type = 'object')"
#define VL_ADDRESS_VALUES(row)                                                                   \
  "vl_fold(" row ".from_name) || char(10) || vl_fold(" row ".from_email), "                     \
  "coalesce(" VL_RECIPIENTS(row, "to_json") ", '') || char(10) || coalesce(" VL_RECIPIENTS(row, "cc_json") ", '')"
constexpr std::string_view kScript10 =
    "CREATE VIRTUAL TABLE message_addresses USING fts5(sender, recipients, content='', contentless_delete=1, "
    "tokenize='trigram case_sensitive 1');\n"
    "INSERT INTO message_addresses(rowid, sender, recipients) SELECT m.id, " VL_ADDRESS_VALUES("m") " FROM messages m;\n"
    "CREATE TRIGGER message_addresses_ai AFTER INSERT ON messages BEGIN\n"
    "  INSERT INTO message_addresses(rowid, sender, recipients) VALUES (new.id, " VL_ADDRESS_VALUES("new") ");\n"
    "END;\n"
    "CREATE TRIGGER message_addresses_ad AFTER DELETE ON messages BEGIN\n"
    "  DELETE FROM message_addresses WHERE rowid = old.id;\n"
    "END;\n"
    "CREATE TRIGGER message_addresses_au AFTER UPDATE OF from_name, from_email, to_json, cc_json ON messages BEGIN\n"
    "  DELETE FROM message_addresses WHERE rowid = old.id;\n"
    "  INSERT INTO message_addresses(rowid, sender, recipients) VALUES (new.id, " VL_ADDRESS_VALUES("new") ");\n"
    "END;\n";
#undef VL_ADDRESS_VALUES
#undef VL_RECIPIENTS

constexpr std::array<Script, 9> kScripts{{
    {1, kScript1},
    {3, kScript3},
    {4, kScript4},
    {5, kScript5},
    {6, kScript6},
    {7, kScript7},
    {8, kScript8},
    {9, kScript9},
    {10, kScript10},
}};

static_assert(kScripts.back().version == kSchemaVersion);

Status apply(Conn& conn, const Script& s) {
  VL_CHECK(conn.exec_script("BEGIN DEFERRED"));
  auto body = conn.exec_script(std::string(s.sql) + ";\nPRAGMA user_version = " + std::to_string(s.version));
  if (!body) {
    if (conn.in_transaction()) (void)conn.exec_script("ROLLBACK");
    return body;
  }
  auto commit = conn.exec_script("COMMIT");
  if (!commit && conn.in_transaction()) (void)conn.exec_script("ROLLBACK");
  return commit;
}

}  // namespace

Status migrate_to(Conn& conn, std::int64_t target) {
  const std::int64_t version = VL_TRY(conn.query_one<std::int64_t>("PRAGMA user_version"));
  for (const Script& s : kScripts) {
    if (s.version <= version) continue;
    if (s.version > target) break;
    VL_CHECK(apply(conn, s));
  }
  return {};
}

Status migrate(Conn& conn) { return migrate_to(conn, kSchemaVersion); }

namespace {

// The full-text indexes: the words of the mail, and its folded addresses.
constexpr std::array<std::string_view, 2> kFtsTables{"messages_fts", "message_addresses"};

// Their merge policy, kept in each index's own configuration. Segments are merged `automerge` at a time, a
// little after every write; a level only gets merged all at once (inside one commit, holding the writer for
// seconds on a large store) when it reaches `crisismerge` segments, which incremental merging keeps from
// happening. A merge step asked for by hand merges a level of `usermerge` segments or more. A transaction
// writes its pending rows as one segment unless they pass `hashsize` bytes (a backfill's large steps).
//
// While a bulk ingest runs, merging is four times as wide: each entry is rewritten about half as often
// (once into a segment of 64 instead of two or three times up a ladder of 16s), and the index holds at most
// a few dozen segments more meanwhile, which costs a search a millisecond or so.
struct MergePolicy {
  std::int64_t automerge, crisismerge;
};
constexpr MergePolicy kSteadyMerging{16, 64};
constexpr MergePolicy kBulkMerging{64, 256};
constexpr std::int64_t kFtsUsermerge = 16;
constexpr std::int64_t kFtsHashSize = 8 << 20;

// Writes each value of `values` that an index's configuration does not hold already.
Status configure_fts(Conn& conn, std::span<const std::pair<std::string_view, std::int64_t>> values) {
  for (std::string_view table : kFtsTables) {
    const std::string t(table);
    for (const auto& [key, value] : values) {
      auto v = VL_TRY(conn.query_opt<std::int64_t>("SELECT v FROM " + t + "_config WHERE k = ?1", key));
      if (v != value) VL_CHECK(conn.exec("INSERT INTO " + t + "(" + t + ", rank) VALUES (?1, ?2)", key, value));
    }
  }
  return {};
}

Status set_merging(Conn& conn, const MergePolicy& p) {
  const std::pair<std::string_view, std::int64_t> values[] = {{"automerge", p.automerge},
                                                              {"crisismerge", p.crisismerge}};
  return configure_fts(conn, values);
}

}  // namespace

Result<Conn> open(const std::string& path) {
  Conn conn = VL_TRY(Conn::open_raw(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  // The wait comes first: switching a fresh file to the log needs it to itself, and fails at once without it.
  // A new file takes pages of 2 KiB (a file that exists keeps its own): a message row of 2 to 4 KiB filled
  // a 4 KiB page alone and left the rest of it empty (a fifth of the table), while a longer one now spills
  // into overflow pages filled to the brim; and an index entry written at random, as a backfill writes
  // those of message ids and senders, rewrites half as many bytes.
  VL_CHECK(conn.exec_script(
      "PRAGMA busy_timeout = 5000;"
      "PRAGMA page_size = 2048;"
      "PRAGMA journal_mode = WAL;"
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA foreign_keys = ON;"
      "PRAGMA temp_store = MEMORY;"
      "PRAGMA cache_size = -65536;"
      "PRAGMA mmap_size = 268435456;"));
  VL_CHECK(migrate(conn));
  return conn;
}

Result<Conn> open_writer(const std::string& path) {
  Conn conn = VL_TRY(open(path));
  // A bulk ingest lets the log grow to many times its usual size between checkpoints (Checkpointer::Bulk);
  // once it starts over it is cut back to this.
  VL_CHECK(conn.exec_script("PRAGMA mmap_size = 0; PRAGMA journal_size_limit = 4194304"));
  if (VL_TRY(conn.query_one<std::int64_t>("PRAGMA user_version")) != kSchemaVersion) return conn;
  // A bulk ingest cut short (the app quit) leaves its wide merging in the file.
  const std::pair<std::string_view, std::int64_t> values[] = {{"automerge", kSteadyMerging.automerge},
                                                              {"crisismerge", kSteadyMerging.crisismerge},
                                                              {"usermerge", kFtsUsermerge},
                                                              {"hashsize", kFtsHashSize}};
  VL_CHECK(configure_fts(conn, values));
  return conn;
}

Status set_bulk_merging(Conn& conn, bool bulk) {
  return conn.transact([&]() -> Status {
    VL_CHECK(set_merging(conn, bulk ? kBulkMerging : kSteadyMerging));
    if (bulk) VL_CHECK(set_setting(conn, settings::kIndexMergesDue, true));
    return {};
  });
}

Result<bool> merge_indexes_step(Conn& conn, std::int64_t pages) {
  return conn.transact([&]() -> Result<bool> {
    bool more = false;
    for (std::string_view table : kFtsTables) {
      const std::string t(table);
      // A merge that found work changes at least two rows (its output and the index's structure).
      const auto before = sqlite3_total_changes64(conn.raw());
      VL_CHECK(conn.exec("INSERT INTO " + t + "(" + t + ", rank) VALUES ('merge', ?1)", pages));
      more = more || sqlite3_total_changes64(conn.raw()) - before >= 2;
    }
    if (!more) VL_CHECK(conn.exec("DELETE FROM settings WHERE key = ?1", settings::kIndexMergesDue));
    return more;
  });
}

Result<std::vector<double>> merge_indexes(const std::function<Locked<Conn>()>& take_writer,
                                          const std::function<bool()>& stop) {
  std::vector<double> holds;
  {
    auto db = take_writer();
    if (!VL_TRY(get_setting(*db, settings::kIndexMergesDue))) return holds;
  }
  Pace pace(kMergeStepMin, kMergeStepMax);
  while (!stop()) {
    const auto pages = pace.next();
    bool more = false;
    {
      // The hold starts once the writer is ours: a wait for it is no cost of the step's pages.
      auto db = take_writer();
      const auto t0 = std::chrono::steady_clock::now();
      more = VL_TRY(merge_indexes_step(*db, static_cast<std::int64_t>(pages)));
      holds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    pace.took(pages, holds.back());
    if (!more) break;
  }
  return holds;
}

}  // namespace vorlane::store

