// Mailbox actions and their undo on the generated store: archive, trash, mark read and the move to another
// split of 1 and of 50 threads, in-process through the core (one write transaction each: labels or
// decisions, thread rows, outbox, examples, undo log).
// Each action is timed, then its undo; the counters give p50/p99/max in microseconds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "api/core.h"
#include "context/ctx.h"
#include "samples.h"
#include "store_ctx.h"

namespace {

using namespace vorlane;

Ctx& ctx() { return bench::store_ctx(); }

std::vector<std::int64_t> threads(const char* condition, int n) {
  auto ids = ctx().read()->query<std::int64_t>(std::string("SELECT id FROM threads WHERE ") + condition +
                                               " AND message_count BETWEEN 2 AND 10 ORDER BY id LIMIT ?1", n);
  if (!ids || static_cast<int>(ids->size()) < n) {
    std::fprintf(stderr, "not enough threads where %s\n", condition);
    std::exit(1);
  }
  return *ids;
}

using Action = std::function<Result<UndoToken>(Core&, const std::vector<std::int64_t>&)>;

void BM_Action(benchmark::State& state, Action action, const char* condition, int n, bool time_undo) {
  const auto ids = threads(condition, n);
  Core core = bench::store_core();
  bench::Samples s;
  for (auto _ : state) {
    auto t0 = s.start();
    auto token = action(core, ids);
    if (!time_undo) s.stop(t0);
    if (!token) {
      state.SkipWithError(token.error().display().c_str());
      return;
    }
    t0 = s.start();
    auto undone = core.undo(token->token);
    if (time_undo) s.stop(t0);
    if (!undone) {
      state.SkipWithError(undone.error().display().c_str());
      return;
    }
  }
  s.report(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ctx();  // copies (first builds) the cached store, outside any timing
  using benchmark::RegisterBenchmark;
  struct Kind {
    const char* name;
    Action run;
    const char* condition;
  };
  const std::vector<Kind> kinds = {
      {"archive", [](Core& c, const auto& ids) { return c.archive(ids); }, "in_inbox = 1"},
      {"trash", [](Core& c, const auto& ids) { return c.trash(ids); }, "in_inbox = 1"},
      {"mark_read", [](Core& c, const auto& ids) { return c.mark_read(ids, true); }, "unread_count > 0"},
      {"move_to_split", [](Core& c, const auto& ids) { return c.move_to_split(ids, "newsletters"); }, "in_inbox = 1"},
  };
  for (const auto& k : kinds) {
    for (int n : {1, 50}) {
      for (bool undo : {false, true}) {
        const std::string name = std::string(k.name) + "/" + std::to_string(n) + "_threads" + (undo ? "/undo" : "");
        RegisterBenchmark(name.c_str(), BM_Action, k.run, k.condition, n, undo)
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(n == 1 ? 1000 : 200);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
