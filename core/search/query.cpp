#include "search/query.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace vorlane::search::query {
namespace {

constexpr std::size_t kMaxTokens = 64;

struct Raw {
  std::string_view value;
  std::size_t value_at = 0;  // byte offset of value in the input
  std::optional<std::string> key;
  std::string_view key_text;
  std::size_t key_at = 0;
  bool negated = false;
  bool quoted = false;
};

// The character at byte i (U+FFFD for an ill-formed byte) and the offset after it.
std::pair<UChar32, std::size_t> char_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto j = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(p, j, static_cast<int32_t>(s.size()), c);
  return {c < 0 ? 0xFFFD : c, static_cast<std::size_t>(j)};
}

bool is_ws(UChar32 c) { return u_isUWhiteSpace(c); }

// Offset of the first white space or `stop` character at or after i; the end when none.
template <class Stop>
std::size_t run_to(std::string_view s, std::size_t i, Stop stop) {
  while (i < s.size()) {
    const auto [c, next] = char_at(s, i);
    if (is_ws(c) || stop(c)) return i;
    i = next;
  }
  return s.size();
}

// A value running from i to the next double quote (or the end); i is just after the opening quote.
std::size_t quoted_value(std::string_view s, std::size_t i, Raw& r) {
  const std::size_t close = s.find('"', i);
  const std::size_t end = close == std::string_view::npos ? s.size() : close;
  r.value = s.substr(i, end - i);
  r.value_at = i;
  r.quoted = true;
  return close == std::string_view::npos ? s.size() : close + 1;
}

std::vector<Raw> split(std::string_view s, bool& open_end) {
  std::vector<Raw> out;
  std::size_t i = 0;
  while (true) {
    while (i < s.size()) {
      const auto [c, next] = char_at(s, i);
      if (!is_ws(c)) break;
      i = next;
    }
    if (i >= s.size()) break;
    Raw r;
    if (s[i] == '-' && i + 1 < s.size() && !is_ws(char_at(s, i + 1).first)) {
      r.negated = true;
      ++i;
    }
    if (s[i] == '"') {
      i = quoted_value(s, i + 1, r);
    } else {
      const std::size_t stop = run_to(s, i, [](UChar32 c) { return c == '"' || c == ':'; });
      if (stop < s.size() && s[stop] == ':' && stop > i) {
        r.key_text = s.substr(i, stop - i);
        r.key = text::lower(r.key_text);
        r.key_at = i;
        const std::size_t v = stop + 1;
        if (v < s.size() && s[v] == '"') {
          i = quoted_value(s, v + 1, r);
        } else {
          i = run_to(s, v, [](UChar32) { return false; });
          r.value = s.substr(v, i - v);
          r.value_at = v;
        }
      } else {
        const std::size_t end = run_to(s, i, [](UChar32 c) { return c == '"'; });
        r.value = s.substr(i, end - i);
        r.value_at = i;
        i = end;
      }
    }
    out.push_back(r);
  }
  std::size_t last = s.size();
  while (last > 0 && (static_cast<unsigned char>(s[last - 1]) & 0xC0) == 0x80) --last;
  if (last > 0) --last;
  open_end = out.size() <= kMaxTokens && (s.empty() || (s[last] != '"' && !is_ws(char_at(s, last).first)));
  return out;
}

// Words of s with their offsets (s starts at byte `at` of the query) appended to t.
void add_words(Text& t, std::string_view s, std::size_t at) {
  for (const auto& [b, e] : text::word_spans(s)) {
    t.words.push_back(text::lower(s.substr(b, e - b)));
    t.spans.emplace_back(at + b, at + e);
  }
}

struct Builder {
  Query q;

  // Appends a term for the words of the pieces; false when they hold none.
  bool push_text(std::initializer_list<std::pair<std::string_view, std::size_t>> pieces, std::optional<Field> field,
                 bool prefix, bool negated) {
    Text t;
    for (const auto& [s, at] : pieces) add_words(t, s, at);
    if (t.words.empty()) return false;
    t.field = field;
    t.prefix = prefix;
    t.negated = negated;
    q.texts.push_back(std::move(t));
    return true;
  }
  void filter(Filter::Kind kind, std::string text, std::int64_t number, bool negated) {
    q.filters.push_back({kind, std::move(text), number, negated});
  }

  void op(const Raw& r, bool last_open) {
    const std::string_view trimmed = text::trim_white_space(r.value);
    if (trimmed.empty()) return;
    const std::size_t at = r.value_at + static_cast<std::size_t>(trimmed.data() - r.value.data());
    const std::string v = text::lower(trimmed);
    const std::string& key = *r.key;
    const bool neg = r.negated;
    if (key == "from" || key == "to" || key == "cc" || key == "bcc") {
      const auto kind = key == "from" ? Filter::From : Filter::To;
      if (v == "me") return filter(kind, "me", 0, neg);
      if (!neg && push_text({{trimmed, at}}, Field::Addresses, true, false)) q.texts.back().of_filter = true;
      return filter(kind, text::fold(trimmed), 0, neg);
    }
    if (key == "is") {
      if (v == "read" || v == "unread") return filter(Filter::Unread, "", v == "unread", neg);
      if (v == "starred" || v == "important") return filter(Filter::Label, v, 0, neg);
      if (v == "snoozed") return filter(Filter::Snoozed, "", 0, neg);
      return;
    }
    if (key == "in") {
      if (v == "spam" || v == "trash") {
        q.anywhere = true;
        return filter(Filter::Label, v, 0, neg);
      }
      if (v == "draft" || v == "drafts") return filter(Filter::Label, "draft", 0, neg);
      if (v == "snoozed") return filter(Filter::Snoozed, "", 0, neg);
      if (v == "anywhere") {
        q.anywhere = true;
        return;
      }
      return filter(Filter::Label, text::fold(trimmed), 0, neg);
    }
    if (key == "has") {
      if (v == "attachment" || v == "attachments") filter(Filter::HasAttachment, "", 0, neg);
      return;
    }
    if (key == "label") return filter(Filter::Label, text::fold(trimmed), 0, neg);
    if (key == "before" || key == "older" || key == "after" || key == "newer") {
      const auto date = parse_date(trimmed);
      if (!date) return;
      return filter(key == "before" || key == "older" ? Filter::Before : Filter::After, "", *date, neg);
    }
    if (key == "subject") {
      push_text({{trimmed, at}}, Field::Subject, last_open && !r.quoted, neg);
      return;
    }
    if (key == "filename") {
      push_text({{trimmed, at}}, Field::AttachmentNames, !r.quoted, neg);
      return;
    }
    // An unknown key is searched as words: "ref:q3-plan" is ref, q3 and plan.
    push_text({{r.key_text, r.key_at}, {trimmed, at}}, std::nullopt, false, neg);
  }
};

// "a""b" for a"b.
void quote(std::string_view w, std::string& p) {
  p += '"';
  for (char c : w) {
    if (c == '"') p += '"';
    p += c;
  }
  p += '"';
}

// The FTS5 phrase of a term; a listed prefix is the OR of its words.
std::string phrase_of(const Text& t) {
  std::string p;
  if (t.field) {
    static constexpr std::string_view kNames[] = {"subject", "addresses", "body_text", "attachment_names"};
    p += kNames[static_cast<int>(*t.field)];
    p += " : ";
  }
  if (t.prefix && t.words.size() == 1 && !t.expansions.empty()) {
    p += '(';
    for (std::size_t i = 0; i < t.expansions.size(); ++i) {
      if (i) p += " OR ";
      quote(t.expansions[i], p);
    }
    p += ')';
    return p;
  }
  std::string words;
  for (std::size_t i = 0; i < t.words.size(); ++i) {
    if (i) words += ' ';
    words += t.words[i];
  }
  quote(words, p);
  if (t.prefix) p += '*';
  return p;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A label value names a system label by its id, or any label by id, name or name with '-' for ' '.
constexpr std::string_view kLabelIds =
    "(SELECT upper(?) UNION SELECT id FROM labels WHERE vl_fold(id) = ? OR vl_fold(name) = ? "
    "OR vl_fold(replace(name, ' ', '-')) = ?)";

std::pair<std::string, std::vector<Value>> label_messages(const std::string& v) {
  return {"SELECT message_id FROM message_labels WHERE label_id IN " + std::string(kLabelIds), {v, v, v, v}};
}

// The messages whose sender (From) or recipients (To) may hold the filter's text, from the index of their
// folded names and addresses; none for a text shorter than the index's three characters. The text is cut in
// pieces of three characters end to end (the last one flush with its end) and at most kAddressPieces of them
// are asked for, each anywhere: pieces of letters and digits before any '@' first, since the pieces of a
// domain (".ex", "com") are in thousands of addresses and reading their lists would cost more than the rest
// of the search. The exact test that follows drops what holds the pieces but not the text.
constexpr std::size_t kAddressPieces = 3;

std::optional<std::pair<std::string, std::vector<Value>>> address_messages(const Filter& f) {
  if (f.negated || f.text == "me" || char_count(f.text) < 3) return std::nullopt;
  std::vector<std::size_t> starts;  // each character's first byte, and the end
  for (std::size_t i = 0; i < f.text.size(); ++i)
    if ((static_cast<unsigned char>(f.text[i]) & 0xC0) != 0x80) starts.push_back(i);
  const std::size_t n = starts.size();
  starts.push_back(f.text.size());
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i + 3 <= n; i += 3)
    pieces.push_back(std::string_view(f.text).substr(starts[i], starts[i + 3] - starts[i]));
  if (n % 3) pieces.push_back(std::string_view(f.text).substr(starts[n - 3]));
  const std::size_t at = f.text.find('@');
  auto plain = [&](std::string_view p) {
    return static_cast<std::size_t>(p.data() - f.text.data()) + p.size() <= at &&
           std::ranges::all_of(p, [](char ch) {
             const auto b = static_cast<unsigned char>(ch);
             return b >= 0x80 || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');  // the text is folded
           });
  };
  std::ranges::stable_partition(pieces, plain);
  if (pieces.size() > kAddressPieces) pieces.resize(kAddressPieces);
  std::string match = f.kind == Filter::From ? "sender : (" : "recipients : (";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) match += " AND ";
    quote(pieces[i], match);
  }
  match += ')';
  return std::pair<std::string, std::vector<Value>>{"SELECT rowid FROM message_addresses WHERE message_addresses MATCH ?",
                                                    {std::move(match)}};
}

// One recipient list of m (a JSON array of {name, email}; anything else has no recipient) with a
// recipient whose folded name or address contains ?.
std::string recipient_match(std::string_view column) {
  const std::string list = "CASE WHEN json_valid(m." + std::string(column) + ") THEN m." + std::string(column) +
                           " ELSE '[]' END";
  return "EXISTS (SELECT 1 FROM json_each(" + list +
         ") r WHERE r.type = 'object' AND (instr(vl_fold(json_extract(r.value, '$.email')), ?) > 0 "
         "OR instr(vl_fold(json_extract(r.value, '$.name')), ?) > 0))";
}

}  // namespace

std::vector<std::string> tokens(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& [b, e] : text::word_spans(s)) out.push_back(text::lower(s.substr(b, e - b)));
  return out;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> parse_date(std::string_view s) {
  s = text::trim_white_space(s);
  std::int64_t part[3];
  int n = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t end = s.find_first_of("-/", i);
    std::string_view p = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (n == 3) return std::nullopt;
    bool minus = false;
    if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
      minus = p[0] == '-';
      p.remove_prefix(1);
    }
    if (p.empty()) return std::nullopt;
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || ptr != p.data() + p.size()) return std::nullopt;
    part[n++] = minus ? -v : v;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  if (n != 3) return std::nullopt;
  const std::int64_t y = part[0], m = part[1], d = part[2];
  if (y < 1970 || y > 9999 || m < 1 || m > 12 || d < 1) return std::nullopt;
  const auto um = static_cast<unsigned>(m);
  const std::int64_t first = days_from_civil(y, um, 1);
  const std::int64_t next = um == 12 ? first + 31 : days_from_civil(y, um + 1, 1);
  if (d > next - first) return std::nullopt;
  return (first + d - 1) * 86'400'000;
}

Query parse(std::string_view input) {
  bool open_end = false;
  const std::vector<Raw> raws = split(input, open_end);
  Builder b;
  bool prev_positive = false;
  bool pending_or = false;  // an OR waits for the term after it
  std::size_t or_term = 0;  // the term before that OR
  const std::size_t n = std::min(raws.size(), kMaxTokens);
  for (std::size_t i = 0; i < n; ++i) {
    const Raw& r = raws[i];
    const bool last_open = i + 1 == raws.size() && open_end;
    if (r.key) {
      b.op(r, last_open);
      prev_positive = false;
      pending_or = false;
      continue;
    }
    if (!r.negated && !r.quoted && r.value == "OR") {
      pending_or = prev_positive;
      or_term = b.q.texts.size() - (prev_positive ? 1 : 0);
      continue;
    }
    if (!r.quoted && r.value == "AND") {
      pending_or = false;
      continue;
    }
    const bool added = b.push_text({{r.value, r.value_at}}, std::nullopt, last_open && !r.quoted && !r.negated,
                                   r.negated);
    if (r.negated) {
      prev_positive = false;
      pending_or = false;
      continue;
    }
    if (added && pending_or) b.q.texts[or_term].or_next = true;
    prev_positive = added;
    pending_or = false;
  }
  return std::move(b.q);
}

namespace {

// The full-text part: c.fts from the words and phrases (the negated ones subtracted from it, or without
// positive words tested each by a condition of its own), and the one-character prefix the index keeps no
// list of.
void compile_match(const std::vector<Text>& texts, Compiled& c) {
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> negations;
  std::vector<std::size_t> negated_texts;
  bool pending_or = false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Text& t = texts[i];
    if (t.of_filter) continue;
    if (t.prefix && !t.negated && t.words.size() == 1 && char_count(t.words[0]) == 1) {
      c.short_prefix = t.words[0];
      pending_or = false;
      continue;
    }
    std::string p = phrase_of(t);
    if (t.negated) {
      negations.push_back(std::move(p));
      negated_texts.push_back(i);
      pending_or = false;
      continue;
    }
    const bool listed = t.prefix && t.words.size() == 1 && !t.expansions.empty();
    c.phrase_texts.insert(c.phrase_texts.end(), listed ? t.expansions.size() : 1, i);
    if (pending_or && !groups.empty()) {
      groups.back().push_back(std::move(p));
    } else {
      groups.push_back({std::move(p)});
    }
    pending_or = t.or_next;
  }
  if (!groups.empty()) {
    std::string fts;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (g) fts += " AND ";
      if (groups[g].size() == 1) {
        fts += groups[g][0];
        continue;
      }
      fts += '(';
      for (std::size_t k = 0; k < groups[g].size(); ++k) fts += (k ? " OR " : "") + groups[g][k];
      fts += ')';
    }
    for (const auto& neg : negations) fts = "(" + fts + ") NOT " + neg;
    c.fts = std::move(fts);
    c.phrase_texts.insert(c.phrase_texts.end(), negated_texts.begin(), negated_texts.end());
  } else {
    c.phrase_texts.clear();
    for (auto& neg : negations) {
      c.where_sql += " AND m.id NOT IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?)";
      c.params.emplace_back(std::move(neg));
    }
  }
}

// The SQL part: a condition per filter appended to c.where_sql (trash and spam left out unless asked for).
void compile_filters(const std::vector<Filter>& filters, bool anywhere, Compiled& c) {
  auto& w = c.where_sql;
  auto& ps = c.params;
  for (const Filter& f : filters) {
    w += f.negated ? " AND NOT (" : " AND (";
    switch (f.kind) {
      case Filter::From:
        if (f.text == "me") {
          w += "vl_fold(m.from_email) IN (SELECT vl_fold(email) FROM accounts)";
        } else {
          w += "instr(vl_fold(m.from_email), ?) > 0 OR instr(vl_fold(m.from_name), ?) > 0";
          ps.insert(ps.end(), {f.text, f.text});
          if (auto among = address_messages(f)) c.within.push_back(std::move(*among));
        }
        break;
      case Filter::To:
        if (f.text == "me") {
          w += "EXISTS (SELECT 1 FROM message_recipients r WHERE r.message_id = m.id "
               "AND r.email IN (SELECT vl_fold(email) FROM accounts))";
        } else {
          w += recipient_match("to_json") + " OR " + recipient_match("cc_json");
          ps.insert(ps.end(), {f.text, f.text, f.text, f.text});
          if (auto among = address_messages(f)) c.within.push_back(std::move(*among));
        }
        break;
      case Filter::Label:
        w += "EXISTS (SELECT 1 FROM message_labels ml WHERE ml.message_id = m.id AND ml.label_id IN ";
        w += kLabelIds;
        w += ")";
        ps.insert(ps.end(), {f.text, f.text, f.text, f.text});
        if (!f.negated) c.within.push_back(label_messages(f.text));
        break;
      case Filter::HasAttachment: w += "m.has_attachments = 1"; break;
      case Filter::Unread:
        w += "m.unread = ?";
        ps.emplace_back(f.number ? std::int64_t{1} : std::int64_t{0});
        break;
      case Filter::Snoozed: w += "EXISTS (SELECT 1 FROM snoozes s WHERE s.thread_id = m.thread_id)"; break;
      case Filter::Before:
        w += "m.internal_date < ?";
        ps.emplace_back(f.number);
        break;
      case Filter::After:
        w += "m.internal_date >= ?";
        ps.emplace_back(f.number);
        break;
      case Filter::Account:
        w += "m.account_id = ?";
        ps.emplace_back(f.number);
        break;
    }
    w += ")";
  }
  if (!anywhere)
    w += " AND NOT EXISTS (SELECT 1 FROM message_labels ml WHERE ml.message_id = m.id "
         "AND ml.label_id IN ('TRASH', 'SPAM'))";
}

// What the scan starts from: the index's matches, else the messages an address filter looks up (fewer, as a
// rule, than a label's), else those of a positive label or of a snooze.
void choose_driver(const std::vector<Filter>& filters, Compiled& c) {
  if (c.fts) {
    c.driver = {"SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?", {*c.fts}};
    return;
  }
  for (const Filter& f : filters) {
    if (f.kind != Filter::From && f.kind != Filter::To) continue;
    if (auto among = address_messages(f)) {
      c.driver = std::move(among);
      return;
    }
  }
  for (const Filter& f : filters) {
    if (f.negated) continue;
    if (f.kind == Filter::Label) {
      c.driver = label_messages(f.text);
      return;
    }
    if (f.kind == Filter::Snoozed) {
      c.driver = {"SELECT m2.id FROM snoozes s JOIN messages m2 ON m2.thread_id = s.thread_id", {}};
      return;
    }
  }
}

}  // namespace

Compiled Query::compile() const {
  Compiled c;
  compile_match(texts, c);
  compile_filters(filters, anywhere, c);
  choose_driver(filters, c);
  return c;
}

std::vector<Term> Query::highlight_terms() const {
  std::vector<Term> out;
  for (const Text& t : texts) {
    if (t.negated || t.field == Field::Addresses) continue;
    for (std::size_t i = 0; i < t.words.size(); ++i)
      out.push_back({t.words[i], t.prefix && i + 1 == t.words.size(), t.field});
  }
  return out;
}

std::vector<Term> Query::scoring_terms() const {
  std::vector<Term> out;
  for (const Text& t : texts) {
    if (t.negated) continue;
    for (std::size_t i = 0; i < t.words.size(); ++i)
      out.push_back({t.words[i], t.prefix && i + 1 == t.words.size(), t.field});
  }
  return out;
}

std::string Query::semantic_text() const {
  std::string out;
  for (const Term& t : highlight_terms()) {
    if (!out.empty()) out += ' ';
    out += t.word;
  }
  return out;
}

void Query::negations_only() {
  std::erase_if(texts, [](const Text& t) { return !t.negated; });
}

}  // namespace vorlane::search::query
