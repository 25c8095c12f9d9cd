#pragma once
// The model-hub cache: files of public model repositories, fetched once over https and kept in the hub's
// own layout, so that a model is found again without the network.
//
//   embed::HubCache cache(models_dir);
//   if (auto path = cache.cached("org/model", "tokenizer.json")) read(*path);          // never the network
//   auto path = VL_TRY(cache.fetch(embed::hub_origin(), "org/model", "main", "tokenizer.json",
//                                  {.max_bytes = 4 << 20, .deadline = steady_clock::now() + 30min}));
//
// Layout under the cache folder, per repository "org/model":
//   models--org--model/refs/main                      the commit "main" stood at when fetched
//   models--org--model/blobs/<etag>                   each file's content, named by its checksum
//   models--org--model/snapshots/<commit>/<file>      a relative link to the blob
// A download goes to a temporary file beside the blobs, is checked against the checksum and size the hub
// announced (sha256 for large files, the git blob hash for small ones) and only then renamed into place;
// the snapshot link and refs/main are replaced atomically. Nothing fetched is ever executed.
//
// A hostile or broken hub cannot hold the caller: each file has a size limit, checked against the size
// announced and again against the bytes received, and each download a deadline. Redirects from an https
// origin stay on https; from a loopback origin (a test hub) they stay on loopback.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlane::embed {

inline constexpr std::string_view kHubOrigin = "https://huggingface.co";

// The hub's origin: kHubOrigin, or VORLANE_MODEL_HUB_BASE (an origin such as http://127.0.0.1:PORT) when
// that is https or http to a loopback host; its use, or its refusal, is logged to stderr.
std::string hub_origin();
// `base` without trailing slashes when it is https or loopback http; none otherwise.
std::optional<std::string> allowed_origin(std::string_view base);

struct FetchLimits {
  std::uint64_t max_bytes = 0;                      // the largest content accepted
  std::chrono::steady_clock::time_point deadline;  // when the transfer is given up
};

class HubCache {
 public:
  explicit HubCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The repository's folder: "models--" and the id with every '/' as "--".
  std::filesystem::path repo_folder(std::string_view repo) const;
  // The commit refs/main names, when it names one.
  std::optional<std::string> main_commit(std::string_view repo) const;
  // `file` of the main revision, when the cache holds it as a regular file. Reads only the disk.
  std::optional<std::filesystem::path> cached(std::string_view repo, std::string_view file) const;
  // Downloads `file` of the repository at `revision` ("main" or a commit) from `origin` into the cache
  // and answers its snapshot path; "main" also moves refs/main to the commit the hub answered.
  // Nothing is kept of a download that fails.
  // Errors: Io for a transfer that fails or does not answer 200, content larger than limits.max_bytes
  // ("larger than N MB"), a transfer still running at limits.deadline ("did not finish in time"), a
  // redirect off https or off loopback, an answer without a commit or checksum of the hub's form, a commit
  // other than the one asked for, content that does not match its checksum or size, and any failure to
  // write the cache.
  Result<std::filesystem::path> fetch(const std::string& origin, std::string_view repo, std::string_view revision,
                                      std::string_view file, const FetchLimits& limits) const;

 private:
  std::filesystem::path folder_;
};

}  // namespace vorlane::embed
