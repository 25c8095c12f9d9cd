// The embedding worker catching up on the generated 100,000-message store (store_gen.h, copied to a
// temporary folder) with the 384-dimension hashing embedder.
//
//   bench_embed_worker [raw|loop|both (default both)]
//
// raw:  embed_pending_before in batches of 64 back to back (the work alone);
// loop: the worker itself, paced as on mains power (64 a batch, 20 ms apart), until every message has its
//       chunk-0 vector.
// Both print messages per second and how long each hold of `write` lasted (user actions wait on it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "context/ctx.h"
#include "embed/hash_embedder.h"
#include "embed/embed_worker.h"
#include "provider/secret_store.h"
#include "store_gen.h"
#include "support/temp_dir.h"
#include "write_holds.h"

using namespace vorlane;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<Ctx> open_copy(support::TempDir& dir) {
  const std::string path = dir.file("store.sqlite");
  std::filesystem::copy_file(bench::cached_store(), path);
  auto ctx = Ctx::open(path, std::make_shared<MemorySecretStore>(), std::make_shared<embed::HashEmbedder>(384));
  if (!ctx) {
    std::fprintf(stderr, "open: %s\n", ctx.error().display().c_str());
    std::exit(1);
  }
  return *ctx;
}

std::int64_t embedded(Ctx& ctx) {
  return ctx.read()->query_one<std::int64_t>("SELECT count(*) FROM embeddings WHERE chunk = 0").value_or(-1);
}

void report(const char* mode, Ctx& ctx, Clock::time_point start) {
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  const auto holds = bench::take_holds();
  const auto n = embedded(ctx);
  const auto chunks = ctx.read()->query_one<std::int64_t>("SELECT count(*) FROM embeddings").value_or(-1);
  std::printf("%-4s %lld messages (%lld chunks) in %.1f s: %.0f msg/s; writes held %zu times, p50 %.2f p99 %.2f max %.2f ms\n",
              mode, static_cast<long long>(n), static_cast<long long>(chunks), s, n / s, holds.size(),
              bench::pct(holds, 50), bench::pct(holds, 99), bench::pct(holds, 100));
}

void raw() {
  support::TempDir dir;
  auto ctx = open_copy(dir);
  bench::take_holds();
  ctx->observe_write_holds(&bench::record_hold);
  const auto start = Clock::now();
  std::optional<std::int64_t> cursor;
  do {
    auto b = embed::embed_pending_before(*ctx, 64, cursor);
    if (!b) {
      std::fprintf(stderr, "batch: %s\n", b.error().display().c_str());
      std::exit(1);
    }
    cursor = b->next;
  } while (cursor);
  ctx->observe_write_holds(nullptr);
  report("raw", *ctx, start);
}

void loop() {
  support::TempDir dir;
  auto ctx = open_copy(dir);
  const auto total = ctx->read()->query_one<std::int64_t>("SELECT count(*) FROM messages").value_or(-1);
  bench::take_holds();
  ctx->observe_write_holds(&bench::record_hold);
  const auto start = Clock::now();
  std::thread worker([&] { embed::run_embed_loop(ctx, ctx->stop); });
  while (embedded(*ctx) < total) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ctx->stop = true;
  worker.join();
  ctx->observe_write_holds(nullptr);
  report("loop", *ctx, start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "both";
  if (mode == "raw" || mode == "both") raw();
  if (mode == "loop" || mode == "both") loop();
  return 0;
}
