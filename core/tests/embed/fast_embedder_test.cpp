// The embedding model: loading the tiny test model from a hub cache, downloading it from a fake hub, and
// the fallback to the hashing embedder.
#include "embed/fast_embedder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <fstream>

#include <nlohmann/json.hpp>

#include "embed/hub.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace vorlane::embed {
namespace {

namespace fs = std::filesystem;
using fast::FastEmbedder;
using support::FakeHub;
using support::TempDir;

const std::string kModel(kDefaultModel);
const std::string kRepo = "Xenova/bge-small-en-v1.5";

double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}

// Files left in the cache by a download that did not finish.
std::vector<fs::path> leftovers(const fs::path& models) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& f : fs::recursive_directory_iterator(models, ec))
    if (f.path().string().ends_with(".incomplete")) out.push_back(f.path());
  return out;
}

TEST(FastEmbedder, TheCachedModelLoadsWithoutTheNetworkAndAnswersUnitVectors) {
  TempDir dir;
  support::write_hub_cache(dir.path(), kRepo, support::tiny_model_files());
  FakeHub hub;  // it would answer, but must not be asked
  hub.add_repo(kRepo, support::tiny_model_files());
  ASSERT_TRUE(fast::is_cached(kModel, dir.path()));
  auto loaded = FastEmbedder::load(kModel, dir.path(), {.origin = hub.origin()});
  ASSERT_TRUE(loaded) << loaded.error().display();
  auto& e = **loaded;
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(e.model_id(), kModel);
  EXPECT_EQ(e.dim(), 384u);

  const std::vector<std::string> texts = {"Hello, World!", "the quarterly report", "HELLO,   world!", ""};
  auto vs = e.embed(texts);
  ASSERT_TRUE(vs) << vs.error().display();
  ASSERT_EQ(vs->size(), texts.size());
  for (const auto& v : *vs) {
    ASSERT_EQ(v.size(), 384u);
    EXPECT_NEAR(norm(v), 1.0, 1e-5);
  }
  EXPECT_EQ((*vs)[0], (*vs)[2]) << "case and spacing do not change the tokens";
  EXPECT_NE((*vs)[0], (*vs)[1]);
  // Each text is computed on its own: a vector does not depend on its neighbours in the list.
  EXPECT_EQ(e.embed({texts[1]})->at(0), (*vs)[1]);

  // The whole path against the vector worked out apart from ONNX Runtime: tokens, first-token pooling, scale.
  std::ifstream in(fs::path(VL_TINY_MODEL_DIR) / "expected.json");
  const auto expected = nlohmann::json::parse(in).at("Hello, World!").get<std::vector<double>>();
  ASSERT_EQ(expected.size(), 384u);
  for (std::size_t i = 0; i < 384; ++i) ASSERT_NEAR((*vs)[0][i], expected[i], 1e-5) << i;

  // A query is embedded behind the prefix.
  auto q = e.embed_query("the quarterly report");
  ASSERT_TRUE(q);
  EXPECT_NE(*q, (*vs)[1]);
  EXPECT_EQ(*q, e.embed({std::string(kQueryPrefix) + "the quarterly report"})->at(0));
  EXPECT_EQ(e.query_prefix().size(), 57u);
  EXPECT_TRUE(e.embed({})->empty());
}

TEST(FastEmbedder, DownloadsEachFileOnceIntoTheHubLayout) {
  TempDir dir;
  FakeHub hub;
  const auto files = support::tiny_model_files();
  hub.add_repo(kRepo, files);
  EXPECT_FALSE(fast::is_cached(kModel, dir.path()));
  EXPECT_TRUE(hub.requests().empty()) << "is_cached never asks the hub";

  auto e = FastEmbedder::load(kModel, dir.path(), {.origin = hub.origin()});
  ASSERT_TRUE(e) << e.error().display();
  const std::string at = "/" + kRepo + "/resolve/";
  const std::string commit = support::kFakeCommit;
  const auto asked = hub.requests();
  ASSERT_EQ(asked.size(), 6u);
  // The first file names the commit; the rest are fetched at that commit, the model through its redirect.
  EXPECT_EQ(asked[0], at + "main/tokenizer.json");
  EXPECT_EQ(asked[3], at + commit + "/tokenizer_config.json");
  EXPECT_EQ(asked[4], at + commit + "/onnx/model_quantized.onnx");
  EXPECT_TRUE(asked[5].starts_with("/cdn/"));

  const fs::path repo = fast::model_cache_path(kModel, dir.path()).value();
  EXPECT_EQ(repo, dir.path() / "models--Xenova--bge-small-en-v1.5");
  std::ifstream ref(repo / "refs" / "main");
  std::string main;
  ref >> main;
  EXPECT_EQ(main, commit);
  for (const auto& [name, content] : files) {
    const fs::path link = repo / "snapshots" / commit / name;
    ASSERT_TRUE(fs::is_symlink(link)) << name;
    EXPECT_TRUE(fs::read_symlink(link).is_relative()) << name;
    std::ifstream in(link, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << name;
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
  EXPECT_TRUE(fast::is_cached(kModel, dir.path()));
  ASSERT_TRUE(FastEmbedder::load(kModel, dir.path(), {.origin = hub.origin()}));
  EXPECT_EQ(hub.requests().size(), 6u) << "a second load reads the cache";
}

// Broken and hostile hubs: a file that is corrupted, missing, over its size limit, endless, dripping past
// the deadline or redirected off loopback is refused as soon as that is known (nowhere near a huge content
// is taken), nothing of it is kept, and a later load from a sound hub fetches only what is missing.
TEST(FastEmbedder, AFailedOrRefusedDownloadLeavesNothingAndTheNextLoadFetchesOnlyWhatIsMissing) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t MB = 1 << 20;
  const std::string onnx = "onnx/model_quantized.onnx";
  struct Case {
    const char* what;
    std::function<void(FakeHub&)> spoil;
    std::string file, error;
    std::chrono::milliseconds deadline = 1min;
  } cases[] = {
      {"a corrupted model", [&](FakeHub& h) { h.corrupt(onnx); }, onnx, "the content does not match its checksum"},
      {"a corrupted small file", [](FakeHub& h) { h.corrupt("config.json"); }, "config.json",
       "the content does not match its checksum"},
      {"a missing model", [&](FakeHub& h) { h.refuse(onnx, 404); }, onnx, "HTTP 404"},
      {"a failing hub", [](FakeHub& h) { h.refuse("tokenizer.json", 503); }, "tokenizer.json", "HTTP 503"},
      {"a 300 MB config.json, announced", [](FakeHub& h) { h.oversize("config.json", 300 * MB, true); }, "config.json",
       "larger than 4 MB"},
      {"an endless tokenizer.json", [](FakeHub& h) { h.oversize("tokenizer.json", 300 * MB, false); },
       "tokenizer.json", "larger than 4 MB"},
      {"a model far larger than its catalogue size", [&](FakeHub& h) { h.oversize(onnx, 1024 * MB, true); }, onnx,
       "larger than 64 MB"},
      {"a drip", [](FakeHub& h) { h.drip("tokenizer.json"); }, "tokenizer.json", "the download did not finish in time",
       300ms},
      {"a redirect to another host", [&](FakeHub& h) { h.redirect(onnx, "http://192.0.2.1/blob"); }, onnx,
       "refused a redirect off loopback to http://192.0.2.1/blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    {
      FakeHub bad;
      bad.add_repo(kRepo, support::tiny_model_files());
      c.spoil(bad);
      auto e = FastEmbedder::load(kModel, dir.path(), {.origin = bad.origin(), .deadline = c.deadline});
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().kind(), Error::Kind::Io);
      EXPECT_EQ(e.error().display(), "io error: model hub: " + c.file + ": " + c.error);
      EXPECT_LT(bad.streamed(), 32 * MB);
      const fs::path repo = fast::model_cache_path(kModel, dir.path()).value();
      EXPECT_FALSE(fs::exists(repo / "snapshots" / support::kFakeCommit / c.file));
      EXPECT_TRUE(leftovers(dir.path()).empty());
      EXPECT_FALSE(fast::is_cached(kModel, dir.path()));
    }
    FakeHub good;
    good.add_repo(kRepo, support::tiny_model_files());
    ASSERT_TRUE(FastEmbedder::load(kModel, dir.path(), {.origin = good.origin()}));
    const auto asked = good.requests();
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const auto& p) { return p.ends_with("tokenizer.json"); }),
              c.file == "tokenizer.json" ? 1 : 0);
  }
}

TEST(FastEmbedder, UnknownNamesAndBrokenModelsFallBackToTheHashingEmbedder) {
  TempDir dir;
  EXPECT_EQ(fast::model_cache_path("no-such-model", dir.path()).error().kind(), Error::Kind::InvalidInput);
  EXPECT_FALSE(fast::is_cached("no-such-model", dir.path()));

  testing::internal::CaptureStderr();
  auto e = default_embedder(dir.path(), "no-such-model");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "embedding model unavailable, using HashEmbedder: invalid input: unknown embedding model: no-such-model\n");
  EXPECT_EQ(e->model_id(), "hash-384");
  EXPECT_EQ(e->dim(), 384u);

  // A cached model that ONNX Runtime cannot read.
  auto files = support::tiny_model_files();
  files["onnx/model_quantized.onnx"] = "not a model";
  support::write_hub_cache(dir.path(), kRepo, files);
  testing::internal::CaptureStderr();
  e = default_embedder(dir.path(), std::nullopt);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("embedding model unavailable, using HashEmbedder: io error: ")) << line;
  EXPECT_EQ(e->model_id(), "hash-384");
}

TEST(FastEmbedder, TheArcticModelAndCatalogueModelsLoadByNameWithTheirShapeAndPrefix) {
  struct Case {
    std::string name, repo, onnx;
    int width;
    std::string_view prefix;
  } cases[] = {
      {"snowflake-arctic-embed-xs", "Snowflake/snowflake-arctic-embed-xs", "onnx/model.onnx", 384, kQueryPrefix},
      // By catalogue code: the same model, without the prefix.
      {"Snowflake/snowflake-arctic-embed-xs", "Snowflake/snowflake-arctic-embed-xs", "onnx/model.onnx", 384, ""},
      {"Xenova/bge-base-en-v1.5", "Xenova/bge-base-en-v1.5", "onnx/model_quantized.onnx", 768, ""},
  };
  // Enough texts of different lengths for several calls when texts are computed together.
  std::vector<std::string> texts;
  for (int i = 0; i < 70; ++i)
    texts.push_back(i % 3 == 0 ? "hello" : "the quarterly report " + std::string(static_cast<std::size_t>(i), 'a'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeHub hub;
    hub.add_repo(c.repo, support::tiny_model_files(c.onnx, c.width));
    EXPECT_FALSE(fast::is_cached(c.name, dir.path()));
    auto loaded = FastEmbedder::load(c.name, dir.path(), {.origin = hub.origin()});
    ASSERT_TRUE(loaded) << loaded.error().display();
    auto& e = **loaded;
    EXPECT_EQ(e.model_id(), c.name);
    EXPECT_EQ(e.dim(), static_cast<std::size_t>(c.width));
    EXPECT_EQ(e.query_prefix(), c.prefix);
    EXPECT_TRUE(fast::is_cached(c.name, dir.path()));
    std::string cache = "models--" + c.repo;
    cache.replace(cache.find('/'), 1, "--");
    EXPECT_EQ(fast::model_cache_path(c.name, dir.path()).value(), dir.path() / cache);

    // Each vector is the one its text gets alone, in the order of the texts, whatever the calls.
    auto all = e.embed(texts);
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), texts.size());
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{69}}) {
      const auto alone = e.embed({texts[i]}).value().at(0);
      ASSERT_EQ((*all)[i].size(), alone.size());
      EXPECT_NEAR(norm((*all)[i]), 1.0, 1e-5);
      for (std::size_t d = 0; d < alone.size(); ++d) ASSERT_NEAR((*all)[i][d], alone[d], 1e-5) << i << " " << d;
    }
    EXPECT_NE((*all)[1], (*all)[2]);
    EXPECT_EQ(e.embed_query("report").value(), e.embed({std::string(c.prefix) + "report"})->at(0));
  }

  // A catalogue model whose export answers another width than the catalogue's is refused at load.
  TempDir dir;
  FakeHub hub;
  hub.add_repo("Xenova/bge-base-en-v1.5", support::tiny_model_files("onnx/model_quantized.onnx", 384));
  auto wrong = FastEmbedder::load("Xenova/bge-base-en-v1.5", dir.path(), {.origin = hub.origin()});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Error::Kind::Io);
  EXPECT_NE(wrong.error().display().find("another shape"), std::string::npos) << wrong.error().display();
}

TEST(HubOrigin, OnlyHttpsOrAPlainLoopbackOrigin) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://huggingface.co/", "https://huggingface.co"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:1/", "http://localhost:1"},
      {"http://example.com", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"file:///etc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(allowed_origin(base), want) << base;
}

}  // namespace
}  // namespace vorlane::embed
