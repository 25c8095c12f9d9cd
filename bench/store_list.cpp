// Thread-list reads on the generated 100,000-message / 30,000-thread store (built once into /tmp, see
// store_gen.h): the first page of a view, a page 200 pages deep reached by following cursors, pages of
// one account, and the view counts with and without an account. Each call is timed; the counters give
// p50/p99/max in microseconds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "samples.h"
#include "store/schema.h"
#include "store/threads.h"
#include "store_gen.h"

namespace {

using namespace vorlane;

constexpr int kCalls = 3000;

store::Conn& conn() {
  static store::Conn c = [] {
    auto r = store::open(bench::cached_store());
    if (!r) {
      std::fprintf(stderr, "open: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return c;
}

std::int64_t account_id(int index) {
  static const auto ids = [] {
    auto r = conn().query<std::int64_t>("SELECT id FROM accounts ORDER BY id");
    if (!r || r->size() != 2) {
      std::fprintf(stderr, "the benchmark store should hold two accounts\n");
      std::exit(1);
    }
    return *r;
  }();
  return ids[static_cast<std::size_t>(index)];
}

Page page_or_exit(std::string_view view, std::optional<std::int64_t> account, std::optional<Cursor> cursor,
                  std::uint32_t limit) {
  auto p = store::list_threads_in(conn(), view, account, cursor, limit);
  if (!p) {
    std::fprintf(stderr, "list_threads_in: %s\n", p.error().display().c_str());
    std::exit(1);
  }
  return std::move(*p);
}

// The cursor that starts page `depth` (1 = the first page, no cursor).
std::optional<Cursor> cursor_at(std::string_view view, std::optional<std::int64_t> account, int depth,
                                std::uint32_t limit) {
  std::optional<Cursor> c;
  for (int i = 1; i < depth; ++i) {
    c = page_or_exit(view, account, c, limit).next_cursor;
    if (!c) {
      std::fprintf(stderr, "view %.*s has fewer than %d pages of %u\n", static_cast<int>(view.size()), view.data(),
                   depth, limit);
      std::exit(1);
    }
  }
  return c;
}

// One page of `view`; the account is an index into the two accounts, or -1 for all.
void BM_Page(benchmark::State& state, std::string view, int account, int depth, std::uint32_t limit) {
  const std::optional<std::int64_t> acct = account < 0 ? std::nullopt : std::optional(account_id(account));
  const auto cursor = cursor_at(view, acct, depth, limit);
  bench::Samples s;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto t0 = s.start();
    auto p = store::list_threads_in(conn(), view, acct, cursor, limit);
    s.stop(t0);
    if (!p)
      state.SkipWithError(p.error().display().c_str());
    else
      rows = p->items.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  s.report(state);
}

// Walking from the first page to page `pages`, as a long scroll does.
void BM_Walk(benchmark::State& state, std::string view, int pages, std::uint32_t limit) {
  bench::Samples s;
  for (auto _ : state) {
    const auto t0 = s.start();
    benchmark::DoNotOptimize(cursor_at(view, std::nullopt, pages + 1, limit));
    s.stop(t0);
  }
  s.report(state);
}

void BM_Count(benchmark::State& state, std::string view, int account) {
  const std::optional<std::int64_t> acct = account < 0 ? std::nullopt : std::optional(account_id(account));
  bench::Samples s;
  std::int64_t total = 0;
  for (auto _ : state) {
    const auto t0 = s.start();
    auto c = store::thread_count_in(conn(), view, acct);
    s.stop(t0);
    if (!c)
      state.SkipWithError(c.error().display().c_str());
    else
      total = c->total;
  }
  state.counters["total"] = static_cast<double>(total);
  s.report(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  conn();  // builds the cached store on first use, outside any timing
  using benchmark::RegisterBenchmark;
  auto us = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMicrosecond)->Iterations(kCalls); };
  // The page asks for 100 rows, and 500 when it has far to go.
  for (std::uint32_t limit : {100u, 500u}) {
    const std::string l = "/limit:" + std::to_string(limit);
    us(RegisterBenchmark(("list/inbox/first" + l).c_str(), BM_Page, "inbox", -1, 1, limit));
    us(RegisterBenchmark(("list/inbox/account1/first" + l).c_str(), BM_Page, "inbox", 1, 1, limit));
    us(RegisterBenchmark(("list/inbox/account0/first" + l).c_str(), BM_Page, "inbox", 0, 1, limit));
  }
  us(RegisterBenchmark("list/inbox/page200/limit:100", BM_Page, "inbox", -1, 200, 100u));
  us(RegisterBenchmark("list/inbox/page200/limit:50", BM_Page, "inbox", -1, 200, 50u));
  us(RegisterBenchmark("list/inbox/account0/page100/limit:100", BM_Page, "inbox", 0, 100, 100u));
  us(RegisterBenchmark("list/label:SENT/first/limit:100", BM_Page, "label:SENT", -1, 1, 100u));
  us(RegisterBenchmark("list/label:Label_3/account1/first/limit:100", BM_Page, "label:Label_3", 1, 1, 100u));
  RegisterBenchmark("list/inbox/walk200pages/limit:100", BM_Walk, "inbox", 200, 100u)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20);
  us(RegisterBenchmark("count/inbox", BM_Count, "inbox", -1));
  us(RegisterBenchmark("count/inbox/account0", BM_Count, "inbox", 0));
  us(RegisterBenchmark("count/inbox/account1", BM_Count, "inbox", 1));
  us(RegisterBenchmark("count/label:Label_3/account1", BM_Count, "label:Label_3", 1));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
