#include "store/vfs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/db.h"
#include "store/schema.h"
#include "support/temp_dir.h"

using namespace vorlane;
namespace fs = std::filesystem;

namespace {

// A copy of the database and its log as they are on disk now, as if the process had died here.
std::int64_t rows_after_crash(const fs::path& db, const support::TempDir& to) {
  const fs::path copy = to.path() / "crash.sqlite";
  fs::remove(copy);
  fs::remove(copy.string() + "-wal");
  fs::remove(copy.string() + "-shm");
  fs::copy_file(db, copy);
  fs::copy_file(db.string() + "-wal", copy.string() + "-wal");
  auto c = store::open(copy.string()).value();
  EXPECT_EQ(c.query_one<std::string>("PRAGMA integrity_check").value(), "ok");
  return c.query_one<std::int64_t>("SELECT count(*) FROM blobs").value();
}

}  // namespace

TEST(Vfs, EveryCommitIsInTheLogWhenItReturns) {
  ASSERT_NE(store::vfs_name(), nullptr);
  support::TempDir dir, crash;
  const fs::path db = dir.path() / "v.sqlite";
  auto w = store::open(db.string()).value();
  auto r = store::open(db.string()).value();
  // A tiny cache makes big transactions spill pages into the log before their commit and rewrite them.
  ASSERT_TRUE(w.exec_script("PRAGMA cache_size = 8; PRAGMA wal_autocheckpoint = 0; CREATE TABLE blobs (b BLOB)"));

  std::int64_t rows = 0;
  for (int round = 0; round < 4; ++round) {
    auto tx = w.transaction();
    ASSERT_TRUE(tx);
    const int n = round == 2 ? 400 : 3;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(w.exec("INSERT INTO blobs VALUES (randomblob(3000))"));
    ASSERT_TRUE(w.exec("UPDATE blobs SET b = randomblob(2000) WHERE rowid % 7 = 0"));
    ASSERT_TRUE(tx->commit());
    rows += n;
    EXPECT_EQ(r.query_one<std::int64_t>("SELECT count(*) FROM blobs").value(), rows) << "another connection";
    EXPECT_EQ(rows_after_crash(db, crash), rows) << "round " << round;
  }
  // A rolled-back transaction leaves nothing a later reader could take for committed.
  {
    auto tx = w.transaction();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.exec("INSERT INTO blobs VALUES (randomblob(3000))"));
  }
  EXPECT_EQ(rows_after_crash(db, crash), rows);
  EXPECT_EQ(w.query_one<std::string>("PRAGMA integrity_check").value(), "ok");
}
