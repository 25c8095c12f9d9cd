#include "store/checkpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "sqlite3.h"
#include "store/schema.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

using namespace vorlane;

TEST(Checkpointer, CheckpointsOnItsOwnThreadAndHandsTheWriterBack) {
  support::TempDir dir;
  const auto path = dir.file("c.sqlite");
  auto w = store::open(path).value();
  ASSERT_TRUE(w.exec_script("CREATE TABLE blobs (b BLOB)"));
  {
    auto cp = store::Checkpointer::start(w, 8);
    ASSERT_TRUE(cp);
    EXPECT_EQ(w.query_one<std::int64_t>("PRAGMA wal_autocheckpoint").value(), 0) << "the writer's own is off";
    {
      auto hold = cp->hold();
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.exec("INSERT INTO blobs VALUES (zeroblob(100000))"));
      EXPECT_EQ(cp->completed(), 0u) << "held off";
    }
    // Released, the thread runs the checkpoint it was signalled for while held.
    EXPECT_TRUE(support::eventually([&] { return cp->completed() > 0; }));
    EXPECT_GT(std::filesystem::file_size(path), 300'000u) << "the pages reached the database file";
  }
  EXPECT_EQ(w.query_one<std::int64_t>("PRAGMA wal_autocheckpoint").value(), 1000);
}

// While a bulk guard lives the log grows far past the usual threshold without a checkpoint, not even the
// writer's own catch-up at four thresholds; when the last guard goes the pages are copied at once.
TEST(Checkpointer, BulkGuardsPutCheckpointsOffUntilTheLastGoes) {
  support::TempDir dir;
  const auto path = dir.file("c.sqlite");
  auto w = store::open(path).value();
  ASSERT_TRUE(w.exec_script("CREATE TABLE blobs (b BLOB)"));
  ASSERT_TRUE(w.exec_script("PRAGMA wal_checkpoint(TRUNCATE)"));
  const auto empty = std::filesystem::file_size(path);
  auto cp = store::Checkpointer::start(w, 8);
  ASSERT_TRUE(cp);
  {
    auto first = cp->bulk();
    std::optional<store::Checkpointer::Bulk> second(cp->bulk());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.exec("INSERT INTO blobs VALUES (zeroblob(100000))"));
    second.reset();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.exec("INSERT INTO blobs VALUES (zeroblob(100000))"));
    EXPECT_EQ(std::filesystem::file_size(path), empty) << "150 frames of log, none copied yet";
    EXPECT_EQ(cp->completed(), 0u);
  }
  EXPECT_TRUE(support::eventually([&] { return cp->completed() > 0; }));
  EXPECT_GT(std::filesystem::file_size(path), 600'000u);
}

TEST(Checkpointer, NoneForADatabaseWithoutAFile) {
  auto mem = store::Conn::open_raw(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  EXPECT_FALSE(store::Checkpointer::start(mem));
}
