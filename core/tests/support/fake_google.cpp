#include "support/fake_google.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <random>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "base/base64.h"
#include "gmail/codec.h"

namespace vorlane::support {

namespace {
// The trailing slash belongs to the prefix: cutting it off leaves paths such as "messages" or
// "drafts/d1", the form in which serve_api compares them.
constexpr std::string_view kApi = "/gmail/v1/users/me/";
using json = nlohmann::json;

// The PKCE transform: the sign-in request carries this hash as code_challenge, and the token
// request must later show the verifier that gives the same text.
std::string s256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  // The length is passed explicitly because the digest is binary and may contain zero bytes.
  return gmail::base64url_encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Gives the form that is logged and that the prefixes of faults and canned answers are matched
// against: "/gmail/v1/users/me/messages?maxResults=2" becomes "messages?maxResults=2".
std::string target_of(const httplib::Request& req) {
  std::string t = req.path;
  if (t.starts_with(kApi)) t = t.substr(kApi.size());
  // The query as sent: httplib keeps only the parsed pairs, so rebuild it in their order of appearance.
  const auto q = req.target.find('?');
  if (q != std::string::npos) t += req.target.substr(q);
  return t;
}

// An empty id matches nothing. Without that check it would equal the empty result for every
// message that has no Message-ID.
bool has_message_id(const std::string& raw, const std::string& id) {
  return !id.empty() && FakeGoogle::message_id_of(raw) == id;
}

void json_answer(httplib::Response& res, int status, const json& j) {
  res.status = status;
  res.set_content(j.dump(), "application/json");
}

// Accepts only a whole string of digits that fits: "", "12x", "-1" and an overflowing number all
// give `otherwise`.
std::size_t number(const std::string& s, std::size_t otherwise) {
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() ? v : otherwise;
}

// Closes the request's connection before any byte of an answer, as a server or network failing after the
// request arrived does. httplib hands a handler no socket: it is found among the process's descriptors by
// its two ends (the client's sockets in this process have them the other way round).
void cut(const httplib::Request& req, int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const auto name = entry.path().filename().string();
    // The "." and ".." entries are not listed by the iterator, but a name that is no number is
    // still skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Plain files fail getsockname, and other kinds of socket fail the family check. What remains
    // are the listening socket and the accepted connections, which share the server's port.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port)
      continue;
    // The listening socket has no peer and drops out here; the client's port then singles out one
    // connection.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || ntohs(peer.sin_port) != req.remote_port)
      continue;
    // shutdown ends the connection but leaves the descriptor open, because httplib owns it and
    // closes it. Closing it here would free the number for reuse while httplib still holds it.
    shutdown(fd, SHUT_RDWR);
    return;
  }
}
}  // namespace

// All that the server remembers. Nothing in here locks: whoever calls find or record must already
// hold mu_.
struct FakeGoogle::State {
  struct Scripted {
    std::string method, prefix;
    Fault fault;
    // Matching requests still to be hit; the entry is erased when this reaches 0.
    int remaining;
  };
  // Unlike a Scripted fault, a canned answer is not used up; it stays until another one for the
  // same method and prefix replaces it.
  struct Canned {
    std::string method, prefix;
    int status;
    std::string body;
  };
  // Kept from the sign-in request, so that the token request can be checked against both values.
  struct Code {
    std::string challenge, redirect_uri;
  };
  struct Change {
    std::uint64_t id;
    std::string kind;  // messagesAdded, messagesDeleted, labelsAdded, labelsRemoved
    std::string message;
    std::vector<std::string> labels;
  };
  std::set<std::string> refresh_tokens;
  std::map<std::string, Code> codes;
  std::set<std::string> access_tokens;
  std::optional<std::pair<int, std::string>> token_script;
  int token_script_left = 0;
  RandomFaults random;
  std::mt19937_64 rng;
  // Only reported to the client, as expires_in. No access token runs out by the clock here;
  // expire_access_tokens or revoke_tokens must remove it.
  std::uint64_t lifetime = 3600;
  bool rotate = false;
  bool deny = false;
  // One counter numbers codes, refresh tokens and access tokens alike, so a first sign-in gives
  // code-1, refresh-2 and access-3.
  int issued = 0;
  std::map<std::string, std::size_t> token_calls;
  std::vector<Scripted> faults;
  std::vector<Canned> canned;
  std::vector<Request> log;
  std::vector<Message> messages;  // oldest first
  std::map<std::string, std::string> drafts;
  // Maps a draft id to the id of its current message, which changes with every update of the
  // draft.
  std::map<std::string, std::string> draft_messages;
  std::vector<Change> history;
  // The id of the latest change. record raises it before use, so the first change gets 1001 and a
  // client that starts from 1000 sees it.
  std::uint64_t history_id = 1000;
  std::uint64_t oldest_history = 0;
  int next_id = 1;

  // The pointer leads into the vector and is valid only until messages are added or removed.
  Message* find(const std::string& id) {
    for (auto& m : messages)
      if (m.id == id) return &m;
    return nullptr;
  }
  void record(std::string kind, const std::string& id, std::vector<std::string> labels = {}) {
    history.push_back({++history_id, std::move(kind), id, std::move(labels)});
  }
};

// The port is bound before the thread starts, so origin() is right at once, and the constructor
// returns only when the server is running. A test can connect without retrying.
FakeGoogle::FakeGoogle(std::chrono::milliseconds latency, Connections connections)
    : server_(std::make_unique<httplib::Server>()), st_(std::make_unique<State>()), latency_(latency) {
  auto& s = *server_;
  // httplib keeps a worker busy for as long as a connection stays open, so with kept connections
  // the pool size limits how many clients are served at once.
  s.new_task_queue = [] { return new httplib::ThreadPool(48); };
  // Google keeps an idle connection for minutes, so a client meets a kept one even after a pause.
  s.set_keep_alive_max_count(connections == Connections::KeepAlive ? 100000 : 1);
  if (connections == Connections::KeepAlive) s.set_keep_alive_timeout(300);
  s.Get("/o/oauth2/v2/auth", [this](const httplib::Request& q, httplib::Response& r) { serve_auth(q, r); });
  s.Post("/token", [this](const httplib::Request& q, httplib::Response& r) { serve_token(q, r); });
  s.Get("/fake/state", [this](const httplib::Request&, httplib::Response& r) { serve_state(r); });
  auto api = [this](const httplib::Request& q, httplib::Response& r) { serve_api(q, r); };
  s.Get(R"(/gmail/v1/users/me/.*)", api);
  s.Post(R"(/gmail/v1/users/me/.*)", api);
  s.Put(R"(/gmail/v1/users/me/.*)", api);
  s.Delete(R"(/gmail/v1/users/me/.*)", api);
  // The system picks a free port, so tests that run side by side do not collide.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake Google: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGoogle::~FakeGoogle() {
  // Stopping makes listen_after_bind return; without it the join would wait forever.
  server_->stop();
  thread_.join();
}

std::string FakeGoogle::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeGoogle::api_base() const { return origin() + "/gmail/v1/users/me"; }
gmail::OAuthConfig FakeGoogle::oauth() const {
  return {client_id, origin() + "/o/oauth2/v2/auth", origin() + "/token", client_secret};
}

// Makes a refresh token valid without a sign-in, for tests that start with an account already
// connected.
void FakeGoogle::grant(const std::string& t) {
  std::lock_guard lk(mu_);
  st_->refresh_tokens.insert(t);
}
void FakeGoogle::set_access_lifetime(std::uint64_t s) {
  std::lock_guard lk(mu_);
  st_->lifetime = s;
}
void FakeGoogle::rotate_refresh_tokens(bool on) {
  std::lock_guard lk(mu_);
  st_->rotate = on;
}
// Refresh tokens stay valid, so a client gets 401 on its next call and can recover by refreshing.
void FakeGoogle::expire_access_tokens() {
  std::lock_guard lk(mu_);
  st_->access_tokens.clear();
}
// Here the refresh fails too, with invalid_grant, so only a new sign-in or grant helps.
void FakeGoogle::revoke_tokens() {
  std::lock_guard lk(mu_);
  st_->access_tokens.clear();
  st_->refresh_tokens.clear();
}
void FakeGoogle::deny_next_authorization() {
  std::lock_guard lk(mu_);
  st_->deny = true;
}
// Overrides the token endpoint for the next `times` requests, whatever their grant. The count is
// lowered after an answer, so even 0 gives one answer.
void FakeGoogle::token_answer(int status, std::string body, int times) {
  std::lock_guard lk(mu_);
  st_->token_script.emplace(status, std::move(body));
  st_->token_script_left = times;
}
std::size_t FakeGoogle::token_calls(const std::string& g) const {
  std::lock_guard lk(mu_);
  auto it = st_->token_calls.find(g);
  return it == st_->token_calls.end() ? 0 : it->second;
}
std::vector<std::string> FakeGoogle::granted() const {
  std::lock_guard lk(mu_);
  return {st_->refresh_tokens.begin(), st_->refresh_tokens.end()};
}
// Faults are tried in the order they were added: a second one for the same requests begins when
// the first is used up.
void FakeGoogle::fault(const std::string& method, const std::string& prefix, Fault f, int times) {
  std::lock_guard lk(mu_);
  st_->faults.push_back({method, prefix, std::move(f), times});
}
void FakeGoogle::answer(const std::string& method, const std::string& prefix, int status, std::string body) {
  std::lock_guard lk(mu_);
  // A later answer for the same request replaces the earlier one.
  std::erase_if(st_->canned, [&](const State::Canned& c) { return c.method == method && c.prefix == prefix; });
  st_->canned.push_back({method, prefix, status, std::move(body)});
}
// Seeding again makes the draws start over, so the same seed and the same order of requests give
// the same faults.
void FakeGoogle::random_faults(RandomFaults f) {
  std::lock_guard lk(mu_);
  st_->random = f;
  st_->rng.seed(f.seed);
}
std::vector<FakeGoogle::Request> FakeGoogle::requests() const {
  std::lock_guard lk(mu_);
  return st_->log;
}
void FakeGoogle::clear_requests() {
  std::lock_guard lk(mu_);
  st_->log.clear();
}
void FakeGoogle::add_message(Message m) {
  std::lock_guard lk(mu_);
  // The id must be recorded before the next line moves the message away.
  st_->record("messagesAdded", m.id);
  st_->messages.push_back(std::move(m));
}
std::optional<FakeGoogle::Message> FakeGoogle::message(const std::string& id) const {
  std::lock_guard lk(mu_);
  if (auto* m = st_->find(id)) return *m;
  return std::nullopt;
}
// Finds the id between the angle brackets, in the header block only, so a message quoted in the
// body cannot match. The header name is matched with exactly this case and spacing; without a
// match the result is empty.
std::string FakeGoogle::message_id_of(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  // The line break put in front lets a Message-ID on the very first line match, and end + 2 keeps
  // the last header's own line break, which the search for the closing bracket needs.
  const std::string block = "\r\n" + (end == std::string::npos ? raw : raw.substr(0, end + 2));
  const auto at = block.find("\r\nMessage-ID: <");
  if (at == std::string::npos) return {};
  // 15 is the length of the searched text: 2 for the line break, 10 for the name, 2 for the colon
  // and space, 1 for the bracket.
  const auto from = at + 15, close = block.find(">\r\n", from);
  return close == std::string::npos ? std::string() : block.substr(from, close - from);
}

std::vector<FakeGoogle::Message> FakeGoogle::messages() const {
  std::lock_guard lk(mu_);
  return st_->messages;
}
void FakeGoogle::remove_message(const std::string& id) {
  std::lock_guard lk(mu_);
  // History is written only if something was erased, so removing an unknown id leaves no trace.
  if (std::erase_if(st_->messages, [&](const Message& m) { return m.id == id; })) st_->record("messagesDeleted", id);
}
void FakeGoogle::forget_history_before(std::uint64_t id) {
  std::lock_guard lk(mu_);
  st_->oldest_history = id;
}
std::uint64_t FakeGoogle::history_id() const {
  std::lock_guard lk(mu_);
  return st_->history_id;
}
std::map<std::string, std::string> FakeGoogle::drafts() const {
  std::lock_guard lk(mu_);
  return st_->drafts;
}

void FakeGoogle::serve_state(httplib::Response& res) {
  std::lock_guard lk(mu_);
  json requests = json::array(), messages = json::array();
  // Each request becomes an array of method, path and fault; the fault is empty when the request
  // was served normally.
  for (const auto& r : st_->log) requests.push_back({r.method, r.path, r.fault});
  for (const auto& m : st_->messages) {
    messages.push_back({{"id", m.id}, {"labels", m.labels}, {"messageId", message_id_of(m.raw)}});
  }
  json_answer(res, 200, {{"requests", requests}, {"messages", messages}, {"drafts", st_->drafts.size()}});
}

// There is no consent page: a valid request is redirected back at once, with a code or with the
// error set by deny_next_authorization.
void FakeGoogle::serve_auth(const httplib::Request& req, httplib::Response& res) {
  const auto redirect = req.get_param_value("redirect_uri");
  if (req.get_param_value("client_id") != client_id || !redirect.starts_with("http://127.0.0.1:") ||
      req.get_param_value("response_type") != "code" || req.get_param_value("code_challenge_method") != "S256" ||
      req.get_param_value("code_challenge").empty()) {
    res.status = 400;
    res.set_content("bad authorisation request", "text/plain");
    return;
  }
  std::string query;
  {
    std::lock_guard lk(mu_);
    if (st_->deny) {
      // The refusal holds for one sign-in; the next one gets a code again.
      st_->deny = false;
      query = "error=access_denied";
    } else {
      const std::string code = "code-" + std::to_string(++st_->issued);
      st_->codes[code] = {req.get_param_value("code_challenge"), redirect};
      query = "code=" + code;
    }
  }
  // The state goes back in both outcomes, since the client uses it to match the answer to its
  // request. It was decoded on arrival and has to be encoded again.
  query += "&state=" + httplib::detail::encode_query_param(req.get_param_value("state"));
  res.set_redirect(redirect + "?" + query);
}

void FakeGoogle::serve_token(const httplib::Request& req, httplib::Response& res) {
  // Sleeping before the lock lets the delays of parallel requests overlap instead of adding up.
  if (latency_.count()) std::this_thread::sleep_for(latency_);
  const auto grant = req.get_param_value("grant_type");
  std::lock_guard lk(mu_);
  // Counted before any check, so scripted and refused requests are included.
  ++st_->token_calls[grant];
  if (st_->token_script) {
    res.status = st_->token_script->first;
    res.set_content(st_->token_script->second, "application/json");
    if (--st_->token_script_left <= 0) st_->token_script.reset();
    return;
  }
  auto refuse = [&](const char* error) { json_answer(res, 400, {{"error", error}}); };
  if (req.get_param_value("client_id") != client_id) return refuse("invalid_client");
  if (client_secret && req.get_param_value("client_secret") != *client_secret) return refuse("invalid_client");
  json out;
  if (grant == "authorization_code") {
    auto it = st_->codes.find(req.get_param_value("code"));
    if (it == st_->codes.end()) return refuse("invalid_grant");
    // Copied, because the erase below invalidates the iterator. The code is used up even if the
    // checks after it fail.
    const auto code = it->second;
    st_->codes.erase(it);  // a code is good once
    if (code.redirect_uri != req.get_param_value("redirect_uri") ||
        s256(req.get_param_value("code_verifier")) != code.challenge)
      return refuse("invalid_grant");
    const std::string rt = "refresh-" + std::to_string(++st_->issued);
    st_->refresh_tokens.insert(rt);
    out["refresh_token"] = rt;
  } else if (grant == "refresh_token") {
    const auto rt = req.get_param_value("refresh_token");
    if (!st_->refresh_tokens.contains(rt)) return refuse("invalid_grant");
    if (st_->rotate) {
      // With rotation on, the old token stops working as soon as it is used; a client that does
      // not keep the new one gets invalid_grant next time.
      st_->refresh_tokens.erase(rt);
      const std::string next = "refresh-" + std::to_string(++st_->issued);
      st_->refresh_tokens.insert(next);
      out["refresh_token"] = next;
    }
  } else {
    return refuse("unsupported_grant_type");
  }
  const std::string at = "access-" + std::to_string(++st_->issued);
  st_->access_tokens.insert(at);
  out["access_token"] = at;
  out["expires_in"] = st_->lifetime;
  out["token_type"] = "Bearer";
  json_answer(res, 200, out);
}

void FakeGoogle::serve_api(const httplib::Request& req, httplib::Response& res) {
  if (latency_.count()) std::this_thread::sleep_for(latency_);
  const std::string target = target_of(req);
  const std::string path = req.path.substr(kApi.size());
  std::string bearer = req.get_header_value("Authorization");
  if (bearer.starts_with("Bearer ")) bearer = bearer.substr(7);
  // Held to the end of the request, so API calls take effect one at a time and in the order of the
  // log.
  std::lock_guard lk(mu_);
  auto& st = *st_;
  // Logged before the token check, so requests() also shows calls that end in 401.
  st.log.push_back({req.method, target, req.body, bearer, std::chrono::steady_clock::now()});
  // Comes before the faults, so a call with a stale token does not use up a scripted fault.
  if (!st.access_tokens.contains(bearer))
    return json_answer(res, 401, {{"error", {{"code", 401}, {"status", "UNAUTHENTICATED"}}}});
  std::optional<Fault> fault;
  for (auto it = st.faults.begin(); it != st.faults.end(); ++it) {
    if (it->method == req.method && target.starts_with(it->prefix)) {
      fault = it->fault;
      // The fault was copied above, and the loop is left right after the erase, because the
      // iterator is no longer valid.
      if (--it->remaining == 0) st.faults.erase(it);
      break;
    }
  }
  // Random faults apply only when no scripted one matched. A setting of 4 fails about one request
  // in four, 1 fails each, and 0 turns it off without drawing a number.
  if (!fault && st.random.fail_one_in && st.rng() % st.random.fail_one_in == 0) fault = Fault{.status = 503};
  if (!fault && st.random.lose_one_in && st.rng() % st.random.lose_one_in == 0) fault = Fault{.lose_answer = true};
  if (fault) st.log.back().fault = fault->drop ? "dropped" : fault->lose_answer ? "lost" : std::to_string(fault->status);
  // A dropped request changes nothing on the server. A lost answer, further down, cuts the
  // connection after the change was made; the client sees the same failure in both cases.
  if (fault && fault->drop) return cut(req, port_);
  if (fault && !fault->lose_answer) {
    res.status = fault->status;
    if (fault->retry_after) res.set_header("Retry-After", *fault->retry_after);
    res.set_content(fault->body, "application/json");
    return;
  }
  // Every path from here on has to end in this call, or a lost answer would reach the client after
  // all.
  auto finish = [&] {
    if (fault && fault->lose_answer) cut(req, port_);
  };
  // A canned answer stands in for the real handling, so a matching POST or DELETE leaves messages
  // and drafts untouched.
  for (const auto& c : st.canned) {
    if (c.method == req.method && target.starts_with(c.prefix)) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
      return finish();
    }
  }
  auto not_found = [&] { json_answer(res, 404, {{"error", {{"code", 404}, {"message", "Not Found"}}}}); };
  // Only "raw" and "metadata" add fields; any other format, "full" included, gives the ids, labels
  // and date alone.
  auto message_json = [&](const Message& m, const std::string& format) {
    json j = {{"id", m.id}, {"threadId", m.thread_id}, {"labelIds", m.labels},
              {"internalDate", std::to_string(m.internal_date)}};
    if (format == "raw") j["raw"] = gmail::base64url_encode(m.raw);
    if (format == "metadata") {
      j["snippet"] = m.snippet;
      json headers = json::array();
      const auto end = m.raw.find("\r\n\r\n");
      std::string_view block(m.raw.data(), end == std::string::npos ? m.raw.size() : end);
      while (!block.empty()) {
        auto nl = block.find("\r\n");
        auto line = block.substr(0, nl);
        block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 2);
        // A folded header line belongs to the value before it: "Subject: a" followed by " b"
        // becomes "a b", with the leading white space kept.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
          headers.back()["value"] = headers.back()["value"].get<std::string>() + std::string(line);
          continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        headers.push_back({{"name", std::string(line.substr(0, colon))}, {"value", std::string(value)}});
      }
      j["payload"] = {{"headers", headers}};
    }
    return j;
  };
  // Builds a message without storing it; that is left to the caller. An empty thread id starts a
  // thread named after the message, and a body that cannot be decoded gives an empty one.
  auto new_message = [&](const std::string& raw_b64, const std::string& thread, std::vector<std::string> labels) {
    Message m;
    m.id = "s" + std::to_string(st.next_id++);
    m.thread_id = thread.empty() ? m.id : thread;
    m.labels = std::move(labels);
    m.raw = base64::decode(raw_b64, base64::Alphabet::Url).value_or("");
    return m;
  };
  const json body = req.body.empty() ? json() : json::parse(req.body, nullptr, false);

  if (req.method == "GET" && path == "profile") {
    json_answer(res, 200, {{"emailAddress", email}, {"historyId", std::to_string(st.history_id)}});
  } else if (req.method == "GET" && path == "labels") {
    json_answer(res, 200, {{"labels", {{{"id", "INBOX"}, {"name", "INBOX"}, {"type", "system"}},
                                       {{"id", "UNREAD"}, {"name", "UNREAD"}, {"type", "system"}},
                                       {{"id", "Label_1"}, {"name", "Work"}, {"type", "user"}}}}});
  } else if (req.method == "GET" && path == "messages") {
    const std::size_t max = number(req.get_param_value("maxResults"), 100);
    const std::size_t from = number(req.get_param_value("pageToken"), 0);
    // Of the search operators only "rfc822msgid:" is understood; any other query lists every message.
    const auto q = req.get_param_value("q");
    json list = json::array();
    const std::size_t n = st.messages.size();
    // The page token counts messages looked at, not matches. With five messages and maxResults=2
    // the pages begin at 0, 2 and 4, and the last has no token because i has reached n.
    std::size_t i = from;
    for (; i < n && list.size() < max; ++i) {
      const auto& m = st.messages[n - 1 - i];  // newest first
      if (q.starts_with("rfc822msgid:") && !has_message_id(m.raw, q.substr(12))) continue;
      list.push_back({{"id", m.id}, {"threadId", m.thread_id}});
    }
    json out = {{"resultSizeEstimate", list.size()}};
    if (!list.empty()) out["messages"] = list;
    if (i < n) out["nextPageToken"] = std::to_string(i);
    json_answer(res, 200, out);
  } else if (req.method == "GET" && path == "history") {
    const auto start = number(req.get_param_value("startHistoryId"), 0);
    // A start older than the kept history gets 404, the sign for a client to sync from scratch.
    // The comma runs finish as well, as in the other early returns.
    if (start < st.oldest_history) return not_found(), finish();
    json records = json::array();
    for (const auto& c : st.history) {
      // Strictly later changes only, so a client that passes the latest id gets an empty answer.
      if (c.id <= start) continue;
      json entry = {{"message", {{"id", c.message}, {"threadId", c.message}}}};
      if (c.kind.starts_with("labels")) entry["labelIds"] = c.labels;
      records.push_back({{"id", std::to_string(c.id)}, {c.kind, json::array({entry})}});
    }
    json out = {{"historyId", std::to_string(st.history_id)}};
    if (!records.empty()) out["history"] = records;
    json_answer(res, 200, out);
  } else if (req.method == "POST" && path == "messages/batchModify") {
    const auto add = body.value("addLabelIds", std::vector<std::string>{});
    const auto remove = body.value("removeLabelIds", std::vector<std::string>{});
    // Unknown ids are passed over, and the whole request still answers 204.
    for (const auto& id : body.value("ids", std::vector<std::string>{})) {
      if (auto* m = st.find(id)) {
        // A message's labels are a set, as at Google: adding one twice keeps one.
        for (const auto& l : add)
          if (std::ranges::find(m->labels, l) == m->labels.end()) m->labels.push_back(l);
        for (const auto& l : remove) std::erase(m->labels, l);
        // Another client's sync reads the change back from the history, as from Gmail's.
        if (!add.empty()) st.record("labelsAdded", id, add);
        // Records the labels as requested, even if the message had none of them.
        if (!remove.empty()) st.record("labelsRemoved", id, remove);
      }
    }
    res.status = 204;
  } else if (req.method == "POST" && path == "messages/send") {
    auto m = new_message(body.value("raw", ""), body.value("threadId", ""), {"SENT"});
    json_answer(res, 200, {{"id", m.id}, {"threadId", m.thread_id}, {"labelIds", m.labels}});
    st.record("messagesAdded", m.id);
    st.messages.push_back(std::move(m));
  } else if ((req.method == "POST" && path == "drafts") || (req.method == "PUT" && path.starts_with("drafts/"))) {
    std::string id;
    // An update keeps the draft id but gets a new message below. Neither is added to messages or
    // history, so drafts show up only in the draft calls.
    if (req.method == "PUT") {
      id = path.substr(7);
      if (!st.drafts.contains(id)) return not_found(), finish();
    } else {
      id = "d" + std::to_string(st.next_id++);
    }
    const auto& msg = body.value("message", json::object());
    auto m = new_message(msg.value("raw", ""), msg.value("threadId", ""), {"DRAFT"});
    st.drafts[id] = m.raw;
    st.draft_messages[id] = m.id;
    json_answer(res, 200, {{"id", id}, {"message", {{"id", m.id}, {"threadId", m.thread_id}}}});
  } else if (req.method == "GET" && path == "drafts") {
    // Only the query the client asks: "rfc822msgid:" and an id, matched in the header block.
    const auto q = req.get_param_value("q");
    json list = json::array();
    // Any other query gives an empty list here, while the message list ignores queries it does not
    // know.
    if (q.starts_with("rfc822msgid:")) {
      for (const auto& [id, raw] : st.drafts) {
        if (has_message_id(raw, q.substr(12)))
          list.push_back({{"id", id}, {"message", {{"id", st.draft_messages[id]}, {"threadId", st.draft_messages[id]}}}});
      }
    }
    json out = {{"resultSizeEstimate", list.size()}};
    if (!list.empty()) out["drafts"] = list;
    json_answer(res, 200, out);
  } else if (req.method == "DELETE" && path.starts_with("drafts/")) {
    if (!st.drafts.erase(path.substr(7))) return not_found(), finish();
    st.draft_messages.erase(path.substr(7));
    res.status = 204;
  } else if (req.method == "POST" && (path.ends_with("/trash") || path.ends_with("/untrash"))) {
    const bool trash = path.ends_with("/trash");
    // Cuts the id out of the middle: in "messages/s1/trash" the last slash is at 11, so two
    // characters are taken from position 9.
    const auto id = path.substr(9, path.rfind('/') - 9);
    auto* m = st.find(id);
    if (!m) return not_found(), finish();
    // Removing the label first keeps it single when a message is trashed twice.
    std::erase(m->labels, std::string("TRASH"));
    if (trash) m->labels.push_back("TRASH");
    st.record(trash ? "labelsAdded" : "labelsRemoved", id, {"TRASH"});
    json_answer(res, 200, message_json(*m, "minimal"));
  } else if (req.method == "GET" && path.starts_with("messages/")) {
    const auto id = path.substr(9);
    // A further slash means a deeper path, such as an attachment, which is answered with 404.
    auto* m = id.find('/') == std::string::npos ? st.find(id) : nullptr;
    if (!m) return not_found(), finish();
    const auto format = req.get_param_value("format");
    json_answer(res, 200, message_json(*m, format.empty() ? "full" : format));
  } else {
    not_found();
  }
  finish();
}

}  // namespace vorlane::support
