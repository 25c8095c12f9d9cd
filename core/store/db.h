#pragma once
// A thin RAII layer over SQLite. Every failure is Error::db(extended code, sqlite3_errmsg).
//
// Usage (conn is a store::Conn&, e.g. `auto w = ctx.write(); store::Conn& conn = *w;`):
//
//   // Run a statement; answers the number of changed rows.
//   VL_CHECK(conn.exec("UPDATE threads SET starred = ?1 WHERE id = ?2", true, thread_id));
//   int64_t id = VL_TRY(conn.insert("INSERT INTO snippets(name, body, updated_at) VALUES (?1, ?2, ?3)",
//                                   name, body, now_ms()));          // answers last_insert_rowid
//
//   // Rows: one column type gives vector<T>, several give vector<tuple<...>>.
//   std::vector<int64_t> ids = VL_TRY(conn.query<int64_t>("SELECT id FROM threads WHERE account_id = ?1", acct));
//   auto rows = VL_TRY(conn.query<int64_t, std::string, std::optional<std::string>>(
//       "SELECT id, name, color FROM labels WHERE account_id = ?1", acct));
//   int64_t n = VL_TRY(conn.query_one<int64_t>("SELECT count(*) FROM messages"));  // no row: NotFound "no row"
//   std::optional<std::string> v = VL_TRY(conn.query_opt<std::string>("SELECT value FROM settings WHERE key = ?1", k));
//
//   // A record type with `static T from_row(const store::Row&)` can be queried directly.
//   std::vector<Label> labels = VL_TRY(conn.query<Label>("SELECT ... FROM labels"));
//
//   // Streaming: the callback takes a const Row& and returns void or Status (an error stops the scan).
//   VL_CHECK(conn.each("SELECT id, subject FROM messages WHERE thread_id = ?1",
//                      [&](const store::Row& r) { out.push_back({r.i64(0), r.text(1)}); }, thread_id));
//
//   // Write transaction (BEGIN IMMEDIATE); rolled back on scope exit unless committed.
//   auto tx = VL_TRY(conn.transaction());
//   VL_CHECK(conn.exec(...));
//   VL_CHECK(tx.commit());
//   // or: VL_CHECK(conn.transact([&]() -> Status { ...; return {}; }));
//
//   // Several reads that must agree (a row and its children): one snapshot for all of them.
//   auto snap = VL_TRY(conn.read_transaction());
//
// Bindable values: integers and bool (int64), double/float, text (std::string, std::string_view, const char*),
// blobs (std::vector<uint8_t>, std::span<const uint8_t>, store::Blob / store::blob(string_view)),
// null (nullptr, std::nullopt) and std::optional<any of those> (empty binds null). Arguments bind to ?1, ?2 ...
// in order. Text and blobs are copied by SQLite when bound.
// Column types: int64_t and other integers, bool, double, std::string (NULL reads as ""),
// std::vector<uint8_t> (a blob or the bytes of a text), std::optional<T> (NULL reads as nullopt).
//
// A Conn is used by one thread at a time; each keeps up to 64 prepared statements (least recently used goes):
// enough for a whole ingest (messages, labels, attachments, thread rows and view index) to hit the cache.
// Statements and rows borrow their connection: they must not outlive it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorlane::store {

class Conn;
class Stmt;
namespace detail {
struct ConnState;
}

// Error::db of the connection's most recent failure.
Error db_error(sqlite3* db);
Error db_error(sqlite3* db, int code);

struct Blob {
  const void* data = nullptr;
  std::size_t size = 0;
};
inline Blob blob(std::string_view bytes) { return {bytes.data(), bytes.size()}; }
inline Blob blob(std::span<const std::uint8_t> bytes) { return {bytes.data(), bytes.size()}; }

// The current row of a stepping statement; valid until the next step.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  enum class Type { Integer, Float, Text, Blob, Null };
  int size() const;
  Type type(int i) const;
  bool is_null(int i) const;
  std::int64_t i64(int i) const;
  double f64(int i) const;
  std::string text(int i) const;                // NULL reads as ""
  std::string_view text_view(int i) const;      // valid until the next step or column read of another type
  std::vector<std::uint8_t> bytes(int i) const; // a blob, or the bytes of a text
  std::span<const std::uint8_t> bytes_view(int i) const;
  std::optional<std::int64_t> opt_i64(int i) const;
  std::optional<std::string> opt_text(int i) const;

  template <class T>
  T get(int i) const;
  template <class... Ts>
  std::tuple<Ts...> as() const {
    return as_impl<Ts...>(std::index_sequence_for<Ts...>{});
  }

 private:
  template <class... Ts, std::size_t... I>
  std::tuple<Ts...> as_impl(std::index_sequence<I...>) const {
    return std::tuple<Ts...>{get<Ts>(static_cast<int>(I))...};
  }
  sqlite3_stmt* st_;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept FromRow = requires(const Row& r) {
  { T::from_row(r) } -> std::convertible_to<T>;
};

template <class T>
T column(const Row& r, int i) {
  using U = std::remove_cvref_t<T>;
  if constexpr (is_optional<U>::value) {
    if (r.is_null(i)) return std::nullopt;
    return column<typename U::value_type>(r, i);
  } else if constexpr (std::is_same_v<U, bool>) {
    return r.i64(i) != 0;
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<U>(r.i64(i));
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<U>(r.f64(i));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return r.text(i);
  } else if constexpr (std::is_same_v<U, std::vector<std::uint8_t>>) {
    return r.bytes(i);
  } else {
    static_assert(sizeof(U) == 0, "unsupported column type");
  }
}

// One result element: a FromRow record, a single column, or a tuple of columns.
template <class... Ts>
auto read_row(const Row& r) {
  if constexpr (sizeof...(Ts) == 1 && (FromRow<Ts> && ...)) {
    return (Ts::from_row(r), ...);
  } else if constexpr (sizeof...(Ts) == 1) {
    return (column<Ts>(r, 0), ...);
  } else {
    return r.as<Ts...>();
  }
}
template <class... Ts>
using row_t = decltype(read_row<Ts...>(std::declval<const Row&>()));
}  // namespace detail

template <class T>
T Row::get(int i) const {
  return detail::column<T>(*this, i);
}

// A prepared statement, usually borrowed from its connection's cache (returned, reset and unbound, on destruction).
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  void bind(int idx, std::nullptr_t);
  void bind(int idx, std::nullopt_t) { bind(idx, nullptr); }
  void bind(int idx, std::int64_t v);
  void bind(int idx, double v);
  void bind(int idx, std::string_view v);
  void bind(int idx, Blob v);
  void bind(int idx, const std::string& v) { bind(idx, std::string_view(v)); }
  void bind(int idx, const char* v) { v ? bind(idx, std::string_view(v)) : bind(idx, nullptr); }
  void bind(int idx, const std::vector<std::uint8_t>& v) { bind(idx, Blob{v.data(), v.size()}); }
  void bind(int idx, std::span<const std::uint8_t> v) { bind(idx, Blob{v.data(), v.size()}); }
  template <class T>
    requires(std::is_integral_v<T>)
  void bind(int idx, T v) {
    bind(idx, static_cast<std::int64_t>(v));
  }
  void bind(int idx, float v) { bind(idx, static_cast<double>(v)); }
  template <class T>
  void bind(int idx, const std::optional<T>& v) {
    if (v) bind(idx, *v); else bind(idx, nullptr);
  }
  // Binds the arguments to ?1, ?2 ... after clearing earlier bindings.
  template <class... A>
  Stmt& bind_all(const A&... args) {
    reset();
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // True while a row is available (read it with row()); false when done.
  Result<bool> step();
  Row row() const { return Row(st_); }
  // Resets the statement and clears its bindings.
  void reset();
  sqlite3_stmt* raw() const { return st_; }

 private:
  friend class Conn;
  Stmt(detail::ConnState* owner, sqlite3_stmt* st, std::string sql)
      : owner_(owner), st_(st), sql_(std::move(sql)) {}
  void release();
  void note(int rc);  // keeps the first failed bind; step() answers it
  detail::ConnState* owner_ = nullptr;  // stable across moves of the Conn
  sqlite3_stmt* st_ = nullptr;
  std::string sql_;
  int bind_rc_ = 0;
};

class Transaction;

class Conn {
 public:
  static constexpr std::size_t kCacheCapacity = 64;

  // Opens a connection with the given sqlite3_open_v2 flags; no pragmas, no migration (see store::open).
  // Every connection has the SQL function vl_fold(text): lower case without diacritics, as text::fold (the
  // schema's triggers use it, so any connection may write mail).
  static Result<Conn> open_raw(const std::string& path, int flags);

  Conn() = default;
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  sqlite3* raw() const;
  explicit operator bool() const { return raw() != nullptr; }
  // The file of the main database; none for an in-memory or temporary one.
  std::optional<std::string> filename() const;

  // Calls `fn` with the table's name for every row an INSERT, UPDATE or DELETE on this connection changes,
  // as it changes it (inside the statement, before any commit: `fn` must not use the connection). Tables
  // WITHOUT ROWID, and a DELETE of a whole table, are not reported. One watcher per connection.
  enum class Change { Insert, Update, Delete };
  void watch_rows(std::function<void(std::string_view table, Change change)> fn);

  // One statement (trailing whitespace and ';' allowed), taken from the cache when possible.
  Result<Stmt> prepare(std::string_view sql);
  // Several statements without parameters, not cached (schema scripts, PRAGMA batches).
  Status exec_script(const std::string& sql);

  // Runs one statement to completion; answers the number of rows it changed.
  template <class... A>
  Result<std::int64_t> exec(std::string_view sql, const A&... args) {
    Stmt st = VL_TRY(prepare(sql));
    st.bind_all(args...);
    while (VL_TRY(st.step())) {
    }
    return changes();
  }
  // Runs one INSERT; answers the new row id.
  template <class... A>
  Result<std::int64_t> insert(std::string_view sql, const A&... args) {
    VL_CHECK(exec(sql, args...));
    return last_insert_rowid();
  }

  // All rows.
  template <class... Ts, class... A>
  Result<std::vector<detail::row_t<Ts...>>> query(std::string_view sql, const A&... args) {
    Stmt st = VL_TRY(prepare(sql));
    st.bind_all(args...);
    std::vector<detail::row_t<Ts...>> out;
    while (VL_TRY(st.step())) out.push_back(detail::read_row<Ts...>(st.row()));
    return out;
  }
  // The first row, or none.
  template <class... Ts, class... A>
  Result<std::optional<detail::row_t<Ts...>>> query_opt(std::string_view sql, const A&... args) {
    Stmt st = VL_TRY(prepare(sql));
    st.bind_all(args...);
    if (!VL_TRY(st.step())) return std::optional<detail::row_t<Ts...>>{};
    return std::optional<detail::row_t<Ts...>>{detail::read_row<Ts...>(st.row())};
  }
  // The first row; a missing row is NotFound "no row" (use query_opt to raise a better one).
  template <class... Ts, class... A>
  Result<detail::row_t<Ts...>> query_one(std::string_view sql, const A&... args) {
    auto r = VL_TRY(query_opt<Ts...>(sql, args...));
    if (!r) return fail(Error::not_found("no row"));
    return std::move(*r);
  }
  // Calls fn(const Row&) for each row; fn may return void or Status (an error stops and is answered).
  template <class F, class... A>
  Status each(std::string_view sql, F&& fn, const A&... args) {
    Stmt st = VL_TRY(prepare(sql));
    st.bind_all(args...);
    while (VL_TRY(st.step())) {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, const Row&>>) {
        fn(st.row());
      } else {
        VL_CHECK(fn(st.row()));
      }
    }
    return {};
  }

  // BEGIN IMMEDIATE; the guard rolls back on destruction unless committed.
  Result<Transaction> transaction();
  // BEGIN DEFERRED for reads: until the guard goes, every read sees the snapshot the first one took.
  Result<Transaction> read_transaction();
  // Runs fn() -> Status or Result<T> inside a write transaction; commits on success, rolls back otherwise.
  template <class F>
  auto transact(F&& fn) -> std::invoke_result_t<F&>;

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // Statements currently parked in the cache (for tests and diagnostics).
  std::size_t cached_statements() const;

 private:
  explicit Conn(std::unique_ptr<detail::ConnState> s);
  Result<Transaction> begin(const char* sql);
  std::unique_ptr<detail::ConnState> s_;
};

class Transaction {
 public:
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  // COMMIT; on failure the transaction is rolled back (by this call when still open).
  Status commit();
  // ROLLBACK now (also what the destructor does).
  void rollback();

 private:
  friend class Conn;
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

template <class F>
auto Conn::transact(F&& fn) -> std::invoke_result_t<F&> {
  auto tx = transaction();
  if (!tx) return fail(std::move(tx).error());
  auto r = fn();
  if (!r) return r;  // the guard rolls back
  if (auto c = tx->commit(); !c) return fail(std::move(c).error());
  return r;
}

}  // namespace vorlane::store
