// The shell's event bridge: order of events, and the switch of the active core on a completed sign-in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "context/ctx.h"
#include "shell.h"
#include "support/eventually.h"
#include "support/held_mailbox.h"
#include "support/test_ctx.h"

namespace vorlane::desktop {
namespace {

Core memory_core() {
  auto conn = [] { return store::Conn::open_raw(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value(); };
  return Core(std::make_shared<Ctx>(conn(), conn(), conn(), conn(), nullptr, nullptr));
}

// Records what the shell emits, and which core was active at each emission.
struct Page {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  std::vector<std::shared_ptr<Ctx>> active_at;
  std::shared_ptr<Shell> shell;

  EmitFn emitter() {
    return [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mu);
      EXPECT_EQ(event, "core-event");
      payloads.push_back(std::move(payload));
      active_at.push_back(shell->core().ctx());
      cv.notify_all();
    };
  }
  void wait_for(size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return payloads.size() >= n; }))
        << payloads.size() << " of " << n;
  }
};

TEST(Shell, ForwardsEveryEventInPublicationOrder) {
  Page page;
  page.shell = std::make_shared<Shell>("/nonexistent", page.emitter(), nullptr);
  Core demo = memory_core();
  page.shell->set_active(demo);
  page.shell->forward(demo);
  constexpr int kCount = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) demo.ctx()->emit(CoreEvent::threads_changed({i}));
  });
  producer.join();
  page.wait_for(kCount);
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(page.payloads[i], CoreEvent::threads_changed({i}).to_json()) << i;
}

TEST(Shell, SignInMakesItsCoreActiveBeforeTheEventReachesThePage) {
  Page page;
  page.shell = std::make_shared<Shell>("/nonexistent", page.emitter(), nullptr);
  Core demo = memory_core(), real = memory_core();
  page.shell->set_active(demo);
  page.shell->forward(demo);
  page.shell->forward(real);

  real.ctx()->emit(CoreEvent::sync_progress(1, "initial", 0));  // not a sign-in: no switch
  page.wait_for(1);
  EXPECT_EQ(page.active_at[0], demo.ctx());

  real.ctx()->emit(CoreEvent::sync_progress(1, "signed_in", 0));
  page.wait_for(2);
  EXPECT_EQ(page.active_at[1], real.ctx());
  EXPECT_EQ(page.shell->core().ctx(), real.ctx());
  // The replaced core is stopped on a thread of its own.
  EXPECT_TRUE(support::eventually([&] { return demo.ctx()->stop.load(); }));

  // A second sign-in on the core that is already active changes nothing and stops nothing.
  real.ctx()->emit(CoreEvent::sync_progress(2, "signed_in", 0));
  page.wait_for(3);
  EXPECT_EQ(page.shell->core().ctx(), real.ctx());
  EXPECT_FALSE(real.ctx()->stop);
}

// The core a sign-in replaces stops its sync in the middle of a pass: the fetches in flight end, no request
// follows, and its threads are gone.
TEST(Shell, TheReplacedCoreStopsSyncingMidPass) {
  Page page;
  page.shell = std::make_shared<Shell>("/nonexistent", page.emitter(), nullptr);
  auto t = support::test_ctx();
  Core demo = t.core(), real = memory_core();
  auto box = std::make_shared<support::HeldMailbox>(2000, 101);
  demo.add_profile_provider(box);
  page.shell->set_active(demo);
  page.shell->forward(demo);
  page.shell->forward(real);
  ASSERT_TRUE(demo.start_background());
  ASSERT_TRUE(box->wait_held(8));

  real.ctx()->emit(CoreEvent::sync_progress(1, "signed_in", 0));
  ASSERT_TRUE(support::eventually([&] { return demo.ctx()->stop.load(); }));
  box->count_from_now();
  box->open();
  EXPECT_TRUE(support::eventually([&] { return !demo.ctx()->sync.running.load(); }));
  EXPECT_EQ(box->late(), 0) << "requests of the replaced core after its stop";
  EXPECT_EQ(page.shell->core().ctx(), real.ctx());
}

TEST(Shell, AForwarderDoesNotKeepItsCoreAlive) {
  Page page;
  page.shell = std::make_shared<Shell>("/nonexistent", page.emitter(), nullptr);
  page.shell->set_active(memory_core());
  std::weak_ptr<Ctx> gone;
  {
    Core core = memory_core();
    gone = core.ctx();
    page.shell->forward(core);
    core.ctx()->emit(CoreEvent::threads_changed({1}));
    page.wait_for(1);
  }
  // Once nobody else holds the core, its context (and with it every connection) goes.
  EXPECT_TRUE(support::eventually([&] { return gone.expired(); }));
}

TEST(Shell, RealProfileOpensOnceAndRetriesAfterAFailure) {
  auto dir = std::filesystem::temp_directory_path() / ("vl-shell-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Page page;
  page.shell = std::make_shared<Shell>(dir, page.emitter(), nullptr);
  page.shell->set_active(memory_core());
  auto missing = page.shell->real();
  ASSERT_FALSE(missing) << "the profile folder does not exist yet";

  std::filesystem::create_directories(dir);
  std::vector<Result<Core>> got(4, fail(Error::not_found("unset")));
  std::vector<std::thread> callers;
  for (auto& g : got) callers.emplace_back([&] { g = page.shell->real(); });
  for (auto& t : callers) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().display();
    EXPECT_EQ(g->ctx(), got[0]->ctx()) << "concurrent callers share one core";
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "vorlane.sqlite"));
  EXPECT_EQ(got[0]->ctx()->subscriber_count(), 1u) << "one forwarder";
  got[0]->shutdown();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorlane::desktop
