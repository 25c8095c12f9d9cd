#pragma once
// A fake of Google's OAuth and Gmail endpoints on 127.0.0.1, for the Gmail client's tests and benchmarks.
//
//   support::FakeGoogle google;                       // listens on an ephemeral port
//   auto cfg = google.oauth();                        // an OAuthConfig pointing at it
//   google.grant("rt-1");                             // a refresh token the token endpoint accepts
//   google.add_message({.id = "m1", .thread_id = "t1", .raw = "Subject: x\r\n\r\nhi"});
//   google.fault("GET", "messages/m1", {.status = 503}, 2);   // the next two matching requests fail
//   google.answer("GET", "labels", 200, R"({"labels": 5})");  // a scripted answer, for every request (until
//                                                              // the next answer for the same request)
//   google.random_faults({.seed = 7, .lose_one_in = 20, .fail_one_in = 20});  // faults drawn per request
//
// GET /fake/state answers what a client cannot see through the API, for a benchmark talking to the fake
// in another process: {"requests": [[method, path, fault]...], "messages": [{"id", "labels",
// "messageId"}...], "drafts": count}.
//
// Connections are closed after each answer unless the server keeps them alive (Connections::KeepAlive), as
// Google does; only then does a client meet a reused connection that dies under its request.
//
// OAuth: the authorisation endpoint redirects to the loopback redirect_uri with a code and the state; the
// token endpoint exchanges a code (checking client, redirect_uri and the PKCE S256 verifier) and refreshes
// tokens. Gmail paths are matched relative to /gmail/v1/users/me/, with their query.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmail/oauth.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vorlane::support {

class FakeGoogle {
 public:
  struct Fault {
    int status = 0;                          // answered instead of the real answer
    std::string body;
    std::optional<std::string> retry_after;  // a Retry-After header
    // The connection closes before any byte of an answer: with nothing done, or after carrying it out.
    bool drop = false;
    bool lose_answer = false;
  };
  // Faults drawn for every Gmail request from a generator of its own: 1 in `fail_one_in` is answered 503
  // without being carried out, 1 in `lose_one_in` of the others loses its answer (0: never).
  struct RandomFaults {
    std::uint64_t seed = 1;
    std::uint32_t lose_one_in = 0;
    std::uint32_t fail_one_in = 0;
  };
  enum class Connections { CloseEach, KeepAlive };
  struct Request {
    std::string method;
    std::string path;  // relative to the API base, with the query; or the absolute path outside it
    std::string body;
    std::string bearer;
    std::chrono::steady_clock::time_point at;
    std::string fault;  // "503", "lost" (carried out, answer lost), "dropped" (not carried out), or empty
  };
  struct Message {
    std::string id;
    std::string thread_id;
    std::vector<std::string> labels;
    std::string raw;
    std::int64_t internal_date = 0;
    std::string snippet;
  };

  explicit FakeGoogle(std::chrono::milliseconds latency = std::chrono::milliseconds(0),
                      Connections connections = Connections::CloseEach);
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  std::string origin() const;    // http://127.0.0.1:PORT
  std::string api_base() const;  // origin + /gmail/v1/users/me
  gmail::OAuthConfig oauth() const;

  std::string client_id = "fake-client";
  std::optional<std::string> client_secret = "fake-secret";
  std::string email = "me@example.com";

  // A refresh token the token endpoint accepts.
  void grant(const std::string& refresh_token);
  // Access tokens live this long (expires_in of every answer).
  void set_access_lifetime(std::uint64_t seconds);
  // Refreshes answer a new refresh token, which replaces the old one.
  void rotate_refresh_tokens(bool on);
  // Every access token issued so far is rejected with 401 from now on.
  void expire_access_tokens();
  // The user took the app's access back: every refresh and access token issued so far is refused.
  void revoke_tokens();
  // The next authorisation redirects with error=access_denied instead of a code.
  void deny_next_authorization();
  // The next `times` token requests are answered with this instead (status and body as given).
  void token_answer(int status, std::string body, int times = 1);
  std::size_t token_calls(const std::string& grant_type) const;
  std::vector<std::string> granted() const;  // refresh tokens currently accepted

  void fault(const std::string& method, const std::string& path_prefix, Fault f, int times = 1);
  void answer(const std::string& method, const std::string& path_prefix, int status, std::string body);
  void random_faults(RandomFaults f);
  std::vector<Request> requests() const;  // Gmail requests, in arrival order
  void clear_requests();

  void add_message(Message m);
  std::optional<Message> message(const std::string& id) const;
  std::vector<Message> messages() const;  // oldest first; sent ones carry the label "SENT"
  // The Message-ID in the message's header block, without angle brackets; empty when it has none.
  static std::string message_id_of(const std::string& raw);
  // The message is deleted from the mailbox, as by another client.
  void remove_message(const std::string& id);
  // History ids up to this one (exclusive) answer 404.
  void forget_history_before(std::uint64_t id);
  std::uint64_t history_id() const;
  std::map<std::string, std::string> drafts() const;  // draft id -> raw message

 private:
  struct State;
  void serve_api(const httplib::Request& req, httplib::Response& res);
  void serve_token(const httplib::Request& req, httplib::Response& res);
  void serve_auth(const httplib::Request& req, httplib::Response& res);
  void serve_state(httplib::Response& res);
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<State> st_;
  mutable std::mutex mu_;
  std::thread thread_;
  int port_ = 0;
  std::chrono::milliseconds latency_;
};

}  // namespace vorlane::support
