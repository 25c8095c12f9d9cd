/*
 * Exercises the SQLite wrapper Conn on a private in-memory database per test: binding and reading
 * values, errors, the statement cache and transactions. Arguments are bound to ?1, ?2 and so on by
 * position, and rows come back as plain values, tuples or a type with from_row, depending on the
 * template arguments. Failures arrive as results that carry SQLite's code and message, and a
 * prepared statement returns to the cache when its handle goes out of scope.
 */
#include <gtest/gtest.h>

#include "sqlite3.h"
#include "store/db.h"

using namespace vorlane;
using store::Conn;

namespace {

// The database lives as long as its connection, so no test sees another's rows. UNIQUE on name
// gives the tests a constraint to break. SQLITE_OPEN_NOMUTEX turns off the connection's own
// locking, so only one thread at a time may use it.
Conn mem() {
  auto c = Conn::open_raw(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  EXPECT_TRUE(c.has_value());
  EXPECT_TRUE(c->exec_script("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, score REAL, data BLOB);"));
  return std::move(*c);
}

struct Item {
  int64_t id;
  std::string name;
  // query<Item> builds each element through from_row. Columns are read by position, so the SELECT
  // must list id and then name.
  static Item from_row(const store::Row& r) { return {r.i64(0), r.text(1)}; }
};

}  // namespace

TEST(Db, BindsAndReadsEveryType) {
  Conn c = mem();
  std::vector<uint8_t> bytes{0, 1, 2, 255};
  std::optional<double> no_score;
  ASSERT_EQ(c.insert("INSERT INTO t(name, score, data) VALUES (?1, ?2, ?3)", "a", 1.5, bytes).value(), 1);
  ASSERT_EQ(c.insert("INSERT INTO t(name, score, data) VALUES (?1, ?2, ?3)", std::string("b"), no_score,
                     std::vector<uint8_t>{}).value(), 2);
  // The integer 7 goes into a REAL column and is read back as 7.0; nullptr binds as NULL, like the
  // empty optional above.
  ASSERT_TRUE(c.exec("INSERT INTO t(name, score, data) VALUES (?1, ?2, ?3)", std::string_view("c"), 7, nullptr));

  auto rows = c.query<int64_t, std::string, std::optional<double>, std::optional<std::vector<uint8_t>>>(
      "SELECT id, name, score, data FROM t ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(std::get<1>((*rows)[0]), "a");
  EXPECT_EQ(std::get<2>((*rows)[0]), 1.5);
  EXPECT_EQ(std::get<3>((*rows)[0]), bytes);
  EXPECT_EQ(std::get<2>((*rows)[1]), std::nullopt);
  // An empty blob stays a blob, not NULL.
  EXPECT_EQ(std::get<3>((*rows)[1]), std::vector<uint8_t>{});
  EXPECT_EQ(std::get<2>((*rows)[2]), 7.0);
  EXPECT_EQ(std::get<3>((*rows)[2]), std::nullopt);

  // With one template argument the elements are plain values, not tuples of one.
  EXPECT_EQ(c.query<std::string>("SELECT name FROM t WHERE id > ?1 ORDER BY id", 1).value(),
            (std::vector<std::string>{"b", "c"}));
  auto items = c.query<Item>("SELECT id, name FROM t ORDER BY id DESC").value();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "c");
  EXPECT_EQ(c.query_one<int64_t>("SELECT count(*) FROM t").value(), 3);
  // No row is a normal answer for query_opt and a NotFound error for query_one.
  EXPECT_EQ(c.query_opt<std::string>("SELECT name FROM t WHERE id = ?1", 99).value(), std::nullopt);
  auto missing = c.query_one<std::string>("SELECT name FROM t WHERE id = ?1", 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::NotFound);
  // exec answers the number of rows changed, here ids 2 and 3.
  EXPECT_EQ(c.exec("UPDATE t SET score = 0 WHERE id >= ?1", 2).value(), 2);
}

TEST(Db, FailuresAreDbErrorsWithSqliteMessage) {
  Conn c = mem();
  ASSERT_TRUE(c.exec("INSERT INTO t(name) VALUES (?1)", "a"));
  auto dup = c.exec("INSERT INTO t(name) VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), Error::Kind::Db);
  ASSERT_TRUE(dup.error().source());
  // The extended code, which names the kind of constraint; plain SQLITE_CONSTRAINT would not tell
  // UNIQUE from NOT NULL.
  EXPECT_EQ(dup.error().source()->code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(dup.error().display(), "database error: UNIQUE constraint failed: t.name");

  auto bad = c.query<int64_t>("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "database error: no such column: nope");
  // Too many arguments is a failure, not a silently ignored binding.
  auto extra = c.exec("UPDATE t SET name = ?1", "x", 2);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().source()->code, SQLITE_RANGE);
  // exec takes a single statement; scripts go through exec_script, as in mem.
  EXPECT_FALSE(c.exec("SELECT 1; SELECT 2"));
  // The connection still works after failures.
  EXPECT_EQ(c.query_one<int64_t>("SELECT count(*) FROM t").value(), 1);
}

TEST(Db, StatementCacheReusesResetsAndEvicts) {
  Conn c = mem();
  ASSERT_TRUE(c.exec("INSERT INTO t(name) VALUES ('a'), ('b'), ('c')"));
  const char* q = "SELECT name FROM t WHERE id = ?1";
  sqlite3_stmt* first = nullptr;
  {
    auto st = c.prepare(q).value();
    first = st.raw();
  }
  {
    auto st = c.prepare(q).value();
    EXPECT_EQ(st.raw(), first);  // reused
    // Same SQL while the first is in use (a nested scan) gets its own statement.
    auto st2 = c.prepare(q).value();
    EXPECT_NE(st2.raw(), first);
    st.bind_all(1);
    st2.bind_all(2);
    ASSERT_TRUE(st.step().value());
    ASSERT_TRUE(st2.step().value());
    EXPECT_EQ(st.row().text(0), "a");
    EXPECT_EQ(st2.row().text(0), "b");
  }
  // A parked statement has no bindings left: NULL matches nothing.
  {
    // Had a value from the last use survived, this would find a row.
    auto st = c.prepare(q).value();
    EXPECT_FALSE(st.step().value());
  }
  // A query left half-read is reset when it goes back, so it holds no read transaction open.
  EXPECT_EQ(c.query_opt<std::string>("SELECT name FROM t ORDER BY id").value(), "a");
  EXPECT_EQ(sqlite3_stmt_busy(c.prepare("SELECT name FROM t ORDER BY id").value().raw()), 0);

  // More distinct texts than the cache holds: i is part of the SQL, so each round needs a
  // statement of its own.
  const int n = static_cast<int>(Conn::kCacheCapacity) + 24;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(c.query_one<int64_t>("SELECT ?1 + " + std::to_string(i), 1));
  EXPECT_EQ(c.cached_statements(), Conn::kCacheCapacity);
  // Least recently used went first: the query above is gone, the latest is still parked.
  auto again = c.prepare("SELECT ?1 + " + std::to_string(n - 1)).value();
  // A hit takes the statement out of the cache while the handle lives, hence one fewer. A miss
  // would leave the count at the capacity.
  EXPECT_EQ(c.cached_statements(), Conn::kCacheCapacity - 1);
}

TEST(Db, TransactionCommitsOrRollsBack) {
  Conn c = mem();
  {
    auto tx = c.transaction().value();
    EXPECT_TRUE(c.in_transaction());
    ASSERT_TRUE(c.exec("INSERT INTO t(name) VALUES ('kept')"));
    ASSERT_TRUE(tx.commit());
  }
  {
    // The handle leaves its scope without a commit, which rolls the insert back.
    auto tx = c.transaction().value();
    ASSERT_TRUE(c.exec("INSERT INTO t(name) VALUES ('dropped')"));
  }  // no commit
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(c.query<std::string>("SELECT name FROM t").value(), std::vector<std::string>{"kept"});

  // The insert of x succeeds and the second one breaks UNIQUE. The failed result makes transact
  // roll back both, so the count stays at 1.
  auto r = c.transact([&]() -> Result<int64_t> {
    VL_CHECK(c.exec("INSERT INTO t(name) VALUES ('x')"));
    return c.exec("INSERT INTO t(name) VALUES ('kept')");  // unique violation
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(c.query_one<int64_t>("SELECT count(*) FROM t").value(), 1);

  ASSERT_TRUE(c.transact([&]() -> Status {
    VL_CHECK(c.exec("INSERT INTO t(name) VALUES ('y')"));
    return {};
  }));
  EXPECT_EQ(c.query_one<int64_t>("SELECT count(*) FROM t").value(), 2);

  int seen = 0;
  // A failed Status from the callback ends the scan and makes each fail too: the table has two
  // rows, and only one is seen.
  auto stop = c.each("SELECT name FROM t ORDER BY id", [&](const store::Row&) -> Status {
    if (++seen == 1) return fail(Error::invalid_input("stop"));
    return {};
  });
  EXPECT_FALSE(stop);
  EXPECT_EQ(seen, 1);
}
