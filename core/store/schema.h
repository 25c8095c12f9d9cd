#pragma once
// Opening a profile database and bringing its schema to the current version.
//
// The store defines every table and index and migrates them in one order (schema.cpp, the one place a
// table is created or altered), and it writes the mail mirror. Every other table is written by the modules
// listed for it, the one it serves first; any module above the store reads the mirror's tables (messages,
// threads and the rest) directly. core/tests/store/ownership_test.cpp holds the core's INSERT, UPDATE and
// DELETE statements (outside schema.cpp) to this list and checks that it names the schema's tables.
//
// Writers:
//   accounts: store
//   labels: store
//   threads: store
//   thread_views: store
//   view_counts: store
//   messages: store
//   message_labels: store
//   attachments: store
//   messages_fts: store
//   message_addresses: store
//   correspondents: store
//   image_allowlist: store
//   settings: store
//   outbox: actions, store (an account's removal)
//   undo_log: actions
//   snoozes: actions, store (a thread that empties)
//   woken: actions
//   blocked_senders: actions
//   drafts: compose, actions (sends cut off by a crash), store (an account's removal, a message's deletion)
//   snippets: compose
//   splits: triage
//   triage_examples: triage
//   triage_senders: triage
//   triage_model: triage, embed (dropped with the vectors it was trained on)
//   embeddings: embed
//   embedding_signatures: embed
//   saved_searches: search
//   latency: latency
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/locked.h"
#include "store/db.h"

namespace vorlane::store {

// The schema version that this build writes (PRAGMA user_version).
inline constexpr std::int64_t kSchemaVersion = 10;

// Opens (creating when missing) the database file, sets the connection's pragmas and migrates it.
// Any failure closes the connection and answers Error::Db.
Result<Conn> open(const std::string& path);

// The profile's one writing connection: open, then tuned for a writer committing small transactions all
// day. It reads through its page cache rather than a memory map, so the pages it keeps touching stay
// parsed between statements instead of being mapped in afresh; and the full-text index, which gets a
// segment per transaction, merges 16 segments at a time instead of 4, which writes each entry about half
// as often. The merge width is stored in the index's own configuration; files of a newer schema are left
// untouched.
Result<Conn> open_writer(const std::string& path);

// The full-text indexes merge their segments as they are written, a few at a time. While a bulk ingest
// runs (the backfill of a mailbox) they merge wider, which rewrites each entry about half as often; the
// merges that leaves undone are due afterwards, when the bulk is over, and are noted in the settings
// (settings::kIndexMergesDue) until merge_indexes has done them.
// Errors: Db.
Status set_bulk_merging(Conn& conn, bool bulk);
// One step of the merges due: up to `pages` pages of output in each index, in one transaction. Answers
// whether more is due; the step that finds nothing left to merge (no level of an index holding 16
// segments or more) clears the note. Errors: Db.
Result<bool> merge_indexes_step(Conn& conn, std::int64_t pages);
// Pages of merging a step of merge_indexes takes, as store::Pace sizes them by their holds of the writer.
inline constexpr std::size_t kMergeStepMin = 64;
inline constexpr std::size_t kMergeStepMax = 8192;
// The merges due, in steps, each taking the writer for its own transaction, until none is due or `stop`
// answers true (checked before each step; the note stays for the next call). Nothing happens when none is
// due. The caller must not hold the writer. Answers each step's hold of the writer, in milliseconds.
// Errors: Db.
Result<std::vector<double>> merge_indexes(const std::function<Locked<Conn>()>& take_writer,
                                          const std::function<bool()>& stop);

// Applies, each in its own transaction, every script above the file's version; a file written by a newer
// build (version above ours) is left untouched. A failing script is rolled back and ends the migration.
Status migrate(Conn& conn);

// migrate, stopping after the last script numbered at most `target` (tests build older files with it).
Status migrate_to(Conn& conn, std::int64_t target);

}  // namespace vorlane::store
