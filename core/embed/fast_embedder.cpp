#include "embed/fast_embedder.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>

#include "embed/hash_embedder.h"
#include "embed/hub.h"
#include "embed/unit.h"
#include "embed/wordpiece.h"

namespace vorlane::embed {
namespace fs = std::filesystem;

namespace fast {
namespace {

constexpr std::uint64_t kMB = 1 << 20;

// The models this build can run besides the default: BERT-style encoders with a WordPiece tokenizer.json,
// whose vector is the hidden state of the first token. Known by catalogue code, the hub repository that
// publishes the ONNX export.
struct CatalogueEntry {
  std::string_view code;
  std::string_view onnx;  // the export's path in the repository
  std::size_t dim;
  // int8 weights whose activations are quantised per call: a vector depends on the batch it is computed in.
  bool dynamic_quantisation;
  std::uint64_t onnx_max_bytes;  // the export's size with room to spare; a larger download is refused
};

constexpr CatalogueEntry kCatalogue[] = {
    {"Snowflake/snowflake-arctic-embed-xs", "onnx/model.onnx", 384, false, 128 * kMB},
    {"BAAI/bge-small-en-v1.5", "onnx/model.onnx", 384, false, 192 * kMB},
    {"Xenova/bge-base-en-v1.5", "onnx/model_quantized.onnx", 768, true, 192 * kMB},
};

constexpr std::string_view kArcticXs = "snowflake-arctic-embed-xs";
constexpr std::string_view kArcticXsCode = "Snowflake/snowflake-arctic-embed-xs";

// How a model name is loaded.
struct Spec {
  std::string_view repo;  // the hub repository holding the tokenizer files and the ONNX export
  std::string_view onnx;
  std::string_view query_prefix;
  std::size_t dim;
  bool one_per_call;
  std::uint64_t onnx_max_bytes;
};

// Read whole, in this order; the ONNX file (the large one) comes last. None is near this size.
constexpr std::string_view kTokenizerFiles[] = {"tokenizer.json", "config.json", "special_tokens_map.json",
                                                "tokenizer_config.json"};
constexpr std::uint64_t kTokenizerFileMaxBytes = 4 * kMB;

// Texts per ONNX Runtime call for a model whose vectors do not depend on their batch.
constexpr std::size_t kBatch = 32;

Result<Spec> find(std::string_view name) {
  if (name == kDefaultModel)
    return Spec{"Xenova/bge-small-en-v1.5", "onnx/model_quantized.onnx", kQueryPrefix, 384, true, 64 * kMB};
  const std::string_view code = name == kArcticXs ? kArcticXsCode : name;
  for (const auto& m : kCatalogue) {
    if (m.code != code) continue;
    if (name == kArcticXs) return Spec{m.code, m.onnx, kQueryPrefix, m.dim, false, m.onnx_max_bytes};
    return Spec{m.code, m.onnx, "", m.dim, m.dynamic_quantisation, m.onnx_max_bytes};
  }
  return fail(Error::invalid_input("unknown embedding model: " + std::string(name)));
}

// Every failure of the model machinery reaches callers as an Io error with the failure's own text.
Error model_err(const std::string& what) { return Error::io(what); }

// A cached file larger than its download would have been allowed is not read.
Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(model_err("cannot read " + path.string() + ": " + ec.message()));
  if (size > max_bytes)
    return fail(model_err(path.string() + " is larger than " + std::to_string(max_bytes / kMB) + " MB"));
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  if (!(in && (s << in.rdbuf()))) return fail(model_err("cannot read " + path.string()));
  return std::move(s).str();
}

// The one ONNX Runtime environment. The library reports usage data unless this variable is set before
// the first environment exists. Never destroyed: sessions may outlive static destruction at exit.
Ort::Env& ort_env() {
  static Ort::Env* env = [] {
    ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    return new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "vorlane");
  }();
  return *env;
}

const char* const kInputIds = "input_ids";
const char* const kMask = "attention_mask";
const char* const kTypes = "token_type_ids";

}  // namespace

struct FastEmbedder::Model {
  WordPiece tokenizer;
  Ort::Session session;
  std::vector<std::string> inputs;  // the session's input names, each one of the three above
  std::string output;
  std::size_t dim;
  bool one_per_call;

  // The hidden state of the first token of each text's encoding, the texts computed in one call, padded to
  // the longest.
  Result<std::vector<std::vector<float>>> first_tokens(std::span<const std::string> texts) {
    std::vector<std::vector<std::int64_t>> encoded;
    std::size_t len = 0;
    for (const auto& text : texts) len = std::max(len, encoded.emplace_back(tokenizer.encode(text)).size());
    const std::size_t n = texts.size();
    std::vector<std::int64_t> ids(n * len, tokenizer.pad_id()), mask(n * len, 0), zeros(n * len, 0);
    for (std::size_t i = 0; i < n; ++i) {
      std::copy(encoded[i].begin(), encoded[i].end(), ids.begin() + static_cast<std::ptrdiff_t>(i * len));
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(i * len), encoded[i].size(), 1);
    }
    const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(n), static_cast<std::int64_t>(len)};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (const auto& name : inputs) {
      auto& data = name == kInputIds ? ids : name == kMask ? mask : zeros;
      values.push_back(
          Ort::Value::CreateTensor<std::int64_t>(memory, data.data(), data.size(), shape.data(), shape.size()));
      names.push_back(name.c_str());
    }
    const char* out_name = output.c_str();
    auto outs = session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), &out_name, 1);
    auto info = outs.at(0).GetTensorTypeAndShapeInfo();
    const auto out_shape = info.GetShape();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || out_shape.size() != 3 ||
        out_shape[0] != shape[0] || out_shape[1] < 1 || out_shape[2] != static_cast<std::int64_t>(dim))
      return fail(model_err("model answers a hidden state of another shape than [texts, tokens, " +
                            std::to_string(dim) + "]"));
    const float* p = outs[0].GetTensorData<float>();
    const std::size_t row = static_cast<std::size_t>(out_shape[1]) * dim;
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(p + i * row, p + i * row + dim);
    return out;
  }
};

FastEmbedder::~FastEmbedder() = default;

Result<std::shared_ptr<FastEmbedder>> FastEmbedder::load(std::string_view name, const fs::path& models,
                                                         const LoadOptions& options) {
  const Spec spec = VL_TRY(find(name));
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  const HubCache cache(models);
  std::optional<std::string> commit = cache.main_commit(spec.repo);
  std::optional<std::string> origin = options.origin;
  // A file missing from the cache is fetched at the commit the cache already holds, so that every file
  // comes from one revision of the repository.
  auto get = [&](std::string_view file, std::uint64_t max_bytes) -> Result<std::string> {
    std::error_code ec;
    fs::path path = commit ? cache.repo_folder(spec.repo) / "snapshots" / *commit / file : fs::path();
    if (!commit || !fs::is_regular_file(path, ec)) {
      if (!origin) origin = hub_origin();
      path = VL_TRY(cache.fetch(*origin, spec.repo, commit ? *commit : "main", file, {max_bytes, deadline}));
      if (!commit) commit = cache.main_commit(spec.repo);
    }
    return read_file(path, max_bytes);
  };
  std::string tokenizer_json;
  for (auto file : kTokenizerFiles) {
    auto bytes = VL_TRY(get(file, kTokenizerFileMaxBytes));
    if (file == "tokenizer.json") tokenizer_json = std::move(bytes);
  }
  auto tokenizer = WordPiece::from_json(tokenizer_json);
  if (!tokenizer) return fail(model_err(tokenizer.error().detail()));
  const std::string onnx = VL_TRY(get(spec.onnx, spec.onnx_max_bytes));

  auto e = std::shared_ptr<FastEmbedder>(new FastEmbedder());
  e->model_id_ = std::string(name);
  e->query_prefix_ = spec.query_prefix;
  e->dim_ = spec.dim;
  try {
    Ort::SessionOptions so;
    if (options.threads > 0) so.SetIntraOpNumThreads(options.threads);
    Ort::Session session(ort_env(), onnx.data(), onnx.size(), so);
    std::vector<std::string> inputs;
    Ort::AllocatorWithDefaultOptions alloc;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i) {
      std::string input = session.GetInputNameAllocated(i, alloc).get();
      if (input != kInputIds && input != kMask && input != kTypes)
        return fail(model_err("model takes an unknown input " + input));
      inputs.push_back(std::move(input));
    }
    if (std::find(inputs.begin(), inputs.end(), kInputIds) == inputs.end() || session.GetOutputCount() < 1)
      return fail(model_err("model lacks input_ids or an output"));
    std::string output = session.GetOutputNameAllocated(0, alloc).get();
    e->model_ = std::make_unique<Model>(Model{std::move(*tokenizer), std::move(session), std::move(inputs),
                                              std::move(output), spec.dim, spec.one_per_call});
    // One computation now, so that a model of the wrong shape fails here and not at every use.
    const std::string probe;
    VL_TRY(e->model_->first_tokens({&probe, 1}));
  } catch (const Ort::Exception& ex) {
    return fail(model_err(ex.what()));
  }
  return e;
}

Result<std::vector<std::vector<float>>> FastEmbedder::embed(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  std::lock_guard lock(mu_);
  const std::size_t batch = model_->one_per_call ? 1 : kBatch;
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  try {
    for (std::size_t i = 0; i < texts.size(); i += batch) {
      const std::span<const std::string> part(texts.data() + i, std::min(batch, texts.size() - i));
      auto vs = VL_TRY(model_->first_tokens(part));
      for (auto& v : vs) {
        to_unit_length(v);
        out.push_back(std::move(v));
      }
    }
  } catch (const Ort::Exception& ex) {
    return fail(model_err(ex.what()));
  }
  return out;
}

Result<std::vector<float>> FastEmbedder::embed_query(const std::string& text) {
  auto vs = VL_TRY(embed({query_prefix_ + text}));
  return vs.empty() ? std::vector<float>{} : std::move(vs.front());
}

bool is_cached(std::string_view name, const fs::path& models) {
  auto spec = find(name);
  if (!spec) return false;
  const HubCache cache(models);
  for (auto file : kTokenizerFiles)
    if (!cache.cached(spec->repo, file)) return false;
  return cache.cached(spec->repo, spec->onnx).has_value();
}

Result<fs::path> model_cache_path(std::string_view name, const fs::path& models) {
  const Spec spec = VL_TRY(find(name));
  return HubCache(models).repo_folder(spec.repo);
}

}  // namespace fast

std::shared_ptr<Embedder> default_embedder(const fs::path& models, std::optional<std::string> name) {
  auto model = fast::FastEmbedder::load(name.value_or(std::string(kDefaultModel)), models);
  if (model) return *model;
  std::fprintf(stderr, "embedding model unavailable, using HashEmbedder: %s\n", model.error().display().c_str());
  return std::make_shared<HashEmbedder>(384);
}

}  // namespace vorlane::embed
