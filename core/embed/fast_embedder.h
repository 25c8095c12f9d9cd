#pragma once
// The sentence-embedding model: a BERT-style ONNX export run on the CPU with ONNX Runtime, its files
// fetched once from the model hub into the profile's models folder (see hub.h for the layout).
//
//   if (embed::fast::is_cached("bge-small-en-v1.5", models)) ...         // reads only the disk
//   auto model = VL_TRY(embed::fast::FastEmbedder::load("bge-small-en-v1.5", models));   // may download
//   auto e = embed::default_embedder(models, std::nullopt);              // the model, or the hashing fallback
//
// Known models, each a BERT-style encoder whose vector is the hidden state of the first token:
// - "bge-small-en-v1.5" (the default): 384 dimensions, int8 weights whose activations are quantised per
//   call, so each text is computed on its own; queries get kQueryPrefix.
// - "snowflake-arctic-embed-xs": 384 dimensions, texts computed 32 to a call; queries get kQueryPrefix.
// - any other model of the catalogue in fast_embedder.cpp, by its code (the hub repository, such as
//   "BAAI/bge-small-en-v1.5"), with the dimension the catalogue gives and no query prefix; one text per
//   call when its weights are quantised that way.
// Every download has a size limit per file (a few MB for the tokenizer files, the catalogue's size for the
// ONNX export) and one deadline for the whole model.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/embedder.h"

namespace vorlane::embed {

inline constexpr std::string_view kDefaultModel = "bge-small-en-v1.5";
inline constexpr std::string_view kQueryPrefix = "Represent this sentence for searching relevant passages: ";

// The model named (kDefaultModel when none) from the models folder, fetching what is missing; when that
// fails, prints "embedding model unavailable, using HashEmbedder: <error>" on stderr and answers a
// HashEmbedder of 384 dimensions. Never fails.
std::shared_ptr<Embedder> default_embedder(const std::filesystem::path& models, std::optional<std::string> name);

namespace fast {

inline constexpr std::chrono::minutes kDownloadDeadline{30};

struct LoadOptions {
  std::optional<std::string> origin;  // the hub's origin; hub_origin() when none
  int threads = 0;                    // ONNX Runtime's threads per computation; 0 leaves its default
  // From the start of load() until every missing file is fetched.
  std::chrono::milliseconds deadline = kDownloadDeadline;
};

class FastEmbedder final : public Embedder {
 public:
  // Errors: InvalidInput for a name this build does not know; Io ("io error: ...") for every failure to
  // fetch, read or load the model's files, a file over its size limit and a download past the deadline.
  static Result<std::shared_ptr<FastEmbedder>> load(std::string_view name, const std::filesystem::path& models,
                                                    const LoadOptions& options = {});
  ~FastEmbedder() override;

  std::size_t dim() const override { return dim_; }
  std::string model_id() const override { return model_id_; }
  // Unit vectors, in the order of the texts. An empty list answers at once.
  // Errors: Io when ONNX Runtime fails (no vector is kept).
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override;
  // The vector of the query prefix followed by the text.
  Result<std::vector<float>> embed_query(const std::string& text) override;
  const std::string& query_prefix() const { return query_prefix_; }

  struct Model;

 private:
  FastEmbedder() = default;
  std::string model_id_;
  std::string query_prefix_;
  std::size_t dim_ = 0;
  std::mutex mu_;  // one computation at a time
  std::unique_ptr<Model> model_;
};

// Whether load() would find every file of the model in the folder. Reads only the disk; false for an
// unknown name and on any failure.
bool is_cached(std::string_view name, const std::filesystem::path& models);
// The model's folder in the hub cache. Errors: InvalidInput for an unknown name.
Result<std::filesystem::path> model_cache_path(std::string_view name, const std::filesystem::path& models);

}  // namespace fast
}  // namespace vorlane::embed
