// Account registration and the background threads of a core.
#include "lib/core.h"
#include "lib/ctx.h"
#include "mime/text.h"
#include "store/mail.h"
#include "sync/sync.h"

namespace vorlane {

// Drops the account's old entry before adding the new one, so the list holds at most one provider
// per account. Sync is woken after the edit, so that it finds the new provider.
void Ctx::set_provider(std::int64_t account_id, std::shared_ptr<Provider> provider) {
  edit_providers([&](std::vector<ProviderEntry>& list) {
    std::erase_if(list, [&](const ProviderEntry& e) { return e.account_id == account_id; });
    list.push_back({account_id, std::move(provider)});
  });
  sync::wake(*this);
}

Result<std::int64_t> Ctx::add_account(std::string_view kind, std::string_view email,
                                      std::optional<std::string> display_name, std::shared_ptr<Provider> provider) {
  const std::string address = mime::lower(mime::trim_white_space(email));
  if (address.empty()) return fail(Error::invalid_input("the account has no address"));
  std::int64_t id = 0;
  {
    // The database handle ends with this block, before set_provider wakes sync.
    auto db = write();
    id = VL_TRY(store::upsert_account(*db, kind, address, std::move(display_name)));
    VL_CHECK(db->exec("UPDATE accounts SET sync_error = NULL WHERE id = ?1", id));
  }
  set_provider(id, std::move(provider));
  return id;
}

Status Core::start_background() {
  auto handles = ctx_->handles();
  if (!handles->empty()) return {};
  // A shutdown leaves the flag set; it is cleared before any thread starts, or a new loop would be
  // told to stop at once.
  ctx_->stop.store(false, std::memory_order_release);
  struct Loop {
    const char* name;
    void (*body)(std::shared_ptr<Ctx>, std::atomic<bool>&);
  };
  // The outbox, embedding and triage loops join this list with their modules.
  const Loop loops[] = {{"vl-sync", &sync::run_sync_loop}};
  for (const auto& loop : loops) {
    try {
      // The thread holds its own share of the context, so the stop flag it refers to lives as long
      // as the loop.
      std::thread t([ctx = ctx_, body = loop.body] { body(ctx, ctx->stop); });
      pthread_setname_np(t.native_handle(), loop.name);
      handles->push_back(std::move(t));
    } catch (const std::system_error& e) {
      return fail(Error::io(e.what(), e.code().value()));
    }
  }
  return {};
}

void Core::shutdown() {
  // Set before the wake, so that a woken loop finds it.
  ctx_->stop.store(true, std::memory_order_release);
  sync::wake(*ctx_);
  std::vector<std::thread> taken;
  {
    auto handles = ctx_->handles();
    // The threads are taken out here and joined after the block, without holding the list. The
    // list is left empty, which lets start_background start the loops again.
    taken.swap(*handles);
  }
  for (auto& t : taken) t.join();
}

}  // namespace vorlane
