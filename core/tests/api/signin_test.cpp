/*
 * Runs the whole Google sign-in against a fake Google server, with a small HTTP client in place of
 * the browser. A test begins a sign-in through SignInRun, hands the returned URL to browse, then
 * takes the outcome event and compares it with the page, the account rows and the keyring's keys.
 * SignInRun subscribes to events before the sign-in starts, so none can slip past. The sign-in
 * works on its own thread, so outcome() also waits for that thread to let go of the context. Two
 * tests count sockets or threads through /proc and therefore need Linux.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "actions/outbox.h"
#include "actions/outbox_drain.h"
#include "api/core.h"
#include "api/signin.h"
#include "context/ctx.h"
#include "gmail/oauth.h"
#include "store/accounts.h"
#include "support/eventually.h"
#include "support/fake_google.h"
#include "support/test_ctx.h"
#include "sync/sync.h"

namespace vorlane {
namespace {

using support::FakeGoogle;

// A browser: follows the authorisation URL through Google's redirect to the app's listener and answers
// what the listener's page says, with its status. `edit` may change the redirect before it is followed.
struct Tab {
  // The HTTP status of the last answer received, or -1 when a request got no answer at all.
  int status = 0;
  std::string text;
};
Tab browse(const std::string& url, const std::function<std::string(std::string)>& edit = {}) {
  // The search starts behind the scheme's "//", so the slash found is where the path begins. The
  // client takes only the origin; the path and query go into the request.
  const auto origin_end = url.find('/', url.find("//") + 2);
  httplib::Client google(url.substr(0, origin_end));
  auto consent = google.Get(url.substr(origin_end));
  // The client does not follow redirects by itself, so the 302 arrives here and its Location can
  // be changed first.
  if (!consent || consent->status != 302) return {consent ? consent->status : -1, "no redirect"};
  auto location = consent->get_header_value("Location");
  if (edit) location = edit(location);
  const auto path_at = location.find('/', location.find("//") + 2);
  const auto query_at = location.find('?');
  httplib::Client app(location.substr(0, std::min(path_at, query_at)));
  // The listener answers only after the token exchange and the storing are done, so the read must
  // be allowed to wait that long.
  app.set_read_timeout(60, 0);
  auto r = app.Get(path_at < query_at ? location.substr(path_at) : "/" + location.substr(query_at));
  if (!r) return {-1, "no answer"};
  // The text runs from behind the first "<p>" to the last "</p>": for "<p>Hi</p>" that is 5 - 0 -
  // 3 = 2 characters. A body without the tag is returned whole.
  const auto p = r->body.find("<p>");
  return {r->status, p == std::string::npos ? r->body : r->body.substr(p + 3, r->body.rfind("</p>") - p - 3)};
}

// A file that does not exist reads as an empty string, so a missing write-ahead log adds nothing.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The keyring as the sign-in sees it; `fail_writes` makes it refuse like a locked keyring.
class TestSecrets final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override { return memory_.get(key); }
  Status set(const std::string& key, const std::string& value) override {
    // Refusing comes before the key is noted, so keys() stays empty after a refused write. Reading
    // and removing still work.
    if (fail_writes) return fail(Error::auth("keychain: locked"));
    std::lock_guard lk(mu_);
    // The names are kept beside the values so that a test can compare the complete set of keys,
    // which also exposes one that should not be there.
    keys_.insert(key);
    return memory_.set(key, value);
  }
  Status remove(const std::string& key) override {
    std::lock_guard lk(mu_);
    keys_.erase(key);
    return memory_.remove(key);
  }
  std::set<std::string> keys() {
    std::lock_guard lk(mu_);
    return keys_;
  }
  // Read without the lock, so set it before the sign-in begins.
  bool fail_writes = false;

 private:
  MemorySecretStore memory_;
  std::mutex mu_;
  std::set<std::string> keys_;
};

// The order of the members matters: events subscribes through t, so t must be built first and is
// destroyed last.
struct SignInRun {
  support::TestCtx t = support::test_ctx();
  std::shared_ptr<TestSecrets> secrets = std::make_shared<TestSecrets>();
  FakeGoogle google;
  Receiver<CoreEvent> events = t.ctx->subscribe();

  // `wait` is how long the sign-in stays open for the browser before it fails as timed out.
  Result<std::string> begin(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    return gmail::oauth::begin_sign_in_with(t.ctx, google.oauth(), google.api_base(), secrets, wait);
  }
  // The sign-in's one outcome event (its thread has let go of the context once this returns).
  // The first event of the sign-in's own: the outbox's word that the status changed is none.
  CoreEvent outcome() {
    // Kept outside the lambda because the event that ends the polling is needed afterwards. An
    // empty receive and a StatusChanged both make the predicate false, and the next round receives
    // again.
    decltype(events.recv_for(std::chrono::seconds(1))) ev;
    EXPECT_TRUE(support::eventually([&] {
      return (ev = events.recv_for(std::chrono::seconds(1))).has_value() && !ev->get<CoreEvent::StatusChanged>();
    })) << "no sign-in event";
    // The sign-in's thread shares the context, so a count of one means that only this fixture
    // still holds it.
    support::eventually([&] { return t.ctx.use_count() <= 1; });
    return ev ? *ev : CoreEvent::error("none");
  }
  std::vector<Account> accounts() { return t.core().list_accounts().value(); }
  // Everything a secret could have leaked to: the database files.
  std::string stored() { return file_text(t.db_path) + file_text(t.db_path + "-wal"); }
};

TEST(SignInFlow, TheTabHearsOfSuccessOnlyOnceTheTokenAndTheAccountAreStored) {
  SignInRun run;
  run.google.email = "Me.User@Example.COM";
  // Capturing starts before the sign-in and ends after outcome(), so it covers everything the
  // sign-in's thread logs.
  testing::internal::CaptureStderr();
  auto url = run.begin();
  ASSERT_TRUE(url) << url.error().display();
  std::string redirect;
  // The redirect passes through unchanged; it is saved because the authorisation code is cut out
  // of it further down.
  Tab tab = browse(*url, [&](std::string location) {
    redirect = location;
    return location;
  });
  // The page was answered after the steps: the row and the token are there by now.
  EXPECT_EQ(run.accounts().size(), 1u);
  EXPECT_EQ(run.secrets->keys(), std::set<std::string>{"google-refresh-token:me.user@example.com"});
  EXPECT_EQ(tab.status, 200);
  EXPECT_EQ(tab.text, "Signed in to Vorlane. You can close this tab.");
  auto ev = run.outcome();
  const std::string log = testing::internal::GetCapturedStderr();

  auto* p = ev.get<CoreEvent::SyncProgress>();
  ASSERT_TRUE(p) << ev.to_json();
  EXPECT_EQ(p->phase, "signed_in");
  EXPECT_EQ(p->done, 0u);
  EXPECT_EQ(p->total, std::nullopt);
  auto accounts = run.accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].id, p->account_id);
  EXPECT_EQ(accounts[0].provider, "gmail");
  EXPECT_EQ(accounts[0].email, "me.user@example.com");
  EXPECT_EQ(accounts[0].display_name, std::nullopt);
  // The refresh token is under the lower-cased key, and the account has its Gmail client.
  const auto granted = run.google.granted();
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(run.secrets->get("google-refresh-token:me.user@example.com").value(), granted[0]);
  auto provider = run.t.ctx->provider(p->account_id);
  ASSERT_TRUE(provider);
  // Asking for the profile shows that the registered client can be used, not merely that one is in
  // the list.
  auto profile = (*provider)->profile();
  ASSERT_TRUE(profile) << profile.error().display();

  // No code, verifier or token anywhere but the keyring.
  const auto code = redirect.substr(redirect.find("code=") + 5, redirect.find('&') - redirect.find("code=") - 5);
  // An empty string is found at position 0 of any text, so without this check the searches below
  // would report a leak that is none.
  ASSERT_FALSE(code.empty());
  for (const auto& secret : {code, granted[0]}) {
    EXPECT_EQ(run.stored().find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(ev.to_json().find(secret), std::string::npos) << secret;
  }
}

TEST(SignInFlow, AFailedSignInStoresNothingAndSaysWhy) {
  struct Case {
    std::string name;
    // Runs before begin(), so the fault is in place by the time the sign-in reaches it.
    std::function<void(SignInRun&)> setup;
    std::function<std::string(std::string)> edit;  // of Google's redirect
    std::string event;
    int tab_status;
    std::string tab_text;  // empty: any text but success
  };
  // The expected messages are layered: the event puts "Sign-in failed: " before the error's
  // display text, which has its own prefix. Error::auth("keychain: locked") thus ends as "Sign-in
  // failed: sign-in required: keychain: locked".
  Case cases[] = {
      {"cancelled", [](SignInRun& r) { r.google.deny_next_authorization(); }, {},
       "Sign-in failed: sign-in required: Google refused sign-in: access_denied", 400, "Sign-in was cancelled."},
      {"no refresh token", [](SignInRun& r) { r.google.token_answer(200, R"({"access_token": "at-9"})"); }, {},
       "Sign-in failed: sign-in required: Google returned no refresh token", 400, ""},
      {"code refused", [](SignInRun& r) { r.google.token_answer(400, R"({"error": "invalid_grant"})"); }, {},
       "Sign-in failed: sign-in required: Google rejected the sign-in (invalid_grant); sign in again", 400, ""},
      {"keyring refuses",
       [](SignInRun& r) {
         r.secrets->fail_writes = true;
       },
       {}, "Sign-in failed: sign-in required: keychain: locked", 400, ""},
      {"account not recorded",
       [](SignInRun& r) {
         // The trigger aborts the insert inside SQLite, and the text given to RAISE comes back as
         // the database error's message. Listing accounts still works, so the test can check that
         // there are none.
         auto db = r.t.ctx->write();
         ASSERT_TRUE(db->exec("CREATE TRIGGER no_accounts BEFORE INSERT ON accounts "
                              "BEGIN SELECT RAISE(ABORT, 'accounts are closed'); END"));
       },
       {}, "Sign-in failed: database error: accounts are closed", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database, keyring and fake Google, so neither a fault nor a leftover
    // reaches the next one.
    SignInRun run;
    if (c.setup) c.setup(run);
    auto url = run.begin();
    ASSERT_TRUE(url) << url.error().display();
    Tab tab = browse(*url, c.edit);
    auto ev = run.outcome();
    auto* err = ev.get<CoreEvent::ErrorMessage>();
    ASSERT_TRUE(err) << ev.to_json();
    EXPECT_EQ(err->message, c.event);
    EXPECT_EQ(tab.status, c.tab_status);
    if (!c.tab_text.empty()) {
      EXPECT_EQ(tab.text, c.tab_text);
    }
    EXPECT_EQ(tab.text.find("Signed in"), std::string::npos) << tab.text;
    // Nothing outlives the failure: no row, no secret (a token stored before the row failed is taken back).
    EXPECT_TRUE(run.accounts().empty());
    EXPECT_TRUE(run.secrets->keys().empty());
    // Cases that end before a token is granted have an empty list here, and the loop checks
    // nothing for them.
    for (const auto& secret : run.google.granted()) EXPECT_EQ(run.stored().find(secret), std::string::npos);
  }
}

TEST(SignInFlow, ARedirectWithAnotherStateIsRefusedAndTheRealOneStillSignsIn) {
  SignInRun run;
  auto url = run.begin();
  ASSERT_TRUE(url) << url.error().display();
  // Everything behind "state=" is replaced up to the end of the URL, so "state=abc" becomes
  // "state=forged" while the code before it stays real.
  Tab forged = browse(*url, [](std::string location) {
    return location.replace(location.find("state=") + 6, std::string::npos, "forged");
  });
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(forged.text, "Sign-in failed: state mismatch.");
  // The same authorisation URL is followed again and brings a redirect with the true state. It can
  // only succeed if the refused one left the listener open.
  Tab tab = browse(*url);
  EXPECT_EQ(tab.status, 200);
  auto ev = run.outcome();
  auto* p = ev.get<CoreEvent::SyncProgress>();
  ASSERT_TRUE(p) << ev.to_json();
  EXPECT_EQ(p->phase, "signed_in");
  EXPECT_EQ(run.accounts().size(), 1u);
}

TEST(SignInFlow, ABrowserThatNeverComesBackTimesOut) {
  SignInRun run;
  // No browser follows this URL, so the 300 ms run out.
  auto url = run.begin(std::chrono::milliseconds(300));
  ASSERT_TRUE(url);
  auto ev = run.outcome();
  auto* err = ev.get<CoreEvent::ErrorMessage>();
  ASSERT_TRUE(err) << ev.to_json();
  EXPECT_EQ(err->message, "Sign-in failed: sign-in required: sign-in timed out");
  EXPECT_TRUE(run.accounts().empty());
  EXPECT_TRUE(run.secrets->keys().empty());
}

TEST(SignInFlow, ChangesThatWaitedForTheSignInGoAtOnce) {
  namespace outbox = actions::outbox;
  SignInRun run;
  Ctx& ctx = *run.t.ctx;
  run.google.add_message({.id = "a", .thread_id = "ta", .labels = {"INBOX"}, .raw = "Subject: x\r\n\r\nhi"});
  // The account was signed out: three archives wait through a backoff grown over eight refused steps; a
  // send waits for the time it was given.
  const auto account = store::upsert_account(*ctx.write(), "gmail", "me@example.com", std::nullopt).value();
  // One hour ahead, so the send is not yet due at the last drain, which must count three changes
  // and not four.
  const std::int64_t send_at = now_ms() + 3600'000;
  {
    auto db = ctx.write();
    const OrderedJson archive = {{"ops", {{{"m", 1}, {"p", "a"}, {"t", 1}, {"l", "INBOX"}, {"a", false}}}}};
    for (const char* key : {"thread:1", "thread:2", "thread:3"})
      ASSERT_TRUE(outbox::enqueue(*db, account, outbox::kind::kModify, key, archive, 0, std::nullopt, std::nullopt));
    ASSERT_TRUE(outbox::enqueue(*db, account, outbox::kind::kSend, "send:x@vl", {{"draft_id", 0}}, send_at,
                                std::nullopt, "x@vl"));
  }
  // The earliest time at which an archive may run. The filter on the kind keeps the send's time
  // out of the minimum.
  auto waiting_until = [&] {
    return ctx.read()->query_one<std::int64_t>("SELECT min(not_before) FROM outbox WHERE kind = 'modify'").value();
  };
  std::int64_t at = now_ms();
  // Each drain is given the moment the earliest archive falls due instead of the real time, so
  // eight backoffs pass without waiting. `at` is read anew after each step because the refusal has
  // moved that moment on.
  for (int step = 0; step < 8; ++step) {
    ASSERT_EQ(outbox::drain_outbox_at(ctx, at).value(), 1);
    at = waiting_until();
  }
  // The wait must be far longer than the sign-in takes; otherwise the archives could be due
  // afterwards merely because time had passed.
  ASSERT_GT(waiting_until(), now_ms() + 60'000);

  auto url = run.begin();
  ASSERT_TRUE(url);
  ASSERT_EQ(browse(*url).status, 200);
  const auto ev = run.outcome();
  auto* signed_in = ev.get<CoreEvent::SyncProgress>();
  ASSERT_TRUE(signed_in);
  // Signing in with a known address keeps its account row, so the waiting changes still belong to
  // the account that signed in.
  ASSERT_EQ(signed_in->account_id, account);
  // Taken once after the outcome and used for both the comparison and the drain, so what is found
  // due is also due for the drain.
  const std::int64_t now = now_ms();
  EXPECT_LE(waiting_until(), now);
  EXPECT_EQ(ctx.read()->query_one<std::int64_t>("SELECT not_before FROM outbox WHERE kind = 'send'").value(), send_at);
  EXPECT_EQ(sync::sync_status(ctx)->accounts.at(0).error, std::nullopt);
  EXPECT_EQ(outbox::drain_outbox_at(ctx, now).value(), 3);
  // The three archives name the same message and label; taking INBOX off leaves it without labels.
  EXPECT_EQ(run.google.message("a")->labels, std::vector<std::string>{});
}

std::size_t open_sockets() {
  std::size_t n = 0;
  // Opening the directory adds a descriptor of its own, but that is a directory and does not count
  // as a socket.
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) {
    struct stat st{};
    // Entries here are symbolic links. With flags 0 the link is followed, so the mode is that of
    // the open socket and not of the link.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode)) ++n;
  }
  ::closedir(d);
  return n;
}

// The sign-in threads alive.
std::size_t sign_in_threads() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  // The kernel ends the name with a newline, so the comparison includes it. A thread that ends
  // during the walk reads as empty text and adds 0.
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') n += file_text("/proc/self/task/" + std::string(e->d_name) + "/comm") == "sign-in\n";
  ::closedir(d);
  return n;
}

// The listener's port, from the redirect URI in the authorisation URL.
int listener_port(const std::string& url) {
  const auto at = url.find("127.0.0.1%3A");
  return at == std::string::npos ? -1 : std::stoi(url.substr(at + 12));
}

// An answer with any status means the port is served; only a request that fails counts as refused.
// Asking for this path does not use up the sign-in, which can still be completed afterwards.
bool port_refuses(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5, 0);
  return !c.Get("/favicon.ico");
}

TEST(SignInFlow, ANewSignInReplacesTheOneWaiting) {
  SignInRun run;
  // Taken once the fake Google runs, so that its sockets are part of the baseline and only the
  // listeners show as a difference.
  const auto sockets_before = open_sockets();
  std::vector<std::string> urls;
  for (int i = 0; i < 20; ++i) {
    auto url = run.begin();
    ASSERT_TRUE(url) << url.error().display();
    urls.push_back(*url);
    // The one it replaced refuses from the moment the new one is answered.
    if (i > 0) EXPECT_TRUE(port_refuses(listener_port(urls[i - 1]))) << i;
  }
  // One listener and one thread are left of them all.
  EXPECT_TRUE(support::eventually([&] { return open_sockets() == sockets_before + 1 && sign_in_threads() == 1; }))
      << open_sockets() - sockets_before << " sockets, " << sign_in_threads() << " threads";
  EXPECT_FALSE(port_refuses(listener_port(urls.back())));
  // The replaced ones end without a word; the last one signs in.
  Tab tab = browse(urls.back());
  EXPECT_EQ(tab.status, 200);
  auto ev = run.outcome();
  auto* p = ev.get<CoreEvent::SyncProgress>();
  ASSERT_TRUE(p) << ev.to_json();
  EXPECT_EQ(p->phase, "signed_in");
  // outcome() took the one event expected, so a further one could only come from a sign-in that
  // should have ended silently.
  EXPECT_FALSE(run.events.try_recv()) << "a replaced sign-in spoke";
}

TEST(SignInFlow, WithoutAClientIdTheSignInFailsBeforeOpeningAPort) {
  auto t = support::test_ctx();
  // setenv and unsetenv may invalidate the pointer that getenv returned, so the value is copied
  // before the loop changes it.
  const char* saved = std::getenv("VORLANE_GOOGLE_CLIENT_ID");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  // The null pointer stands for an unset variable. It needs the cast because the list's element
  // type is deduced, and nullptr next to string literals would not agree on one.
  for (const char* value : {static_cast<const char*>(nullptr), "", "  \t"}) {
    if (value) {
      setenv("VORLANE_GOOGLE_CLIENT_ID", value, 1);
    } else {
      unsetenv("VORLANE_GOOGLE_CLIENT_ID");
    }
    const auto before = open_sockets();
    auto url = t.core().begin_sign_in();
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), Error::auth(std::string(gmail::kNoClientId)));
    EXPECT_EQ(open_sockets(), before);
  }
  // The environment belongs to the whole process, so later tests must find it as it was.
  if (keep) setenv("VORLANE_GOOGLE_CLIENT_ID", keep->c_str(), 1);
  else unsetenv("VORLANE_GOOGLE_CLIENT_ID");
  EXPECT_TRUE(t.core().list_accounts().value().empty());
}

}  // namespace
}  // namespace vorlane
