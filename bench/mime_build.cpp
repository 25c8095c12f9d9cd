// Building a draft with three 10 MB file attachments into message bytes: the time of each build, and
// how far the build raises the process's resident memory above where it stood before (the peak,
// read from /proc after resetting it). Goals: under 1 s, and a peak growth under three times the
// attachments' size.
//
//   bench_mime_build [runs (default 5)]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mime/mime.h"
#include "support/temp_dir.h"

using namespace vorlane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kAttachmentBytes = 10 << 20;

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Starts the peak (VmHWM) again from the current resident size.
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Incompressible bytes, as photos and archives are.
void write_random_file(const std::filesystem::path& path, std::uint64_t seed) {
  std::string data(kAttachmentBytes, '\0');
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    std::copy_n(reinterpret_cast<const char*>(&seed), 8, data.data() + i);
  }
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  support::TempDir dir;
  mime::Outgoing draft;
  draft.from_name = "Ann Example";
  draft.from = "ann@example.com";
  draft.to = {{"Bob", "bob@example.org"}};
  draft.subject = "The scans";
  draft.date_secs = 1709647679;
  draft.message_id = "bench@example.com";
  draft.text = "Here they are.\n";
  draft.html = "<p>Here they are.</p>";
  for (const char* name : {"scan-1.pdf", "photo.jpg", "archive.zip"}) {
    const auto path = dir.path() / name;
    write_random_file(path, 88172645463325252ull + draft.attachments.size());
    draft.attachments.emplace_back(path);
  }
  const double attachments_mb = 3.0 * kAttachmentBytes / (1 << 20);
  mime::init();

  std::vector<double> ms, growth_mb;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const long before = status_kib("VmRSS");
    if (!reset_peak()) {
      std::fprintf(stderr, "cannot reset the peak resident size\n");
      return 1;
    }
    const auto start = Clock::now();
    {
      auto raw = mime::build_message(draft);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!raw) {
        std::fprintf(stderr, "build failed: %s\n", raw.error().display().c_str());
        return 1;
      }
      bytes = raw->size();
    }
    growth_mb.push_back((status_kib("VmHWM") - before) / 1024.0);
  }
  std::sort(ms.begin(), ms.end());
  const double worst_growth = *std::max_element(growth_mb.begin(), growth_mb.end());
  std::printf("attachments: 3 x 10 MiB files (%.0f MiB); message: %.1f MiB; runs: %d\n", attachments_mb,
              bytes / 1048576.0, runs);
  std::printf("build time ms: min %.1f, median %.1f, max %.1f (goal < 1000)\n", ms.front(), ms[ms.size() / 2],
              ms.back());
  std::printf("peak resident growth MiB: max %.1f = %.2f x the attachments (goal < 3)\n", worst_growth,
              worst_growth / attachments_mb);
  return ms.back() < 1000 && worst_growth < 3 * attachments_mb ? 0 : 2;
}
