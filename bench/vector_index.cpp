// The vector index at the size of a large mailbox: 1,000,000 chunk signatures of 384 dimensions (48 bytes
// each) in a fresh temporary store, with their 8-bit vectors.
//
//   bench_vector_index [queries (default 200)]
//
// Prints: one pass of reading the signatures' memory (the floor a full scan cannot beat), the shortlist of
// 800 by Hamming distance over all signatures on one thread (p50/p95/max), ensure_loaded of the 1,000,000
// rows, and the rescore of an 800-entry shortlist from the embeddings table (p50/p95/max).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "context/vector_index.h"
#include "embed/vectors.h"
#include "store/schema.h"
#include "support/temp_dir.h"
#include "write_holds.h"

using namespace vorlane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 1'000'000;
constexpr std::size_t kDim = 384;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

template <class T>
void check(const Result<T>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
}

std::vector<float> random_unit(std::mt19937_64& rng) {
  std::normal_distribution<float> g;
  std::vector<float> v(kDim);
  double s = 0;
  for (auto& x : v) x = g(rng), s += double(x) * x;
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

// Messages 1.. with 1 to 3 chunks each until kRows chunks; foreign keys off, as no message rows exist.
void fill(store::Conn& conn, std::mt19937_64& rng) {
  check(conn.exec_script("PRAGMA foreign_keys = OFF;"), "pragma");
  auto tx = conn.transaction();
  check(tx, "begin");
  int rows = 0;
  for (std::int64_t msg = 1; rows < kRows; ++msg) {
    const int chunks = 1 + static_cast<int>(msg % 3);
    for (int c = 0; c < chunks && rows < kRows; ++c, ++rows) {
      const auto v = random_unit(rng);
      const auto q = embed::vectors::quantize(v);
      check(conn.exec("INSERT INTO embeddings VALUES (?1, ?2, 'm', ?3, ?4)", msg, c, double(q.scale),
                      store::Blob{q.bytes.data(), q.bytes.size()}), "insert");
      check(conn.exec("INSERT INTO embedding_signatures VALUES (?1, ?2, ?3)", msg, c, embed::vectors::signature(v)),
            "insert");
    }
  }
  check(tx->commit(), "commit");
}

}  // namespace

int main(int argc, char** argv) {
  const int queries = argc > 1 ? std::atoi(argv[1]) : 200;
  support::TempDir dir;
  auto conn = store::open_writer(dir.file("vectors.sqlite"));
  check(conn, "open");
  std::mt19937_64 rng(11);
  auto t0 = Clock::now();
  fill(*conn, rng);
  std::printf("filled %d rows in %.1f s\n", kRows, ms_since(t0) / 1000);

  VectorIndex index;
  t0 = Clock::now();
  check(index.ensure_loaded(*conn), "load");
  std::printf("ensure_loaded: %d rows in %.0f ms (%zu live entries)\n", kRows, ms_since(t0), index.size());

  // One pass over as many bytes as the signatures take, summed so the reads cannot be skipped.
  std::vector<std::uint64_t> block(static_cast<std::size_t>(kRows) * 6, 1);
  std::vector<double> pass_ms;
  std::uint64_t sink = 0;
  for (int i = 0; i < 20; ++i) {
    t0 = Clock::now();
    for (auto w : block) sink += w;
    pass_ms.push_back(ms_since(t0));
  }
  const double pass = bench::pct(pass_ms, 50);
  std::printf("memory pass over %.0f MB: p50 %.2f ms (%.1f GB/s)%s\n", block.size() * 8 / 1e6, pass,
              block.size() * 8 / pass / 1e6, sink ? "" : " ");

  std::vector<double> shortlist_ms, rescore_ms;
  for (int i = 0; i < queries; ++i) {
    const auto q = random_unit(rng);
    t0 = Clock::now();
    const auto list = index.shortlist(q, embed::vectors::shortlist_len(10));
    shortlist_ms.push_back(ms_since(t0));
    t0 = Clock::now();
    auto hits = embed::vectors::rescore(*conn, "m", q, list, 10);
    rescore_ms.push_back(ms_since(t0));
    if (!hits || hits->size() != 10 || list.size() != 800) {
      std::fprintf(stderr, "unexpected result\n");
      return 1;
    }
  }
  std::printf("shortlist 800 of %d: p50 %.2f ms, p95 %.2f ms, max %.2f ms (%d queries)\n", kRows,
              bench::pct(shortlist_ms, 50), bench::pct(shortlist_ms, 95), bench::pct(shortlist_ms, 100), queries);
  std::printf("rescore 800 rows: p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", bench::pct(rescore_ms, 50),
              bench::pct(rescore_ms, 95), bench::pct(rescore_ms, 100));
  return 0;
}
