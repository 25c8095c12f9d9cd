#include "compose/mirror.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "actions/changes.h"
#include "compose/build.h"
#include "compose/drafts.h"

namespace vorlane::compose {
namespace {

// The copy's id, and that the row's create (if it made one) is settled, in one transaction.
Status store_copy_id(Ctx& ctx, const actions::outbox::OutboxRow& row, std::int64_t draft_id, const std::string& copy) {
  auto db = ctx.write();
  return db->transact([&]() -> Status {
    VL_CHECK(db->exec("UPDATE drafts SET provider_draft_id = ?2 WHERE id = ?1", draft_id, copy));
    VL_CHECK(actions::outbox::forget_message_id(*db, row.id));
    return {};
  });
}

}  // namespace

Status sync_draft(Ctx& ctx, const actions::outbox::OutboxRow& row) {
  const std::int64_t draft_id = actions::outbox::draft_of(row);
  auto loaded = load_data(*ctx.read(), draft_id);
  if (!loaded) {
    if (loaded.error().kind() == Error::Kind::NotFound) return {};
    return fail(std::move(loaded).error());
  }
  const DraftData& data = *loaded;
  if (data.state != state::kEditing && data.state != state::kFailed) return {};
  auto provider = VL_TRY(ctx.provider(data.account_id));
  const auto fresh_id = [&] { return actions::message_id(kDraftIdPrefix, data.account_email, "x"); };

  std::optional<std::string> copy = data.provider_draft_id;
  if (!copy && row.rfc_message_id) {
    // An earlier run of this row created under that Message-ID; its answer may have been lost.
    if (auto found = VL_TRY(provider->find_draft(*row.rfc_message_id))) copy = found->id;
  }
  if (copy) {
    const auto raw = VL_TRY(build_mime(ctx, data, fresh_id()));
    auto updated = provider->update_draft(*copy, raw, data.provider_thread_id);
    if (updated) return store_copy_id(ctx, row, draft_id, updated->id);
    if (updated.error().kind() != Error::Kind::NotFound) return fail(std::move(updated).error());
  }
  // The Message-ID is kept in the row before the create, so a rerun can find what this call made.
  std::string created_as;
  if (row.rfc_message_id) {
    created_as = *row.rfc_message_id;
  } else {
    created_as = fresh_id();
    VL_CHECK(actions::outbox::keep_message_id(*ctx.write(), row.id, created_as));
  }
  const auto raw = VL_TRY(build_mime(ctx, data, created_as));
  const auto created = VL_TRY(provider->create_draft(raw, data.provider_thread_id));
  return store_copy_id(ctx, row, draft_id, created.id);
}

Status delete_remote_draft(Ctx& ctx, std::int64_t draft_id) {
  auto row = VL_TRY((ctx.read()->query_opt<std::optional<std::string>, std::int64_t>(
      "SELECT provider_draft_id, account_id FROM drafts WHERE id = ?1", draft_id)));
  if (row) {
    // Beside the stored copy, any copy a create made whose answer was lost: the draft was sent or discarded
    // before an upload ran again to find it, and nothing else would ever delete it.
    std::vector<std::string> copies;
    if (std::get<0>(*row)) copies.push_back(*std::get<0>(*row));
    const auto kept = VL_TRY(actions::outbox::kept_message_ids(*ctx.read(), draft_key(draft_id),
                                                                actions::outbox::kind::kDraftUpsert));
    if (!copies.empty() || !kept.empty()) {
      auto provider = VL_TRY(ctx.provider(std::get<1>(*row)));
      for (const auto& id : kept)
        if (auto found = VL_TRY(provider->find_draft(id)); found && std::ranges::find(copies, found->id) == copies.end())
          copies.push_back(found->id);
      for (const auto& copy : copies) {
        auto gone = provider->delete_draft(copy);
        if (!gone && gone.error().kind() != Error::Kind::NotFound) return gone;
      }
    }
  }
  VL_CHECK(ctx.write()->exec("DELETE FROM drafts WHERE id = ?1 AND state IN ('deleted', 'sent')", draft_id));
  return {};
}

}  // namespace vorlane::compose
