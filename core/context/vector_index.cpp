/*
 * Holds one sign bit per vector component for the stored embedding chunks and finds those nearest
 * to a query by counting differing bits. ensure_loaded reads the table into a fresh set without
 * holding the index lock; changes made meanwhile are queued in missed_ and replayed before the set
 * is installed. The set keeps entries and their words in two parallel arrays, with each message's
 * live chunks side by side, and marks dropped entries until compact closes the gaps. Until a set
 * is installed, shortlist answers with nothing.
 */
#include "context/vector_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <queue>

namespace vorlane {

namespace bits {

std::vector<std::uint8_t> signature(std::span<const float> v) {
  std::vector<std::uint8_t> out((v.size() + 7) / 8, 0);
  // Component i is bit i % 8 of byte i / 8: ten components take two bytes, and component 9 is bit
  // 1 of byte 1. Zero and negative components leave their bit clear.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] > 0.0f) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return out;
}

std::vector<std::uint64_t> to_words(std::span<const std::uint8_t> sig, std::size_t count) {
  std::vector<std::uint64_t> out(count, 0);
  // Byte 9 lands in word 1, shifted left by 8. Bytes beyond count words are cut and missing ones
  // stay zero, so the result has exactly the width asked for.
  for (std::size_t i = 0; i < sig.size() && i / 8 < count; ++i) {
    out[i / 8] |= static_cast<std::uint64_t>(sig[i]) << (8 * (i % 8));
  }
  return out;
}

}  // namespace bits

namespace {

using Heap = std::priority_queue<std::pair<std::uint32_t, std::uint32_t>>;  // (distance, position), max first

// Pushes the entries of [begin, end) that belong among the n nearest. Built twice on x86-64 Linux, once
// with the population-count instruction, chosen when the processor loads the library. Not under
// ThreadSanitizer: the choosing runs before the sanitizer is set up, and crashes in its instrumentation.
#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("popcnt", "default")))
#endif
void scan(const std::uint64_t* words, const std::pair<std::int64_t, std::uint32_t>* entries, std::size_t count,
          const std::uint64_t* q, std::size_t wps, std::size_t n, Heap& heap) {
  constexpr auto kDead = VectorIndex::SignatureSet::kDead;
  // Entries must be nearer than `limit` to be offered: anything while the heap fills, then strictly nearer
  // than its farthest, so that among equal distances the earlier entries stay.
  std::uint32_t limit = heap.size() < n ? ~0u : heap.top().first;
  // Called only with d below the limit. With n = 2 and distances 5 and 9 held, a 7 pushes out the
  // 9 and the limit drops to 7. n must be at least 1, which shortlist checks, because a full heap
  // is asked for its top.
  auto offer = [&](std::size_t p, std::uint32_t d) {
    if (entries[p].second == kDead) return;
    if (heap.size() == n) heap.pop();
    heap.emplace(d, static_cast<std::uint32_t>(p));
    limit = heap.size() < n ? ~0u : heap.top().first;
  };
  if (wps == 6) {
    const std::uint64_t q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3], q4 = q[4], q5 = q[5];
    for (std::size_t p = 0; p < count; ++p) {
      const std::uint64_t* w = words + p * 6;
      const auto d = static_cast<std::uint32_t>(std::popcount(w[0] ^ q0) + std::popcount(w[1] ^ q1) +
                                                std::popcount(w[2] ^ q2) + std::popcount(w[3] ^ q3) +
                                                std::popcount(w[4] ^ q4) + std::popcount(w[5] ^ q5));
      if (d < limit) offer(p, d);
    }
    return;
  }
  for (std::size_t p = 0; p < count; ++p) {
    const std::uint64_t* w = words + p * wps;
    std::uint32_t d = 0;
    for (std::size_t k = 0; k < wps; ++k) d += static_cast<std::uint32_t>(std::popcount(w[k] ^ q[k]));
    if (d < limit) offer(p, d);
  }
}

}  // namespace

std::size_t VectorIndex::SignatureSet::block_end(std::size_t begin) const {
  std::size_t p = begin;
  while (p < entries.size() && entries[p].first == entries[begin].first && entries[p].second != kDead) ++p;
  return p;
}

void VectorIndex::SignatureSet::add(std::int64_t message_id, std::uint32_t chunk,
                                    std::span<const std::uint8_t> sig) {
  // The first signature added fixes the width for the whole set: 48 bytes make 6 words.
  if (words_per_sig == 0) words_per_sig = (sig.size() + 7) / 8;
  const auto w = bits::to_words(sig, words_per_sig);
  auto append = [&] {
    entries.emplace_back(message_id, chunk);
    words.insert(words.end(), w.begin(), w.end());
  };
  auto it = first.find(message_id);
  if (it == first.end()) {
    first.emplace(message_id, static_cast<std::uint32_t>(entries.size()));
    append();
    return;
  }
  const std::size_t begin = it->second, end = block_end(begin);
  for (std::size_t p = begin; p < end; ++p) {
    if (entries[p].second == chunk) {
      std::copy(w.begin(), w.end(), words.begin() + static_cast<std::ptrdiff_t>(p * words_per_sig));
      return;
    }
  }
  // With entries A0 B0, adding A1 copies A0 to position 2, marks position 0 as dropped and puts A1
  // at 3, so A's run stays unbroken.
  if (end != entries.size()) {
    // The message's entries move to the end, where its new chunk joins them.
    it->second = static_cast<std::uint32_t>(entries.size());
    for (std::size_t p = begin; p < end; ++p) {
      entries.push_back(entries[p]);
      // Copied out first, because a vector may not insert a range of its own elements.
      const std::vector<std::uint64_t> moved(words.begin() + static_cast<std::ptrdiff_t>(p * words_per_sig),
                                             words.begin() + static_cast<std::ptrdiff_t>((p + 1) * words_per_sig));
      words.insert(words.end(), moved.begin(), moved.end());
      entries[p].second = kDead;
      ++dead;
    }
  }
  append();
  compact();
}

void VectorIndex::SignatureSet::remove(std::int64_t message_id) {
  auto it = first.find(message_id);
  if (it == first.end()) return;
  const std::size_t begin = it->second, end = block_end(begin);
  for (std::size_t p = begin; p < end; ++p) entries[p].second = kDead;
  dead += end - begin;
  first.erase(it);
  compact();
}

// Dropped entries are only marked; once they are a quarter of the set, the live ones close up, in order.
void VectorIndex::SignatureSet::compact() {
  // Both conditions must hold before the set closes up: 2,000 entries wait for 1,024 dropped ones,
  // 10,000 for 2,500.
  if (dead < 1024 || dead * 4 < entries.size()) return;
  std::size_t q = 0;
  for (std::size_t p = 0; p < entries.size(); ++p) {
    if (entries[p].second == kDead) continue;
    if (q != p) {
      auto it = first.find(entries[p].first);
      // Only the entry that opens a message's run has its position in the index. With one dropped
      // entry ahead, A0 moves from 1 to 0 and the index follows, while A1 just moves.
      if (it != first.end() && it->second == p) it->second = static_cast<std::uint32_t>(q);
      entries[q] = entries[p];
      std::memmove(&words[q * words_per_sig], &words[p * words_per_sig], words_per_sig * sizeof(std::uint64_t));
    }
    ++q;
  }
  entries.resize(q);
  words.resize(q * words_per_sig);
  dead = 0;
}

bool VectorIndex::loaded() const {
  ReaderLock lk(mu_);
  return set_.has_value();
}

bool VectorIndex::loading() const {
  ReaderLock lk(mu_);
  return loading_ > 0;
}

std::size_t VectorIndex::size() const {
  ReaderLock lk(mu_);
  return set_ ? set_->live() : 0;
}

Status VectorIndex::ensure_loaded(store::Conn& conn) {
  {
    WriterLock lk(mu_);
    if (set_) return {};
    // From here on, changes are queued in missed_ while the table is read without the lock. This
    // is a count because several threads may load at once.
    ++loading_;
  }
  SignatureSet fresh;
  auto read = conn.each("SELECT message_id, chunk, bits FROM embedding_signatures", [&](const store::Row& r) -> Status {
    if (r.type(2) != store::Row::Type::Blob) return fail(Error::db(20, "signature bits are not a blob"));
    fresh.add(r.i64(0), static_cast<std::uint32_t>(r.i64(1)), r.bytes_view(2));
    return {};
  });
  WriterLock lk(mu_);
  --loading_;
  if (!read) {
    // Another load still running needs the queued changes, so only the last one drops them on
    // failure.
    if (loading_ == 0) missed_.clear();
    return read;
  }
  if (set_) return {};  // another thread installed its set meanwhile
  // Replayed in the order they were made. A change that the read already saw does no harm: adding
  // a chunk again overwrites it, and removing an unknown message does nothing.
  for (auto& c : missed_) {
    if (c.add) fresh.add(c.message_id, c.add->first, c.add->second);
    else fresh.remove(c.message_id);
  }
  missed_.clear();
  set_ = std::move(fresh);
  return {};
}

void VectorIndex::add(std::int64_t message_id, std::uint32_t chunk, std::span<const std::uint8_t> sig) {
  WriterLock lk(mu_);
  if (set_) {
    set_->add(message_id, chunk, sig);
  } else if (loading_ > 0) {
    // The span is only a view, so its bytes are copied. With no set and no load running nothing is
    // queued, since a later load reads the table.
    missed_.push_back({message_id, std::pair{chunk, std::vector<std::uint8_t>(sig.begin(), sig.end())}});
  }
}

void VectorIndex::replace(std::int64_t message_id, const std::vector<std::vector<std::uint8_t>>& sigs) {
  WriterLock lk(mu_);
  if (set_) {
    // Removing first drops the chunks that the new list lacks: five old chunks replaced by three
    // leave only 0 to 2.
    set_->remove(message_id);
    for (std::size_t i = 0; i < sigs.size(); ++i) set_->add(message_id, static_cast<std::uint32_t>(i), sigs[i]);
  } else if (loading_ > 0) {
    missed_.push_back({message_id, std::nullopt});
    for (std::size_t i = 0; i < sigs.size(); ++i)
      missed_.push_back({message_id, std::pair{static_cast<std::uint32_t>(i), sigs[i]}});
  }
}

void VectorIndex::remove(std::int64_t message_id) {
  WriterLock lk(mu_);
  if (set_) set_->remove(message_id);
  else if (loading_ > 0) missed_.push_back({message_id, std::nullopt});
}

void VectorIndex::clear() {
  WriterLock lk(mu_);
  set_.reset();
}

std::vector<Shortlisted> VectorIndex::shortlist(std::span<const float> query, std::size_t n) const {
  ReaderLock lk(mu_);
  if (!set_ || n == 0 || set_->words_per_sig == 0) return {};
  const auto& s = *set_;
  const auto q = bits::to_words(bits::signature(query), s.words_per_sig);
  Heap heap;
  scan(s.words.data(), s.entries.data(), s.entries.size(), q.data(), s.words_per_sig, n, heap);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
  kept.reserve(heap.size());
  for (; !heap.empty(); heap.pop()) kept.push_back(heap.top());
  // The heap gives the farthest first; sorting the pairs puts the nearest first and, at equal
  // distance, the lower position.
  std::sort(kept.begin(), kept.end());
  std::vector<Shortlisted> out;
  out.reserve(kept.size());
  for (auto [d, p] : kept) out.push_back({s.entries[p].first, s.entries[p].second, d});
  return out;
}

}  // namespace vorlane
