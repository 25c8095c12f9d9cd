#include "actions/outbox_drain.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "actions/changes.h"
#include "actions/outbox.h"
#include "actions/snooze.h"
#include "context/ctx.h"

namespace vorlane::actions::outbox {
namespace {

constexpr auto kRetry = std::chrono::milliseconds(500);

bool refused(Error::Kind k) {
  using K = Error::Kind;
  return k == K::NotFound || k == K::InvalidInput || k == K::Io || k == K::Json;
}

Outcome done() { return {}; }
Outcome failed(Error e) { return Outcome{std::move(e), false}; }
// A failure before any request of the row was acted on: Auth is a refusal of the request itself (no token,
// or the token refused), so when the row's first request meets it nothing of the row reached the server.
Outcome first_failed(Error e) {
  const bool untouched = e.kind() == Error::Kind::Auth;
  return Outcome{std::move(e), false, untouched};
}

Outcome run_modify(Ctx& ctx, const OutboxRow& row) {
  auto ops = modify_ops(row);
  if (!ops) return failed(std::move(ops).error());
  auto provider = ctx.provider(row.account_id);
  if (!provider) return first_failed(std::move(provider).error());
  const auto plan = plan_modify(*ops);
  Provider& p = **provider;
  std::vector<std::function<Status()>> calls;
  if (!plan.trash.empty()) calls.emplace_back([&] { return p.trash(plan.trash); });
  if (!plan.untrash.empty()) calls.emplace_back([&] { return p.untrash(plan.untrash); });
  for (const auto& g : plan.groups) calls.emplace_back([&p, &g] { return p.modify_labels(g.ids, g.add, g.remove); });
  // Once one request got through, the row has reached the server, whatever fails after it.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (auto s = calls[i](); !s) return i == 0 ? first_failed(std::move(s).error()) : failed(std::move(s).error());
  }
  return done();
}

const RowKind* kind_of(const RowKinds& kinds, std::string_view name) {
  for (const auto& k : kinds)
    if (k.name == name) return &k;
  return nullptr;
}

Outcome run_row(Ctx& ctx, const OutboxRow& row, const RowKinds& kinds) {
  if (const RowKind* k = kind_of(kinds, row.kind); k && k->run) return k->run(ctx, row);
  return failed(Error::invalid_input("unknown outbox kind " + row.kind));
}

// Looks for an uncertain send in the sent mail: whether the provider has it.
Result<bool> in_sent_mail(Ctx& ctx, const OutboxRow& row) {
  auto provider = VL_TRY(ctx.provider(row.account_id));
  return !VL_TRY(provider->search("rfc822msgid:" + *row.rfc_message_id, 5)).empty();
}

std::optional<std::string> error_text(const Outcome& o) {
  if (!o.error) return std::nullopt;
  return o.error->display();
}

// The account's sign-in problem as the sync status shows it; cleared by any other outcome of its rows.
void note_sign_in(Ctx& ctx, std::int64_t account_id, const std::optional<Error>& error, std::uint32_t* waits) {
  MutexLock lk(ctx.sync.outbox_auth_mu);
  if (error && error->kind() == Error::Kind::Auth) {
    auto& entry = ctx.sync.outbox_auth[account_id];
    entry.first = error->display();
    if (waits) *waits = ++entry.second;
  } else {
    ctx.sync.outbox_auth.erase(account_id);
  }
}

}  // namespace

Settle settle(std::string_view row_kind, const Outcome& outcome, std::int64_t attempts) {
  if (!outcome.error) return Settle::Done;
  const bool send = row_kind == kind::kSend;
  const auto k = outcome.error->kind();
  if (send && outcome.maybe_sent) return Settle::Uncertain;
  if (refused(k)) return Settle::Failed;
  // A signed-out account is no failure of the change: it waits, however long, and keeps its attempts for
  // the errors that may follow the sign-in, instead of giving up and reverting what the user did.
  if (k == Error::Kind::Auth && !send) return Settle::AwaitSignIn;
  if (!send && k != Error::Kind::Offline && attempts >= kMaxAttempts) return Settle::Failed;
  return Settle::Retry;
}

ModifyPlan plan_modify(const std::vector<LabelOp>& ops) {
  ModifyPlan plan;
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> per_message;
  for (const auto& op : ops) {
    if (op.l == "TRASH") {
      (op.a ? plan.trash : plan.untrash).push_back(op.p);
    } else {
      auto& [add, remove] = per_message[op.p];
      (op.a ? add : remove).push_back(op.l);
    }
  }
  std::map<std::pair<std::vector<std::string>, std::vector<std::string>>, std::vector<std::string>> groups;
  for (auto& [id, change] : per_message) groups[change].push_back(id);  // ids arrive in ascending order
  for (auto& [change, ids] : groups) plan.groups.push_back({std::move(ids), change.first, change.second});
  return plan;
}

RowKinds action_kinds(UnsubNet net) {
  return {
      {kind::kModify, &run_modify, nullptr},
      {kind::kUnsubscribe,
       [net = std::move(net)](Ctx& ctx, const OutboxRow& row) {
         if (row.payload_error) return failed(*row.payload_error);
         auto unsub = Unsub::from_json(row.payload);
         if (!unsub) return failed(std::move(unsub).error());
         // One request: refused for a sign-in, it was not acted on.
         auto sent = run_unsubscribe(ctx, row.account_id, *unsub, net);
         return sent ? done() : first_failed(std::move(sent).error());
       },
       nullptr},
  };
}

namespace {

// The account's waiting rows start again no earlier than `at`; sends never tried keep the time they were
// given (the user's).
Status defer_account(store::Conn& conn, std::int64_t account_id, std::int64_t at) {
  VL_CHECK(conn.exec("UPDATE outbox SET not_before = ?2 WHERE account_id = ?1 AND state = 'pending' AND "
                     "not_before < ?2 AND NOT (kind = 'send' AND attempts = 0)",
                     account_id, at));
  return {};
}

// Outcomes whose recording the store refused wait here, oldest first, and are recorded before anything
// else is claimed.
void keep_unrecorded(Ctx& ctx, std::function<Status(Ctx&, std::int64_t)> record) {
  MutexLock lk(ctx.sync.outbox_unrecorded_mu);
  ctx.sync.outbox_unrecorded.push_back(std::move(record));
}

Status record_kept(Ctx& ctx, std::int64_t now) {
  std::vector<std::function<Status(Ctx&, std::int64_t)>> kept;
  {
    MutexLock lk(ctx.sync.outbox_unrecorded_mu);
    kept.swap(ctx.sync.outbox_unrecorded);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (auto s = kept[i](ctx, now); !s) {
      MutexLock lk(ctx.sync.outbox_unrecorded_mu);
      auto& list = ctx.sync.outbox_unrecorded;
      list.insert(list.begin(), std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(i)),
                  std::make_move_iterator(kept.end()));
      return s;
    }
  }
  return {};
}

// Runs a write that records a claimed row's fate; when the store refuses it, the write is kept to be made
// again, so the row is not left claimed until the next start.
Status recorded(Ctx& ctx, std::int64_t now, std::function<Status(Ctx&, std::int64_t)> record) {
  auto s = record(ctx, now);
  if (!s && s.error().kind() == Error::Kind::Db) keep_unrecorded(ctx, std::move(record));
  return s;
}

}  // namespace

Status finish(Ctx& ctx, const OutboxRow& row, const Outcome& outcome, std::int64_t now, const RowKinds& kinds) {
  std::uint32_t waits = 0;
  note_sign_in(ctx, row.account_id, outcome.error, &waits);
  const bool signed_out = outcome.error && outcome.error->kind() == Error::Kind::Auth;
  const std::string text = outcome.error ? outcome.error->display() : std::string();
  const Settle how = settle(row.kind, outcome, row.attempts);
  const RowKind* k = kind_of(kinds, row.kind);
  const bool send = row.kind == kind::kSend;
  // The row's new state and what its kind changes with it, in one transaction.
  auto record = [&](std::string_view st, std::optional<std::int64_t> not_before) -> Status {
    auto db = ctx.write();
    auto tx = VL_TRY(db->transaction());
    VL_CHECK(set_state(*db, row.id, st, not_before, error_text(outcome), now));
    if (k && k->settled) VL_CHECK(k->settled(*db, row, how));
    return tx.commit();
  };
  switch (how) {
    case Settle::Done:
      VL_CHECK(record(state::kDone, std::nullopt));
      if (send) ctx.emit(CoreEvent::send_state(draft_of(row), SendState::Sent));
      return {};
    case Settle::Uncertain:
      VL_CHECK(record(state::kUncertain, retry_at(row.attempts, now)));
      ctx.emit(CoreEvent::send_state(draft_of(row), SendState::Uncertain, text));
      return {};
    case Settle::Retry: {
      auto db = ctx.write();
      VL_CHECK(set_state(*db, row.id, state::kPending, retry_at(row.attempts, now), text, now));
      if (signed_out) VL_CHECK(defer_account(*db, row.account_id, retry_at(waits, now)));
      return {};
    }
    case Settle::AwaitSignIn: {
      auto db = ctx.write();
      const std::int64_t at = retry_at(waits, now);
      // An untouched row is given its claim back: waiting for a sign-in uses up no attempt, and it takes
      // later changes again. One that reached the server stays closed to them: an undo merged into it
      // would cancel a change the server already has.
      auto tx = VL_TRY(db->transaction());
      VL_CHECK(db->exec("UPDATE outbox SET state = 'pending', attempts = max(attempts - ?5, 0), not_before = ?2, "
                        "last_error = ?3, updated_at = ?4 WHERE id = ?1",
                        row.id, at, text, now, outcome.untouched ? 1 : 0));
      VL_CHECK(defer_account(*db, row.account_id, at));
      return tx.commit();
    }
    case Settle::Failed: break;
  }
  std::vector<std::int64_t> reverted;
  {
    auto db = ctx.write();
    auto tx = VL_TRY(db->transaction());
    VL_CHECK(set_state(*db, row.id, state::kFailed, std::nullopt, text, now));
    if (k && k->settled) VL_CHECK(k->settled(*db, row, how));
    if (row.kind == kind::kModify) {
      // An unreadable payload cannot be reverted; the row still fails, or it would stay claimed and hold
      // back every later change of its thread until the next start.
      if (auto ops = modify_ops(row)) {
        Delta d;
        d.labels = std::move(*ops);
        reverted = VL_TRY(apply(*db, d.inverse()));
      }
    }
    VL_CHECK(tx.commit());
  }
  if (send) ctx.emit(CoreEvent::send_state(draft_of(row), SendState::Failed, text));
  if (!reverted.empty()) ctx.emit(CoreEvent::threads_changed(std::move(reverted)));
  ctx.emit(CoreEvent::error(row.kind + " failed: " + text));
  return {};
}

Status signed_in(Ctx& ctx, std::int64_t account_id, std::int64_t now) {
  {
    MutexLock lk(ctx.sync.outbox_auth_mu);
    ctx.sync.outbox_auth.erase(account_id);
  }
  auto db = ctx.write();
  VL_CHECK(db->exec("UPDATE outbox SET not_before = ?2 WHERE account_id = ?1 AND state = 'pending' AND "
                    "not_before > ?2 AND NOT (kind = 'send' AND attempts = 0)",
                    account_id, now));
  return {};
}

Result<std::int64_t> drain_outbox_at(Ctx& ctx, std::int64_t now) { return drain_outbox_at(ctx, now, action_kinds()); }

Result<std::int64_t> drain_outbox_at(Ctx& ctx, std::int64_t now, const UnsubNet& net) {
  return drain_outbox_at(ctx, now, action_kinds(net));
}

Result<std::int64_t> drain_outbox_at(Ctx& ctx, std::int64_t now, const RowKinds& kinds) {
  VL_CHECK(record_kept(ctx, now));
  std::int64_t taken = 0;
  while (auto row = VL_TRY(claim(ctx, state::kUncertain, now))) {
    ++taken;
    if (row->kind != kind::kSend || !row->rfc_message_id || row->rfc_message_id->empty()) {
      VL_CHECK(recorded(ctx, now, [id = row->id](Ctx& c, std::int64_t at) {
        auto db = c.write();
        return set_state(*db, id, state::kPending, at, std::nullopt, at);
      }));
      continue;
    }
    // Whether a send in doubt went out is asked of the sent mail, never answered by sending again.
    auto found = in_sent_mail(ctx, *row);
    if (found && *found) {
      VL_CHECK(recorded(ctx, now, [row = *row, kinds](Ctx& c, std::int64_t at) {
        return finish(c, row, Outcome{}, at, kinds);
      }));
      continue;
    }
    VL_CHECK(recorded(ctx, now, [id = row->id, attempts = row->attempts,
                                 why = found ? std::string(kNotInSentMail) : found.error().display()](Ctx& c,
                                                                                                    std::int64_t at) {
      auto db = c.write();
      return set_state(*db, id, state::kUncertain, retry_at(attempts, at), why, at);
    }));
  }
  while (auto row = VL_TRY(claim(ctx, state::kPending, now))) {
    ++taken;
    Outcome outcome = run_row(ctx, *row, kinds);
    VL_CHECK(recorded(ctx, now, [row = std::move(*row), outcome = std::move(outcome), kinds](Ctx& c, std::int64_t at) {
      return finish(c, row, outcome, at, kinds);
    }));
  }
  if (taken > 0) {
    // The changes going out are fewer, or wait: the status shows how many.
    ctx.emit(CoreEvent::status_changed());
    ctx.sync.wake();  // the server's state is read back soon
  }
  return taken;
}

Result<std::optional<std::int64_t>> next_due(Ctx& ctx, std::int64_t now) {
  auto db = ctx.read_bg();
  // A row due already but still waiting is held behind an earlier row of its key: that row's settling
  // writes the outbox, which rings the worker.
  return VL_TRY(db->query_one<std::optional<std::int64_t>>(
      "SELECT min(t) FROM (SELECT min(not_before) AS t FROM outbox WHERE state IN ('pending', 'uncertain') AND "
      "not_before > ?1 UNION ALL SELECT min(until) FROM snoozes WHERE until > ?1)",
      now));
}

void run_outbox_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop) { run_outbox_loop(std::move(ctx), stop, action_kinds()); }

void run_outbox_loop(std::shared_ptr<Ctx> ctx, StopFlag& stop, RowKinds kinds) {
  if (auto r = recover_outbox(*ctx, now_ms()); !r) ctx->emit(CoreEvent::error("outbox recovery: " + r.error().display()));
  std::int64_t failures = 0;  // cycles in a row that ended in an error
  while (!stop.load(std::memory_order_acquire)) {
    // Read before the cycle: a row written while it runs wakes the next one at once.
    const std::uint64_t seen = ctx->outbox_work.rings();
    const std::int64_t now = now_ms();
    std::optional<Error> failed;
    std::optional<std::int64_t> due;
    if (auto w = wake_due_snoozes(*ctx, now); !w) {
      failed = std::move(w).error();
    } else if (auto d = drain_outbox_at(*ctx, now, kinds); !d) {
      failed = std::move(d).error();
    } else if (auto n = next_due(*ctx, now); !n) {
      failed = std::move(n).error();
    } else {
      due = *n;
    }
    if (failed) ctx->emit(CoreEvent::error("outbox: " + failed->display()));
    failures = failed ? failures + 1 : 0;
    Alarm::Clock::duration wait = Alarm::Clock::duration::max();
    // A store that cannot write (a full disk) is asked again less and less often while it goes on.
    if (failures > 1) wait = std::chrono::milliseconds(backoff_delay(failures - 1, now_ms()));
    else if (failures == 1) wait = kRetry;
    else if (due) wait = std::chrono::milliseconds(std::max<std::int64_t>(*due - now_ms(), 0));
    ctx->outbox_work.sleep_for(seen, wait, stop);
  }
}

}  // namespace vorlane::actions::outbox
