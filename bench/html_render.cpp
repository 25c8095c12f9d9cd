// Rendering one large designed newsletter for the reading pane, remote content blocked (the common
// case) and allowed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "html/html.h"

namespace {

// A table-layout newsletter as mailing tools produce them: a head with a style sheet, nested
// tables with inline styles, remote images, tracked links and paragraphs of text, about `bytes` long.
std::string newsletter(std::size_t bytes) {
  static const char* words[] = {"market", "update", "weekly", "offer", "members", "design", "travel",
                                "garden", "recipe", "season", "tickets", "reader", "story", "city",
                                "morning", "launch", "review", "podcast", "summer", "guide"};
  // The seed is fixed, so each call builds the same bytes and both benchmarks render identical
  // input. It must not be zero, because the shifts and xors below would then return zero forever.
  std::uint64_t x = 42;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string h =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly</title><style>"
      "body{margin:0;background:#f4f4f4}.btn{background:#0a66c2;color:#fff;padding:12px 20px}"
      "@media only screen and (max-width:600px){.col{width:100%!important}}"
      "@import url(https://fonts.example.com/css?family=Inter);"
      ".hero{background-image:url(https://cdn.example.com/hero.jpg)}</style></head>"
      "<body><center><table role=\"presentation\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" "
      "bgcolor=\"#ffffff\" style=\"margin:0 auto;font-family:Helvetica,Arial,sans-serif\">";
  // The size is tested only before a block is added, so the result runs past `bytes` by up to one
  // block plus the closing markup. Each block takes its number into its link, image and alt text,
  // so no two blocks are the same.
  for (int block = 0; h.size() < bytes; ++block) {
    h += "<tr><td class=\"col\" style=\"padding:24px;border-bottom:1px solid #eee\">"
         "<table width=\"100%\"><tr><td width=\"180\" valign=\"top\">"
         "<a href=\"https://click.example.com/t/" + std::to_string(block) + "?u=abc&amp;m=1\" target=\"_blank\">"
         "<img src=\"https://cdn.example.com/img/" + std::to_string(block) +
         ".jpg\" width=\"160\" height=\"120\" alt=\"Story " + std::to_string(block) +
         "\" style=\"display:block;border:0\"></a></td><td valign=\"top\" style=\"color:#333;font-size:15px\">"
         "<h2 style=\"margin:0 0 8px;color:#111\">";
    for (int w = 0; w < 6; ++w) (h += words[next() % 20]) += ' ';
    h += "</h2><p style=\"margin:0 0 12px;line-height:1.5\">";
    // A full stop follows every thirteenth word, at w = 12, 25, 38, 51, 64 and 77, so the 80 words
    // form six sentences and a two-word rest.
    for (int w = 0; w < 80; ++w) {
      (h += words[next() % 20]) += (w % 13 == 12) ? ". " : " ";
      // One escaped ampersand and one inline tag fall inside each paragraph, so its text reaches
      // the renderer in several runs and not as one.
      if (w == 40) h += "<b>&amp; more</b> ";
    }
    h += "</p><a class=\"btn\" href=\"https://click.example.com/r/" + std::to_string(block) +
         "\" style=\"background:#0a66c2;color:#ffffff;text-decoration:none\">Read more &rarr;</a>"
         "<img src=\"https://open.example.com/o.gif?b=" + std::to_string(block) +
         "\" width=\"1\" height=\"1\" onload=\"track()\"></td></tr></table></td></tr>";
  }
  h += "</table><p style=\"font-size:11px;color:#999\"><a href=\"https://example.com/unsub\">Unsubscribe</a>"
       "</p></center><script>track()</script></body></html>";
  return h;
}

void render(benchmark::State& state, bool allow_remote) {
  // The input, at least 1,048,576 bytes, is built before the timed loop and therefore does not
  // count in the measurement.
  const std::string body = newsletter(1 << 20);
  std::size_t out = 0;
  for (auto _ : state) {
    vorlane::MessageBody b = vorlane::html::render_body(1, body, "text", allow_remote);
    out = b.html.size();
    // The whole result is kept alive here; reading just its size would let the optimizer drop work
    // whose outcome nobody uses.
    benchmark::DoNotOptimize(b);
  }
  // Throughput counts bytes read, not written, so the blocked and allowed runs can be compared
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["in_bytes"] = static_cast<double>(body.size());
  // The size comes from the last iteration, which stands for all of them because the input never
  // changes.
  state.counters["out_bytes"] = static_cast<double>(out);
}

void BM_RenderNewsletter1MB_Blocked(benchmark::State& s) { render(s, false); }
void BM_RenderNewsletter1MB_Allowed(benchmark::State& s) { render(s, true); }
BENCHMARK(BM_RenderNewsletter1MB_Blocked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderNewsletter1MB_Allowed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
