// store::refresh_thread on the 500-message thread of the generated store (and on a typical small thread
// for scale), on a copy of the cached database. Each call is timed; the counters give p50/p99/max in
// microseconds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "samples.h"
#include "store/threads.h"
#include "store_gen.h"
#include "support/temp_dir.h"

namespace {

using namespace vorlane;

struct Copy {
  support::TempDir dir;
  std::optional<store::Conn> conn;
};

store::Conn& conn() {
  static const std::unique_ptr<Copy> copy = [] {
    auto c = std::make_unique<Copy>();
    const std::string path = c->dir.file("refresh.sqlite");
    bench::copy_store(path);
    auto r = store::open_writer(path);  // refresh runs on the write connection
    if (!r) {
      std::fprintf(stderr, "open: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    c->conn.emplace(std::move(*r));
    return c;
  }();
  return *copy->conn;
}

std::int64_t thread_with(const char* sql) {
  auto id = conn().query_one<std::int64_t>(sql);
  if (!id) {
    std::fprintf(stderr, "no thread for %s: %s\n", sql, id.error().display().c_str());
    std::exit(1);
  }
  return *id;
}

// With `change`, each refresh follows (untimed) a star added to or taken from the thread's newest message,
// so its index rows and counters are rewritten; without, the refresh finds them as they were.
void toggle_star(benchmark::State& state, std::int64_t thread) {
  auto r = conn().exec(
      "INSERT INTO message_labels (message_id, label_id) SELECT last_message_id, 'STARRED' FROM threads "
      "WHERE id = ?1 ON CONFLICT DO NOTHING",
      thread);
  if (r && *r == 0)
    r = conn().exec("DELETE FROM message_labels WHERE label_id = 'STARRED' AND message_id = "
                    "(SELECT last_message_id FROM threads WHERE id = ?1)",
                    thread);
  if (!r) state.SkipWithError(r.error().display().c_str());
}

// Each refresh in its own write transaction, as a writer touching one thread does.
void BM_RefreshCommitted(benchmark::State& state, const char* which, bool change) {
  const std::int64_t thread = thread_with(which);
  bench::Samples s;
  for (auto _ : state) {
    if (change) toggle_star(state, thread);
    const auto t0 = s.start();
    auto r = conn().transact([&]() -> Status {
      VL_CHECK(store::refresh_thread(conn(), thread));
      return {};
    });
    s.stop(t0);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  s.report(state);
}

// Refreshes inside one open transaction, as ingest does for every message of a batch.
void BM_RefreshInTransaction(benchmark::State& state, const char* which, bool change) {
  const std::int64_t thread = thread_with(which);
  auto tx = conn().transaction();
  if (!tx) {
    state.SkipWithError(tx.error().display().c_str());
    return;
  }
  bench::Samples s;
  for (auto _ : state) {
    if (change) toggle_star(state, thread);
    const auto t0 = s.start();
    auto r = store::refresh_thread(conn(), thread);
    s.stop(t0);
    if (!r) state.SkipWithError(r.error().display().c_str());
  }
  if (auto c = tx->commit(); !c) state.SkipWithError(c.error().display().c_str());
  s.report(state);
}

constexpr const char* kLong = "SELECT id FROM threads WHERE message_count = 500";
constexpr const char* kSmall = "SELECT id FROM threads WHERE message_count = 3 ORDER BY id LIMIT 1 OFFSET 1000";

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  conn();  // copies (first builds) the cached store, outside any timing
  using benchmark::RegisterBenchmark;
  auto us = [](benchmark::internal::Benchmark* b, int calls) { b->Unit(benchmark::kMicrosecond)->Iterations(calls); };
  for (bool change : {true, false}) {
    const std::string what = change ? "/changed" : "/unchanged";
    us(RegisterBenchmark(("refresh/500_messages/committed" + what).c_str(), BM_RefreshCommitted, kLong, change), 500);
    us(RegisterBenchmark(("refresh/500_messages/in_transaction" + what).c_str(), BM_RefreshInTransaction, kLong, change), 500);
    us(RegisterBenchmark(("refresh/3_messages/committed" + what).c_str(), BM_RefreshCommitted, kSmall, change), 3000);
    us(RegisterBenchmark(("refresh/3_messages/in_transaction" + what).c_str(), BM_RefreshInTransaction, kSmall, change), 3000);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
