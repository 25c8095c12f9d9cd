// The first sync of a Gmail account through the real client and sync engine, against the fake Google
// server with latency added to every request: wall time, messages/s, quota units/s against the 95 units/s
// pacing ceiling, and how long each hold of `write` lasts per chunk. Then the token refresh under contention
// and the pacing error over 1,000 requests, as the client sees them (so also against a server elsewhere).
//
//   bench_sync_gmail                    the fake in this process: 2,000 messages, 50 ms per request
//   bench_sync_gmail serve [N] [MS]     only the fake, filled with N messages, MS ms per request; prints its origin
//   bench_sync_gmail ORIGIN             against a fake already serving at ORIGIN (http://127.0.0.1:PORT)
//   bench_sync_gmail serve N MS --faults SEED   the fake losing 1 in 20 answers after carrying the request
//                                       out and answering 1 in 20 with 503, connections kept alive
//   bench_sync_gmail ORIGIN --faults    against such a fake (serving N = 8,000): the outbox replays 500
//                                       archives and 20 sends; requests per operation, sends duplicated or
//                                       missing, draft copies left, changes applied, wall time, units/s
//   bench_sync_gmail --faults           the same against a fake of its own with faults (seed 1)
//
// It signs in as the app does: a PKCE authorisation request, the server's redirect followed to a loopback
// listener of its own, the code exchanged for tokens. No token is printed.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "actions/actions.h"
#include "actions/outbox.h"
#include "actions/outbox_drain.h"
#include "compose/drafts.h"
#include "compose/send.h"
#include "gmail/client.h"
#include "gmail/signin.h"
#include "mock/sample_gen.h"
#include "store/accounts.h"
#include "store/ingest.h"
#include "support/fake_google.h"
#include "support/test_ctx.h"
#include "sync/sync.h"
#include "write_holds.h"

using namespace vorlane;
using SteadyClock = std::chrono::steady_clock;

namespace {

using bench::pct;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sync_gmail: %s\n", what.c_str());
  std::exit(1);
}

// The first n messages of the sample mailbox (seed 42), as the fake serves them.
std::vector<support::FakeGoogle::Message> samples(std::size_t n) {
  mock::SampleGen gen(42);
  std::vector<support::FakeGoogle::Message> out;
  while (out.size() < n) {
    for (auto& m : gen.thread()) {
      if (out.size() == n) break;
      out.push_back({.id = m.id, .thread_id = m.thread_id, .labels = m.labels, .raw = mock::to_mime(m),
                     .internal_date = m.date, .snippet = m.text.substr(0, 100)});
    }
  }
  return out;
}

void fill(support::FakeGoogle& g, std::size_t n) {
  for (auto& m : samples(n)) g.add_message(std::move(m));
}

constexpr support::FakeGoogle::RandomFaults faults(std::uint64_t seed) { return {seed, 20, 20}; }
// The mailbox of the run under faults, enough for 500 inbox threads; the fake at ORIGIN serves the same.
constexpr std::size_t kFaultsMailbox = 8000;

std::string random_token(std::size_t bytes) {
  auto t = gmail::oauth::random_token(bytes);
  if (!t) die(t.error().display());
  return *t;
}

// The browser sign-in as the app runs it, with this process as the browser: answers the OAuth client and
// the refresh token.
std::pair<gmail::OAuthConfig, std::string> sign_in(const std::string& origin) {
  const char* id = std::getenv("VORLANE_GOOGLE_CLIENT_ID");
  const char* secret = std::getenv("VORLANE_GOOGLE_CLIENT_SECRET");
  auto ends = gmail::endpoints_for(origin);
  if (!ends) die("the origin must be a bare https or loopback http origin");
  gmail::OAuthConfig cfg{id ? id : "fake-client", ends->auth_url, ends->token_url,
                         secret ? std::optional<std::string>(secret) : std::optional<std::string>("fake-secret")};

  httplib::Server listener;
  std::string code, state_seen;
  listener.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    code = req.get_param_value("code");
    state_seen = req.get_param_value("state");
    res.set_content("Signed in to Vorlane. You can close this tab.", "text/html");
  });
  const int port = listener.bind_to_any_port("127.0.0.1");
  std::thread t([&] { listener.listen_after_bind(); });
  while (!listener.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port);
  const auto pkce = gmail::oauth::Pkce::from_verifier(random_token(48));
  const std::string& verifier = pkce.verifier;
  const std::string state = random_token(24);
  const std::string url = gmail::oauth::authorization_url(cfg, redirect, state, pkce.challenge);
  httplib::Client google(origin);
  auto res = google.Get(url.substr(origin.size()));
  if (!res || res->status != 302) die("the authorisation endpoint did not redirect");
  const std::string location = res->get_header_value("Location");
  if (!location.starts_with(redirect)) die("redirected elsewhere than the loopback listener");
  httplib::Client browser(redirect);
  std::string path = location.substr(redirect.size());
  if (!path.starts_with('/')) path = "/" + path;
  auto landed = browser.Get(path);
  listener.stop();
  t.join();
  if (!landed || landed->status != 200 || code.empty()) die("the redirect brought no code");
  if (state_seen != state) die("state mismatch");
  auto agent = http::http_agent();
  auto tokens = gmail::oauth::token_request(*agent, cfg,
                                            {{"grant_type", "authorization_code"}, {"code", code},
                                             {"code_verifier", verifier}, {"redirect_uri", redirect}});
  if (!tokens) die("token exchange: " + tokens.error().display());
  if (!tokens->refresh_token) die("no refresh token");
  return {cfg, *tokens->refresh_token};
}

std::shared_ptr<gmail::GmailClient> client_for(const std::string& origin, const gmail::OAuthConfig& cfg,
                                               const std::string& refresh, std::shared_ptr<SecretStore> secrets,
                                               const std::string& address) {
  if (!secrets->set(gmail::oauth::refresh_key(address), refresh)) die("secret store");
  return std::make_shared<gmail::GmailClient>(
      gmail::GmailConfig{gmail::endpoints_for(origin).value().api_base, cfg, std::chrono::seconds(1), 95.0, 8},
      secrets, address);
}

// What the client charges for a request it made, as the operations count it.
std::uint64_t units_of(const support::FakeGoogle::Request& r) {
  const auto& p = r.path;
  if (p.ends_with("format=raw")) return 60;
  if (p.ends_with("format=metadata") || p.ends_with("format=minimal")) return 20;
  if (p.starts_with("messages?")) return 5;
  if (p.starts_with("history?")) return 2;
  if (p == "messages/batchModify") return 50;
  return 1;
}

// The operation of a request and its quota units, from its method and path.
std::pair<std::string, std::uint64_t> operation_of(const std::string& method, const std::string& path) {
  if (method == "POST" && path == "messages/send") return {"messages.send", 100};
  if (method == "POST" && path == "messages/batchModify") return {"messages.batchModify", 50};
  if (method == "POST" && path == "drafts") return {"drafts.create", 10};
  if (method == "PUT" && path.starts_with("drafts/")) return {"drafts.update", 15};
  if (method == "DELETE" && path.starts_with("drafts/")) return {"drafts.delete", 10};
  if (method == "GET" && path.starts_with("drafts?")) return {"drafts.list (copy lookup)", 5};
  if (method == "GET" && path.starts_with("messages?") && path.find("rfc822msgid") != std::string::npos)
    return {"messages.list (sent-mail lookup)", 5};
  if (method == "GET" && path == "profile") return {"profile", 1};
  return {method + " " + path.substr(0, path.find_first_of("/?")), units_of({method, path})};
}

// 20 drafts copied to Google, 500 label changes and the 20 drafts sent, through the outbox loop, the user
// answering "Send again" to any send the sent mail does not show; then what the server holds, read from the
// fake's state.
void outbox_under_faults(const std::string& origin) {
  constexpr std::size_t kChanges = 500, kSends = 20;
  const auto [cfg, refresh] = sign_in(origin);
  auto t = support::test_ctx();
  if (!t.ctx) die("no context");
  Ctx& ctx = *t.ctx;
  const auto account = store::upsert_account(*ctx.write(), "gmail", "me@example.com", std::nullopt);
  if (!account) die(account.error().display());
  // The store holds what the server does, as after a first sync (which this run does not measure).
  std::map<std::int64_t, std::pair<std::vector<std::string>, bool>> threads;  // local thread -> ids, in INBOX
  for (const auto& m : samples(kFaultsMailbox)) {
    auto db = ctx.write();
    auto tx = db->transaction();
    auto r = store::ingest::ingest(*db, *account, RawMessage{m.id, m.thread_id, m.labels, m.raw, m.internal_date});
    if (!r || !tx || !tx->commit()) die("ingest");
    auto& [ids, inbox] = threads[r->thread_id];
    ids.push_back(m.id);
    inbox = inbox || std::ranges::find(m.labels, "INBOX") != m.labels.end();
  }
  if (threads.size() < kChanges) die("the sample mailbox has fewer threads than changes");
  auto client = client_for(origin, cfg, refresh, t.secrets, "me@example.com");
  std::shared_ptr<Provider> p = client;
  ctx.edit_providers([&](auto& list) { list.push_back({*account, p}); });
  auto kinds = actions::outbox::action_kinds();
  for (auto& k : compose::outbox_kinds()) kinds.push_back(std::move(k));

  httplib::Client fake(origin);
  auto state = [&] {
    auto r = fake.Get("/fake/state");
    if (!r || r->status != 200) die("the server at ORIGIN has no /fake/state: run it with `serve N MS --faults SEED`");
    return nlohmann::json::parse(r->body);
  };
  const std::size_t before = state()["requests"].size();

  const auto start = SteadyClock::now();
  StopFlag stop;
  std::thread worker([&] { actions::outbox::run_outbox_loop(t.ctx, stop, kinds); });
  // The drafts first, so their copies are made at Google (under the same faults) before they are sent.
  std::vector<std::int64_t> drafts;
  for (std::size_t i = 0; i < kSends; ++i) {
    DraftInput in;
    in.to = {{std::nullopt, "ann@example.com"}};
    in.subject = "Figures " + std::to_string(i);
    in.body_text = "The figures, as promised.";
    auto d = compose::save_with(ctx, in, std::nullopt);
    if (!d) die("save");
    drafts.push_back(d->id);
  }
  // A thread in the inbox is archived, any other starred: each change is one label on all its messages.
  std::vector<std::string> archived, starred;
  std::size_t changes = 0;
  for (const auto& [thread, mail] : threads) {
    if (changes == kChanges) break;
    const auto& [ids, inbox] = mail;
    if (!(inbox ? actions::archive(ctx, {thread}) : actions::add_label(ctx, {thread}, "STARRED"))) die("label change");
    (inbox ? archived : starred).insert((inbox ? archived : starred).end(), ids.begin(), ids.end());
    ++changes;
  }
  while (ctx.read()->query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE kind = 'draft_upsert' AND state IN "
                                              "('pending', 'claimed', 'uncertain')").value_or(0) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto d : drafts)
    if (!compose::send(ctx, d, std::nullopt)) die("send");
  std::size_t sent_again = 0;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto left = actions::outbox::count_unfinished(*ctx.read());
    if (!left) die(left.error().display());
    // The user's answer to a send the sent mail does not show: Send again.
    auto waiting = ctx.read()->query<std::int64_t>(
        "SELECT json_extract(payload, '$.draft_id') FROM outbox WHERE kind = 'send' AND state = 'uncertain' AND "
        "last_error = ?1", actions::outbox::kNotInSentMail);
    for (auto d : waiting.value_or(std::vector<std::int64_t>{}))
      if (compose::decide_uncertain(ctx, d, true)) ++sent_again;
    if (*left == 0) break;
  }
  const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  stop = true;
  worker.join();

  const auto server = state();
  std::map<std::string, std::array<std::size_t, 3>> per_op;  // carried out and answered, 503, lost
  std::uint64_t units = 0;
  const auto& reqs = server["requests"];
  for (std::size_t i = before; i < reqs.size(); ++i) {
    const std::string method = reqs[i][0], path = reqs[i][1], fault = reqs[i][2];
    const auto [op, u] = operation_of(method, path);
    units += u;
    auto& c = per_op[op];
    ++c[fault == "503" ? 1 : fault == "lost" ? 2 : 0];
  }
  std::map<std::string, std::size_t> copies;
  std::set<std::string> inbox, stars;
  for (const auto& m : server["messages"]) {
    const auto labels = m["labels"].get<std::vector<std::string>>();
    if (std::ranges::find(labels, "SENT") != labels.end()) ++copies[m["messageId"].get<std::string>()];
    if (std::ranges::find(labels, "INBOX") != labels.end()) inbox.insert(m["id"].get<std::string>());
    if (std::ranges::find(labels, "STARRED") != labels.end()) stars.insert(m["id"].get<std::string>());
  }
  const auto send_ids = ctx.read()->query<std::string>("SELECT rfc_message_id FROM outbox WHERE kind = 'send'").value();
  std::size_t duplicated = 0, missing = 0;
  for (const auto& id : send_ids) {
    const auto n = copies[id];
    duplicated += n > 1 ? n - 1 : 0;
    missing += n == 0;
  }
  const auto applied = std::ranges::count_if(archived, [&](const std::string& id) { return !inbox.contains(id); }) +
                       std::ranges::count_if(starred, [&](const std::string& id) { return stars.contains(id); });
  const auto failed = ctx.read()->query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE state = 'failed'").value_or(-1);

  std::printf("outbox under faults (1 in 20 answers lost after the request was carried out, 1 in 20 answered 503):\n");
  std::printf("requests per operation (answered / 503 / answer lost):\n");
  for (const auto& [op, c] : per_op) std::printf("  %-34s %5zu / %3zu / %3zu\n", op.c_str(), c[0], c[1], c[2]);
  std::printf("sends: %zu queued, %zu duplicated, %zu missing, %zu sent again by the user after a 503\n",
              send_ids.size(), duplicated, missing, sent_again);
  std::printf("draft copies left on the server: %zu\n", server["drafts"].get<std::size_t>());
  const auto& modify = per_op["messages.batchModify"];
  std::printf("label changes: %zu (archives and stars) over %zu messages, %lld applied at the server, %lld rows "
              "failed; %zu batchModify requests carried out again after their answer was lost (the same labels)\n",
              changes, archived.size() + starred.size(), static_cast<long long>(applied), static_cast<long long>(failed),
              modify[2]);
  std::printf("wall time %.1f s, %llu units as the server counts every request that reached it = %.1f units/s "
              "(the client paces its own attempts at 95)\n",
              wall, static_cast<unsigned long long>(units), units / wall);
}

void initial_sync(const std::string& origin, support::FakeGoogle* local) {
  const auto [cfg, refresh] = sign_in(origin);
  auto t = support::test_ctx();
  if (!t.ctx) die("no context");
  Ctx& ctx = *t.ctx;
  auto client = client_for(origin, cfg, refresh, t.secrets, "me@example.com");
  std::shared_ptr<Provider> p = client;
  ctx.edit_providers([&](auto& list) { list.push_back({std::nullopt, p}); });
  bench::take_holds();
  ctx.observe_write_holds(&bench::record_hold);
  std::uint64_t units = 0;
  double busiest = 0;
  std::atomic<bool> done = false;
  // quota() covers the last 60 s; sampled every second, its largest value is the busiest minute.
  std::thread sampler([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      busiest = std::max(busiest, client->quota()->used / 60.0);
    }
  });
  const auto start = SteadyClock::now();
  int passes = 0;
  for (bool more = true; more; ++passes) {
    auto r = sync::sync_one(ctx, p, 4);
    if (!r) die("sync failed: " + r.error().display());
    more = *r;
  }
  const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  done = true;
  sampler.join();
  ctx.observe_write_holds(nullptr);
  units = client->quota()->used;
  const auto messages = ctx.read()->query_one<std::int64_t>("SELECT count(*) FROM messages").value_or(-1);
  const auto holds = bench::take_holds();
  std::printf("initial sync: %lld messages in %.1f s (%d passes): %.1f messages/s\n",
              static_cast<long long>(messages), wall, passes, messages / wall);
  std::printf("quota: busiest 60 s window %.1f units/s (ceiling 95); last window %llu units\n", busiest,
              static_cast<unsigned long long>(units));
  if (local) {
    std::uint64_t total = 0;
    const auto reqs = local->requests();
    for (const auto& r : reqs) total += units_of(r);
    std::printf("quota: %zu requests, %llu units over the run = %.1f units/s (ceiling 95)\n", reqs.size(),
                static_cast<unsigned long long>(total), total / wall);
  }
  std::printf("write holds: %zu, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", holds.size(), pct(holds, 50),
              pct(holds, 99), pct(holds, 100));
}

// Counts the reads of refresh tokens: the client reads one for each token refresh, so this counts the
// refreshes against any server.
class CountingSecrets final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override {
    ++reads;
    return inner_.get(key);
  }
  Status set(const std::string& key, const std::string& value) override { return inner_.set(key, value); }
  Status remove(const std::string& key) override { return inner_.remove(key); }
  std::atomic<int> reads = 0;

 private:
  MemorySecretStore inner_;
};

std::mutex g_sends_mu;
std::vector<std::pair<gmail::Instant, gmail::Instant>> g_sends;  // (slot, sent) of each request

void record_send(gmail::Instant slot, gmail::Instant sent) {
  std::lock_guard lk(g_sends_mu);
  g_sends.emplace_back(slot, sent);
}

void contention_and_pacing(const std::string& origin) {
  const auto [cfg, refresh] = sign_in(origin);
  // 100 threads meet a client without a usable access token at once: one refresh serves them all.
  {
    auto secrets = std::make_shared<CountingSecrets>();
    auto client = client_for(origin, cfg, refresh, secrets, "me@example.com");
    std::vector<std::thread> threads;
    std::atomic<int> ok = 0;
    const auto start = SteadyClock::now();
    for (int i = 0; i < 100; ++i)
      threads.emplace_back([&] { ok += client->call_with("GET", "profile", std::nullopt, 1, true).has_value(); });
    for (auto& th : threads) th.join();
    const double wall = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    std::printf("token contention: 100 concurrent calls, %d ok in %.0f ms, %d refresh(es)\n", ok.load(), wall,
                secrets->reads.load());
  }
  // 1,000 one-unit requests from 8 threads: when each was handed to HTTP against the slot pacing gave it.
  {
    auto client = client_for(origin, cfg, refresh, std::make_shared<MemorySecretStore>(), "me@example.com");
    if (!client->profile()) die("profile");  // the token, outside the measurement
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_sends.clear();
    client->observe_sends(&record_send);
    std::atomic<int> left = 1000;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (left-- > 0)
          if (!client->call_with("GET", "profile", std::nullopt, 1, true)) die("request failed");
      });
    for (auto& th : threads) th.join();
    client->observe_sends(nullptr);
    std::vector<double> late;
    gmail::Instant first = gmail::Instant::max(), last = gmail::Instant::min();
    for (const auto& [slot, sent] : g_sends) {
      late.push_back(std::chrono::duration<double, std::milli>(sent - slot).count());
      first = std::min(first, slot);
      last = std::max(last, sent);
    }
    const double span = std::chrono::duration<double>(last - first).count();
    std::printf("pacing: %zu one-unit requests sent over %.2f s = %.1f units/s (ceiling 95, ideal %.2f s)\n",
                g_sends.size(), span, (g_sends.size() - 1) / span, (g_sends.size() - 1) / 95.0);
    std::printf("pacing error (sent by the client minus its slot, %zu requests): p50 %.3f ms, p99 %.3f ms, "
                "max %.3f ms\n",
                late.size(), pct(late, 50), pct(late, 99), pct(late, 100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  std::optional<std::uint64_t> fault_seed;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--faults") fault_seed = i + 1 < argc ? std::strtoull(argv[i + 1], nullptr, 10) : 1;
  if (arg == "--faults") {
    support::FakeGoogle g{std::chrono::milliseconds(0), support::FakeGoogle::Connections::KeepAlive};
    fill(g, kFaultsMailbox);
    g.random_faults(faults(1));
    outbox_under_faults(g.origin());
    return 0;
  }
  if (arg == "serve") {
    const std::size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
    const int ms = argc > 3 ? std::atoi(argv[3]) : 50;
    support::FakeGoogle g{std::chrono::milliseconds(ms), fault_seed ? support::FakeGoogle::Connections::KeepAlive
                                                                    : support::FakeGoogle::Connections::CloseEach};
    fill(g, n);
    if (fault_seed) g.random_faults(faults(*fault_seed));
    std::printf("%s\n", g.origin().c_str());
    std::fflush(stdout);
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (!arg.empty() && fault_seed) {
    outbox_under_faults(arg);
    return 0;
  }
  if (!arg.empty()) {
    initial_sync(arg, nullptr);
    contention_and_pacing(arg);
    return 0;
  }
  const std::size_t n = std::getenv("VL_BENCH_MESSAGES") ? std::strtoul(std::getenv("VL_BENCH_MESSAGES"), nullptr, 10) : 2000;
  support::FakeGoogle g{std::chrono::milliseconds(50)};
  fill(g, n);
  std::printf("fake Google at %s: %zu messages, 50 ms per request\n", g.origin().c_str(), n);
  initial_sync(g.origin(), &g);
  contention_and_pacing(g.origin());
  return 0;
}
