// Keyword search on an existing store, and the page's list reads while searches run.
//
//   bench_search STORE QUERIES      opens STORE read-only and runs each line of QUERIES (one query per line)
//                                   20 times in-process: hits, p50 and p95 in ms, the corrected query
//   bench_search --contention       five searches in flight against list_threads on a private copy of the
//                                   generated 100k store (store_gen.h): the list's p50/p99/max, with no
//                                   search, with searches on their own connection (as built) and with
//                                   searches sharing the page's reading connection (for comparison)
//
//   bench_search --recall STORE CORPUS/recall.tsv
//                                   for each message listed (its id, then words a reader sees in it, each as
//                                   where:word), searches each word alone and tells whether the message is
//                                   among the matches: found / total, by where the word is shown, and each miss
//
// Any corpus can be searched: `bench_store_ingest DIR OUT` keeps the store it builds at OUT;
// `bench_store_ingest --write-corpus DIR` writes a corpus with its recall.tsv.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "samples.h"
#include "search/search.h"
#include "sqlite3.h"
#include "store_ctx.h"

namespace {

using namespace vorlane;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 20;
constexpr std::uint32_t kLimit = 50;
constexpr int kSearchers = 5;
constexpr int kListCalls = 3000;
constexpr double kListSeconds = 20;  // a list starved by searches on its connection still ends

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

Result<store::Conn> open_read_only(const std::string& store_path) {
  auto conn = store::Conn::open_raw("file:" + store_path + "?mode=ro", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI |
                                                                         SQLITE_OPEN_NOMUTEX);
  if (conn) {
    if (auto st = conn->exec_script("PRAGMA temp_store = MEMORY; PRAGMA cache_size = -65536; "
                                    "PRAGMA mmap_size = 268435456;");
        !st)
      conn = std::unexpected(st.error());
  }
  if (!conn) std::fprintf(stderr, "open %s: %s\n", store_path.c_str(), conn.error().display().c_str());
  return conn;
}

int run_queries(const std::string& store_path, const std::string& queries_path) {
  auto conn = open_read_only(store_path);
  if (!conn) return 1;
  std::ifstream in(queries_path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", queries_path.c_str());
    return 1;
  }
  const auto messages = conn->query_one<std::int64_t>("SELECT count(*) FROM messages");
  std::printf("store %s: %lld messages; limit %u, %d runs per query\n", store_path.c_str(),
              static_cast<long long>(messages.value_or(-1)), kLimit, kRuns);
  std::printf("%-28s %6s %9s %9s  %-10s %s\n", "query", "hits", "p50 ms", "p95 ms", "corrected",
              "search view p50 ms: page 1, page 2");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<double> ms;
    SearchResults last;
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = Clock::now();
      auto r = search::search(*conn, line, std::nullopt, kLimit);
      ms.push_back(ms_since(t0));
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", line.c_str(), r.error().display().c_str());
        return 1;
      }
      last = std::move(*r);
    }
    std::vector<double> view_ms[2];
    for (int i = 0; i < kRuns; ++i) {
      std::optional<Cursor> cursor;
      for (auto& page_ms : view_ms) {
        const auto t0 = Clock::now();
        auto page = search::list_threads(*conn, line, std::nullopt, cursor, kLimit);
        page_ms.push_back(ms_since(t0));
        if (!page) {
          std::fprintf(stderr, "%s: %s\n", line.c_str(), page.error().display().c_str());
          return 1;
        }
        if (!(cursor = page->next_cursor)) break;
      }
    }
    std::printf("%-28s %6zu %9.2f %9.2f  %-10s %8.2f %8s\n", line.c_str(), last.hits.size(), pct(ms, 0.5),
                pct(ms, 0.95), last.corrected_query.value_or("").c_str(), pct(view_ms[0], 0.5),
                view_ms[1].empty() ? "-" : std::to_string(pct(view_ms[1], 0.5)).substr(0, 6).c_str());
  }
  return 0;
}

// Whether each listed word, searched alone, finds its message: the message's matches are listed newest
// first from its own date on, so it is among the first few whenever it matches.
int run_recall(const std::string& store_path, const std::string& recall_path) {
  auto conn = open_read_only(store_path);
  if (!conn) return 1;
  std::ifstream in(recall_path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", recall_path.c_str());
    return 1;
  }
  std::map<std::string, std::pair<int, int>> by_where;  // found, total
  int found = 0, total = 0, messages = 0, whole = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, item;
    std::getline(fields, id, '\t');
    if (id.empty()) continue;
    std::optional<std::pair<std::int64_t, std::int64_t>> row;
    auto st = conn->each("SELECT id, internal_date FROM messages WHERE provider_message_id = ?1",
                         [&](const store::Row& r) { row.emplace(r.i64(0), r.i64(1)); }, id);
    if (!st || !row) {
      std::fprintf(stderr, "%s: not in the store\n", id.c_str());
      return 1;
    }
    ++messages;
    bool all = true;
    while (std::getline(fields, item, '\t')) {
      const std::string where = item.substr(0, item.find(':')), word = item.substr(item.find(':') + 1);
      auto c = search::compile(*conn, search::query::parse(word));
      auto cands = c ? search::candidates(*conn, *c, 64, row->second) : std::unexpected(c.error());
      if (!cands) {
        std::fprintf(stderr, "%s: %s\n", word.c_str(), cands.error().display().c_str());
        return 1;
      }
      const bool hit = std::any_of(cands->begin(), cands->end(),
                                   [&](const search::Cand& x) { return x.message_id == row->first; });
      ++total;
      ++by_where[where].second;
      if (hit) {
        ++found;
        ++by_where[where].first;
      } else {
        all = false;
        std::printf("missed %-24s in %s (%s)\n", word.c_str(), id.c_str(), where.c_str());
      }
    }
    whole += all;
  }
  std::printf("recall: %d / %d words found; every word found in %d of %d messages\n", found, total, whole,
              messages);
  for (const auto& [where, n] : by_where) std::printf("  %-9s %d / %d\n", where.c_str(), n.first, n.second);
  return found == total ? 0 : 3;
}

// list_threads latency of the inbox's first page while `searchers` threads search without pause.
void contention(Ctx& ctx, int searchers, bool shared_connection) {
  static const char* kQueries[] = {"budget", "b", "is:unread from:x", "\"next quarter\"", "invoise", "Zürich"};
  std::atomic<bool> stop{false};
  std::atomic<long> searches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < searchers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; !stop.load(); ++i) {
        const char* q = kQueries[static_cast<std::size_t>(i) % std::size(kQueries)];
        auto r = shared_connection ? [&] {
          auto db = ctx.read();
          return search::search(*db, q, std::nullopt, kLimit);
        }()
                                   : search::search(ctx, q, std::nullopt, kLimit);
        if (!r) std::fprintf(stderr, "search: %s\n", r.error().display().c_str()), std::exit(1);
        ++searches;
      }
    });
  }
  Core core(std::shared_ptr<Ctx>(std::shared_ptr<Ctx>{}, &ctx));
  std::vector<double> ms;
  const auto t0 = Clock::now();
  for (int i = 0; i < kListCalls && ms_since(t0) < kListSeconds * 1000.0; ++i) {
    const auto c0 = Clock::now();
    auto page = core.list_threads_in(View::inbox(), std::nullopt, std::nullopt, kLimit);
    ms.push_back(ms_since(c0));
    if (!page) std::fprintf(stderr, "list: %s\n", page.error().display().c_str()), std::exit(1);
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // the page reads between other work
  }
  const double wall_s = ms_since(t0) / 1000;
  stop = true;
  for (auto& th : threads) th.join();
  std::printf("%-36s %5zu lists: p50 %6.3f ms  p99 %7.3f ms  max %7.3f ms   (%ld searches, %.0f/s)\n",
              searchers == 0            ? "no search"
              : shared_connection       ? "5 searches on the page's connection"
                                        : "5 searches on their own connection",
              ms.size(), pct(ms, 0.5), pct(ms, 0.99), pct(ms, 1.0), searches.load(),
              static_cast<double>(searches.load()) / wall_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && argv[1][0] != '-') return run_queries(argv[1], argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--recall") == 0) return run_recall(argv[2], argv[3]);
  if (argc == 2 && std::strcmp(argv[1], "--contention") == 0) {
    Ctx& ctx = bench::store_ctx();
    contention(ctx, 0, false);
    contention(ctx, kSearchers, false);
    contention(ctx, kSearchers, true);
    return 0;
  }
  std::fprintf(stderr, "usage: %s STORE QUERIES | --recall STORE RECALL_TSV | --contention\n", argv[0]);
  return 2;
}
