#pragma once
// A private copy of the generated store opened as a core context, for benchmarks that write through
// the core (actions, drafts). One per process, made on first use, outside any timing.
//
//   Core core = bench::store_core();   // archive, save_draft, ... on the 100k-message copy
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/core.h"
#include "context/ctx.h"
#include "provider/secret_store.h"
#include "store_gen.h"
#include "support/temp_dir.h"
#include "support/test_ctx.h"

namespace vorlane::bench {

inline Ctx& store_ctx() {
  struct Copy {
    support::TempDir dir;
    std::shared_ptr<Ctx> ctx;
  };
  static const std::unique_ptr<Copy> copy = [] {
    auto c = std::make_unique<Copy>();
    const std::string path = c->dir.file("bench.sqlite");
    copy_store(path);
    auto r = Ctx::open(path, std::make_shared<MemorySecretStore>(), std::make_shared<support::FakeEmbedder>());
    if (!r) {
      std::fprintf(stderr, "open: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    c->ctx = std::move(*r);
    return c;
  }();
  return *copy->ctx;
}

// A facade over that context; the context outlives every such Core.
inline Core store_core() { return Core(std::shared_ptr<Ctx>(std::shared_ptr<Ctx>{}, &store_ctx())); }

}  // namespace vorlane::bench
