#include "compose/mirror.h"

#include <optional>
#include <string>

#include "actions/changes.h"
#include "compose/build.h"
#include "compose/drafts.h"

namespace vorlane::compose {
namespace {

Status store_copy_id(Ctx& ctx, std::int64_t draft_id, const std::string& copy) {
  VL_CHECK(ctx.write()->exec("UPDATE drafts SET provider_draft_id = ?2 WHERE id = ?1", draft_id, copy));
  return {};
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
    if (updated) return store_copy_id(ctx, draft_id, updated->id);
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
  return store_copy_id(ctx, draft_id, created.id);
}

Status delete_remote_draft(Ctx& ctx, std::int64_t draft_id) {
  auto row = VL_TRY((ctx.read()->query_opt<std::optional<std::string>, std::int64_t>(
      "SELECT provider_draft_id, account_id FROM drafts WHERE id = ?1", draft_id)));
  if (row && std::get<0>(*row)) {
    auto provider = VL_TRY(ctx.provider(std::get<1>(*row)));
    auto gone = provider->delete_draft(*std::get<0>(*row));
    if (!gone && gone.error().kind() != Error::Kind::NotFound) return gone;
  }
  VL_CHECK(ctx.write()->exec("DELETE FROM drafts WHERE id = ?1 AND state IN ('deleted', 'sent')", draft_id));
  return {};
}

}  // namespace vorlane::compose
