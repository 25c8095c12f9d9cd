/*
 * Builds the context that tests run on and the word-hashing embedder behind it. Both embedding
 * calls go through vector_of, so a query and a stored text are comparable; embed counts its call
 * before it looks at fail.
 */
#include "support/test_ctx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace vorlane::support {

std::vector<float> FakeEmbedder::vector_of(const std::string& text) const {
  std::vector<float> v(dim_, 0.0f);
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Words whose hashes agree modulo dim_ share a component, so two texts can score above zero
    // without a common word.
    v[std::hash<std::string>{}(w) % dim_] += 1.0f;
  }
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  // A text without words keeps its zero vector; dividing by a zero norm would give NaN.
  if (norm > 0)
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

Result<std::vector<std::vector<float>>> FakeEmbedder::embed(const std::vector<std::string>& texts) {
  ++embed_calls;
  if (fail) return vorlane::fail(Error::io("embedder failed"));
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(vector_of(t));
  return out;
}

Result<std::vector<float>> FakeEmbedder::embed_query(const std::string& text) {
  if (fail) return vorlane::fail(Error::io("embedder failed"));
  return vector_of(text);
}

TestCtx test_ctx() {
  TestCtx t;
  t.dir = std::make_unique<TempDir>();
  t.db_path = t.dir->file("test.sqlite");
  t.secrets = std::make_shared<MemorySecretStore>();
  t.embedder = std::make_shared<FakeEmbedder>();
  auto ctx = Ctx::open(t.db_path, t.secrets, t.embedder);
  if (!ctx) {
    ADD_FAILURE() << "test_ctx: " << ctx.error().display();
    return t;
  }
  t.ctx = std::move(*ctx);
  return t;
}

}  // namespace vorlane::support
