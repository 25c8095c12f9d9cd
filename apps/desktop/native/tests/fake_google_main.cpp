// The fake Google (OAuth and Gmail) as a process of its own, for the window tests' sign-in.
//
//   fake_google_server                  prints "origin http://127.0.0.1:PORT", then reads commands:
//   add ID SUBJECT...                   a new inbox message (recorded in the history); answers "ok"
//   requests                            the Gmail requests so far, one JSON array of "METHOD path"
//   granted                             the refresh tokens the token endpoint accepts, one JSON array
//   labels ID                           the message's labels, one JSON array; null for no such message
//   lose METHOD PATH                    the next such request is carried out, then its connection closes
//                                       before the answer; answers "ok"
//   sent                                the Message-IDs of the messages sent, one JSON array
//   drafts                              the number of drafts, one JSON number
//   uploads                             every message sent or uploaded as a draft so far: one JSON array of
//                                       ["METHOD path", raw message]
// It ends when its standard input closes. Client id "fake-client", secret "fake-secret",
// address "Reader@Example.com"; three inbox messages from the last days to start with. Connections are
// kept alive, as Google does. With --faults SEED, 1 in 20 Gmail requests loses its answer after being
// carried out and 1 in 20 is answered 503 (drawn from SEED).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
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

int main(int argc, char** argv) {
  using vorlane::support::FakeGoogle;
  FakeGoogle google(std::chrono::milliseconds(0), FakeGoogle::Connections::KeepAlive);
  google.email = "Reader@Example.com";
  if (argc > 2 && std::string(argv[1]) == "--faults")
    google.random_faults({.seed = std::strtoull(argv[2], nullptr, 10), .lose_one_in = 20, .fail_one_in = 20});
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
    } else if (line.starts_with("lose ")) {
      const auto space = line.find(' ', 5);
      google.fault(line.substr(5, space - 5), line.substr(space + 1), {.lose_answer = true});
      std::cout << "ok" << std::endl;
    } else if (line == "sent") {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& m : google.messages())
        if (std::ranges::find(m.labels, "SENT") != m.labels.end()) out.push_back(FakeGoogle::message_id_of(m.raw));
      std::cout << out.dump() << std::endl;
    } else if (line == "drafts") {
      std::cout << google.drafts().size() << std::endl;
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
        if (auto raw = vorlane::base64::decode(m["raw"].get<std::string>(), vorlane::base64::Alphabet::Url))
          out.push_back({r.method + " " + r.path, *raw});
      }
      std::cout << out.dump() << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}
