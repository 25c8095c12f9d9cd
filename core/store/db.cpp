/*
 * Wraps a SQLite connection, its prepared statements and its transactions in owning objects. Conn
 * holds a heap-allocated ConnState; prepare lends a statement out of that state's cache, and the
 * Stmt parks it there again when it is released. Failed binds are remembered and come out of the
 * next step, so callers check errors in one place. Because a Stmt points back into the ConnState,
 * it has to be gone before its connection is.
 */
#include "store/db.h"
#include "store/pcache.h"
#include "store/vfs.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/text.h"
#include "sqlite3.h"

namespace vorlane::store {

namespace detail {
// Lives on the heap so that its address survives a move of the Conn: statements keep it as their
// owner and the update hook gets it as its argument.
struct ConnState {
  sqlite3* db = nullptr;
  // Parked statements, most recently used first. A statement in use is not here, so two users of the
  // same SQL (a nested scan) each get their own.
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache;
  std::function<void(std::string_view table, Conn::Change change)> watcher;

  // Parked statements are finalized first, since sqlite3_close_v2 puts off the real close while
  // any statement remains.
  ~ConnState() {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    cache.clear();
    if (db) sqlite3_close_v2(db);
  }

  // When two users held the same SQL, the first one back is parked and the second is finalized
  // here, which keeps one entry per text. A 65th entry pushes out the one at the back, the least
  // recently parked.
  void give_back(std::string sql, sqlite3_stmt* st) {
    auto same = std::find_if(cache.begin(), cache.end(), [&](auto& e) { return e.first == sql; });
    if (same != cache.end()) {
      sqlite3_finalize(st);
      return;
    }
    cache.insert(cache.begin(), {std::move(sql), st});
    if (cache.size() > Conn::kCacheCapacity) {
      sqlite3_finalize(cache.back().second);
      cache.pop_back();
    }
  }
};
}  // namespace detail

Error db_error(sqlite3* db) {
  if (!db) return Error::db(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return Error::db(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Error db_error(sqlite3* db, int code) {
  if (!db) return Error::db(code, sqlite3_errstr(code));
  // The low byte of an extended code is its primary code: 2067, a unique constraint failure, &
  // 0xff is 19, which matches a `code` of 19 or 2067.
  int ext = sqlite3_extended_errcode(db);
  // The connection's last error is only meaningful when it belongs to this failure.
  if ((ext & 0xff) == (code & 0xff)) return Error::db(ext, sqlite3_errmsg(db));
  return Error::db(code, sqlite3_errstr(code));
}

// ---- Row

int Row::size() const { return sqlite3_column_count(st_); }
Row::Type Row::type(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Float;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

bool Row::is_null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
std::int64_t Row::i64(int i) const { return sqlite3_column_int64(st_, i); }
double Row::f64(int i) const { return sqlite3_column_double(st_, i); }

std::string_view Row::text_view(int i) const {
  // Text is fetched before its length: sqlite3_column_text may convert the value, and
  // sqlite3_column_bytes then gives the size of the converted text.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))};
}
std::string Row::text(int i) const { return std::string(text_view(i)); }

// SQLite gives a null pointer for a zero-length blob as well as for NULL, so both read as an empty
// span; is_null tells them apart.
std::span<const std::uint8_t> Row::bytes_view(int i) const {
  auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, i));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))};
}
std::vector<std::uint8_t> Row::bytes(int i) const {
  auto v = bytes_view(i);
  return {v.begin(), v.end()};
}

std::optional<std::int64_t> Row::opt_i64(int i) const {
  if (is_null(i)) return std::nullopt;
  return i64(i);
}
std::optional<std::string> Row::opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)),
      st_(std::exchange(o.st_, nullptr)),
      sql_(std::move(o.sql_)),
      bind_rc_(std::exchange(o.bind_rc_, SQLITE_OK)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // Hands back the statement held so far before taking the other. The self-assignment test above
    // keeps this from releasing the very statement being moved.
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    st_ = std::exchange(o.st_, nullptr);
    sql_ = std::move(o.sql_);
    bind_rc_ = std::exchange(o.bind_rc_, SQLITE_OK);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (!st_) return;
  if (owner_) {
    // Reset ends a scan that was left halfway, which would otherwise keep its read open while
    // parked. Clearing the bindings keeps old values from reaching the next user.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    owner_->give_back(std::move(sql_), st_);
  } else {
    sqlite3_finalize(st_);
  }
  st_ = nullptr;
  owner_ = nullptr;
}

void Stmt::note(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

void Stmt::bind(int idx, std::nullptr_t) { note(sqlite3_bind_null(st_, idx)); }
void Stmt::bind(int idx, std::int64_t v) { note(sqlite3_bind_int64(st_, idx, v)); }
void Stmt::bind(int idx, double v) { note(sqlite3_bind_double(st_, idx, v)); }
void Stmt::bind(int idx, std::string_view v) {
  // A default string_view has a null pointer, which SQLite would bind as NULL; "" keeps it an
  // empty text.
  note(sqlite3_bind_text64(st_, idx, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Stmt::bind(int idx, Blob v) {
  // A zero-length blob must still be a blob, not NULL.
  static const char empty = 0;
  note(sqlite3_bind_blob64(st_, idx, v.data ? v.data : &empty, v.size, SQLITE_TRANSIENT));
}

void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  bind_rc_ = SQLITE_OK;
}

// A failed bind is answered before anything runs, as the statement would otherwise execute with
// that parameter as NULL. Stop at false: stepping again after the end starts the statement over.
Result<bool> Stmt::step() {
  sqlite3* db = sqlite3_db_handle(st_);
  if (bind_rc_ != SQLITE_OK) return fail(db_error(db, bind_rc_));
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_error(db, rc));
}

// ---- Conn

Conn::Conn(std::unique_ptr<detail::ConnState> s) : s_(std::move(s)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

sqlite3* Conn::raw() const { return s_ ? s_->db : nullptr; }

void Conn::watch_rows(std::function<void(std::string_view table, Change change)> fn) {
  if (!s_ || !s_->db) return;
  // A second call replaces the earlier watcher. The function is stored in the ConnState because
  // the C hook can carry only a plain pointer.
  s_->watcher = std::move(fn);
  sqlite3_update_hook(
      s_->db,
      [](void* state, int op, const char*, const char* table, sqlite3_int64) {
        const auto change = op == SQLITE_INSERT ? Change::Insert : op == SQLITE_UPDATE ? Change::Update : Change::Delete;
        static_cast<detail::ConnState*>(state)->watcher(table, change);
      },
      s_.get());
}

std::optional<std::string> Conn::filename() const {
  const char* name = s_ ? sqlite3_db_filename(s_->db, "main") : nullptr;
  if (!name || !*name) return std::nullopt;
  return std::string(name);
}

namespace {

// The connection's folded texts beyond ASCII: senders' names come back message after message, and folding
// one through ICU costs microseconds. Emptied when it grows large.
struct FoldCache {
  // Transparent hashing lets fold_fn look up a string_view without building a std::string for each
  // call.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::size_t kMax = 4096;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> folded;
};

// NULL stays NULL. ASCII text is folded directly and never enters the cache. Results are passed as
// SQLITE_TRANSIENT, so SQLite copies them: one source is a local string and the other a cache
// entry that a later call may clear.
void fold_fn(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view in(t ? t : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  if (text::is_ascii(in)) {
    const std::string out = text::fold(in);
    return sqlite3_result_text(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
  }
  auto& cache = static_cast<FoldCache*>(sqlite3_user_data(context))->folded;
  auto it = cache.find(in);
  if (it == cache.end()) {
    // Clearing comes before the insert, so `it` stays valid: with 4096 entries, a new text empties
    // the map and becomes its only entry.
    if (cache.size() >= FoldCache::kMax) cache.clear();
    it = cache.emplace(std::string(in), text::fold(in)).first;
  }
  sqlite3_result_text(context, it->second.data(), static_cast<int>(it->second.size()), SQLITE_TRANSIENT);
}

}  // namespace

Result<Conn> Conn::open_raw(const std::string& path, int flags) {
  auto s = std::make_unique<detail::ConnState>();
  install_page_cache();
  int rc = sqlite3_open_v2(path.c_str(), &s->db, flags, vfs_name());
  if (rc != SQLITE_OK) return fail(db_error(s->db, rc));  // s closes the handle
  sqlite3_extended_result_codes(s->db, 1);
  // Each connection has its own FoldCache, so one-thread use of a Conn covers it without a lock.
  // SQLite calls the deleter when the connection closes, and also when this registration fails.
  rc = sqlite3_create_function_v2(s->db, "vl_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                  new FoldCache, fold_fn, nullptr, nullptr,
                                  [](void* p) { delete static_cast<FoldCache*>(p); });
  if (rc != SQLITE_OK) return fail(db_error(s->db, rc));
  return Conn(std::move(s));
}

// Accepts what may follow the first statement: "SELECT 1; " passes, while "SELECT 1; SELECT 2"
// does not. A comment after the semicolon counts as more text and is refused.
static bool only_blank(const char* p, const char* end) {
  for (; p < end; ++p)
    if (*p != ';' && *p != ' ' && *p != '\n' && *p != '\t' && *p != '\r') return false;
  return true;
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  auto& cache = s_->cache;
  auto hit = std::find_if(cache.begin(), cache.end(), [&](auto& e) { return e.first == sql; });
  if (hit != cache.end()) {
    // The entry leaves the cache while it is in use, so a nested prepare of the same SQL compiles
    // its own. The text moves along with it as the key for parking it later.
    Stmt st(s_.get(), hit->second, std::move(hit->first));
    cache.erase(hit);
    return st;
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(s_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                              &tail);
  if (rc != SQLITE_OK) return fail(db_error(s_->db, rc));
  // SQLite reports success with no statement for SQL that is empty or only a comment.
  if (!st) return fail(Error::db(SQLITE_MISUSE, "empty statement"));
  if (tail && !only_blank(tail, sql.data() + sql.size())) {
    sqlite3_finalize(st);
    return fail(Error::db(SQLITE_MISUSE, "more than one statement in one prepare"));
  }
  return Stmt(s_.get(), st, std::string(sql));
}

// Stops at the first failing statement; those before it keep their effect unless a transaction is
// open around the script.
Status Conn::exec_script(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(s_->db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  // The message is copied before sqlite3_free releases it.
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return fail(Error::db(sqlite3_extended_errcode(s_->db), std::move(text)));
}

// SQLite updates this count only for INSERT, UPDATE and DELETE, so after any other statement it
// still holds the earlier number. Rows changed by triggers are not included.
std::int64_t Conn::changes() const { return sqlite3_changes64(s_->db); }
std::int64_t Conn::last_insert_rowid() const { return sqlite3_last_insert_rowid(s_->db); }
bool Conn::in_transaction() const { return sqlite3_get_autocommit(s_->db) == 0; }
std::size_t Conn::cached_statements() const { return s_ ? s_->cache.size() : 0; }

Result<Transaction> Conn::begin(const char* sql) {
  int rc = sqlite3_exec(s_->db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(db_error(s_->db, rc));
  // The guard exists only once BEGIN has succeeded. SQLite refuses a BEGIN inside a transaction,
  // so a nested call fails here and leaves the outer one untouched.
  return Transaction(s_->db);
}

// Takes the write lock at the start, so a busy database shows up here and not at the first write
// halfway through.
Result<Transaction> Conn::transaction() { return begin("BEGIN IMMEDIATE"); }
Result<Transaction> Conn::read_transaction() { return begin("BEGIN DEFERRED"); }

// ---- Transaction

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  if (!db_) return;
  // SQLite rolls back by itself after some errors, such as a full disk; autocommit is then on
  // again and there is nothing left to undo.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  db_ = nullptr;
}

Status Transaction::commit() {
  if (!db_) return fail(Error::db(SQLITE_MISUSE, "transaction already ended"));
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    db_ = nullptr;
    return {};
  }
  // The error is read before rollback, whose own statement would replace the connection's last
  // error. A COMMIT refused as busy leaves the transaction open, and rollback ends it.
  Error e = db_error(db_, rc);
  rollback();
  return fail(std::move(e));
}

}  // namespace vorlane::store
