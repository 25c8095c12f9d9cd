// The fake Google (OAuth and Gmail) as a process of its own, for the window tests' sign-in.
//
//   fake_google_server                  prints "origin http://127.0.0.1:PORT", then reads commands:
//   add ID SUBJECT...                   a new inbox message (recorded in the history); answers "ok"
//   requests                            the Gmail requests so far, one JSON array of "METHOD path"
//   granted                             the refresh tokens the token endpoint accepts, one JSON array
//   labels ID                           the message's labels, one JSON array; null for no such message
//   uploads                             every message sent or uploaded as a draft so far: one JSON array of
//                                       ["METHOD path", raw message]
// It ends when its standard input closes. Client id "fake-client", secret "fake-secret",
// address "Reader@Example.com"; three inbox messages from the last days to start with.
#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "gmail/codec.h"
#include "support/fake_google.h"

namespace {

vorlane::support::FakeGoogle::Message message(const std::string& id, const std::string& subject,
                                              std::chrono::hours age) {
  const auto at = std::chrono::system_clock::now() - age;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::string raw = "From: Ada <ada@example.com>\r\nTo: reader@example.com\r\nSubject: " + subject +
                    "\r\nMessage-ID: <" + id + "@example.com>\r\nDate: Thu, 17 Dec 2026 09:00:00 +0000\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\nHello from " + id + ".\r\n";
  return {id, id, {"INBOX", "UNREAD"}, std::move(raw), ms, "Hello from " + id};
}

}  // namespace

int main() {
  vorlane::support::FakeGoogle google;
  google.email = "Reader@Example.com";
  google.add_message(message("m1", "Quarterly figures", std::chrono::hours(50)));
  google.add_message(message("m2", "Lunch on Friday", std::chrono::hours(26)));
  google.add_message(message("m3", "Welcome aboard", std::chrono::hours(2)));
  std::cout << "origin " << google.origin() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("add ")) {
      const auto space = line.find(' ', 4);
      google.add_message(message(line.substr(4, space - 4), line.substr(space + 1), std::chrono::hours(0)));
      std::cout << "ok" << std::endl;
    } else if (line == "requests") {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& r : google.requests()) out.push_back(r.method + " " + r.path);
      std::cout << out.dump() << std::endl;
    } else if (line == "granted") {
      std::cout << nlohmann::json(google.granted()).dump() << std::endl;
    } else if (line.starts_with("labels ")) {
      const auto m = google.message(line.substr(7));
      std::cout << (m ? nlohmann::json(m->labels) : nlohmann::json()).dump() << std::endl;
    } else if (line == "uploads") {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& r : google.requests()) {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        if (!body.is_object()) continue;
        const auto& m = body.contains("message") ? body["message"] : body;
        if (!m.is_object() || !m.contains("raw") || !m["raw"].is_string()) continue;
        if (auto raw = vorlane::gmail::base64url_decode(m["raw"].get<std::string>()))
          out.push_back({r.method + " " + r.path, *raw});
      }
      std::cout << out.dump() << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
