// The demo mailbox (2000 threads from seed 42) synced into a fresh profile until the account is idle, as the
// desktop app does it: wall time, messages stored per second, and how long each hold of `write` lasts
// (user actions wait on it).
//
//   bench_sync_demo [runs (default 5)] [loop|background|both (default both)] [blocked]
//
// loop:       the provider registered without an account id, then sync::sync_one(ctx, p, 4) while it answers
//             that work is left (what a vl-sync-account thread does, without its waits);
// background: Core::start_background, until the pass that ends with the phase "idle".
// blocked:    the sender domains of the first 300 sample threads are blocked first, so that the batches trash
//             and queue much of what they store.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "actions/blocked.h"
#include "api/core.h"
#include "mock/sample_gen.h"
#include "mock/mock_provider.h"
#include "support/test_ctx.h"
#include "sync/sync.h"
#include "write_holds.h"

using namespace vorlane;
using Clock = std::chrono::steady_clock;

namespace {

using bench::pct;
using bench::record_hold;

struct Run {
  double wall_ms = 0;
  std::int64_t messages = 0;
  int passes = 0;
  std::vector<double> holds_ms;
};

bool idle_event(const CoreEvent& e) {
  auto* p = std::get_if<CoreEvent::SyncProgress>(&e.payload);
  return p && p->phase == "idle";
}

bool g_blocked = false;

void block_sample_domains(Ctx& ctx) {
  std::set<std::string> domains;
  mock::SampleGen gen(42);
  for (int i = 0; i < 300; ++i) {
    for (const auto& m : gen.thread()) {
      const auto at = m.from.address.rfind('@');
      const std::string domain = m.from.address.substr(at);
      if (at != std::string::npos && domain != "@" + std::string(mock::kSampleDomain)) domains.insert(domain);
    }
  }
  for (const auto& d : domains) {
    if (!actions::block_sender(ctx, d)) std::exit(1);
  }
}

Run run_once(bool background) {
  auto t = support::test_ctx();
  if (!t.ctx) std::exit(1);
  Ctx& ctx = *t.ctx;
  if (g_blocked) block_sample_domains(ctx);
  auto mock = mock::MockProvider::with_sample_mail(2000, 42);
  std::shared_ptr<Provider> p = mock;
  ctx.edit_providers([&](auto& list) { list.push_back({std::nullopt, p}); });
  auto rx = ctx.subscribe();
  bench::take_holds();
  ctx.observe_write_holds(&record_hold);

  Run run;
  const auto start = Clock::now();
  if (!background) {
    for (bool more = true; more;) {
      auto r = sync::sync_one(ctx, p, 4);
      if (!r) {
        std::fprintf(stderr, "sync failed: %s\n", r.error().display().c_str());
        std::exit(1);
      }
      more = *r;
      ++run.passes;
    }
  } else {
    Core core = t.core();
    if (!core.start_background()) std::exit(1);
    for (bool idle = false; !idle;) {
      auto e = rx.recv_for(std::chrono::seconds(60));
      if (!e) {
        std::fprintf(stderr, "no idle within 60 s\n");
        std::exit(1);
      }
      idle = idle_event(*e);
    }
    run.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    core.shutdown();
  }
  if (!background) run.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ctx.observe_write_holds(nullptr);
  run.holds_ms = bench::take_holds();
  run.messages = ctx.read()->query_one<std::int64_t>("SELECT count(*) FROM messages").value_or(-1);
  if (g_blocked)
    std::printf("blocked senders: %lld messages trashed\n",
                static_cast<long long>(ctx.read()
                                           ->query_one<std::int64_t>(
                                               "SELECT count(*) FROM message_labels WHERE label_id = 'TRASH'")
                                           .value_or(-1)));
  auto state = ctx.read()->query_one<std::string>("SELECT sync_state FROM accounts").value_or("?");
  if (state != "idle") {
    std::fprintf(stderr, "account ended in state %s\n", state.c_str());
    std::exit(1);
  }
  return run;
}

void report(const char* mode, int runs, bool background) {
  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) {
    all.push_back(run_once(background));
    const Run& r = all.back();
    std::printf("%-10s run %d: %8.0f ms  %lld messages  %5.0f msg/s  writes held %zu times, p50 %.2f p99 %.2f max %.2f ms%s\n",
                mode, i + 1, r.wall_ms, static_cast<long long>(r.messages), r.messages / (r.wall_ms / 1000.0),
                r.holds_ms.size(), pct(r.holds_ms, 50), pct(r.holds_ms, 99), pct(r.holds_ms, 100),
                background ? "" : (" (" + std::to_string(r.passes) + " passes)").c_str());
    std::fflush(stdout);
  }
  std::vector<double> walls, holds;
  for (const auto& r : all) {
    walls.push_back(r.wall_ms);
    holds.insert(holds.end(), r.holds_ms.begin(), r.holds_ms.end());
  }
  const double median = pct(walls, 50);
  std::printf("%-10s median %.0f ms, %.0f msg/s; write holds over all runs (%zu): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              mode, median, all[0].messages / (median / 1000.0), holds.size(), pct(holds, 50), pct(holds, 99),
              pct(holds, 100));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string mode = argc > 2 ? argv[2] : "both";
  g_blocked = argc > 3 && std::string(argv[3]) == "blocked";
  if (mode == "loop" || mode == "both") report("loop", runs, false);
  if (mode == "background" || mode == "both") report("background", runs, true);
  return 0;
}
