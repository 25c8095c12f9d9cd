#include "store/pcache.h"

#include "sqlite3.h"

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/schema.h"
#include "support/temp_dir.h"

using namespace vorlane;

// Mail stays intact through what shrinks a database under its cached pages (a rolled-back growth, VACUUM,
// a rollback journal's truncation) once b-tree balances have parked pages on the lock page's number.
TEST(PageCache, DropsPagesPastTheEndAfterRollbackAndBalances) {
  support::TempDir dir;
  auto c = store::open(dir.file("p.sqlite")).value();
  EXPECT_TRUE(store::install_page_cache()) << "installed before SQLite started";
  ASSERT_TRUE(c.exec_script("CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB)"));
  // Random keys make the index split and rebalance, parking pages while swapping them.
  ASSERT_TRUE(c.exec_script("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) "
                            "INSERT INTO t SELECT hex(randomblob(16)), randomblob(300) FROM s"));
  const auto pages = c.query_one<std::int64_t>("PRAGMA page_count").value();
  for (int round = 0; round < 3; ++round) {
    {
      auto tx = c.transaction();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(c.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 500) "
                            "INSERT INTO t SELECT hex(randomblob(16)), randomblob(2000) FROM s"));
      ASSERT_GT(c.query_one<std::int64_t>("PRAGMA page_count").value(), pages);
    }  // rolled back: the pages it added must not be served again
    ASSERT_TRUE(c.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 200) "
                            "INSERT INTO t SELECT hex(randomblob(16)), zeroblob(100) FROM s"));
  }
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM t").value(), 3600);
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM t WHERE length(v) = 2000").value(), 0);

  // VACUUM shrinks the file while the cache holds pages past its new end; growing again reuses their
  // numbers, which must not bring the old contents back.
  ASSERT_GT(c.query_one<std::int64_t>("SELECT sum(length(v)) FROM t").value(), 0);
  ASSERT_TRUE(c.exec_script("DELETE FROM t WHERE rowid % 5 != 0; VACUUM"));
  ASSERT_LT(c.query_one<std::int64_t>("PRAGMA page_count").value(), pages);
  ASSERT_TRUE(c.exec_script("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 3000) "
                            "INSERT INTO t SELECT 'new' || i, zeroblob(300) FROM s"));
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT count(*) FROM t").value(), 720 + 3000);
  EXPECT_EQ(c.query_one<std::string>("PRAGMA integrity_check").value(), "ok");

  // A rollback journal truncates the file back on rollback, under pages the cache still holds.
  auto j = store::Conn::open_raw(dir.file("j.sqlite"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  ASSERT_TRUE(j.exec_script("PRAGMA journal_mode = DELETE; PRAGMA cache_size = 2000; CREATE TABLE t (v BLOB)"));
  ASSERT_TRUE(j.exec("INSERT INTO t VALUES (zeroblob(100))"));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(j.exec_script("BEGIN; INSERT INTO t SELECT randomblob(3000) FROM t, t AS u LIMIT 400;"));
    ASSERT_GT(j.query_one<std::int64_t>("SELECT sum(length(v)) FROM t").value(), 0);
    ASSERT_TRUE(j.exec_script("ROLLBACK"));
    ASSERT_TRUE(j.exec_script("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 300) "
                              "INSERT INTO t SELECT zeroblob(2500) FROM s"));
  }
  EXPECT_EQ(j.query_one<std::int64_t>("SELECT count(*) FROM t WHERE v != zeroblob(length(v))").value(), 0);
  EXPECT_EQ(j.query_one<std::string>("PRAGMA integrity_check").value(), "ok");
}
