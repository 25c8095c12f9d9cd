// Ingest throughput, in write transactions as a backfill writes them (store::ingest::bulk_pace; message rows,
// labels, attachment rows, full-text rows and thread rows with their index all included).
//
//   bench_store_ingest [benchmark flags]     the generated two-account mailbox (100,000 messages)
//   bench_store_ingest DIR                   a Maildir (DIR/cur, DIR/new) or a folder of message files,
//                                            as one account; reports messages/s and per CPU-second, the write
//                                            transactions' times, database vs corpus size, bytes written (from
//                                            /proc/self/io) per database byte and peak RSS
//   bench_store_ingest DIR OUT               the same, keeping the store it builds at OUT (a new file), so
//                                            that the corpus can be searched (bench_search OUT QUERIES)
//   bench_store_ingest DIR [OUT] --sql S     runs the statements S on the new store first, to measure what a
//                                            part of the schema costs (--sql 'DROP TRIGGER message_addresses_ai')
//   bench_store_ingest --write-maildir DIR   writes the generated mailbox as a Maildir, for other indexers
//   bench_store_ingest --write-corpus DIR [--count N] [--seed S]
//                                            writes N (10,000) messages of mail that looks real (mail_corpus.h)
//                                            as a Maildir, with DIR/recall.tsv for bench_search --recall
//
// Parsing runs on one worker per core but one (at most 8); VL_BENCH_WORKERS=N sets the number.
//
// The generated run also leaves its database in the /tmp cache that bench_store_list and
// bench_store_refresh read, when none is there yet.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mail_corpus.h"
#include "mime/parsed.h"
#include "store_gen.h"
#include "support/temp_dir.h"
#include "write_holds.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlane;
using bench::GenMessage;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::uintmax_t file_size_or_0(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The whole ingest as sync runs it: parsing on workers ahead of the single writer's transactions. The manual
// time is the pipeline's elapsed time; the counters also give the writer's and one parse worker's rates.
void BM_IngestGenerated(benchmark::State& state) {
  for (auto _ : state) {
    support::TempDir dir;
    const fs::path db = dir.file("bench.sqlite");
    bench::IngestTimes t;
    {
      auto conn = must(store::open_writer(db.string()), "open");
      const auto accounts = must(bench::add_accounts(conn), "accounts");
      const int messages = static_cast<int>(state.range(0));
      bench::StoreGen gen(7, messages, static_cast<int>(std::int64_t{messages} * bench::kThreads / bench::kMessages));
      t = must(bench::ingest_all(conn, accounts, bench::batches_of(gen)), "ingest");
      must(bench::checkpoint(conn), "checkpoint");
    }
    const double n = static_cast<double>(t.messages);
    state.SetIterationTime(t.wall_s);
    state.counters["messages"] = n;
    state.counters["msg_per_s"] = n / t.wall_s;
    state.counters["writer_msg_per_s"] = n / t.write_s;
    state.counters["writer_cpu_share"] = t.write_cpu_s / t.write_s;
    state.counters["parse_msg_per_s_per_core"] = n / t.parse_s;
    state.counters["parse_workers"] = t.workers;
    state.counters["corpus_MiB"] = mib(t.bytes);
    state.counters["db_MiB"] = mib(file_size_or_0(db));
    if (t.messages == bench::kMessages) bench::publish_cache(db);
  }
}
// The first size shows the rate on a small store; the second builds the whole mailbox.
BENCHMARK(BM_IngestGenerated)
    ->Arg(10'000)
    ->Arg(bench::kMessages)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The parse alone (GMime and the Parsed rules), to tell its share of the ingest time.
void BM_ParseGenerated(benchmark::State& state) {
  bench::StoreGen gen;
  std::vector<RawMessage> raws;
  while (raws.size() < 10'000) raws.push_back(gen.next().raw);
  for (auto _ : state) {
    for (const auto& r : raws) benchmark::DoNotOptimize(store::ingest::Parsed::from_raw(r.raw));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(raws.size()));
}
BENCHMARK(BM_ParseGenerated)->Unit(benchmark::kMillisecond);

// ---- Maildir / folder of message files ----

// The message ids of a header block (Message-ID, In-Reply-To, References), read without a MIME parser.
struct Ids {
  std::string own;
  std::vector<std::string> refs;  // References in order, then In-Reply-To
};

std::vector<std::string> angle_ids(std::string_view v) {
  std::vector<std::string> out;
  for (std::size_t i = v.find('<'); i != std::string_view::npos; i = v.find('<', i + 1)) {
    const std::size_t j = v.find('>', i);
    if (j == std::string_view::npos) break;
    out.emplace_back(v.substr(i, j - i + 1));
    i = j;
  }
  return out;
}

Ids header_ids(std::string_view raw) {
  Ids ids;
  std::string refs, reply;
  std::size_t pos = 0;
  std::string name, value;
  auto flush = [&] {
    if (name.empty()) return;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "message-id") {
      auto v = angle_ids(value);
      if (!v.empty()) ids.own = v.front();
    } else if (name == "references") {
      refs = value;
    } else if (name == "in-reply-to") {
      reply = value;
    }
    name.clear();
    value.clear();
  };
  while (pos < raw.size()) {
    std::size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      value += ' ';
      value += line;
      continue;
    }
    flush();
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
  }
  flush();
  ids.refs = angle_ids(refs);
  for (auto& r : angle_ids(reply)) ids.refs.push_back(std::move(r));
  return ids;
}

// Groups messages into threads by their reference chains, as far as the earlier messages are known.
class Threader {
 public:
  std::string thread_of(const Ids& ids, const std::string& fallback) {
    std::string t;
    for (const auto& r : ids.refs) {
      auto it = by_id_.find(r);
      if (it != by_id_.end()) {
        t = it->second;
        break;
      }
    }
    if (t.empty()) t = !ids.refs.empty() ? ids.refs.front() : !ids.own.empty() ? ids.own : fallback;
    if (!ids.own.empty()) by_id_.emplace(ids.own, t);
    for (const auto& r : ids.refs) by_id_.emplace(r, t);
    return t;
  }

 private:
  std::map<std::string, std::string> by_id_;
};

struct MailFile {
  fs::path path;
  bool is_new = false;  // Maildir new/: not yet seen
};

std::vector<MailFile> list_mail(const fs::path& dir) {
  std::vector<MailFile> files;
  const bool maildir = fs::is_directory(dir / "cur") || fs::is_directory(dir / "new");
  auto add_tree = [&](const fs::path& root, bool is_new) {
    if (!fs::is_directory(root)) return;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      const auto name = it->path().filename().string();
      if (!name.empty() && name[0] == '.') {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (maildir && it->is_directory()) {
        it.disable_recursion_pending();  // cur/ and new/ hold files only
        continue;
      }
      if (it->is_regular_file()) files.push_back({it->path(), is_new});
    }
  };
  if (maildir) {
    add_tree(dir / "cur", false);
    add_tree(dir / "new", true);
  } else {
    add_tree(dir, false);
  }
  // Maildir names begin with the delivery time, so name order is close to arrival order.
  std::sort(files.begin(), files.end(), [](const MailFile& a, const MailFile& b) {
    return a.path.filename() < b.path.filename() || (a.path.filename() == b.path.filename() && a.path < b.path);
  });
  return files;
}

// The whole file in one read (its size first), not a character at a time.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string out(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

// Maildir info ":2,FLAGS": S seen, F flagged, T trashed.
std::vector<std::string> labels_of(const MailFile& f) {
  const std::string name = f.path.filename().string();
  const auto info = name.rfind(":2,");
  const std::string flags = info == std::string::npos ? "" : name.substr(info + 3);
  std::vector<std::string> labels{"INBOX"};
  if (f.is_new || flags.find('S') == std::string::npos) labels.emplace_back("UNREAD");
  if (flags.find('F') != std::string::npos) labels.emplace_back("STARRED");
  if (flags.find('T') != std::string::npos) labels.emplace_back("TRASH");
  return labels;
}

// One file as the provider would hand it over: its name (without Maildir info) as id, mtime as date.
RawMessage message_of(const MailFile& f, Threader& threader) {
  RawMessage raw;
  raw.raw = read_file(f.path);
  raw.id = f.path.filename().string();
  raw.id = raw.id.substr(0, raw.id.find(':'));
  raw.thread_id = threader.thread_of(header_ids(raw.raw), raw.id);
  raw.label_ids = labels_of(f);
  struct stat st {};
  if (::stat(f.path.c_str(), &st) == 0)
    raw.internal_date = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return raw;
}

int ingest_folder(const fs::path& dir, const std::optional<fs::path>& out, const std::string& sql) {
  if (out && fs::exists(*out)) {
    std::fprintf(stderr, "%s exists: the store is written to a new file\n", out->c_str());
    return 1;
  }
  const auto files = list_mail(dir);
  if (files.empty()) {
    std::fprintf(stderr, "no message files under %s\n", dir.c_str());
    return 1;
  }
  support::TempDir tmp;
  const fs::path db = out ? *out : fs::path(tmp.file("corpus.sqlite"));
  std::optional<store::Conn> holder = must(store::open_writer(db.string()), "open");
  store::Conn& conn = *holder;
  const std::int64_t account =
      must(store::upsert_account(conn, "maildir", "me@maildir.example", std::nullopt), "account");
  if (!sql.empty()) must(conn.exec_script(sql), "--sql");
  Threader threader;
  double read_s = 0;
  std::size_t next = 0;
  auto read_batch = [&](std::vector<GenMessage>& batch) {
    const auto r0 = Clock::now();
    for (; next < files.size() && batch.size() < static_cast<std::size_t>(bench::kBatch); ++next)
      batch.push_back({0, message_of(files[next], threader)});
    read_s += seconds_since(r0);
    return !batch.empty();
  };
  const auto io0 = bench::bytes_written();
  rusage ru0{}, ru1{};
  ::getrusage(RUSAGE_SELF, &ru0);
  const auto wall0 = Clock::now();
  const auto t = must(bench::ingest_all(conn, {account, account}, read_batch), "ingest");
  must(bench::checkpoint(conn), "checkpoint");
  const double wall_s = seconds_since(wall0);
  ::getrusage(RUSAGE_SELF, &ru1);
  const auto io1 = bench::bytes_written();
  const auto stored = must(conn.query_one<std::int64_t>("SELECT count(*) FROM messages"), "count");
  const auto threads = must(conn.query_one<std::int64_t>("SELECT count(*) FROM threads"), "count");
  const auto unreadable = must(conn.query_one<std::int64_t>("SELECT count(*) FROM messages WHERE subject = ?1",
                                                            std::string(store::ingest::kUnreadableSubject)),
                               "count");
  holder.reset();
  const auto db_size = file_size_or_0(db);
  const double n = static_cast<double>(files.size());
  std::printf("corpus           %s\n", dir.c_str());
  std::printf("files            %zu (%.1f MiB)\n", files.size(), mib(t.bytes));
  std::printf("stored           %lld messages in %lld threads, %lld unreadable\n", static_cast<long long>(stored),
              static_cast<long long>(threads), static_cast<long long>(unreadable));
  std::vector<double> sizes(t.sizes.begin(), t.sizes.end());
  std::printf("ingest           %.2f s  %.0f messages/s  %.1f MiB/s  (transactions of %.0f messages at the median, "
              "%.0f at most)\n",
              t.wall_s, n / t.wall_s, mib(t.bytes) / t.wall_s, bench::pct(sizes, 50), bench::pct(sizes, 100));
  std::printf("  parse          %.2f s  %.0f messages/s per worker, %d workers\n", t.parse_s, n / t.parse_s,
              t.workers);
  std::printf("  write          %.2f s  %.0f messages/s  (the single writer's share; %.2f CPU-s, %.0f messages per "
              "CPU-second)\n",
              t.write_s, n / t.write_s, t.write_cpu_s, n / t.write_cpu_s);
  std::printf("index merge      %.2f s  in %zu steps  (holds p99 %.1f ms, max %.1f ms; %.1f MiB written)\n", t.merge_s,
              t.merge_holds_ms.size(), bench::pct(t.merge_holds_ms, 99), bench::pct(t.merge_holds_ms, 100),
              mib(t.merge_bytes));
  std::printf("read + threading %.2f s\n", read_s);
  std::printf("end to end       %.2f s  %.0f messages/s  (with the last checkpoint)\n", wall_s, n / wall_s);
  auto cpu_s = [](const rusage& a, const rusage& b) {
    auto s = [](const timeval& x) { return static_cast<double>(x.tv_sec) + static_cast<double>(x.tv_usec) * 1e-6; };
    return s(b.ru_utime) - s(a.ru_utime) + s(b.ru_stime) - s(a.ru_stime);
  };
  const double cpu = cpu_s(ru0, ru1);
  std::printf("cpu              %.2f s  %.0f messages per CPU-second  (%.1f cores; reading the files included)\n", cpu, n / cpu, cpu / wall_s);
  std::printf("write holds      p50 %.1f ms  p95 %.1f ms  p99 %.1f ms  max %.1f ms  (%zu transactions)\n",
              bench::pct(t.holds_ms, 50), bench::pct(t.holds_ms, 95), bench::pct(t.holds_ms, 99),
              bench::pct(t.holds_ms, 100), t.holds_ms.size());
  std::printf("database         %.1f MiB  (%.2f x corpus)\n", mib(db_size),
              static_cast<double>(db_size) / static_cast<double>(std::max<std::uintmax_t>(t.bytes, 1)));
  const double written = static_cast<double>(io1.first - io0.first);
  std::printf("bytes written    %.1f MiB  (%.2f x database; %.1f MiB cancelled by truncation)\n", mib(io1.first - io0.first),
              written / static_cast<double>(std::max<std::uintmax_t>(db_size, 1)), mib(io1.second - io0.second));
  std::printf("peak RSS         %.1f MiB\n", static_cast<double>(ru1.ru_maxrss) / 1024.0);
  if (out) std::printf("kept at          %s\n", out->c_str());
  return 0;
}

// Messages as a Maildir: DIR/cur/<time>.<n>.<tag>:2,<flags>, the flags from their labels and the file times
// their dates. `next` yields messages oldest first until it answers false; `each` sees a message with its
// file's id (the name up to the info).
template <class Next, class Each>
int write_maildir(const fs::path& dir, std::string_view tag, Next&& next, Each&& each) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / sub);
  std::uintmax_t bytes = 0;
  int n = 0;
  for (GenMessage m; next(m);) {
    const auto& l = m.raw.label_ids;
    auto has = [&](std::string_view x) { return std::find(l.begin(), l.end(), x) != l.end(); };
    std::string flags;
    if (has("STARRED")) flags += 'F';
    if (!has("UNREAD")) flags += 'S';
    if (has("TRASH")) flags += 'T';
    char id[96];
    std::snprintf(id, sizeof id, "%lld.%06d.%.*s", static_cast<long long>(m.raw.internal_date / 1000), n++,
                  static_cast<int>(tag.size()), tag.data());
    const fs::path p = dir / "cur" / (std::string(id) + ":2," + flags);
    std::ofstream(p, std::ios::binary).write(m.raw.raw.data(), static_cast<std::streamsize>(m.raw.raw.size()));
    const timespec times[2] = {{m.raw.internal_date / 1000, (m.raw.internal_date % 1000) * 1'000'000},
                               {m.raw.internal_date / 1000, (m.raw.internal_date % 1000) * 1'000'000}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    bytes += m.raw.raw.size();
    each(std::string_view(id));
  }
  std::printf("wrote %d messages (%.1f MiB, %.1f KiB each) to %s\n", n, mib(bytes),
              static_cast<double>(bytes) / 1024.0 / std::max(n, 1), (dir / "cur").c_str());
  return 0;
}

// The generated mailbox of the store benchmarks, for other indexers.
int write_generated(const fs::path& dir) {
  bench::StoreGen gen;
  return write_maildir(
      dir, "gen",
      [&](GenMessage& m) {
        if (gen.done()) return false;
        m = gen.next();
        return true;
      },
      [](std::string_view) {});
}

// The real-looking corpus (mail_corpus.h), with DIR/recall.tsv: for kRecallMessages messages drawn at
// random, their id and kRecallWords long words a reader sees in them, each with where it is shown.
constexpr int kRecallMessages = 200;
constexpr int kRecallWords = 3;
constexpr std::size_t kLongWord = 7;  // characters

int write_corpus(const fs::path& dir, int count, std::uint64_t seed) {
  bench::MailCorpus gen(seed, count);
  bench::Rng pick(seed ^ 0x5eed);
  std::set<std::size_t> sample;
  while (sample.size() < std::min<std::size_t>(kRecallMessages, gen.size())) sample.insert(pick.below(gen.size()));
  fs::create_directories(dir);
  std::ofstream recall(dir / "recall.tsv");
  std::size_t n = 0;
  bench::CorpusMessage current;
  return write_maildir(
      dir, "corpus",
      [&](GenMessage& m) {
        if (gen.done()) return false;
        current = gen.next();
        m = std::move(current.msg);
        return true;
      },
      [&](std::string_view id) {
        if (sample.contains(n++)) {
          recall << id;
          for (const auto& [shown, word] : bench::long_words(current.visible, kLongWord, kRecallWords, pick))
            recall << '\t' << bench::kShownNames[static_cast<std::size_t>(shown)] << ':' << word;
          recall << '\n';
        }
      });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "--write-maildir") == 0) return write_generated(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--write-corpus") == 0) {
    int count = 10'000;
    std::uint64_t seed = 1;
    for (int i = 3; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
      else if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
    }
    if (count <= 0 || (argc - 3) % 2 != 0) {
      std::fprintf(stderr, "usage: %s --write-corpus DIR [--count N] [--seed S]\n", argv[0]);
      return 2;
    }
    return write_corpus(argv[2], count, seed);
  }
  if (argc >= 2 && argv[1][0] != '-') {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string sql;
    if (args.size() >= 3 && args[args.size() - 2] == "--sql") {
      sql = args.back();
      args.resize(args.size() - 2);
    }
    if (args.size() == 1) return ingest_folder(args[0], std::nullopt, sql);
    if (args.size() == 2) return ingest_folder(args[0], fs::path(args[1]), sql);
  }
  if (argc > 1) {
    std::fprintf(stderr,
                 "usage: %s [benchmark flags] | DIR [OUT] [--sql STATEMENTS] | --write-maildir DIR | --write-corpus DIR [--count N] "
                 "[--seed S]\n",
                 argv[0]);
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
