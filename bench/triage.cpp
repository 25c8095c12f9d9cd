// Triage costs on one core, on a fresh profile per part, with sample mail written through the real ingest:
//
//   bench_triage [classify|retrain|sync|reclassify|all (default all)] [runs (default 20)]
//
// classify:   one batch of 50 unclassified messages: loading the environment (model stored) and 50 decisions,
//             each message embedded on the spot (no stored vectors), with the hashing embedder and with the
//             tiny test model; p50 and max over the runs.
// retrain:    2,000 examples (one per message) and the cold-start set (600 generated messages, those not sent
//             by the sample user): the first retrain (which builds the cold-start set when run alone) and
//             later ones, with the peak resident memory the process reached.
// sync:       the demo mailbox (500 threads) synced in chunks of 25, each classified in its transaction: how
//             long each hold of the write connection lasts (p50/p99/max); then the synchronous training a
//             chunk pays inside its transaction when no model is stored.
// reclassify: reclassify_all over an inbox of 10,000 messages, pages of 50: wall time and page holds.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "context/ctx.h"
#include "embed/fast_embedder.h"
#include "embed/hash_embedder.h"
#include "mock/mock_provider.h"
#include "mock/sample_gen.h"
#include "store/accounts.h"
#include "store/ingest.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/test_ctx.h"
#include "sync/sync.h"
#include "triage/decision.h"
#include "triage/examples.h"
#include "triage/model.h"
#include "write_holds.h"

using namespace vorlane;
using Clock = std::chrono::steady_clock;
using bench::pct;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}
void die(const Error& e) {
  std::fprintf(stderr, "bench_triage: %s\n", e.display().c_str());
  std::exit(1);
}
template <class T>
T must(Result<T> r) {
  if (!r) die(r.error());
  return std::move(*r);
}
void must(Status s) {
  if (!s) die(s.error());
}

support::TestCtx profile(std::shared_ptr<Embedder> e) {
  auto t = support::test_ctx();
  if (!t.ctx) std::exit(1);
  t.ctx->set_embedder(std::move(e));
  return t;
}

// At least n sample messages of the demo mailbox (seed 42), in the inbox; answers their local ids.
std::vector<std::int64_t> fill(Ctx& ctx, std::size_t n) {
  auto db = ctx.write();
  const auto account = must(store::upsert_account(*db, "mock", std::string(mock::kSampleAddress), std::nullopt));
  auto tx = must(db->transaction());
  mock::SampleGen gen(42);
  std::vector<std::int64_t> ids;
  while (ids.size() < n) {
    for (const auto& m : gen.thread()) {
      RawMessage raw{m.id, m.thread_id, {"INBOX"}, mock::to_mime(m), m.date};
      ids.push_back(must(store::ingest::ingest(*db, account, raw)).message_id);
    }
  }
  must(tx.commit());
  return ids;
}

std::shared_ptr<Embedder> tiny_model(support::TempDir& dir) {
  support::write_hub_cache(dir.path(), "Xenova/bge-small-en-v1.5", support::tiny_model_files());
  auto e = embed::fast::FastEmbedder::load("bge-small-en-v1.5", dir.path(), {.origin = "http://127.0.0.1:9", .threads = 1});
  if (!e) die(e.error());
  return *e;
}

void classify(const char* name, std::shared_ptr<Embedder> embedder, int runs) {
  auto t = profile(embedder);
  Ctx& ctx = *t.ctx;
  const auto ids = fill(ctx, 50);
  {
    auto db = ctx.write();
    must(triage::model::retrain(*db, *embedder));
  }
  std::vector<double> env_ms, total_ms;
  for (int r = 0; r < runs; ++r) {
    auto db = ctx.write();
    must(db->exec("UPDATE messages SET split_id = NULL, triage_reason = NULL"));
    auto tx = must(db->transaction());
    const auto start = Clock::now();
    const auto env = must(triage::Env::load(*db, *embedder));
    env_ms.push_back(ms_since(start));
    for (std::size_t i = 0; i < 50; ++i) must(triage::classify_with(env, *db, *embedder, ids[i]));
    total_ms.push_back(ms_since(start));
    must(tx.commit());
  }
  std::printf("classify 50 (%s): env p50 %.2f ms; env + 50 decisions p50 %.2f ms, max %.2f ms\n", name,
              pct(env_ms, 50), pct(total_ms, 50), pct(total_ms, 100));
}

void retrain(int runs) {
  auto embedder = std::make_shared<HashEmbedder>(384);
  auto t = profile(embedder);
  Ctx& ctx = *t.ctx;
  const auto ids = fill(ctx, 2000);
  {
    auto db = ctx.write();
    auto tx = must(db->transaction());
    static constexpr std::string_view kSources[] = {triage::source::kStar, triage::source::kReply,
                                                    triage::source::kArchiveUnread, triage::source::kUnsubscribe};
    for (std::size_t i = 0; i < 2000; ++i) {
      if (i % 7 == 0) {
        must(triage::record_example(*db, ids[i], triage::source::kMove, std::string(i % 2 ? "receipts" : "people")));
      } else {
        must(triage::record_example(*db, ids[i], kSources[i % 4], std::nullopt));
      }
    }
    must(tx.commit());
  }
  const long before = peak_kb();
  std::vector<double> later;
  double first = 0;
  std::size_t samples = 0;
  for (int r = 0; r < std::max(2, runs / 4); ++r) {
    auto db = ctx.write();
    const auto start = Clock::now();
    auto set = must(triage::model::training_set(*db, *embedder));
    const double gather = ms_since(start);
    samples = set.samples.size();
    auto m = must(triage::model::fit(set, *embedder));
    must(m.save(*db, set.counts, 1));
    const double total = ms_since(start);
    if (r == 0) {
      first = total;
      std::printf("retrain: gather %.0f ms of the first\n", gather);
    } else {
      later.push_back(total);
    }
  }
  std::printf("retrain (%zu examples + %zu cold samples): first %.0f ms (builds the cold-start set unless an earlier part did), then p50 %.0f ms, "
              "max %.0f ms; peak RSS %ld MiB (+%ld MiB over the filled profile)\n",
              samples, must(triage::model::cold_samples(*embedder))->size(), first, pct(later, 50), pct(later, 100),
              peak_kb() / 1024, (peak_kb() - before) / 1024);
}

void sync_demo() {
  auto embedder = std::make_shared<HashEmbedder>(384);
  auto t = profile(embedder);
  Ctx& ctx = *t.ctx;
  auto mock = mock::MockProvider::with_sample_mail(500, 42);
  ctx.edit_providers([&](auto& l) { l.push_back({std::nullopt, mock}); });
  ctx.observe_write_holds(&bench::record_hold);
  const auto start = Clock::now();
  for (bool more = true; more;) more = must(sync::sync_one(ctx, mock, 4));
  const double wall = ms_since(start);
  ctx.observe_write_holds(nullptr);
  const auto holds = bench::take_holds();
  const auto n = must(ctx.read()->query_one<std::int64_t>("SELECT count(*) FROM messages"));
  const auto longest = pct(holds, 100);
  std::printf("sync 500 threads (%lld messages) in %.0f ms: write holds %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              static_cast<long long>(n), wall, holds.size(), pct(holds, 50), pct(holds, 99), longest);
  // What the first chunk of a profile without a model pays inside its transaction (cold-start set cached).
  auto db = ctx.write();
  auto tx = must(db->transaction());
  must(db->exec("DELETE FROM triage_model"));
  const auto at = Clock::now();
  must(triage::Env::load(*db, *embedder));
  std::printf("synchronous retrain inside a batch's transaction (%lld examples): %.1f ms\n",
              static_cast<long long>(must(db->query_one<std::int64_t>("SELECT count(*) FROM triage_examples"))),
              ms_since(at));
}

void reclassify() {
  auto embedder = std::make_shared<HashEmbedder>(384);
  auto t = profile(embedder);
  Ctx& ctx = *t.ctx;
  const auto ids = fill(ctx, 10000);
  {
    auto db = ctx.write();
    must(triage::model::retrain(*db, *embedder));
  }
  // First every message is new to it, then none changes (the conditional update writes nothing).
  for (const char* pass : {"all unclassified", "again, unchanged"}) {
    ctx.observe_write_holds(&bench::record_hold);
    const auto start = Clock::now();
    const auto changed = must(triage::reclassify_all(ctx, 50));
    const double wall = ms_since(start);
    ctx.observe_write_holds(nullptr);
    const auto holds = bench::take_holds();
    std::printf("reclassify_all over %zu inbox messages (%s): %.0f ms, %llu changed; page holds p50 %.2f ms, "
                "p99 %.2f ms, max %.2f ms\n",
                ids.size(), pass, wall, static_cast<unsigned long long>(changed), pct(holds, 50), pct(holds, 99),
                pct(holds, 100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "all";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const bool all = part == "all";
  if (all || part == "classify") {
    classify("hashing embedder", std::make_shared<HashEmbedder>(384), runs);
    support::TempDir dir;
    classify("tiny test model", tiny_model(dir), runs);
  }
  if (all || part == "retrain") retrain(runs);
  if (all || part == "sync") sync_demo();
  if (all || part == "reclassify") reclassify();
  return 0;
}
