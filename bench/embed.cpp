// Embedding throughput on one thread, in texts per second (items_per_second): the hashing embedder, the
// WordPiece tokenizer alone, and the whole model path (tokenizer, ONNX Runtime, pooling) on the tiny test
// model, which measures the path's own cost rather than a real model's arithmetic. The argument is the
// number of words per text (a subject line, a short mail, a long one cut at 512 tokens).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "embed/fast_embedder.h"
#include "embed/hash_embedder.h"
#include "embed/wordpiece.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace {

using namespace vorlane;

// 64 texts of `words` words each: English mail words with some case, punctuation and accents.
std::vector<std::string> texts(std::int64_t words) {
  static const char* pool[] = {"Meeting", "tomorrow", "about", "the", "quarterly", "report,", "invoice",
                               "#4217", "attached.", "Café", "naïve", "résumé", "please", "confirm", "your",
                               "booking", "for", "Friday!", "unaffable", "board", "hello", "world", "(draft)",
                               "2024-06-01", "sentence", "relevant", "passages:", "thanks"};
  std::uint64_t x = 42;
  std::vector<std::string> out;
  for (int t = 0; t < 64; ++t) {
    std::string s;
    for (std::int64_t w = 0; w < words; ++w) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      if (w) s += ' ';
      s += pool[x % std::size(pool)];
    }
    out.push_back(std::move(s));
  }
  return out;
}

void BM_HashEmbedder(benchmark::State& state) {
  const auto in = texts(state.range(0));
  HashEmbedder e(384);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(e.embed({in[i++ % in.size()]}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashEmbedder)->Arg(10)->Arg(100)->Arg(400);

void BM_WordPiece(benchmark::State& state) {
  const auto in = texts(state.range(0));
  auto tok = embed::WordPiece::from_json(support::tiny_model_files().at("tokenizer.json")).value();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tok.encode(in[i++ % in.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WordPiece)->Arg(10)->Arg(100)->Arg(400);

void BM_TinyModel(benchmark::State& state) {
  const auto in = texts(state.range(0));
  support::TempDir dir;
  support::write_hub_cache(dir.path(), "Xenova/bge-small-en-v1.5", support::tiny_model_files());
  auto e = embed::fast::FastEmbedder::load("bge-small-en-v1.5", dir.path(), {.origin = "http://127.0.0.1:9", .threads = 1});
  if (!e) {
    state.SkipWithError(e.error().display().c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize((*e)->embed({in[i++ % in.size()]}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TinyModel)->Arg(10)->Arg(100)->Arg(400);

}  // namespace

BENCHMARK_MAIN();
