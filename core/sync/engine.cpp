/*
 * Brings a provider's changes into the local store and maintains what is stored. apply cuts a list
 * of operations into chunks and takes each through three steps: plan_chunk asks the store what is
 * missing, fetch_chunk gets it from the server and computes vectors without the write lock, and
 * apply_chunk writes the chunk in one transaction. The position in the chunk ties a want, its
 * answer and its vectors to the operation. Mail the outbox still has changes for is not
 * overwritten; what it missed goes on a recheck list. fill_bodies works through apply, while
 * eviction, packing, indexing and attachment marking are passes of their own.
 */
#include "sync/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "actions/blocked.h"
#include "actions/outbox.h"
#include "actions/snooze.h"
#include "context/ctx.h"
#include "embed/chunks.h"
#include "embed/vectors.h"
#include "store/bodies.h"
#include "store/housekeeping.h"
#include "store/ingest.h"
#include "store/mail.h"
#include "store/settings.h"
#include "store/threads.h"
#include "triage/decision.h"
#include "triage/model.h"

namespace vorlane::sync::engine {
namespace {

constexpr std::size_t kChunk = store::ingest::kStepMin;
constexpr std::size_t kMaxWorkers = 8;
constexpr std::int64_t kDayMs = 86'400'000;

struct Fetched {
  // Gone is what NotFound turns into, which makes a default Fetched mean that the server no longer
  // has the message.
  enum class Kind { Full, Headers, Labels, Gone };
  Kind kind = Kind::Gone;
  // Full and Headers: parsed and prepared by the fetch worker, outside the write lock.
  std::optional<store::ingest::Prepared> prepared;
  std::vector<std::string> labels;
};

struct Want {
  std::string id;
  std::size_t pos = 0;
  fetch::Want want = fetch::Want::Full;
};

Result<Fetched> fetch_one(Provider& p, std::int64_t account_id, const Want& w) {
  Fetched f;
  switch (w.want) {
    case fetch::Want::Headers: {
      auto h = VL_TRY(p.get_headers(w.id));
      if (h) {
        f.kind = Fetched::Kind::Headers;
        f.prepared = prepare_headers(account_id, std::move(h->first), std::move(h->second));
        return f;
      }
      // No headers in the answer: the whole message is fetched instead and stored with its body.
      [[fallthrough]];
    }
    case fetch::Want::Full: {
      f.kind = Fetched::Kind::Full;
      auto raw = VL_TRY(p.get_message(w.id));
      auto parsed = store::ingest::Parsed::stored_form(raw.raw);
      f.prepared = store::ingest::prepare(account_id, std::move(raw), std::move(parsed));
      f.prepared->body_pending = 0;
      return f;
    }
    case fetch::Want::Labels:
      f.kind = Fetched::Kind::Labels;
      f.labels = VL_TRY(p.get_labels(w.id));
      return f;
  }
  return f;
}

// Fetches every want on up to 8 workers; a failure other than NotFound, or the stop flag, stops new fetches
// and fails the chunk.
Result<std::map<std::size_t, Fetched>> fetch_all(Provider& provider, std::int64_t account_id,
                                                 const std::vector<Want>& wants, const StopFlag& stop) {
  std::map<std::size_t, Fetched> fetched;
  if (wants.empty()) return fetched;
  const std::size_t n_workers = std::min(wants.size(), kMaxWorkers);
  // Storing this index ends the work, because every later fetch_add lands past the list. With a
  // 64-bit size it is half the type's range, so those increments cannot wrap round to 0 and hand
  // out the first want again.
  constexpr auto kStop = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  std::atomic<std::size_t> next{0};
  // One list per worker, sized before the first thread starts, so the workers write without a lock
  // and the joins below make the lists readable here.
  std::vector<std::vector<std::pair<std::size_t, Result<Fetched>>>> results(n_workers);
  std::vector<std::thread> workers;
  bool spawn_failed = false;
  for (std::size_t w = 0; w < n_workers; ++w) {
    try {
      workers.emplace_back([&, w] {
        try {
          while (!stop.load(std::memory_order_acquire)) {
            const std::size_t i = next.fetch_add(1);
            if (i >= wants.size()) return;
            auto r = fetch_one(provider, account_id, wants[i]);
            // NotFound is an answer like another; any other failure keeps the workers from taking
            // new wants, while fetches already running finish.
            if (!r && r.error().kind() != Error::Kind::NotFound) next.store(kStop, std::memory_order_release);
            results[w].emplace_back(wants[i].pos, std::move(r));
          }
        } catch (...) {
          // A provider or parser that throws must not take the process down: this worker's fetches count as
          // missing, which fails the chunk below.
          results[w].clear();
        }
      });
    } catch (const std::system_error&) {
      // The threads already running hold references to locals, so they are wound down and joined
      // before the error is returned.
      spawn_failed = true;
      next.store(kStop, std::memory_order_release);
      break;
    }
  }
  for (auto& t : workers) t.join();
  if (spawn_failed) return fail(Error::io("failed to spawn thread"));
  for (auto& list : results) {
    for (auto& [pos, r] : list) {
      if (r) {
        fetched[pos] = std::move(*r);
      } else if (r.error().kind() == Error::Kind::NotFound) {
        fetched[pos] = Fetched{};
      } else {
        return fail(std::move(r).error());
      }
    }
  }
  // Wants have distinct positions, so a smaller map means some were not answered: of 10 wants, a
  // throwing worker that had taken 3 leaves 7.
  if (fetched.size() < wants.size()) {
    return fail(stop.load(std::memory_order_acquire) ? stopped() : Error::provider("fetch worker failed"));
  }
  return fetched;
}

using Vectors = std::vector<std::vector<float>>;

// The chunk vectors of the fetched bodies by position, computed before the write lock is taken. When the
// embedder fails the mail is stored without them and the embedding worker takes them up, so a text the
// embedder cannot take never stops the account's sync.
std::map<std::size_t, Vectors> embed_bodies(Embedder& embedder, const std::map<std::size_t, Fetched>& fetched) {
  std::vector<std::string> texts;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // (position, chunk count)
  for (const auto& [pos, f] : fetched) {
    if (f.kind != Fetched::Kind::Full || !f.prepared) continue;
    const auto& p = f.prepared->parsed;
    auto cs = embed::chunks(p.subject, p.from.name.value_or(""), p.body_text);
    // All texts go to the embedder in one call and the spans cut the result up again: bodies at
    // positions 0 and 3 with 2 and 1 chunks give (0, 2) and (3, 1), so vectors 0 and 1 go to
    // position 0 and vector 2 to position 3.
    spans.emplace_back(pos, cs.size());
    for (auto& c : cs) texts.push_back(std::move(c));
  }
  std::map<std::size_t, Vectors> out;
  if (texts.empty()) return out;
  auto vecs = embedder.embed(texts);
  if (!vecs || vecs->size() != texts.size()) return out;
  auto it = vecs->begin();
  for (auto [pos, n] : spans) {
    out[pos].assign(std::make_move_iterator(it), std::make_move_iterator(it + static_cast<std::ptrdiff_t>(n)));
    it += static_cast<std::ptrdiff_t>(n);
  }
  return out;
}

Status delete_message(store::Conn& conn, const store::LocalMessage& local, std::set<std::int64_t>& changed) {
  VL_CHECK(store::delete_message(conn, local));
  changed.insert(local.thread_id);
  return {};
}

// The server often reports a change the store already holds (the user's own, sent through the outbox):
// the thread counts as changed only when a label of the message was added or taken away.
Status change_labels(store::Conn& conn, const store::LocalMessage& local, const std::vector<std::string>& labels,
                     bool add, std::set<std::int64_t>& changed) {
  const auto held = VL_TRY(store::message_labels(conn, local.id));
  // Adding A and B to a message that holds A differs because of B; adding A alone does not. For a
  // removal the test turns round: any listed label still held differs.
  const bool differs = std::ranges::any_of(labels, [&](const std::string& l) { return held.contains(l) != add; });
  if (!differs) return {};
  VL_CHECK(add ? store::add_message_labels(conn, local.id, labels) : store::remove_message_labels(conn, local.id, labels));
  changed.insert(local.thread_id);
  return {};
}

}  // namespace

store::ingest::Prepared prepare_headers(std::int64_t account_id, RawMessage header, std::string snippet) {
  // Stored without a body: the provider's snippet, no attachments, the body still to fetch.
  auto parsed = store::ingest::Parsed::stored_form(header.raw);
  parsed.snippet = std::move(snippet);
  parsed.attachments.clear();
  parsed.attachment_names.clear();
  auto prepared = store::ingest::prepare(account_id, std::move(header), std::move(parsed));
  prepared.body_pending = 1;
  return prepared;
}

Result<store::ingest::Ingested> ingest_headers(store::Conn& conn, std::int64_t account_id, RawMessage header,
                                               std::string snippet) {
  const store::ingest::Prepared one[] = {prepare_headers(account_id, std::move(header), std::move(snippet))};
  auto stored = VL_TRY(store::ingest::ingest_batch(conn, one));
  return stored.front();
}

Op Op::from(const HistoryChange& change) {
  return std::visit(
      [](const auto& c) -> Op {
        using T = std::decay_t<decltype(c)>;
        // The last branch takes whatever alternative is left, so a new kind of change needs a
        // branch of its own before it.
        if constexpr (std::is_same_v<T, HistoryChange::Added>) {
          return Op::fetch(c.ref.id);
        } else if constexpr (std::is_same_v<T, HistoryChange::Deleted>) {
          return Op{Op::Kind::Delete, c.id};
        } else if constexpr (std::is_same_v<T, HistoryChange::LabelsAdded>) {
          Op o{Op::Kind::LabelsAdded, c.id};
          o.label_ids = c.label_ids;
          return o;
        } else {
          Op o{Op::Kind::LabelsRemoved, c.id};
          o.label_ids = c.label_ids;
          return o;
        }
      },
      change.change);
}

bool stopping(Ctx& ctx) { return ctx.stop.load(std::memory_order_acquire); }

Error stopped() { return Error::io("sync stopped"); }

bool headers_first(Ctx& ctx) {
  auto db = ctx.read_bg();
  return store::setting(*db, store::settings::kHeadersFirst);
}

Result<std::set<std::string>> load_recheck(store::Conn& conn, std::int64_t account_id) {
  auto v = VL_TRY(store::get_setting(conn, store::settings::of_account(store::settings::kRecheck, account_id)));
  std::set<std::string> out;
  // A missing list or a value of another type reads as empty, and one entry that is not a string
  // discards the whole list; text that is not JSON is an error.
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::set<std::string>{};
    out.insert(e.get<std::string>());
  }
  return out;
}

namespace {

// What a chunk needs from the server: the messages not stored yet (headers first when so set), the
// refetches, the labels to check; one want per message, by the operation's position in the chunk.
Result<std::vector<Want>> plan_chunk(Ctx& ctx, std::int64_t account_id, std::span<const Op> ops) {
  // Read once per chunk, so a change of the setting takes effect from the next chunk on.
  const bool hf = headers_first(ctx);
  std::vector<Want> wants;
  auto db = ctx.read_bg();
  std::set<std::string> seen;
  for (std::size_t pos = 0; pos < ops.size(); ++pos) {
    const Op& op = ops[pos];
    if (op.kind == Op::Kind::Delete) continue;
    // A relabel asks for labels in any case and stays out of seen, so a fetch of the same message
    // still gets its own want.
    if (op.kind == Op::Kind::Relabel) {
      wants.push_back({op.id, pos, fetch::Want::Labels});
      continue;
    }
    // The first operation on a message plans for the rest of the chunk; later ones meet the copy
    // it left in the store.
    if (!seen.insert(op.id).second) continue;
    if (op.kind == Op::Kind::Fetch && op.refetch) {
      wants.push_back({op.id, pos, op.want});
      continue;
    }
    auto local = VL_TRY(store::find_message(*db, account_id, op.id));
    // A label change for a message not stored yet becomes a fetch of it, whose labels are already
    // the server's current ones.
    if (!local) wants.push_back({op.id, pos, hf ? fetch::Want::Headers : fetch::Want::Full});
  }
  return wants;
}

// A chunk's answers from the server and the vectors of the bodies among them, got outside the write lock.
struct Chunk {
  std::map<std::size_t, Fetched> fetched;
  std::map<std::size_t, Vectors> vectors;
  std::shared_ptr<Embedder> embedder;
  std::string model;
};

Result<Chunk> fetch_chunk(Ctx& ctx, std::int64_t account_id, const std::vector<Want>& wants) {
  Chunk c;
  {
    auto provider = VL_TRY(ctx.provider(account_id));
    c.fetched = VL_TRY(fetch_all(*provider, account_id, wants, ctx.stop));
  }
  c.embedder = ctx.embedder();
  // Without an embedder the chunk carries no vectors, and apply_chunk skips the triage.
  if (!c.embedder) return c;
  c.model = c.embedder->model_id();
  c.vectors = embed_bodies(*c.embedder, c.fetched);
  // Fills the cold-start cache outside the write lock, so a training inside the transaction finds it
  // built; a failure here is the training's to meet (and survive).
  (void)triage::model::cold_samples(*c.embedder);
  return c;
}

// Writes a chunk in one transaction: the fetched messages, then each operation on the stored copy; answers
// the threads it changed.
Result<std::vector<std::int64_t>> apply_chunk(Ctx& ctx, std::int64_t account_id, std::span<const Op> ops, Chunk& chunk,
                                              const FinalStep* final_step, double& held_ms) {
  auto db = ctx.write();
  // Started once the lock is held, so held_ms leaves out the wait for it and measures what apply
  // reports to the pace.
  const auto t0 = std::chrono::steady_clock::now();
  store::Conn& conn = *db;
  auto tx = VL_TRY(conn.transaction());
  // Read under the write lock instead of while planning, because the user may have changed a
  // message during the fetch.
  const auto pending = VL_TRY(actions::outbox::pending_ids(conn, account_id));
  auto recheck_list = VL_TRY(load_recheck(conn, account_id));
  const auto recheck_loaded = recheck_list;
  std::set<std::int64_t> ingested, changed;
  std::vector<std::int64_t> stored_ids;

  // Fetched messages are stored a batch at a time (one full-text segment, one refresh per thread); the
  // batch is written before any other operation, which may read or change what it holds.
  std::vector<store::ingest::Prepared> batch;
  // The three lists run in parallel: index k is the same message in each and in what ingest_batch
  // answers.
  std::vector<bool> batch_new;  // per item: no stored copy before (new inbox mail ends a snooze)
  std::vector<std::optional<Vectors>> batch_vectors;  // per item: the vectors of its new body
  const std::int64_t now = now_ms();
  auto store_batch = [&]() -> Status {
    if (batch.empty()) return {};
    const auto stored = VL_TRY(store::ingest::ingest_batch(conn, batch));
    for (std::size_t k = 0; k < stored.size(); ++k) {
      const auto& r = stored[k];
      const auto& labels = batch[k].raw.label_ids;
      if (batch_new[k] && std::find(labels.begin(), labels.end(), "INBOX") != labels.end())
        VL_CHECK(actions::wake_thread(conn, r.thread_id, now));
      VL_CHECK(actions::trash_if_blocked(conn, r.message_id));
      if (batch_vectors[k]) VL_CHECK(embed::store_vectors(ctx, conn, chunk.model, r.message_id, *batch_vectors[k]));
      stored_ids.push_back(r.message_id);
      ingested.insert(r.thread_id);
    }
    batch.clear();
    batch_new.clear();
    batch_vectors.clear();
    return {};
  };
  using FK = Fetched::Kind;

  for (std::size_t pos = 0; pos < ops.size(); ++pos) {
    const Op& op = ops[pos];
    auto it = chunk.fetched.find(pos);
    const bool to_store = it != chunk.fetched.end() && (it->second.kind == FK::Full || it->second.kind == FK::Headers);
    if (!to_store) VL_CHECK(store_batch());
    // Taken off before the pending check, which may put the id straight back when the message
    // still cannot be touched.
    if (op.kind == Op::Kind::Fetch && op.from_recheck) recheck_list.erase(op.id);
    auto local = VL_TRY(store::find_message(conn, account_id, op.id));
    // The server's state would overwrite changes of the user that the outbox still holds, so the
    // message is skipped when it or its thread is pending. If a change or an answer is dropped by
    // this, the id goes on the recheck list to be fetched later; a plain fetch of stored mail
    // drops nothing and is not listed.
    if (local && !pending.empty() && (pending.contains(op.id) || pending.contains(local->provider_thread_id))) {
      const bool fetched_here = it != chunk.fetched.end();
      if (op.kind == Op::Kind::Delete || op.kind == Op::Kind::LabelsAdded || op.kind == Op::Kind::LabelsRemoved ||
          fetched_here) {
        recheck_list.insert(op.id);
      }
      continue;
    }
    std::optional<Fetched> f;
    if (it != chunk.fetched.end()) {
      f = std::move(it->second);
      chunk.fetched.erase(it);
    }
    if (f && f->kind == FK::Full) {
      batch.push_back(std::move(*f->prepared));
      batch_new.push_back(!local);
      auto v = chunk.vectors.find(pos);
      batch_vectors.push_back(v == chunk.vectors.end() ? std::nullopt : std::optional(std::move(v->second)));
    } else if (f && f->kind == FK::Headers) {
      // The message may have been stored since the chunk was planned, and that copy may hold a
      // body, which headers alone must not replace.
      if (!local) {
        batch.push_back(std::move(*f->prepared));
        batch_new.push_back(true);
        batch_vectors.push_back(std::nullopt);
      }
    } else if (local) {
      // A message the server no longer has goes with the fetch that meant to delete it, or with a relabel.
      const bool gone = f && f->kind == FK::Gone;
      // Reached with a stored copy only: a deletion or a missing answer for unknown mail has
      // nothing to change.
      switch (op.kind) {
        case Op::Kind::Fetch:
          if (gone && op.delete_if_gone) VL_CHECK(delete_message(conn, *local, changed));
          break;
        case Op::Kind::Delete: VL_CHECK(delete_message(conn, *local, changed)); break;
        case Op::Kind::LabelsAdded: VL_CHECK(change_labels(conn, *local, op.label_ids, true, changed)); break;
        case Op::Kind::LabelsRemoved: VL_CHECK(change_labels(conn, *local, op.label_ids, false, changed)); break;
        case Op::Kind::Relabel:
          if (gone) {
            VL_CHECK(delete_message(conn, *local, changed));
          } else if (f && f->kind == FK::Labels) {
            std::set<std::string> fresh(f->labels.begin(), f->labels.end());
            if (fresh != VL_TRY(store::message_labels(conn, local->id))) {
              VL_CHECK(store::set_message_labels(conn, local->id, fresh));
              changed.insert(local->thread_id);
            }
          }
          break;
      }
    }
  }
  // The loop writes a batch only when another kind of operation follows, so a chunk ending in
  // fetches still has one open.
  VL_CHECK(store_batch());
  for (auto t : changed) VL_CHECK(store::refresh_thread(conn, t));
  // Ingest wrote the server's labels: the user's changes it has not seen yet are laid over them again.
  for (auto t : ingested) VL_CHECK(actions::outbox::reapply_pending(conn, t));
  if (chunk.embedder) VL_CHECK(triage::classify_messages(conn, *chunk.embedder, stored_ids));
  // Written in the same transaction as the mail, so an id leaves the list only together with the
  // work it stood for.
  if (recheck_list != recheck_loaded) {
    VL_CHECK(store::set_setting(conn, store::settings::of_account(store::settings::kRecheck, account_id),
                                nlohmann::json(std::vector<std::string>(recheck_list.begin(), recheck_list.end()))));
  }
  std::vector<std::int64_t> changed_ids(ingested.begin(), ingested.end());
  changed_ids.insert(changed_ids.end(), changed.begin(), changed.end());
  // Runs inside the last chunk's transaction: what it writes through conn is committed with that
  // chunk, and its failure returns before the commit.
  if (final_step && *final_step) VL_CHECK((*final_step)(conn));
  VL_CHECK(tx.commit());
  held_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return changed_ids;
}

}  // namespace

Status apply(Ctx& ctx, std::int64_t account_id, const std::vector<Op>& ops, FinalStep final_step,
             store::Pace* pace) {
  std::size_t begin = 0;
  // A do loop, so that an empty list still runs one empty chunk and with it the final step. With
  // 100 operations and a pace of 40 the chunks are 40, 40 and 20, and the third carries the step.
  // Chunks already committed stay when a later one fails. next() must give at least 1, or begin
  // would not advance.
  do {
    const std::size_t size = std::min(ops.size() - begin, pace ? pace->next() : kChunk);
    const std::span<const Op> chunk_ops(ops.data() + begin, size);
    if (stopping(ctx)) return fail(stopped());
    const auto wants = VL_TRY(plan_chunk(ctx, account_id, chunk_ops));
    auto chunk = VL_TRY(fetch_chunk(ctx, account_id, wants));
    const bool last = begin + size == ops.size();
    double held_ms = 0;
    auto changed_ids =
        VL_TRY(apply_chunk(ctx, account_id, chunk_ops, chunk, last ? &final_step : nullptr, held_ms));
    if (pace) pace->took(size, held_ms);
    // Sent after the commit, so a listener that reads the store finds the change.
    if (!changed_ids.empty()) ctx.emit(CoreEvent::threads_changed(std::move(changed_ids)));
    begin += size;
  } while (begin < ops.size());
  return {};
}

std::optional<std::int64_t> days(Ctx& ctx, const store::Setting<std::int64_t>& setting) {
  std::int64_t d = 0;
  {
    auto db = ctx.read_bg();
    d = store::setting(*db, setting);
  }
  if (d > 0) return d;
  return std::nullopt;
}

std::optional<std::string> list_query(Ctx& ctx) {
  if (auto d = days(ctx, store::settings::kListDays)) return "newer_than:" + std::to_string(*d) + "d";
  return std::nullopt;
}

std::int64_t days_ago(std::int64_t days) {
  // Saturate rather than overflow for absurd day counts.
  const std::int64_t now = now_ms();
  // With now at 20,000 days after 1970, a count of 90 gives day 19,910 and a count of 30,000 gives
  // 0. Comparing in days keeps the multiplication below from overflowing.
  if (days > now / kDayMs) return 0;
  return now - days * kDayMs;
}

std::int64_t body_cutoff(Ctx& ctx) {
  auto d = days(ctx, store::settings::kBodyDays);
  return d ? days_ago(*d) : 0;
}

Result<bool> fill_bodies(Ctx& ctx, std::int64_t account_id, bool urgent, bool limited) {
  std::int64_t cutoff = body_cutoff(ctx);
  // An urgent pass looks at the last 30 days at most: a window of 90 days shrinks to 30, one of 7
  // stays 7.
  if (urgent) cutoff = std::max(cutoff, now_ms() - 30 * kDayMs);
  // The 51st row is there to be noticed, not fetched: with 51 ids left after the filter, 50 are
  // fetched and true tells the caller that more is waiting.
  const std::int64_t limit = limited ? 51 : -1;
  std::vector<std::string> ids;
  {
    auto db = ctx.read_bg();
    const auto pending = VL_TRY(actions::outbox::pending_ids(*db, account_id));
    for (auto& w : VL_TRY(store::wanted_bodies(*db, account_id, cutoff, limit))) {
      // apply would skip such a message and list it for a recheck, so its download would be
      // wasted.
      if (pending.contains(w.provider_message_id) || pending.contains(w.provider_thread_id)) continue;
      ids.push_back(std::move(w.provider_message_id));
    }
  }
  const std::size_t n = ids.size();
  const std::size_t take = limited ? std::min<std::size_t>(n, 50) : n;
  if (take > 0) {
    std::vector<Op> ops;
    for (std::size_t i = 0; i < take; ++i) ops.push_back(Op::refetch_full(ids[i], false));
    VL_CHECK(apply(ctx, account_id, ops));
  }
  return n > take;
}

Result<std::int64_t> bodies_done(Ctx& ctx, std::int64_t account_id) {
  auto db = ctx.read_bg();
  return store::count_bodies_stored(*db, account_id);
}

Result<std::int64_t> bodies_waiting(Ctx& ctx, std::int64_t account_id) {
  const std::int64_t cutoff = body_cutoff(ctx);
  auto db = ctx.read_bg();
  return store::count_bodies_waiting(*db, account_id, cutoff);
}

Result<std::int64_t> local_count(Ctx& ctx, std::int64_t account_id) {
  auto db = ctx.read_bg();
  return store::count_messages(*db, account_id);
}

Result<bool> want_bodies(Ctx& ctx, std::int64_t thread_id) {
  auto db = ctx.write();
  return store::want_bodies(*db, thread_id, now_ms());
}

Result<std::uint64_t> evict(Ctx& ctx) {
  std::lock_guard one_at_a_time(ctx.sync.evict_mu);
  if (!days(ctx, store::settings::kBodyDays)) return 0;
  const std::int64_t cutoff = body_cutoff(ctx);
  // Happens when the window reaches back to 1970 or beyond, which leaves no body old enough to go.
  if (cutoff < 1) return 0;
  constexpr std::int64_t kBudget = 104'857'600;
  std::vector<store::StoredBody> over;
  {
    auto db = ctx.read_bg();
    over = VL_TRY(store::opened_bodies_over(*db, cutoff, kBudget));
  }
  std::uint64_t total = 0;
  // Each round evicts up to 500 bodies in a transaction of its own and lets the write lock go in
  // between. The unopened ones come first and are queried afresh, so evict_bodies must take them
  // out of that query's result or the loop would not end. Then the opened ones over budget are
  // used up from the back: 1,200 go as 500, 500 and 200, and the next round finds nothing and
  // returns.
  for (;;) {
    auto db = ctx.write();
    auto tx = VL_TRY(db->transaction());
    auto batch = VL_TRY(store::unopened_bodies(*db, cutoff, 500));
    if (batch.empty()) {
      const std::size_t k = std::min<std::size_t>(500, over.size());
      for (std::size_t i = 0; i < k; ++i) {
        batch.emplace_back(over.back());
        over.pop_back();
      }
    }
    if (batch.empty()) return total;
    total += VL_TRY(store::evict_bodies(*db, batch, cutoff));
    VL_CHECK(tx.commit());
  }
}

Status pack_html_once(Ctx& ctx) {
  // The mutex is shared with index_search_text_once, so the two passes do not overlap, and the
  // flag is read under it, so a second caller finds the first one's work recorded.
  std::lock_guard one_at_a_time(ctx.sync.pack_mu);
  {
    auto db = ctx.read_bg();
    if (VL_TRY(store::get_setting(*db, store::settings::kHtmlPacked))) return {};
  }
  const auto packed = VL_TRY(store::pack_stored_html([&] { return ctx.write(); }));
  bool sparse = false;
  {
    auto db = ctx.read_bg();
    sparse = VL_TRY(store::mostly_free(*db));
  }
  auto no_checkpoints = ctx.hold_checkpoints();
  auto db = ctx.write();
  // Free space alone is reason enough: when an earlier pass packed the bodies but could not
  // compact, this one may pack 0 and still find the file sparse.
  if (packed > 0 || sparse) {
    if (!store::compact(*db)) return {};  // tried again by a later pass
  }
  return store::set_setting(*db, store::settings::kHtmlPacked, true);
}

Status index_search_text_once(Ctx& ctx) {
  std::lock_guard one_at_a_time(ctx.sync.pack_mu);
  {
    auto db = ctx.read_bg();
    if (VL_TRY(store::get_setting(*db, store::settings::kSearchTextIndexed))) return {};
  }
  const auto pass = VL_TRY(store::index_search_text([&] { return ctx.read_bg(); }, [&] { return ctx.write(); }));
  auto db = ctx.write();
  // The refetch lists and the flag go in together; a flag without the lists would leave those
  // messages unfetched, as the pass does not run again.
  auto tx = VL_TRY(db->transaction());
  for (const auto& [account_id, ids] : pass.refetch) {
    auto list = VL_TRY(load_recheck(*db, account_id));
    list.insert(ids.begin(), ids.end());
    VL_CHECK(store::set_setting(*db, store::settings::of_account(store::settings::kRecheck, account_id),
                                nlohmann::json(std::vector<std::string>(list.begin(), list.end()))));
  }
  VL_CHECK(store::set_setting(*db, store::settings::kSearchTextIndexed, true));
  return tx.commit();
}

Status mark_attachments(Ctx& ctx, std::int64_t account_id, const std::string& list_query_text) {
  auto provider = VL_TRY(ctx.provider(account_id));
  // A window of 365 days gives has:attachment newer_than:365d. For an empty list query the space
  // left at the end is trimmed.
  std::string query = "has:attachment " + list_query_text;
  while (!query.empty() && std::isspace(static_cast<unsigned char>(query.back()))) query.pop_back();
  std::optional<std::string> token;
  for (;;) {
    if (stopping(ctx)) return fail(stopped());
    auto page = VL_TRY(provider->list_message_ids(query, token, 500));
    // One page, one transaction: the provider is asked without the write lock, and pages done
    // before a stop or failure stay marked.
    std::set<std::int64_t> threads;
    {
      auto db = ctx.write();
      auto tx = VL_TRY(db->transaction());
      for (const auto& ref : page.refs) {
        auto t = VL_TRY(store::mark_has_attachments(*db, account_id, ref.id));
        if (t) threads.insert(*t);
      }
      for (auto t : threads) VL_CHECK(store::refresh_thread(*db, t));
      VL_CHECK(tx.commit());
    }
    if (!threads.empty()) ctx.emit(CoreEvent::threads_changed({threads.begin(), threads.end()}));
    if (!page.next_page_token) return {};
    token = page.next_page_token;
  }
}

}  // namespace vorlane::sync::engine
