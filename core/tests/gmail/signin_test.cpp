/*
 * Runs the sign-in code against real loopback sockets and a fake Google server. A typical test
 * binds a listener, lets `await_redirect` block on a second thread and plays the browser with
 * `get`, then reads the reply with `page`. An accepted redirect still holds the browser's
 * connection, so the tab's request needs a thread of its own: it returns only once the redirect is
 * answered or dropped. The last test leaves the listener aside and checks the lookup of the
 * account's address over HTTP.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gmail/signin.h"
#include "support/fake_google.h"

namespace vorlane::gmail::oauth {
namespace {

// One request to the listener, as a browser sends it: answers everything the listener writes back.
std::string browse(std::uint16_t port, const std::string& request) {
  // If `socket` fails it gives -1, on which `connect` fails as well, so both failures end in the
  // same "<no connection>".
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // The marker keeps two outcomes apart: a refused connection gives "<no connection>", while one
  // that is accepted and closed without a word gives "".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Reads until the listener closes the connection (0) or an error comes (-1). No length is
  // parsed, so this call blocks for as long as the listener keeps the connection open.
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

// The target goes into the request line as it stands, so callers encode it themselves: "c+1" and
// "c%201" reach the listener in just that form.
std::string get(std::uint16_t port, const std::string& target) {
  return browse(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The status line and the page's message.
std::pair<std::string, std::string> page(const std::string& answer) {
  // An answer without a line break is taken whole as the status, so "" gives two empty strings.
  // For "<p>Hi</p>", `p` is 0 and `end` is 5, and the message is the 2 characters from index 3.
  const auto status = answer.substr(0, answer.find("\r\n"));
  const auto p = answer.find("<p>");
  const auto end = answer.rfind("</p>");
  return {status, p == std::string::npos ? "" : answer.substr(p + 3, end - p - 3)};
}

// Splits the query without decoding it, so a test sees the exact escapes that were sent. With
// "a=1&b=2" the first round takes "a=1" and leaves "b=2"; the second finds no '&', takes the rest
// and empties `q`, which ends the loop.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = url.substr(url.find('?') + 1);
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  return out;
}

TEST(SignIn, TheAuthorisationUrlHoldsTheNinePairsInOrder) {
  // The client id holds a space and a slash so that the query encoding shows: it must come out as
  // "id+1%2Fx".
  OAuthConfig config{"id 1/x", "https://accounts.example/o/oauth2/v2/auth", "https://t.example/token", "s"};
  auto pending = prepare_sign_in(config);
  ASSERT_TRUE(pending) << pending.error().display();
  const auto port = std::to_string(pending->listener.port());
  EXPECT_EQ(pending->listener.redirect_uri(), "http://127.0.0.1:" + port);
  ASSERT_TRUE(pending->url.starts_with(config.auth_url + "?")) << pending->url;
  EXPECT_EQ(pending->verifier.size(), 64u);
  EXPECT_EQ(pending->state.size(), 32u);
  using P = std::vector<std::pair<std::string, std::string>>;
  // The pairs are compared as an ordered list, so an added, missing or swapped one fails. Port,
  // state and challenge differ on each run and are therefore taken from `pending` itself.
  EXPECT_EQ(query_pairs(pending->url),
            (P{{"client_id", "id+1%2Fx"},
               {"redirect_uri", "http%3A%2F%2F127.0.0.1%3A" + port},
               {"response_type", "code"},
               {"scope", "https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fgmail.modify"},
               {"state", pending->state},
               {"code_challenge", Pkce::from_verifier(pending->verifier).challenge},
               {"code_challenge_method", "S256"},
               {"access_type", "offline"},
               {"prompt", "consent"}}));
  // Each sign-in draws its own secrets and port.
  auto other = prepare_sign_in(config);
  ASSERT_TRUE(other);
  EXPECT_NE(other->verifier, pending->verifier);
  EXPECT_NE(other->state, pending->state);
  // Both listeners are alive at this point, so they cannot have been given the same port.
  EXPECT_NE(other->listener.port(), pending->listener.port());
}

TEST(SignIn, PkceIsSha256OfTheVerifierInBase64Url) {
  // Checked against an independent SHA-256 and base64url (Python's hashlib and base64).
  EXPECT_EQ(Pkce::from_verifier("dBjftJeZ4CVP-mJ92K27uhbUs2zAQ-kzqR5w1KzJkNM").challenge,
            "MvBtt1ofW9BUTOuEEgTq42dQWWMXv0QHvLceMM6aYlw");
  // 48 bytes are 384 bits, which at six bits a character make exactly 64 characters. No '='
  // padding is needed, and the alphabet check below would reject it.
  auto token = random_token(48);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(SignIn, TheListenerAnswersTheBrowserAndFailsWithItsTexts) {
  struct Case {
    std::string name;
    std::string target;  // STATE stands for the expected state
    // Filled in only for cases that end in an error; the successful ones are checked against the
    // fixed 200 page below.
    std::string status, message;
    std::string error;  // empty: the code "c 1" is answered
  } cases[] = {
      {"code", "/?state=STATE&code=c+1", "", "", ""},
      {"later pair wins", "/?code=x&state=nope&state=STATE&code=c%201", "", "", ""},
      {"cancelled", "/?error=access_denied&state=STATE", "HTTP/1.1 400 Bad Request", "Sign-in was cancelled.",
       "sign-in required: Google refused sign-in: access_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = LoopbackListener::bind();
    ASSERT_TRUE(listener);
    auto target = c.target;
    // The search is case-sensitive, so the lower-case key "state=" is left alone and only the
    // placeholder after it is replaced.
    if (auto at = target.find("STATE"); at != std::string::npos) target.replace(at, 5, "st-code");
    // The lambda uses `listener` by reference. A future from `std::async` waits for its thread
    // when destroyed, and `waited` is declared after `listener`, so even a failed ASSERT joins the
    // thread before the listener goes.
    auto waited =
        std::async(std::launch::async, [&] { return listener->await_redirect("st-code", std::chrono::seconds(30)); });
    // Other requests of the browser (an icon, a request that is not a GET) leave the wait going.
    EXPECT_EQ(page(get(listener->port(), "/favicon.ico")),
              (std::pair<std::string, std::string>{"HTTP/1.1 404 Not Found", "Not found."}));
    // The empty string means the connection was accepted and then closed without an answer.
    EXPECT_EQ(browse(listener->port(), "POST /?code=x&state=st-code HTTP/1.1\r\n\r\n"), "");
    // Nor can another page end the sign-in with a state of its own, or none.
    for (const char* forged : {"/?code=c&state=other", "/?code=c", "/?error=access_denied&state=other"})
      EXPECT_EQ(page(get(listener->port(), forged)),
                (std::pair<std::string, std::string>{"HTTP/1.1 400 Bad Request", "Sign-in failed: state mismatch."}))
          << forged;
    auto answer = std::async(std::launch::async, [&] { return get(listener->port(), target); });
    // The wait ends here only because the last request carries the right state. The same
    // `error=access_denied` with a foreign state was turned away above and ended nothing.
    auto got = waited.get();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      // Both '+' and "%20" decode to a space. In the second case the earlier `code=x` and
      // `state=nope` lose to the pairs that follow them.
      EXPECT_EQ(got->code, "c 1");
      // The tab hears nothing until the caller knows the outcome.
      EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      // Only this call releases the tab's page; `answer.get()` before it would wait for a reply
      // this same thread has yet to send.
      got->browser.answer_signed_in();
      EXPECT_EQ(page(answer.get()), (std::pair<std::string, std::string>{
                                        "HTTP/1.1 200 OK", "Signed in to Vorlane. You can close this tab."}));
    } else {
      // On a refusal the listener answers the tab by itself, so the page arrives without any call
      // from here.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.error);
      EXPECT_EQ(page(answer.get()), (std::pair<std::string, std::string>{c.status, c.message}));
    }
  }
}

TEST(SignIn, AnAcceptedRedirectDroppedUnansweredTellsTheTabItFailed) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener);
  // The request may arrive before `await_redirect` is called: the port is listening since `bind`,
  // and the connection waits in its queue until it is accepted.
  auto answer = std::async(std::launch::async, [&] { return get(listener->port(), "/?code=c&state=s"); });
  {
    // The inner scope destroys `got` unanswered, and that is what sends the failure page. Without
    // the scope `got` would still hold the connection while `answer.get()` waits for it.
    auto got = listener->await_redirect("s", std::chrono::seconds(30));
    ASSERT_TRUE(got);
  }
  const auto [status, message] = page(answer.get());
  EXPECT_EQ(status, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(message.find("Signed in"), std::string::npos) << message;
}

TEST(SignIn, AConnectionThatTricklesIsCutAtItsOwnDeadline) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener);
  // Two limits are at work: 60 seconds for the wait as a whole and 200 milliseconds for any single
  // connection.
  auto waited = std::async(std::launch::async, [&] {
    return listener->await_redirect("s", std::chrono::seconds(60), std::chrono::milliseconds(200));
  });
  // A whole redirect, a byte at a time, each byte well within any one read's patience.
  const std::string request = "GET /?code=drip&state=s HTTP/1.1\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listener->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  bool cut = false;
  // The request has 245 bytes, so at 20 ms each it would need about 4.9 seconds. The 200 ms limit
  // should cut it after roughly ten bytes.
  for (std::size_t i = 0; i < request.size() && !cut; ++i) {
    (void)::send(fd, request.data() + i, 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char c;
    // Looks without blocking whether the other end has closed: 0 is an orderly close and an error
    // such as a reset counts too, while EAGAIN only means that nothing has arrived yet.
    const auto n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    cut = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  ::close(fd);
  EXPECT_TRUE(cut) << "the whole request went through";
  // The listener went back to waiting: the real redirect still arrives.
  auto answer = std::async(std::launch::async, [&] { return get(listener->port(), "/?code=c&state=s"); });
  auto got = waited.get();
  ASSERT_TRUE(got) << got.error().display();
  // "c" and not "drip": nothing of the cut connection is left in the result.
  EXPECT_EQ(got->code, "c");
  got->browser.answer_signed_in();
  EXPECT_EQ(page(answer.get()).first, "HTTP/1.1 200 OK");
}

TEST(SignIn, AStoppedListenerRefusesAtOnceAndEndsItsWait) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener);
  auto waited = std::async(std::launch::async, [&] { return listener->await_redirect("s", std::chrono::seconds(60)); });
  // The other thread may or may not have entered `await_redirect` by now; either way the wait has
  // to end with the same error.
  listener->stopper().stop();
  // Asked before `waited.get()`, so the port has to refuse as soon as `stop` returns, not just
  // once the wait has ended.
  EXPECT_EQ(get(listener->port(), "/?code=c&state=s"), "<no connection>");
  auto got = waited.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::auth("sign-in replaced by another"));
  EXPECT_TRUE(listener->stopper().stopped());
}

TEST(SignIn, NoRedirectWithinTheWaitTimesOut) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener);
  // A steady clock is not moved by changes to the system time. Only the lower bound is checked,
  // since a busy machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  auto got = listener->await_redirect("s", std::chrono::milliseconds(300));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::auth("sign-in timed out"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(SignIn, TheProfileNamesTheAccountInLowerCase) {
  support::FakeGoogle google;
  google.grant("rt");
  auto agent = http::http_agent();
  auto tokens = token_request(*agent, google.oauth(), {{"grant_type", "refresh_token"}, {"refresh_token", "rt"}});
  ASSERT_TRUE(tokens) << tokens.error().display();
  google.email = "Me.Someone@Example.COM";
  auto email = profile_email(*agent, google.api_base(), tokens->access_token);
  ASSERT_TRUE(email) << email.error().display();
  EXPECT_EQ(*email, "me.someone@example.com");

  // A token the server does not know gives a provider error with the HTTP status, not an auth
  // error.
  EXPECT_EQ(profile_email(*agent, google.api_base(), "not-a-token").error(), Error::provider("profile 401"));
  // A 200 answer is not enough: JSON without the address is an error too, not an empty address.
  google.answer("GET", "profile", 200, R"({"historyId": "1"})");
  EXPECT_EQ(profile_email(*agent, google.api_base(), tokens->access_token).error(),
            Error::provider("profile has no emailAddress"));
}

}  // namespace
}  // namespace vorlane::gmail::oauth
