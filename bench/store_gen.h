#pragma once
// A synthetic two-account mailbox for the store benchmarks, written through the real ingest.
//
//   StoreGen gen;                                   // 100,000 messages in 30,000 threads, oldest first
//   while (!gen.done()) batch.push_back(gen.next());
//   auto path = cached_store();                     // the whole mailbox ingested once, kept in /tmp
//
// The mailbox is a pure function of the seed: thread 0 is a 500-message list thread spread over the
// whole period, every other thread has at most 100 messages (replies favour recent threads). Accounts
// hold 65% and 35% of the threads. Messages are plain, plain + HTML alternatives, HTML only (receipts),
// some with attachments, some with encoded-word headers and quoted-printable UTF-8 bodies; labels are
// INBOX (threads not archived), UNREAD (mostly recent mail), STARRED, SENT, TRASH, SPAM and user labels.
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked.h"
#include "base/mutex.h"
#include "provider/provider.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/ingest.h"
#include "store/mail.h"
#include "store/checkpoint.h"
#include "store/schema.h"

namespace vorlane::bench {

inline constexpr int kMessages = 100'000;
inline constexpr int kThreads = 30'000;
inline constexpr int kLongThread = 500;                    // messages of thread 0
inline constexpr int kMaxThread = 100;                     // messages of any other thread
inline constexpr int kBatch = 25;                          // messages per parse unit (a quick sync step)
inline constexpr std::int64_t kStart = 1'672'531'200'000;  // 2023-01-01 UTC
inline constexpr std::int64_t kSpan = 3LL * 365 * 86'400'000;

struct GenMessage {
  int account = 0;  // 0 or 1
  RawMessage raw;
};

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }
  template <class C>
  const auto& pick(const C& c) {
    return c[below(std::size(c))];
  }

 private:
  std::uint64_t s_;
};

namespace gen_detail {

inline constexpr std::string_view kWords[] = {
    "the",       "meeting",  "project",  "update", "we",       "should",   "review",    "numbers",     "before",
    "friday",    "and",      "please",   "send",   "me",       "the",      "latest",    "draft",       "budget",
    "for",       "next",     "quarter",  "looks",  "good",     "thanks",   "again",     "for",         "your",
    "help",      "with",     "this",     "I",      "think",    "it",       "would",     "be",          "better",
    "if",        "we",       "moved",    "call",   "to",       "Tuesday",  "afternoon", "schedule",    "release",
    "notes",     "customer", "feedback", "was",    "mostly",   "positive", "but",       "some",        "issues",
    "remain",    "open",     "team",     "lunch",  "invoice",  "attached", "shipping",  "order",       "confirmed",
    "delivery",  "expected", "within",   "three",  "days",     "weekly",   "digest",    "articles",    "you",
    "might",     "like",     "read",     "more",   "about",    "design",   "systems",   "performance", "database",
    "index",     "query",    "latency",  "travel", "plans",    "Lisbon",   "flight",    "hotel",       "booking",
    "reference", "contract", "signed",   "legal",  "approval", "pending",  "vu",        "Paulo"};
// Drawn for about one word in fifty, so most text is ASCII and some is not.
inline constexpr std::string_view kIntlWords[] = {"café",   "naïve",  "Zürich", "Größe",  "über", "déjà",
                                                  "résumé", "entrée", "São",    "Kraków", "Ærø",  "Łódź"};
inline constexpr std::string_view kFirst[] = {
    "Anna", "Ben",  "Chloé", "David", "Emma", "Farid", "Greta", "Hiro",   "Ines",   "Jonas", "Katarzyna", "Luis", "Mia",
    "Noah", "Olga", "Pavel", "Quinn", "Rosa", "Søren", "Tomás", "Ursula", "Vikram", "Wen",   "Yusuf",     "Zoë"};
inline constexpr std::string_view kLast[] = {
    "Andersen", "Becker",   "Costa", "Dubois", "Eriksson", "Fischer", "García", "Hansen", "Ivanova",
    "Jensen",   "Kowalski", "Lund",  "Müller", "Nakamura", "Okafor",  "Petrov", "Quist",  "Rossi",
    "Schmidt",  "Tanaka",   "Ueda",  "Varga",  "Weber",    "Yilmaz",  "Zhang"};
inline constexpr std::string_view kDomains[] = {"example.com",  "example.org",    "acme.example", "mail.example",
                                                "corp.example", "studio.example", "uni.example"};
inline constexpr std::string_view kSenders[] = {"news",   "digest",  "updates", "billing",
                                                "orders", "noreply", "alerts",  "notifications"};
inline constexpr std::string_view kUserLabels[] = {"Label_1", "Label_2", "Label_3", "Label_4",  "Label_5",  "Label_6",
                                                   "Label_7", "Label_8", "Label_9", "Label_10", "Label_11", "Label_12"};
inline constexpr std::string_view kMe[] = {"me@work.example", "me@home.example"};

inline bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline std::string base64(std::string_view in, bool wrap) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(in.size() * 4 / 3 + in.size() / 38 + 8);
  std::size_t line = 0;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::uint32_t b0 = static_cast<unsigned char>(in[i]);
    const std::uint32_t b1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
    const std::uint32_t b2 = i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0;
    const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
    if (wrap && (line += 4) == 76) {
      out += "\r\n";
      line = 0;
    }
  }
  if (wrap && line) out += "\r\n";
  return out;
}

// RFC 2047 B-encoding when the text is not ASCII.
inline std::string encoded_word(std::string_view s) {
  if (ascii(s)) return std::string(s);
  return "=?UTF-8?B?" + base64(s, false) + "?=";
}

inline std::string quoted_printable(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t col = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += "\r\n";
      ++i;
      col = 0;
      continue;
    }
    std::string piece;
    if ((c >= 33 && c <= 126 && c != '=') || c == ' ')
      piece = static_cast<char>(c);
    else
      piece = {'=', hex[c >> 4], hex[c & 15]};
    if (col + piece.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += piece;
    col += piece.size();
  }
  return out;
}

inline std::string hex8(std::uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(v));
  return buf;
}

inline std::string rfc_date(std::int64_t ms) {
  const std::time_t t = ms / 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

}  // namespace gen_detail

class StoreGen {
 public:
  enum Kind : std::uint8_t { Conversation, Newsletter, Notification, Receipt };

  explicit StoreGen(std::uint64_t seed = 7, int messages = kMessages, int threads = kThreads)
      : seed_(seed), messages_(messages), threads_(threads) {
    plan_.reserve(static_cast<std::size_t>(threads));
  }

  bool done() const { return i_ >= messages_; }
  int index() const { return i_; }

  GenMessage next() {
    using namespace gen_detail;
    const int i = i_++;
    const int t = thread_for(i);
    Thread& th = plan_[static_cast<std::size_t>(t)];
    Rng r(seed_ * 1'000'003 + static_cast<std::uint64_t>(i));
    const std::int64_t date = kStart + kSpan * i / messages_ + static_cast<std::int64_t>(r.below(600'000));
    const int pos = th.count++;

    GenMessage out;
    out.account = th.account;
    RawMessage& raw = out.raw;
    raw.id = "m" + hex8(static_cast<std::uint64_t>(i) + 1);
    raw.thread_id = "t" + hex8(static_cast<std::uint64_t>(t) + 1);
    raw.internal_date = date;

    const bool from_me = th.kind == Conversation && pos > 0 && r.chance(0.3);
    const std::string me(kMe[th.account]);
    std::string from_name = from_me ? "Me Myself" : th.from_name;
    std::string from_addr = from_me ? me : th.from_addr;
    std::string to = from_me ? th.from_addr : me;

    // Labels: the thread's own (archived, starred, user label, bin) and the message's (unread, sent).
    auto& labels = raw.label_ids;
    const bool recent = i > messages_ * 95 / 100;
    if (from_me) {
      labels.emplace_back("SENT");
    } else {
      if (!th.archived && !th.spam) labels.emplace_back("INBOX");
      if (r.chance(recent ? 0.6 : 0.03)) labels.emplace_back("UNREAD");
    }
    if (th.starred && pos == 0) labels.emplace_back("STARRED");
    if (th.user_label >= 0) labels.emplace_back(kUserLabels[th.user_label]);
    if (th.trashed) labels.emplace_back("TRASH");
    if (th.spam) labels.emplace_back("SPAM");

    // Body text; replies quote the start of the previous message.
    std::string text = paragraphs(r, th.kind == Conversation ? 1 + static_cast<int>(r.below(4)) : 3);
    if (pos > 0 && th.kind == Conversation) {
      text += "\r\nOn " + rfc_date(date - 3'600'000) + ", " + th.from_name + " wrote:\r\n";
      for (int q = 0; q < 4; ++q) text += "> " + sentence(r) + "\r\n";
    }

    std::string subject = th.subject;
    if (pos > 0 && th.kind == Conversation) subject = "Re: " + subject;

    std::string h;
    h.reserve(1024);
    h += "Return-Path: <" + from_addr + ">\r\n";
    h += "Received: from mx.example (mx.example [192.0.2.1]) by mx.google.com; " + rfc_date(date) + "\r\n";
    if (!from_me && r.chance(0.7)) {
      const std::string domain = from_addr.substr(from_addr.find('@') + 1);
      h += "Authentication-Results: mx.google.com;\r\n       dkim=pass header.i=@" + domain +
           ";\r\n       spf=pass smtp.mailfrom=" + from_addr + ";\r\n       dmarc=pass header.from=" + domain + "\r\n";
    }
    h += "From: " + encoded_word(from_name) + " <" + from_addr + ">\r\n";
    h += "To: " + to + "\r\n";
    if (th.kind == Conversation && r.chance(0.25))
      h += "Cc: " + encoded_word(std::string(r.pick(kFirst))) + " <cc" + std::to_string(r.below(50)) + "@" +
           std::string(r.pick(kDomains)) + ">, team@" + std::string(r.pick(kDomains)) + "\r\n";
    h += "Subject: " + encoded_word(subject) + "\r\n";
    h += "Date: " + rfc_date(date) + "\r\n";
    const std::string msg_id = "<" + raw.id + "." + std::to_string(seed_) + "@gen.example>";
    h += "Message-ID: " + msg_id + "\r\n";
    if (pos > 0) {
      h += "In-Reply-To: " + th.last_id + "\r\n";
      h += "References: " + th.root_id + (th.last_id != th.root_id ? " " + th.last_id : "") + "\r\n";
    } else {
      th.root_id = msg_id;
    }
    th.last_id = msg_id;
    if (th.kind == Newsletter) {
      h += "List-Unsubscribe: <mailto:unsubscribe@" + th.from_addr.substr(th.from_addr.find('@') + 1) + ">, <https://" +
           th.from_addr.substr(th.from_addr.find('@') + 1) + "/unsubscribe?u=" + hex8(r.next()) +
           ">\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nPrecedence: bulk\r\n";
    }
    if (th.kind == Notification) h += "Auto-Submitted: auto-generated\r\n";
    h += "MIME-Version: 1.0\r\n";

    // Body structure by kind: conversations are plain or alternative, mail from services has HTML.
    const bool html_too = th.kind != Conversation || r.chance(0.5);
    const bool html_only = th.kind == Receipt;
    const bool attach = (th.kind == Conversation && r.chance(0.1)) || (th.kind == Receipt && r.chance(0.3));
    std::string body;
    if (html_only)
      body = html_part(r, text, th.kind);
    else if (html_too)
      body = alternative(r, text, th.kind, i);
    else
      body = plain_part(text);
    if (attach) {
      const std::string b = "mixed-" + hex8(static_cast<std::uint64_t>(i));
      std::string mixed = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + body +
                          "\r\n--" + b + "\r\n" + attachment_part(r) + "\r\n--" + b + "--\r\n";
      body = std::move(mixed);
    }
    raw.raw = h + body;
    return out;
  }

 private:
  struct Thread {
    int account = 0;
    Kind kind = Conversation;
    bool archived = false, starred = false, trashed = false, spam = false;
    int user_label = -1;
    int count = 0;
    std::string subject, from_name, from_addr, root_id, last_id;
  };

  // Which thread message i belongs to: thread 0 takes every (messages / 500)th message; the others start
  // at an even rate and take replies, favouring recent threads.
  int thread_for(int i) {
    if (plan_.empty()) start(i);
    const int stride = std::max(1, messages_ / kLongThread);
    if (i % stride == 0 && plan_[0].count < kLongThread) return 0;
    const std::int64_t rest_msgs = std::max(1, messages_ - std::min(messages_, kLongThread));
    const std::int64_t j = rest_index_++;
    const std::int64_t due = ((j + 1) * (threads_ - 1) + rest_msgs - 1) / rest_msgs;
    const int n = static_cast<int>(plan_.size());
    if (n - 1 < due) return start(i);
    Rng r(seed_ ^ (static_cast<std::uint64_t>(i) << 20));
    for (int tries = 0; tries < 8; ++tries) {
      const double u = r.unit();
      const int t = n - 1 - static_cast<int>((n - 1) * u * u * u * u);
      if (t >= 1 && plan_[static_cast<std::size_t>(t)].count < kMaxThread) return t;
    }
    for (int t = n - 1; t >= 1; --t)
      if (plan_[static_cast<std::size_t>(t)].count < kMaxThread) return t;
    return start(i);
  }

  // A new thread, first seen at message i.
  int start(int i) {
    using namespace gen_detail;
    const int t = static_cast<int>(plan_.size());
    Rng r(seed_ * 7919 + static_cast<std::uint64_t>(t));
    Thread th;
    th.account = r.chance(0.65) ? 0 : 1;
    const double k = r.unit();
    th.kind = t == 0 ? Newsletter : k < 0.5 ? Conversation : k < 0.75 ? Newsletter : k < 0.9 ? Notification : Receipt;
    // Older mail is archived more often.
    th.archived = r.chance(0.08 + 0.15 * (1.0 - static_cast<double>(i) / messages_));
    th.starred = r.chance(0.04);
    th.trashed = r.chance(0.01);
    th.spam = th.kind == Newsletter && r.chance(0.02);
    if (r.chance(0.25)) th.user_label = static_cast<int>(r.below(std::size(kUserLabels)));
    if (t == 0) th.archived = false;
    const std::string domain(r.pick(kDomains));
    if (th.kind == Conversation) {
      th.from_name = std::string(r.pick(kFirst)) + " " + std::string(r.pick(kLast));
      th.from_addr = "user" + std::to_string(r.below(2000)) + "@" + domain;
      th.subject = sentence(r, 3 + static_cast<int>(r.below(5)), false);
    } else {
      const std::string who(r.pick(kSenders));
      th.from_name = "The " + std::string(r.pick(kLast)) + " " + who;
      th.from_addr = who + "@" + std::to_string(r.below(300)) + "." + domain;
      th.subject = (th.kind == Receipt ? "Your receipt #" + std::to_string(r.below(1'000'000)) + ": " : std::string()) +
                   sentence(r, 4 + static_cast<int>(r.below(4)), false);
    }
    if (t == 0) th.subject = "[dev-list] Weekly build status";
    plan_.push_back(std::move(th));
    return t;
  }

  static std::string sentence(Rng& r, int words = 0, bool stop = true) {
    if (!words) words = 6 + static_cast<int>(r.below(12));
    std::string s;
    for (int w = 0; w < words; ++w) {
      if (w) s += ' ';
      std::string_view word = r.chance(0.02) ? r.pick(gen_detail::kIntlWords) : r.pick(gen_detail::kWords);
      if (w == 0 && !word.empty() && word[0] >= 'a' && word[0] <= 'z') {
        s += static_cast<char>(word[0] - 32);
        s += word.substr(1);
      } else {
        s += word;
      }
    }
    if (stop) s += '.';
    return s;
  }

  static std::string paragraphs(Rng& r, int n) {
    std::string out;
    for (int p = 0; p < n; ++p) {
      const int sentences = 2 + static_cast<int>(r.below(5));
      std::string para;
      for (int s = 0; s < sentences; ++s) {
        if (s) para += ' ';
        para += sentence(r);
      }
      // Lines of at most about 72 bytes, as mail clients write them.
      std::size_t start = 0;
      for (std::size_t k = 0; k < para.size(); ++k) {
        if (para[k] == ' ' && k - start > 72) {
          out.append(para, start, k - start);
          out += "\r\n";
          start = k + 1;
        }
      }
      out.append(para, start, std::string::npos);
      out += "\r\n\r\n";
    }
    return out;
  }

  static std::string plain_part(const std::string& text) {
    if (gen_detail::ascii(text)) return "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + text;
    return "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           gen_detail::quoted_printable(text);
  }

  static std::string html_of(Rng& r, const std::string& text, Kind kind) {
    std::string html =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>body{font-family:Helvetica,Arial,sans-serif;"
        "color:#222}.btn{background:#1a73e8;color:#fff;padding:8px 16px;border-radius:4px}</style></head><body>";
    if (kind != Conversation) {
      html +=
          "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr><td align=\"center\">"
          "<img src=\"https://cdn.example/logo.png\" width=\"120\" height=\"40\" alt=\"Logo\"></td></tr>";
    }
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find("\r\n\r\n", start);
      if (end == std::string::npos) end = text.size();
      std::string para = text.substr(start, end - start);
      for (auto& c : para)
        if (c == '\r' || c == '\n') c = ' ';
      if (kind != Conversation) html += "<tr><td style=\"padding:12px 24px;font-size:15px\">";
      html += "<p>" + para + "</p>";
      if (kind != Conversation) html += "</td></tr>";
      start = end + 4;
    }
    if (kind == Newsletter) {
      for (int a = 0; a < 6; ++a) {
        html += "<tr><td style=\"padding:8px 24px\"><h3><a href=\"https://news.example/a/" +
                gen_detail::hex8(r.next()) + "?utm_source=mail\">" + sentence(r, 6, false) + "</a></h3><p>" +
                sentence(r) + " " + sentence(r) + "</p></td></tr>";
      }
    }
    if (kind != Conversation) {
      html +=
          "<tr><td align=\"center\"><a class=\"btn\" href=\"https://svc.example/open?id=" + gen_detail::hex8(r.next()) +
          "\">Open</a></td></tr><tr><td style=\"font-size:11px;color:#888\">You receive this mail because "
          "you signed up. <a href=\"https://svc.example/unsubscribe\">Unsubscribe</a></td></tr></table>"
          "<img src=\"https://track.example/o.gif?u=" +
          gen_detail::hex8(r.next()) + "\" width=\"1\" height=\"1\">";
    }
    html += "</body></html>";
    return html;
  }

  static std::string html_part(Rng& r, const std::string& text, Kind kind) {
    std::string html = html_of(r, text, kind);
    // Lines end after a tag once they are long, never inside a UTF-8 sequence.
    std::string wrapped;
    std::size_t line = 0;
    for (char c : html) {
      wrapped += c;
      if (++line > 500 && c == '>') {
        wrapped += "\r\n";
        line = 0;
      }
    }
    wrapped += "\r\n";
    if (gen_detail::ascii(wrapped)) return "Content-Type: text/html; charset=us-ascii\r\n\r\n" + wrapped;
    return "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           gen_detail::quoted_printable(wrapped);
  }

  static std::string alternative(Rng& r, const std::string& text, Kind kind, int i) {
    const std::string b = "alt-" + gen_detail::hex8(static_cast<std::uint64_t>(i));
    return "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + plain_part(text) +
           "\r\n--" + b + "\r\n" + html_part(r, text, kind) + "\r\n--" + b + "--\r\n";
  }

  static std::string attachment_part(Rng& r) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes{
        {{"application/pdf", "pdf"},
         {"image/jpeg", "jpg"},
         {"image/png", "png"},
         {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"}}};
    const auto& [type, ext] = r.pick(kTypes);
    std::string data(2048 + r.below(30'000), '\0');
    for (std::size_t k = 0; k < data.size(); k += 8) {
      const std::uint64_t v = r.next();
      for (std::size_t b = 0; b < 8 && k + b < data.size(); ++b) data[k + b] = static_cast<char>(v >> (8 * b));
    }
    const std::string name = sentence(r, 2, false) + "." + std::string(ext);
    return "Content-Type: " + std::string(type) + "; name=\"" + name +
           "\"\r\nContent-Disposition: attachment; filename=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + gen_detail::base64(data, true);
  }

  std::uint64_t seed_;
  int messages_, threads_;
  int i_ = 0;
  int rest_index_ = 0;
  std::vector<Thread> plan_;
};

// The benchmark store's accounts, as ids of `accounts` rows; with their labels named.
inline Result<std::array<std::int64_t, 2>> add_accounts(store::Conn& conn) {
  std::array<std::int64_t, 2> ids{};
  for (int a = 0; a < 2; ++a) {
    ids[static_cast<std::size_t>(a)] =
        VL_TRY(store::upsert_account(conn, "gmail", gen_detail::kMe[a], std::string(a ? "Home" : "Work")));
    std::vector<ProviderLabel> labels;
    for (std::string_view sys : {"INBOX", "UNREAD", "STARRED", "SENT", "DRAFT", "TRASH", "SPAM"})
      labels.push_back(ProviderLabel{std::string(sys), std::string(sys), std::nullopt, false});
    int n = 0;
    for (std::string_view l : gen_detail::kUserLabels)
      labels.push_back(ProviderLabel{std::string(l), "Project " + std::to_string(++n), std::nullopt, true});
    VL_CHECK(store::replace_labels(conn, ids[static_cast<std::size_t>(a)], labels));
  }
  return ids;
}

// One batch parsed and prepared as sync's fetch workers do before a chunk's transaction.
struct ParsedBatch {
  std::vector<GenMessage> raw;                    // moved into `prepared` by parse_batch
  std::vector<store::ingest::Prepared> prepared;
};

inline void parse_batch(ParsedBatch& b, const std::array<std::int64_t, 2>& accounts) {
  b.prepared.reserve(b.raw.size());
  for (auto& m : b.raw) {
    auto parsed = store::ingest::Parsed::stored_form(m.raw.raw);
    b.prepared.push_back(
        store::ingest::prepare(accounts[static_cast<std::size_t>(m.account)], std::move(m.raw), std::move(parsed)));
  }
}

// This process's bytes sent to storage so far, and those cancelled again by truncation before they reached
// it (/proc/self/io).
inline std::pair<std::uint64_t, std::uint64_t> bytes_written() {
  std::ifstream in("/proc/self/io");
  std::uint64_t written = 0, cancelled = 0;
  std::string key;
  std::uint64_t v = 0;
  while (in >> key >> v) {
    if (key == "write_bytes:") written = v;
    if (key == "cancelled_write_bytes:") cancelled = v;
  }
  return {written, cancelled};
}

// Times of one ingest run. wall_s is the pipeline's elapsed time; parse_s sums the parse workers' time and
// write_s the single writer's.
struct IngestTimes {
  double wall_s = 0, parse_s = 0, write_s = 0, write_cpu_s = 0;
  std::vector<double> holds_ms;  // each write transaction's time, in order
  std::vector<std::size_t> sizes;  // and its messages
  // The full-text merges left due once the ingest is over (store::merge_indexes): their time, and each
  // step's hold of the writer.
  double merge_s = 0;
  std::vector<double> merge_holds_ms;
  std::uint64_t merge_bytes = 0;  // sent to storage meanwhile
  int workers = 0;
  std::int64_t messages = 0;
  std::uintmax_t bytes = 0;
};

// Parse workers as sync runs them (up to 8), leaving a core to the writer.
inline int parse_workers() {
  if (const char* w = std::getenv("VL_BENCH_WORKERS")) return std::max(1, std::atoi(w));
  const int hw = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(hw - 1, 1, 8);
}

// Ingests everything `next_batch` yields (it fills the vector and answers false when none are left) as a
// backfill writes it: parse workers prepare units of kBatch messages ahead while this thread writes them in
// order, in transactions of as many messages as store::ingest::bulk_pace gives from the holds so far, with the log
// checkpointed off the writer's path and less often, and the full-text indexes merging wide, as the app does
// meanwhile (Ctx::BulkWrites); then it merges what that left due, as the app does once the mailbox is in.
// Input is read ahead untimed, a segment of units at a time, so that generating or reading files is not
// measured.
template <class NextBatch>
Result<IngestTimes> ingest_all(store::Conn& conn, const std::array<std::int64_t, 2>& accounts, NextBatch&& next_batch) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kSegment = 80;  // units read ahead at once
  IngestTimes t;
  t.workers = parse_workers();
  auto checkpointer = store::Checkpointer::start(conn);
  std::optional<store::Checkpointer::Bulk> bulk;
  if (checkpointer) bulk.emplace(checkpointer->bulk());
  VL_CHECK(store::set_bulk_merging(conn, true));
  store::Pace pace = store::ingest::bulk_pace();
  std::vector<store::ingest::Prepared> txn;  // parsed messages waiting for their transaction
  auto write = [&](std::size_t n) -> Status {
    const auto t1 = Clock::now();
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    Status st = conn.transact([&]() -> Status {
      VL_CHECK(store::ingest::ingest_batch(conn, std::span(txn).first(n)));
      return {};
    });
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    t.write_cpu_s += static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    const double held = std::chrono::duration<double>(Clock::now() - t1).count();
    t.write_s += held;
    t.holds_ms.push_back(held * 1000);
    t.sizes.push_back(n);
    pace.took(n, held * 1000);
    t.messages += static_cast<std::int64_t>(n);
    for (std::size_t i = 0; i < n; ++i) t.bytes += txn[i].raw.raw.size();
    txn.erase(txn.begin(), txn.begin() + static_cast<std::ptrdiff_t>(n));
    return st;
  };
  bool more = true;
  while (more) {
    std::vector<ParsedBatch> seg;
    while (seg.size() < kSegment) {
      ParsedBatch b;
      if (!next_batch(b.raw) || b.raw.empty()) {
        more = false;
        break;
      }
      seg.push_back(std::move(b));
    }
    if (seg.empty()) break;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<char> ready(seg.size(), 0);
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> parse_ns{0};
    const auto w0 = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < t.workers; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < seg.size();) {
          const auto p0 = Clock::now();
          parse_batch(seg[i], accounts);
          parse_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - p0).count();
          {
            std::lock_guard lk(mu);
            ready[i] = 1;
          }
          cv.notify_all();
        }
      });
    }
    Status st;
    for (std::size_t i = 0; i < seg.size() && st; ++i) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return ready[i] != 0; });
      }
      for (auto& m : seg[i].prepared) txn.push_back(std::move(m));
      while (st && txn.size() >= pace.next()) st = write(pace.next());
    }
    if (st && !more && !txn.empty()) st = write(txn.size());
    if (!st) next = seg.size();
    for (auto& w : workers) w.join();
    t.wall_s += std::chrono::duration<double>(Clock::now() - w0).count();
    t.parse_s += static_cast<double>(parse_ns.load()) * 1e-9;
    VL_CHECK(st);
  }
  if (!txn.empty()) VL_CHECK(write(txn.size()));
  bulk.reset();
  VL_CHECK(store::set_bulk_merging(conn, false));
  const auto m0 = Clock::now();
  const auto io0 = bytes_written().first;
  Mutex writer;
  t.merge_holds_ms = VL_TRY(store::merge_indexes([&] { return Locked<store::Conn>(writer, &conn); }, [] { return false; }));
  t.merge_s = std::chrono::duration<double>(Clock::now() - m0).count();
  t.merge_bytes = bytes_written().first - io0;
  return t;
}

// The generator's next kBatch messages.
inline auto batches_of(StoreGen& gen) {
  return [&gen](std::vector<GenMessage>& batch) {
    while (!gen.done() && batch.size() < static_cast<std::size_t>(kBatch)) batch.push_back(gen.next());
    return !batch.empty();
  };
}

// Folds the write-ahead log into the main file, so the file alone is the whole database.
inline Status checkpoint(store::Conn& conn) { return conn.exec_script("PRAGMA wal_checkpoint(TRUNCATE)"); }

// Where the generated mailbox is kept between runs: keyed by the generator's version, the schema version
// and the mailbox's size, so a change of any of them builds a new file.
inline std::filesystem::path cache_path() {
  const std::string key =
      "v2-s" + std::to_string(store::kSchemaVersion) + "-" + std::to_string(kMessages) + "-" + std::to_string(kThreads);
  return std::filesystem::temp_directory_path() / ("vorlane-storebench-" + key + ".sqlite");
}

// Moves a complete, checkpointed database file (no -wal beside it) into the cache unless one is there.
inline void publish_cache(const std::filesystem::path& built) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(cache_path())) return;
  fs::remove(built.string() + "-wal", ec);
  fs::remove(built.string() + "-shm", ec);
  fs::rename(built, cache_path(), ec);
  if (ec) fs::copy_file(built, cache_path(), ec);
}

// The generated mailbox ingested into a database file, built on first use and reused while the cache key
// stays the same. Exits the process when it cannot be built.
inline std::string cached_store() {
  namespace fs = std::filesystem;
  const fs::path path = cache_path();
  if (fs::exists(path)) return path.string();
  const fs::path tmp = path.string() + ".building." + std::to_string(::getpid());
  std::fprintf(stderr, "building %s (once)...\n", path.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto conn = store::open_writer(tmp.string());
    if (!conn) {
      std::fprintf(stderr, "cannot create %s: %s\n", tmp.c_str(), conn.error().display().c_str());
      std::exit(1);
    }
    auto accounts = add_accounts(*conn);
    StoreGen gen;
    Status st = accounts ? Status{} : Status{fail(accounts.error())};
    if (st) {
      auto t = ingest_all(*conn, *accounts, batches_of(gen));
      if (!t) st = fail(t.error());
    }
    if (st) st = checkpoint(*conn);
    if (!st) {
      std::fprintf(stderr, "building the store failed: %s\n", st.error().display().c_str());
      std::exit(1);
    }
  }
  publish_cache(tmp);
  std::fprintf(stderr, "built in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return path.string();
}

// Copies the cached store to `path` and writes the copy out, so that the first commit's fsync of a
// benchmark that writes is not charged with the copy (it was 0.8 s on the 100k store).
inline void copy_store(const std::string& path) {
  std::filesystem::copy_file(cached_store(), path);
  if (const int fd = ::open(path.c_str(), O_RDONLY); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace vorlane::bench
