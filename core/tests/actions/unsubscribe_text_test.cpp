/*
 * Checks the text rules behind unsubscribing: reading the mail headers, the stored JSON form, and
 * which URLs, mail addresses and IP addresses are accepted. Most tests pass strings straight to
 * the functions and compare the answers. The last one opens a real socket on this machine and
 * shows that the pinned POST connects to the address it is given, whatever host the URL names.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "actions/unsubscribe.h"
#include "http/http.h"

namespace vorlane::actions {
namespace {

using outbox::percent_decode;
using outbox::public_address;
using outbox::safe_https;
using outbox::single_address;

std::optional<Unsub> parse(std::string_view list, std::optional<std::string_view> post = std::nullopt) {
  return Unsub::parse(list, post);
}
Unsub post(std::string url) { return Unsub{Unsub::Post{std::move(url)}}; }
// The defaults are what parsing fills in when the mailto link gives no subject or body.
Unsub mail(std::string to, std::string subject = "unsubscribe", std::string body = "unsubscribe") {
  return Unsub{Unsub::Mailto{std::move(to), std::move(subject), std::move(body)}};
}

TEST(Unsub, ParseChoosesOneClickThenMailtoAndNeverAPlainLink) {
  const std::string_view one_click = "List-Unsubscribe=One-Click";
  struct Case {
    std::string_view list;
    std::optional<std::string_view> post;
    std::optional<Unsub> want;
  } cases[] = {
      {"<mailto:leave@list.org>, <https://list.org/u/1>", one_click, post("https://list.org/u/1")},
      {"<https://list.org/u/1>,<mailto:leave@list.org>", one_click, post("https://list.org/u/1")},
      {"<https://list.org/u/1>, <mailto:leave@list.org>", std::nullopt, mail("leave@list.org")},
      {"<https://list.org/u/1>, <mailto:leave@list.org>", "list-unsubscribe = ONE-CLICK", post("https://list.org/u/1")},
      {"<https://list.org/u/1>, <mailto:leave@list.org>", "something else", mail("leave@list.org")},
      {"<http://list.org/u/1>", one_click, std::nullopt},
      {"< https://127.0.0.1/u >, <MAILTO:leave@list.org>", one_click, mail("leave@list.org")},
      {"junk <https://list.local/u> <https://[::1]/u> <https://intranet/u> <mailto:a@b.c>", one_click, mail("a@b.c")},
      {"<mailto:leave@list.org?Subject=Stop%20please&body=x>", std::nullopt, mail("leave@list.org", "Stop please", "x")},
      {"<mailto:leave@list.org?subject=a&SUBJECT=b&nothing&x=y>", std::nullopt, mail("leave@list.org", "b")},
      {"<mailto:nobody-here>", std::nullopt, std::nullopt},
      {"<https://list.org/u/1", one_click, std::nullopt},  // no closing bracket: no candidate
      // Exactly one bare address: a decoded list or a header smuggled in is refused.
      {"<mailto:a@x.com%2Cb@y.com>", std::nullopt, std::nullopt},
      {"<mailto:a@x.com,b@y.com>", std::nullopt, std::nullopt},
      {"<mailto:a@x.com%0D%0ABcc:%20c@z.com>", std::nullopt, std::nullopt},
      {"<mailto:Someone%20<a@x.com>>", std::nullopt, std::nullopt},
  };
  // With the one-click header an acceptable https link wins wherever it stands; without it the
  // mailto does. For subject=a followed by SUBJECT=b the result is b, as names ignore case and the
  // last one counts. The address is judged after percent-decoding, so %2C turns into a comma and
  // the list is refused.
  for (const auto& c : cases) EXPECT_EQ(parse(c.list, c.post), c.want) << c.list;
}

TEST(Unsub, JsonFormHasSortedKeysAndRefusesWhatIsIncomplete) {
  EXPECT_EQ(post("https://a.b/").to_json().dump(), R"({"method":"post","url":"https://a.b/"})");
  EXPECT_EQ(mail("a@b.c", "s", "b").to_json().dump(), R"({"body":"b","method":"mailto","subject":"s","to":"a@b.c"})");
  EXPECT_EQ(Unsub::from_json(nlohmann::json::parse(R"({"to":"a@b.c","subject":"s","method":"mailto","body":"b"})")),
            mail("a@b.c", "s", "b"));
  for (const char* bad : {R"({"method":"post"})", R"({"method":"fax","url":"x"})", R"({"url":"https://a.b/"})",
                          R"({"method":"mailto","to":"a@b.c","subject":"s"})", "null", R"({"method":"post","url":3})"}) {
    auto r = Unsub::from_json(nlohmann::json::parse(bad));
    ASSERT_FALSE(r) << bad;
    // An unknown method is the same kind of error as a missing field or a value of the wrong type.
    EXPECT_EQ(r.error().kind(), Error::Kind::Json) << bad;
  }
}

TEST(Unsub, SafeHttpsJudgesTheHostInEveryNotation) {
  for (const char* ok : {"https://list.org/u", "https://user@list.org:8443/u?x#y", "https://LIST.ORG", "https://a.b"})
    EXPECT_TRUE(safe_https(ok)) << ok;
  // Several of these spell the same loopback address: 0177 is octal for 127, and 2130706433 is 127
  // * 16777216 + 1, that is 127.0.0.1. The scheme has to be in lower case.
  for (const char* bad : {"http://list.org/u", "HTTPS://list.org/u", "https://", "https:///x", "https://1.2.3.4/",
                          "https://127.1/", "https://0x7f.0.0.1/", "https://0177.0.0.1/", "https://2130706433/",
                          "https://127.0.0.1./", "https://[::1]/", "https://localhost/", "https://a.localhost/",
                          "https://printer.local/", "https://intranet/", "https://list.org@10.0.0.1/",
                          "https://x@127.1:443/"})
    EXPECT_FALSE(safe_https(bad)) << bad;
}

TEST(Unsub, PercentDecodingAndAddresses) {
  EXPECT_EQ(percent_decode("100%"), "100%");
  // An escape that is cut short or not hex is kept as it stands.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // A plus stays a plus and is not read as a space, unlike in form data.
  EXPECT_EQ(percent_decode("%2b+%2B%41"), "+++A");
  // A lone byte FF is not valid UTF-8 and becomes the replacement character U+FFFD.
  EXPECT_EQ(percent_decode("%ff"), "\xEF\xBF\xBD");
  for (const char* ok : {"a@b.c", "first.last+tag@sub.example.org", "user@localhost"}) EXPECT_TRUE(single_address(ok)) << ok;
  for (const char* bad : {"", "a", "@b.c", "a@", "a@b@c", "a @b.c", "a@b.c,d@e.f", "a@b.c\r\nBcc: d@e.f", "a..b@c.d",
                          "\"x\"@b.c", "<a@b.c>", "A <a@b.c>"})
    EXPECT_FALSE(single_address(bad)) << bad;
}

TEST(Unsub, PublicAddressesOnly) {
  for (const char* ok : {"93.184.216.34", "8.8.8.8", "100.63.255.255", "2606:4700::1111", "::ffff:8.8.8.8",
                         "2001:4860:4860::8888", "64:ff9b:2::1", "2003::1"})
    EXPECT_TRUE(public_address(ok)) << ok;
  for (const char* bad : {"127.0.0.1", "10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254",
                          "100.64.0.1", "0.0.0.0", "224.0.0.1", "255.255.255.255", "::", "::1", "fe80::1", "fc00::1",
                          "fd12:3456::1", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::127.0.0.1",
                          "64:ff9b::a00:1", "not an address", "127.1",
                          // Prefixes that reach an IPv4 address by way of a relay or a translator.
                          "64:ff9b:1::a00:1", "64:ff9b:1:ffff::8.8.8.8", "2002:7f00:1::1", "2002:808:808::1",
                          "2001::1", "2001:0:4136:e378:8000:63bf:3fff:fdd2", "::ffff:0:127.0.0.1", "::ffff:0:8.8.8.8"})
    EXPECT_FALSE(public_address(bad)) << bad;
}

// A listener on every local address that notes the address each connection was made to.
struct Listener {
  int fd = -1;
  int port = 0;
  std::mutex mu;
  std::vector<std::string> reached;
  std::atomic<bool> done{false};
  std::thread t;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // Port 0 in the zeroed address lets the system pick a free port, which is read back here.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 8);
    t = std::thread([this] {
      for (;;) {
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0 || done) {
          if (c >= 0) close(c);
          return;
        }
        sockaddr_in to{};
        socklen_t n = sizeof to;
        // On the accepted socket this gives the local address the client connected to, not the
        // wildcard the listener is bound to.
        getsockname(c, reinterpret_cast<sockaddr*>(&to), &n);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
        {
          std::lock_guard lk(mu);
          // Noted before the close below, and it is the close that makes the client's call fail,
          // so the entry is there when the test looks.
          reached.emplace_back(text);
        }
        close(c);  // no TLS: the handshake fails, which is all the request needs to show
      }
    });
  }
  ~Listener() {
    // done is set before accept() is woken, and the thread is joined while the members it uses
    // still exist. Destroying a std::thread unjoined would end the program.
    done = true;
    shutdown(fd, SHUT_RDWR);
    close(fd);
    t.join();
  }
};

TEST(Unsub, PinnedPostConnectsToTheVettedAddressOnly) {
  Listener l;
  const http::Body body{"application/x-www-form-urlencoded", "List-Unsubscribe=One-Click"};
  const auto port = std::to_string(l.port);
  // A name no resolver knows reaches the pinned address: it is never looked up.
  EXPECT_FALSE(http::post_pinned("https://list.invalid:" + port + "/u", "127.0.0.1", body, std::chrono::seconds(30), 1024));
  // Even a URL naming another address is taken to the pinned one.
  EXPECT_FALSE(http::post_pinned("https://127.0.0.2:" + port + "/u", "127.0.0.1", body, std::chrono::seconds(30), 1024));
  {
    std::lock_guard lk(l.mu);
    // Both posts fail for want of TLS, so the proof is in this list. Exactly two entries also mean
    // one connection for each post, with no second try.
    EXPECT_EQ(l.reached, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  }
  // The host comes back in one plain form: hex octets as decimal, letters in lower case, the port
  // dropped.
  EXPECT_EQ(http::url_host("https://0x7f.0.0.1/x"), "127.0.0.1");
  EXPECT_EQ(http::url_host("https://List.Example.ORG:8443/x"), "list.example.org");
}

}  // namespace
}  // namespace vorlane::actions
