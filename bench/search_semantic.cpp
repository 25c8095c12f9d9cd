// Search by meaning end to end on a store copied to a temporary folder, every message embedded first
// (outside the timing) by the embedder under test.
//
//   bench_search_semantic [hash|tiny (default hash)] [queries (default 200)] [STORE]
//
// STORE is any store (`bench_store_ingest DIR OUT` builds one from a corpus); without it, the generated
// 100,000-message store (store_gen.h).
//
// hash: the 384-dimension hashing embedder; tiny: the tiny test model through the real model path (its
// vectors are small, so this measures the path's cost, not a real model's arithmetic).
// Prints the first search (it loads the vector index), then p50/p95/max of search_semantic with limit 50
// on queries of one to four mail words, of its keyword side alone (100 hits), and of more_like_this with
// limit 50 on random messages.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "context/ctx.h"
#include "embed/fast_embedder.h"
#include "embed/hash_embedder.h"
#include "embed/worker.h"
#include "provider/secret_store.h"
#include "search/search.h"
#include "search/semantic.h"
#include "store_gen.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "write_holds.h"

using namespace vorlane;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

template <class T>
T check(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

std::shared_ptr<Embedder> embedder(std::string_view kind, const support::TempDir& models) {
  if (kind == "hash") return std::make_shared<embed::HashEmbedder>(384);
  support::write_hub_cache(models.path(), "Xenova/bge-small-en-v1.5", support::tiny_model_files());
  return check(embed::fast::FastEmbedder::load("bge-small-en-v1.5", models.path(), {.origin = "http://127.0.0.1:9"}),
               "load the tiny model");
}

void print(const char* what, const std::vector<double>& ms) {
  std::printf("%-16s p50 %6.2f ms, p95 %6.2f ms, max %6.2f ms (%zu calls)\n", what, bench::pct(ms, 50),
              bench::pct(ms, 95), bench::pct(ms, 100), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view kind = argc > 1 ? argv[1] : "hash";
  const int queries = argc > 2 ? std::atoi(argv[2]) : 200;
  if ((kind != "hash" && kind != "tiny") || argc > 4) {
    std::fprintf(stderr, "usage: %s [hash|tiny] [queries] [STORE]\n", argv[0]);
    return 2;
  }
  support::TempDir dir, models;
  const std::string path = dir.file("store.sqlite");
  if (argc > 3)
    std::filesystem::copy_file(argv[3], path);
  else
    bench::copy_store(path);
  auto ctx = check(Ctx::open(path, std::make_shared<MemorySecretStore>(), embedder(kind, models)), "open");

  auto t0 = Clock::now();
  std::optional<std::int64_t> cursor;
  do cursor = check(embed::embed_pending_before(*ctx, 256, cursor), "embed").next;
  while (cursor);
  const auto chunks = check(ctx->read()->query_one<std::int64_t>("SELECT count(*) FROM embeddings"), "count");
  std::printf("%s: embedded %lld chunks in %.1f s (untimed below)\n", ctx->embedder()->model_id().c_str(),
              static_cast<long long>(chunks), ms_since(t0) / 1000);

  std::mt19937_64 rng(5);
  auto query = [&] {
    std::string q;
    for (std::size_t n = 1 + rng() % 4; n > 0; --n) {
      if (!q.empty()) q += ' ';
      q += bench::gen_detail::kWords[rng() % std::size(bench::gen_detail::kWords)];
    }
    return q;
  };
  t0 = Clock::now();
  check(search::search_semantic(*ctx, query(), std::nullopt, 50), "first search");
  std::printf("first search (loads %zu signatures): %.0f ms\n", ctx->vectors.size(), ms_since(t0));

  std::vector<double> search_ms, keyword_ms, similar_ms;
  std::size_t hits = 0;
  for (int i = 0; i < queries; ++i) {
    const std::string q = query();
    t0 = Clock::now();
    hits += check(search::search_semantic(*ctx, q, std::nullopt, 50), "search").hits.size();
    search_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    check(search::keyword_hits(*ctx->search(), search::query::parse(q), 100), "keyword side");
    keyword_ms.push_back(ms_since(t0));
  }
  const auto ids = check(ctx->read()->query<std::int64_t>("SELECT id FROM messages"), "ids");
  for (int i = 0; i < queries; ++i) {
    const auto id = ids[rng() % ids.size()];
    t0 = Clock::now();
    check(search::more_like_this(*ctx, id, 50), "more like this");
    similar_ms.push_back(ms_since(t0));
  }
  print("search_semantic", search_ms);
  print("its keyword side", keyword_ms);
  print("more_like_this", similar_ms);
  std::printf("(%.1f hits a search)\n", double(hits) / queries);
  return 0;
}
