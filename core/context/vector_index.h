#pragma once
// The in-memory 1-bit signatures of the stored chunk vectors, searched by Hamming distance. Absent until
// first loaded from embedding_signatures, and again after clear(), so the next use reloads it.
//
//   VL_CHECK(ctx.vectors.ensure_loaded(conn));                       // no lock of the index held meanwhile
//   ctx.vectors.replace(message_id, {sig0, sig1});                    // what store_vectors does for a message
//   for (auto [msg, chunk, dist] : ctx.vectors.shortlist(query, 800)) ...
//
// A message's chunks are held once each: adding a chunk already present overwrites its signature, and
// replace() drops the message's earlier chunks, so re-embedding never leaves stale copies that would take
// shortlist places.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "store/db.h"

namespace vorlane {

namespace bits {
// One bit per component, least significant bit first, set exactly when the component is greater than zero;
// ceil(dim / 8) bytes.
std::vector<std::uint8_t> signature(std::span<const float> v);
// `count` words; word k is bytes 8k..8k+7 read little-endian, missing bytes zero.
std::vector<std::uint64_t> to_words(std::span<const std::uint8_t> sig, std::size_t count);
}  // namespace bits

struct Shortlisted {
  std::int64_t message_id = 0;
  std::uint32_t chunk = 0;
  std::uint32_t distance = 0;
  bool operator==(const Shortlisted&) const = default;
};

class VectorIndex {
 public:
  struct SignatureSet {
    static constexpr std::uint32_t kDead = 0xffffffffu;  // the chunk of an entry that was dropped
    std::vector<std::pair<std::int64_t, std::uint32_t>> entries;  // (message id, chunk), load/insert order
    std::vector<std::uint64_t> words;  // signatures end to end, words_per_sig words per entry
    std::size_t words_per_sig = 0;     // from the first signature seen; 0 while empty
    // Where each message's entries begin; a message's entries are always next to each other.
    std::unordered_map<std::int64_t, std::uint32_t> first;
    std::size_t dead = 0;

    void add(std::int64_t message_id, std::uint32_t chunk, std::span<const std::uint8_t> sig);
    void remove(std::int64_t message_id);
    std::size_t live() const { return entries.size() - dead; }

   private:
    std::size_t block_end(std::size_t begin) const;
    void compact();
  };

  bool loaded() const;
  // Whether a load is reading the table now.
  bool loading() const;
  // Live entries (0 while absent).
  std::size_t size() const;
  // Reads every stored signature when the set is absent. Errors: Db; a `bits` value that is not a blob is
  // Db too, and nothing is installed.
  Status ensure_loaded(store::Conn& conn);
  // The chunk's signature, replacing the one it had; nothing while the set is absent (the next load reads
  // the table), unless a load is under way, which then takes it too.
  void add(std::int64_t message_id, std::uint32_t chunk, std::span<const std::uint8_t> sig);
  // The message's chunks become exactly these signatures, chunk numbers from 0.
  void replace(std::int64_t message_id, const std::vector<std::vector<std::uint8_t>>& sigs);
  void remove(std::int64_t message_id);
  void clear();
  // The n entries nearest to the query's signature, by distance ascending; among equal distances the
  // earlier entries are kept.
  std::vector<Shortlisted> shortlist(std::span<const float> query, std::size_t n) const;

 private:
  struct Change {
    std::int64_t message_id;
    std::optional<std::pair<std::uint32_t, std::vector<std::uint8_t>>> add;  // none: remove
  };
  mutable SharedMutex mu_;
  std::optional<SignatureSet> set_ VL_GUARDED_BY(mu_);
  // Changes made while a load was reading the table: played over the loaded set, which may or may not
  // have seen them (each is idempotent).
  std::size_t loading_ VL_GUARDED_BY(mu_) = 0;
  std::vector<Change> missed_ VL_GUARDED_BY(mu_);
};

}  // namespace vorlane
