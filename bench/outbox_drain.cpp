// The outbox worker's drain rate against the mock provider: the demo mailbox (2000 threads from seed 42) is
// synced into a fresh profile, then single-thread archives, stars and trashes fill the outbox with one
// "modify" row each, and drain passes run until the outbox is empty: rows per second, and how long each
// hold of `write` lasts while draining (user actions wait on it).
//
//   bench_outbox_drain [rows (default 2000)] [runs (default 3)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "actions/actions.h"
#include "actions/outbox_drain.h"
#include "base/clock.h"
#include "context/ctx.h"
#include "mock/mock_provider.h"
#include "support/test_ctx.h"
#include "sync/sync.h"
#include "write_holds.h"

using namespace vorlane;
using Clock = std::chrono::steady_clock;

namespace {

// Each run builds its own context and provider, queues label changes through the ordinary actions,
// then times draining alone. run_once returns its figures in this struct, and main prints them run
// by run and pools them for the closing line. Any failure on the way ends the process with status
// 1, so printed figures come from complete runs.
struct Run {
  double fill_ms = 0, drain_ms = 0;
  std::int64_t rows = 0;
  std::vector<double> holds_ms;
};

Run run_once(std::size_t want) {
  auto t = support::test_ctx();
  if (!t.ctx) std::exit(1);
  Ctx& ctx = *t.ctx;
  std::shared_ptr<Provider> p = mock::MockProvider::with_sample_mail(2000, 42);
  ctx.edit_providers([&](auto& list) { list.push_back({std::nullopt, p}); });
  // sync_one answers true while there is more to fetch, so the loop ends at the first false; the
  // actions below need the whole mailbox stored.
  for (bool more = true; more;) {
    auto r = sync::sync_one(ctx, p, std::nullopt);
    if (!r) {
      std::fprintf(stderr, "sync failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    more = *r;
  }
  auto threads = ctx.read()->query<std::int64_t>("SELECT id FROM threads ORDER BY id").value();
  // Taking the smaller size only ever shortens the list: asking for 5000 rows with 2000 threads
  // stored gives 2000, not 3000 zero ids.
  threads.resize(std::min(threads.size(), want));

  Run run;
  auto start = Clock::now();
  static constexpr actions::LabelChange kTrash[] = {{"TRASH", true, false}, {"INBOX", false, false}};
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // The index picks the action in rotation, one thread per call: 2000 threads give 667 archives,
    // 667 stars and 666 trashes.
    Result<UndoToken> r = i % 3 == 0   ? actions::archive(ctx, {threads[i]})
                          : i % 3 == 1 ? actions::add_label(ctx, {threads[i]}, "STARRED")
                                       : actions::labels_action(ctx, {threads[i]}, "Trashed.", kTrash);
    if (!r) {
      std::fprintf(stderr, "action failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
  }
  run.fill_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto queued = ctx.read()->query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE state = 'pending'").value();

  // The result is dropped so that holds left from earlier do not count. The observer is attached
  // only after the fill, which keeps the actions' own holds out of the figures.
  bench::take_holds();
  ctx.observe_write_holds(&bench::record_hold);
  start = Clock::now();
  for (;;) {
    // The time is read again for each pass. A pass that takes no rows ends the loop.
    auto n = actions::outbox::drain_outbox_at(ctx, now_ms());
    if (!n) {
      std::fprintf(stderr, "drain failed: %s\n", n.error().display().c_str());
      std::exit(1);
    }
    if (*n == 0) break;
    run.rows += *n;
  }
  run.drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ctx.observe_write_holds(nullptr);
  run.holds_ms = bench::take_holds();
  const auto done = ctx.read()->query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE state = 'done'").value();
  // A row taken twice would push the taken count above the queued one, and a row that ended in
  // another state would leave the done count short. Either way the rate would mislead, so the run
  // is abandoned.
  if (done != queued || run.rows != queued) {
    std::fprintf(stderr, "%lld queued, %lld taken, %lld done\n", static_cast<long long>(queued),
                 static_cast<long long>(run.rows), static_cast<long long>(done));
    std::exit(1);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1.
  const std::size_t rows = argc > 1 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[1]))) : 2000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<double> rates, holds;
  for (int i = 0; i < runs; ++i) {
    const Run r = run_once(rows);
    // 2000 rows in 500 ms make 4000 rows/s.
    const double rate = r.rows / (r.drain_ms / 1000.0);
    rates.push_back(rate);
    // Raw holds are pooled, so the closing percentiles cover every hold instead of averaging the
    // runs' percentiles.
    holds.insert(holds.end(), r.holds_ms.begin(), r.holds_ms.end());
    std::printf("run %d: %lld rows queued in %.0f ms, drained in %.0f ms: %.0f rows/s; write held %zu times, "
                "p50 %.3f p99 %.3f max %.3f ms\n",
                i + 1, static_cast<long long>(r.rows), r.fill_ms, r.drain_ms, rate, r.holds_ms.size(),
                bench::pct(r.holds_ms, 50), bench::pct(r.holds_ms, 99), bench::pct(r.holds_ms, 100));
    std::fflush(stdout);
  }
  std::printf("median %.0f rows/s; write holds over all runs (%zu): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              bench::pct(rates, 50), holds.size(), bench::pct(holds, 50), bench::pct(holds, 99), bench::pct(holds, 100));
  return 0;
}
