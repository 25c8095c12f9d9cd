// The demo mailbox: drawing 2000 threads from seed 42, rendering every message, and the whole load
// of the mock provider that the demo profile does at every opening.
#include <benchmark/benchmark.h>

#include "mock/mock_provider.h"
#include "mock/sample_gen.h"

namespace {

using vorlane::mock::SampleGen;
using vorlane::mock::SampleMessage;

// Google Benchmark cases that time drawing, rendering, loading and listing separately, so a slow
// opening can be traced to its stage. This helper draws the messages up front, which keeps
// generation out of the rendering time.
std::vector<SampleMessage> demo_messages() {
  SampleGen gen(42);
  std::vector<SampleMessage> all;
  for (int t = 0; t < 2000; ++t)
    for (auto& m : gen.thread()) all.push_back(std::move(m));
  return all;
}

void BM_Generate2000Threads(benchmark::State& state) {
  for (auto _ : state) {
    // A new generator per iteration restarts the seed, so each pass draws the same threads.
    SampleGen gen(42);
    std::size_t n = 0;
    for (int t = 0; t < 2000; ++t) n += gen.thread().size();
    benchmark::DoNotOptimize(n);
  }
  // Items here are threads, while the rendering case counts messages, so the two rates do not
  // compare directly.
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_Generate2000Threads)->Unit(benchmark::kMillisecond);

void BM_ToMimeAllMessages(benchmark::State& state) {
  const auto all = demo_messages();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset per pass, so the MiB counter below gives one rendering of the mailbox, whatever the
    // iteration count.
    bytes = 0;
    for (const auto& m : all) bytes += vorlane::mock::to_mime(m).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(all.size()));
  state.counters["messages"] = static_cast<double>(all.size());
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_ToMimeAllMessages)->Unit(benchmark::kMillisecond);

void BM_WithSampleMail(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vorlane::mock::MockProvider::with_sample_mail(2000, 42));
}
BENCHMARK(BM_WithSampleMail)->Unit(benchmark::kMillisecond);

void BM_ListFreeText(benchmark::State& state) {
  // Loaded once outside the loop: only the listing is timed.
  auto p = vorlane::mock::MockProvider::with_sample_mail(2000, 42);
  for (auto _ : state) benchmark::DoNotOptimize(p->list_message_ids("lisbon", std::nullopt, 500));
}
BENCHMARK(BM_ListFreeText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
