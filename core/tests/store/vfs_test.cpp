#include "store/vfs.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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

// What the other writer commits while the first has rolled back 200 rows: more than those, so that its
// frames cover every offset the rolled-back ones took.
constexpr int kOtherRows = 400;

// Commits `rows` rows of 3000 bytes in one transaction.
bool commit_rows(store::Conn& c, int rows) {
  auto tx = c.transaction();
  if (!tx) return false;
  for (int i = 0; i < rows; ++i)
    if (!c.exec("INSERT INTO blobs VALUES (randomblob(3000))")) return false;
  return tx->commit().has_value();
}

// A writer in a child process: each 'c' read from the parent commits kOtherRows rows and answers 'y' or 'n';
// end of input ends it. Made before this process opens the file (no connection may cross a fork), it
// opens its own at the first request.
class ChildWriter {
 public:
  explicit ChildWriter(const std::string& path) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      _exit(serve(path, down[0], up[1]));
    }
    close(down[0]);
    close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~ChildWriter() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool commit() {
    char c = 'c';
    return pid_ > 0 && write(to_, &c, 1) == 1 && read(from_, &c, 1) == 1 && c == 'y';
  }

 private:
  static int serve(const std::string& path, int in, int out) {
    std::optional<store::Conn> c;
    char cmd;
    while (read(in, &cmd, 1) == 1) {
      if (!c) {
        auto opened = store::open(path);
        if (!opened || !opened->exec_script("PRAGMA wal_autocheckpoint = 0")) return 2;
        c = std::move(*opened);
      }
      const char answer = commit_rows(*c, kOtherRows) ? 'y' : 'n';
      if (write(out, &answer, 1) != 1) return 3;
    }
    return 0;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace

// A writer whose big transaction spilled frames into the log and then rolled back must never write those
// frames later: another writer, in this process or another one, has committed its own over the same bytes.
TEST(Vfs, RolledBackFramesNeverReachTheLogLater) {
  for (const bool other_process : {false, true}) {
    SCOPED_TRACE(other_process ? "second process" : "second connection");
    support::TempDir dir;
    const std::string db = (dir.path() / "v.sqlite").string();
    std::optional<ChildWriter> b_child;
    if (other_process) b_child.emplace(db);
    auto a = store::open(db).value();
    // A's tiny cache makes big transactions spill.
    ASSERT_TRUE(a.exec_script("PRAGMA cache_size = 8; PRAGMA wal_autocheckpoint = 0; CREATE TABLE blobs (b BLOB)"));
    std::optional<store::Conn> b_conn;
    std::function<bool()> b_commit;
    if (other_process) {
      b_commit = [&] { return b_child->commit(); };
    } else {
      b_conn = store::open(db).value();
      ASSERT_TRUE(b_conn->exec_script("PRAGMA wal_autocheckpoint = 0"));
      b_commit = [&] { return commit_rows(*b_conn, kOtherRows); };
    }

    std::int64_t rows = 0;
    for (int round = 0; round < 3; ++round) {
      // An empty log: A's transaction writes its header and the rollback rereads nothing from it.
      ASSERT_TRUE(a.exec_script("PRAGMA wal_checkpoint(TRUNCATE)"));
      {
        auto tx = a.transaction();
        ASSERT_TRUE(tx);
        for (int i = 0; i < 200; ++i) ASSERT_TRUE(a.exec("INSERT INTO blobs VALUES (randomblob(3000))"));
      }  // rolled back
      ASSERT_TRUE(b_commit()) << "round " << round;
      rows += kOtherRows;
      auto n = a.query_one<std::int64_t>("SELECT count(*) FROM blobs");
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_EQ(*n, rows);
      ASSERT_TRUE(commit_rows(a, 3));  // A writes again after the other's commit
      rows += 3;
    }
    EXPECT_EQ(a.query_one<std::string>("PRAGMA integrity_check").value(), "ok");
    b_conn.reset();
    b_child.reset();
    auto fresh = store::open(db).value();
    EXPECT_EQ(fresh.query_one<std::string>("PRAGMA integrity_check").value(), "ok");
    EXPECT_EQ(fresh.query_one<std::int64_t>("SELECT count(*) FROM blobs").value(), rows);
  }
}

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
  // So does a part rolled back to a savepoint; what follows it in the transaction commits.
  {
    auto tx = w.transaction();
    ASSERT_TRUE(w.exec_script("SAVEPOINT part"));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(w.exec("INSERT INTO blobs VALUES (randomblob(3000))"));
    ASSERT_TRUE(w.exec_script("ROLLBACK TO part; RELEASE part"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.exec("INSERT INTO blobs VALUES (randomblob(3000))"));
    ASSERT_TRUE(tx->commit());
    rows += 5;
  }
  EXPECT_EQ(r.query_one<std::int64_t>("SELECT count(*) FROM blobs").value(), rows);
  EXPECT_EQ(rows_after_crash(db, crash), rows);
  EXPECT_EQ(w.query_one<std::string>("PRAGMA integrity_check").value(), "ok");
}
