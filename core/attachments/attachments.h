#pragma once
// The attachment file cache beside the database: one folder per account and per attachment, files written
// under a temporary ".part" name and renamed when complete, least recently opened files evicted over the cap.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace vorlane {
class Ctx;
}

namespace vorlane::attachments {

namespace fs = std::filesystem;

struct CachedFile {
  fs::file_time_type mtime;
  std::uint64_t size = 0;
  fs::path path;
};

std::optional<fs::path> dir_of(store::Conn& conn);
// Bytes of the cached files of the database on `conn`; 0 when it has no cache folder.
std::uint64_t cache_bytes(store::Conn& conn);
Result<fs::path> dir(Ctx& ctx);
Result<fs::path> file(Ctx& ctx, std::int64_t message_id, std::int64_t attachment_id);
Status clear(Ctx& ctx, std::optional<std::int64_t> account_id);
std::vector<CachedFile> files(const fs::path& cache_dir);
Status quarantine(const fs::path& path);
std::string safe_name(std::string_view name);
// Removes the oldest files until the cache is within cap_bytes; `keep` is never removed.
void enforce_cap(const fs::path& cache_dir, std::uint64_t cap_bytes, const fs::path& keep);

}  // namespace vorlane::attachments
