// Drafts on the generated store, in-process through the core: an autosave of a draft with and without a
// 2 MB upload (one write transaction: the row, the attachment list, at most one outbox row, the read-back),
// the first save of a new draft, and listing 500 drafts. Counters give p50/p99/max in microseconds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/core.h"
#include "base/base64.h"
#include "compose/draft_attachments.h"
#include "context/ctx.h"
#include "samples.h"
#include "store_ctx.h"

namespace {

using namespace vorlane;

Ctx& ctx() { return bench::store_ctx(); }

Core core() { return bench::store_core(); }

// A canonical Base64 text of n random bytes.
std::string base64_of(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::vector<unsigned char> bytes(n);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t v = bytes[i] << 16 | (i + 1 < n ? bytes[i + 1] << 8 : 0) | (i + 2 < n ? bytes[i + 2] : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

DraftInput input(int i) {
  DraftInput in;
  in.to = {{"Ann Example", "ann@example.com"}, {std::nullopt, "bo@example.com"}};
  in.subject = "Quarterly plan " + std::to_string(i);
  in.body_text = std::string(2000, 'x') + std::to_string(i);
  return in;
}

void fail_with(benchmark::State& state, const Error& e) { state.SkipWithError(e.display().c_str()); }

// Autosaves of one draft: every save carries the upload, or none (the list stays as stored).
void BM_SaveDraft(benchmark::State& state, std::size_t upload_bytes) {
  Core c = core();
  auto first = c.save_draft(input(0));
  if (!first) return fail_with(state, first.error());
  const std::string content = upload_bytes ? base64_of(upload_bytes) : std::string();
  if (upload_bytes && !base64::decode(content, base64::Alphabet::Standard)) return state.SkipWithError("bad upload");
  bench::Samples s;
  int i = 0;
  for (auto _ : state) {
    auto in = input(++i);
    in.id = first->id;
    if (upload_bytes) in.attachments = std::vector<AttachmentUpload>{{"deck.pdf", "application/pdf", 0, content}};
    auto t0 = s.start();
    auto d = c.save_draft(in);
    s.stop(t0);
    if (!d) return fail_with(state, d.error());
  }
  s.report(state);
}

void BM_CreateDraft(benchmark::State& state) {
  Core c = core();
  bench::Samples s;
  int i = 0;
  for (auto _ : state) {
    auto t0 = s.start();
    auto d = c.save_draft(input(++i));
    s.stop(t0);
    if (!d) return fail_with(state, d.error());
  }
  s.report(state);
}

void BM_ListDrafts(benchmark::State& state, int n) {
  Core c = core();
  {
    auto db = ctx().write();
    if (!db->exec("DELETE FROM drafts")) return state.SkipWithError("cannot clear drafts");
  }
  for (int i = 0; i < n; ++i) {
    auto in = input(i);
    if (i % 10 == 0) in.attachments = std::vector<AttachmentUpload>{{"note.txt", "text/plain", 0, base64_of(3000)}};
    if (auto d = c.save_draft(in); !d) return fail_with(state, d.error());
  }
  bench::Samples s;
  for (auto _ : state) {
    auto t0 = s.start();
    auto list = c.list_drafts();
    s.stop(t0);
    if (!list) return fail_with(state, list.error());
    if (static_cast<int>(list->size()) != n) return state.SkipWithError("wrong number of drafts listed");
  }
  s.report(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ctx();  // copies (first builds) the cached store, outside any timing
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("save_draft/update", BM_SaveDraft, std::size_t{0})->Unit(benchmark::kMicrosecond)->Iterations(1000);
  RegisterBenchmark("save_draft/update_2MB_upload", BM_SaveDraft, std::size_t{2} << 20)
      ->Unit(benchmark::kMicrosecond)
      ->Iterations(100);
  RegisterBenchmark("save_draft/create", BM_CreateDraft)->Unit(benchmark::kMicrosecond)->Iterations(1000);
  RegisterBenchmark("list_drafts/500", BM_ListDrafts, 500)->Unit(benchmark::kMicrosecond)->Iterations(200);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
