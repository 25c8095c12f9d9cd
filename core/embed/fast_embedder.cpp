#include "embed/fast_embedder.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "embed/hash_embedder.h"
#include "embed/hub.h"
#include "embed/unit.h"
#include "embed/wordpiece.h"

namespace vorlane::embed {
namespace fs = std::filesystem;

namespace fast {
namespace {

struct Spec {
  std::string_view name;
  std::string_view repo;  // the hub repository holding the tokenizer files and the ONNX export
  std::string_view onnx;
  std::string_view query_prefix;
  std::size_t dim;
};

constexpr Spec kModels[] = {
    {kDefaultModel, "Xenova/bge-small-en-v1.5", "onnx/model_quantized.onnx", kQueryPrefix, 384},
};

// Read whole, in this order; the ONNX file (the large one) comes last.
constexpr std::string_view kTokenizerFiles[] = {"tokenizer.json", "config.json", "special_tokens_map.json",
                                                "tokenizer_config.json"};

Result<const Spec*> find(std::string_view name) {
  for (const auto& s : kModels)
    if (s.name == name) return &s;
  return fail(Error::invalid_input("unknown embedding model: " + std::string(name)));
}

// Every failure of the model machinery reaches callers as an Io error with the failure's own text.
Error model_err(const std::string& what) { return Error::io(what); }

Result<std::string> read_file(const fs::path& path) {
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

  // The hidden state of the first token of the text's encoding.
  Result<std::vector<float>> first_token(std::string_view text) {
    const std::vector<std::int64_t> ids = tokenizer.encode(text);
    const std::vector<std::int64_t> ones(ids.size(), 1), zeros(ids.size(), 0);
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> values;
    std::vector<const char*> names;
    for (const auto& name : inputs) {
      const auto& data = name == kInputIds ? ids : name == kMask ? ones : zeros;
      values.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, const_cast<std::int64_t*>(data.data()),
                                                              data.size(), shape.data(), shape.size()));
      names.push_back(name.c_str());
    }
    const char* out_name = output.c_str();
    auto outs = session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), &out_name, 1);
    auto info = outs.at(0).GetTensorTypeAndShapeInfo();
    const auto out_shape = info.GetShape();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || out_shape.size() != 3 || out_shape[0] != 1 ||
        out_shape[1] < 1 || out_shape[2] != static_cast<std::int64_t>(dim))
      return fail(model_err("model answers a hidden state of another shape than [1, tokens, " + std::to_string(dim) + "]"));
    const float* p = outs[0].GetTensorData<float>();
    return std::vector<float>(p, p + dim);
  }
};

FastEmbedder::~FastEmbedder() = default;

Result<std::shared_ptr<FastEmbedder>> FastEmbedder::load(std::string_view name, const fs::path& models,
                                                         const LoadOptions& options) {
  const Spec* spec = VL_TRY(find(name));
  const HubCache cache(models);
  std::optional<std::string> commit = cache.main_commit(spec->repo);
  std::optional<std::string> origin = options.origin;
  // A file missing from the cache is fetched at the commit the cache already holds, so that every file
  // comes from one revision of the repository.
  auto get = [&](std::string_view file) -> Result<std::string> {
    std::error_code ec;
    fs::path path = commit ? cache.repo_folder(spec->repo) / "snapshots" / *commit / file : fs::path();
    if (!commit || !fs::is_regular_file(path, ec)) {
      if (!origin) origin = hub_origin();
      path = VL_TRY(cache.fetch(*origin, spec->repo, commit ? *commit : "main", file));
      if (!commit) commit = cache.main_commit(spec->repo);
    }
    return read_file(path);
  };
  std::string tokenizer_json;
  for (auto file : kTokenizerFiles) {
    auto bytes = VL_TRY(get(file));
    if (file == "tokenizer.json") tokenizer_json = std::move(bytes);
  }
  auto tokenizer = WordPiece::from_json(tokenizer_json);
  if (!tokenizer) return fail(model_err(tokenizer.error().detail()));
  const std::string onnx = VL_TRY(get(spec->onnx));

  auto e = std::shared_ptr<FastEmbedder>(new FastEmbedder());
  e->model_id_ = spec->name;
  e->query_prefix_ = spec->query_prefix;
  e->dim_ = spec->dim;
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
                                              std::move(output), spec->dim});
    // One computation now, so that a model of the wrong shape fails here and not at every use.
    VL_TRY(e->model_->first_token(""));
  } catch (const Ort::Exception& ex) {
    return fail(model_err(ex.what()));
  }
  return e;
}

Result<std::vector<std::vector<float>>> FastEmbedder::embed(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::vector<std::vector<float>>{};
  std::lock_guard lock(mu_);
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  try {
    for (const auto& text : texts) {
      auto v = VL_TRY(model_->first_token(text));
      to_unit_length(v);
      out.push_back(std::move(v));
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
    if (!cache.cached((*spec)->repo, file)) return false;
  return cache.cached((*spec)->repo, (*spec)->onnx).has_value();
}

Result<fs::path> model_cache_path(std::string_view name, const fs::path& models) {
  const Spec* spec = VL_TRY(find(name));
  return HubCache(models).repo_folder(spec->repo);
}

}  // namespace fast

std::shared_ptr<Embedder> default_embedder(const fs::path& models, std::optional<std::string> name) {
  auto model = fast::FastEmbedder::load(name.value_or(std::string(kDefaultModel)), models);
  if (model) return *model;
  std::fprintf(stderr, "embedding model unavailable, using HashEmbedder: %s\n", model.error().display().c_str());
  return std::make_shared<HashEmbedder>(384);
}

}  // namespace vorlane::embed
