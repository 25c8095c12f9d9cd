#pragma once
// A core context on a fresh database in its own temporary folder, for tests of any module.
//
//   auto t = support::test_ctx();          // migrated database, no accounts, no providers
//   Ctx& ctx = *t.ctx;
//   { auto db = ctx.write(); ASSERT_TRUE(db->exec("INSERT INTO accounts ...")); }
//   ctx.edit_providers([&](auto& list) { list.push_back({1, my_provider}); });
//   t.embedder->fail = true;               // make the next embed calls fail
//   auto rx = ctx.subscribe();             // observe published events
//
// The folder (t.dir, with t.db_path inside) is removed when the TestCtx goes; keep it alive as long as the
// context is used.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "api/core.h"
#include "context/ctx.h"
#include "provider/secret_store.h"
#include "support/temp_dir.h"

namespace vorlane::support {

// Deterministic, model-free vectors: each word of a text sets one component (by its hash), then the vector
// is scaled to unit length; texts sharing words have a positive dot product. model_id is "test-{dim}".
class FakeEmbedder final : public Embedder {
 public:
  explicit FakeEmbedder(std::size_t dim = 384) : dim_(dim) {}
  std::size_t dim() const override { return dim_; }
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override;
  std::string model_id() const override { return "test-" + std::to_string(dim_); }
  Result<std::vector<float>> embed_query(const std::string& text) override;

  std::vector<float> vector_of(const std::string& text) const;

  std::atomic<bool> fail{false};    // embed and embed_query answer Io "embedder failed" while set
  std::atomic<int> embed_calls{0};  // calls of embed (not embed_query)

 private:
  std::size_t dim_;
};

struct TestCtx {
  std::unique_ptr<TempDir> dir;  // first member: removed last
  std::string db_path;
  std::shared_ptr<MemorySecretStore> secrets;
  std::shared_ptr<FakeEmbedder> embedder;
  std::shared_ptr<Ctx> ctx;
  Core core() const { return Core(ctx); }
};

// Fails the running test (and answers a TestCtx without ctx) when the database cannot be opened.
TestCtx test_ctx();

}  // namespace vorlane::support
