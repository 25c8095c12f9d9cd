#include "mime/parsed.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "mime/gmime_parts.h"
#include "mime/text.h"

namespace vorlane::store::ingest {
namespace {

constexpr std::size_t kSnippetBytes = 160;
constexpr std::size_t kUnreadableTextBytes = 64 * 1024;

std::optional<std::string> text_or_none(const char* s) {
  if (!s || !*s) return std::nullopt;
  return text::to_valid_utf8(s);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// An encoded word standing where an address belongs ("From: =?UTF-8?B?...?=") is a name that
// lost its address, not an address.
bool is_encoded_word(std::string_view w) {
  return w.size() >= 8 && w.starts_with("=?") && w.ends_with("?=") &&
         std::count(w.begin() + 2, w.end() - 2, '?') >= 2;
}

void collect(InternetAddressList* list, std::vector<EmailAddress>& out, int depth) {
  if (!list || depth > 4) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out, depth + 1);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(ia)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
    if (!addr || !*addr || (!std::strchr(addr, '@') && is_encoded_word(addr))) continue;
    // GMime reports a bare address and one with an empty quoted name alike, as "": both read as
    // no name, so that readers fall back to the address.
    out.push_back(EmailAddress{text_or_none(internet_address_get_name(ia)), text::lower(addr)});
  }
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Index of the character that ends the quoted string or (nested) comment opening at `i`, or the
// end of `v` when it never ends.
std::size_t skip_quoted(std::string_view v, std::size_t i) {
  const bool quote = v[i] == '"';
  int depth = 1;
  for (++i; i < v.size(); ++i) {
    if (v[i] == '\\') ++i;
    else if (quote && v[i] == '"') return i;
    else if (!quote && v[i] == '(') ++depth;
    else if (!quote && v[i] == ')' && --depth == 0) return i;
  }
  return v.size();
}

// GMime drops a mailbox whose display name starts with a special (". <a@b.test>", "[ext] Ann
// <a@b.test>") and, with it, the address. Such a name is quoted here, as its sender should have
// done; none when nothing needed quoting.
std::optional<std::string> quote_odd_names(std::string_view v) {
  std::string out;
  std::size_t copied = 0;
  std::size_t entry = 0;  // where the current mailbox starts
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"' || c == '(') {
      i = skip_quoted(v, i);
    } else if (c == ',' || c == ';' || c == ':') {
      entry = i + 1;
    } else if (c == '<') {
      std::size_t start = entry, end = i;
      while (start < end && is_blank_char(v[start])) ++start;
      while (end > start && is_blank_char(v[end - 1])) --end;
      if (start < end && std::string_view(".[]@\\").find(v[start]) != std::string_view::npos) {
        out.append(v, copied, start - copied);
        out += '"';
        for (char n : v.substr(start, end - start)) {
          if (n == '"' || n == '\\') out += '\\';
          out += n;
        }
        out += '"';
        copied = end;
      }
      const std::size_t close = v.find('>', i);
      if (close == std::string_view::npos) break;
      i = close;
    }
  }
  if (copied == 0) return std::nullopt;
  out.append(v, copied);
  return out;
}

// `value` is read as it is; quote_odd_names is applied by the caller.
void collect_parsed(GMimeParserOptions* options, const std::string& value, std::vector<EmailAddress>& out) {
  if (InternetAddressList* list = internet_address_list_parse(options, value.c_str())) {
    collect(list, out, 0);
    g_object_unref(list);
  }
}

void collect_from(GMimeParserOptions* options, std::string_view value, std::vector<EmailAddress>& out) {
  const auto quoted = quote_odd_names(value);
  collect_parsed(options, quoted ? *quoted : std::string(value), out);
}

using Options = std::unique_ptr<GMimeParserOptions, decltype(&g_mime_parser_options_free)>;

Options new_options() { return Options(mime::new_parser_options(), &g_mime_parser_options_free); }

// Every address of every top-level `header` field, as GMime gathers them for a message. GMime
// parsed them all with the message; only when a name needs quoting are the fields read again.
std::vector<EmailAddress> addresses_of(const mime::Message& m, GMimeParserOptions* options, std::string_view header,
                                       GMimeAddressType type) {
  std::vector<EmailAddress> out;
  const auto values = m.raw_headers(header);
  std::vector<std::optional<std::string>> quoted;
  quoted.reserve(values.size());
  for (const auto& value : values) quoted.push_back(quote_odd_names(value));
  if (std::none_of(quoted.begin(), quoted.end(), [](const auto& q) { return q.has_value(); })) {
    collect(g_mime_message_get_addresses(m.gmime(), type), out, 0);
    return out;
  }
  for (std::size_t i = 0; i < values.size(); ++i) collect_parsed(options, quoted[i] ? *quoted[i] : values[i], out);
  return out;
}

// The decoded text of a From made of nothing but encoded words: the sender's name, given without
// an address.
std::optional<std::string> encoded_name(GMimeParserOptions* options, std::string_view value) {
  const auto words = text::split_white_space(value);
  if (words.empty() || !std::all_of(words.begin(), words.end(), is_encoded_word)) return std::nullopt;
  char* decoded = g_mime_utils_header_decode_text(options, std::string(value).c_str());
  std::string name = decoded ? text::to_valid_utf8(decoded) : std::string();
  g_free(decoded);
  name = std::string(text::trim_white_space(name));
  if (name.empty()) return std::nullopt;
  return name;
}

// A From that spells its address out with no `@` form, as list archives write it ("johnny at
// example.org (Johnny)"): the text is the address and the comments are the name, where GMime sees
// neither. Group syntax, quoted names and angle addresses are left to GMime.
std::optional<EmailAddress> spelt_out_sender(GMimeParserOptions* options, std::string_view value) {
  if (value.find_first_of("@<>\":;,") != std::string_view::npos) return std::nullopt;
  std::string address, comment;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '(') {
      address += value[i];
      continue;
    }
    const std::size_t end = skip_quoted(value, i);
    if (!comment.empty()) comment += ' ';
    comment.append(value.substr(i + 1, end - i - 1));
    address += ' ';
    i = end;
  }
  const auto words = text::split_white_space(address);
  if (words.empty()) return std::nullopt;
  EmailAddress sender;
  for (std::string_view w : words) {
    if (!sender.email.empty()) sender.email += ' ';
    sender.email += w;
  }
  sender.email = text::lower(sender.email);
  char* decoded = g_mime_utils_header_decode_text(options, comment.c_str());
  const std::string name(text::trim_white_space(decoded ? text::to_valid_utf8(decoded) : std::string()));
  g_free(decoded);
  if (!name.empty()) sender.name = name;
  return sender;
}

// The Date header's time. GMime reads "06:09:22 PM EDT" as the morning; a 12-hour time is made a
// 24-hour one before it reads the value.
std::optional<std::int64_t> date_of(const mime::Message& message) {
  GDateTime* d = g_mime_message_get_date(message.gmime());
  const auto values = message.raw_headers("Date");
  if (!d || values.empty()) return d ? std::optional(g_date_time_to_unix(d) * 1000) : std::nullopt;
  const auto words = text::split_white_space(values.front());
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string_view t = words[i];
    const bool pm = iequals(words[i + 1], "PM");
    if (!pm && !iequals(words[i + 1], "AM")) continue;
    int hour = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), hour);
    if (ec != std::errc() || end == t.data() || *end != ':' || hour < 1 || hour > 12) continue;
    std::string rewritten;
    for (std::size_t j = 0; j < words.size(); ++j) {
      if (j == i + 1) continue;
      if (!rewritten.empty()) rewritten += ' ';
      if (j == i) rewritten += std::to_string(hour % 12 + (pm ? 12 : 0)) + std::string(end, t.data() + t.size());
      else rewritten += words[j];
    }
    if (GDateTime* fixed = g_mime_utils_header_decode_date(rewritten.c_str())) {
      const std::int64_t ms = g_date_time_to_unix(fixed) * 1000;
      g_date_time_unref(fixed);
      return ms;
    }
    break;
  }
  return g_date_time_to_unix(d) * 1000;
}

// Every <id> of a References or In-Reply-To value, in order, white space inside an id removed.
// A malformed id (unclosed, nested, empty) is skipped alone: GMime's reader stops at the first
// one and loses every id after it, and with them the thread.
std::vector<std::string> message_ids(GMimeMessage* m, const char* header) {
  std::vector<std::string> ids;
  const char* value = g_mime_object_get_header(GMIME_OBJECT(m), header);
  if (!value) return ids;
  const std::string_view v(value);
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] == '(') {  // a comment, when it closes
      const std::size_t end = skip_quoted(v, i);
      i = end < v.size() ? end + 1 : i + 1;
      continue;
    }
    if (v[i] != '<') {
      ++i;
      continue;
    }
    std::string id;
    std::size_t j = i + 1;
    for (; j < v.size() && v[j] != '>' && v[j] != '<'; ++j)
      if (!is_blank_char(v[j])) id += v[j];
    if (j < v.size() && v[j] == '<') {  // never closed: the next id starts here
      i = j;
      continue;
    }
    if (!id.empty()) ids.push_back(text::to_valid_utf8(id));
    i = j + 1;
  }
  return ids;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::optional<std::string> precedence_of(const mime::Message& m) {
  if (auto p = raw_header(m, "Precedence")) return text::lower(*p);
  if (auto a = raw_header(m, "Auto-Submitted"); a && !iequals(*a, "no")) return "auto";
  return std::nullopt;
}

std::string correspondents(const Parsed& p) {
  std::string out;
  auto add = [&out](const EmailAddress& a) {
    out += a.name.value_or("");
    out += ' ';
    out += a.email;
  };
  add(p.from);
  for (const auto& a : p.to) out += ' ', add(a);
  for (const auto& a : p.cc) out += ' ', add(a);
  return out;
}

// The domain a dkim or dmarc pass in one result piece vouches for; none when the piece is not
// such a pass.
std::optional<std::string> vouched_domain(std::string_view piece) {
  const auto tokens = text::split_white_space(piece);
  if (tokens.empty()) return std::nullopt;
  const auto eq = tokens[0].find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string method = ascii_lower(tokens[0].substr(0, eq));
  if (!iequals(tokens[0].substr(eq + 1), "pass")) return std::nullopt;
  std::vector<std::string_view> keys;
  if (method == "dkim") keys = {"header.d", "header.i"};
  else if (method == "dmarc") keys = {"header.from"};
  else return std::nullopt;
  for (std::string_view key : keys) {
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const auto at = tokens[i].find('=');
      if (at == std::string_view::npos || !iequals(tokens[i].substr(0, at), key)) continue;
      std::string_view v = tokens[i].substr(at + 1);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      if (const auto last = v.rfind('@'); last != std::string_view::npos) v = v.substr(last + 1);
      return ascii_lower(v);
    }
  }
  return std::nullopt;
}

// `text`'s words joined by single spaces.
std::string collapsed(std::string_view text) {
  std::string out;
  for (std::string_view w : text::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

void add_line(std::string& out, std::string_view line) {
  if (line.empty()) return;
  if (!out.empty()) out += '\n';
  out += line;
}

// The first HTML body of the layout, as decoded text.
std::optional<std::string> first_html(const mime::Layout& parts) {
  for (GMimeObject* part : parts.html_bodies)
    if (mime::is_type(part, "text", "html")) return mime::text_content(part);
  return std::nullopt;
}

// The rendered text of a part: plain as decoded, HTML as text.
std::string part_text(GMimeObject* part) {
  return mime::is_type(part, "text", "html") ? mime::html_to_text(mime::text_content(part)) : mime::text_content(part);
}

// What a reader sees of the parts body_text does not come from.
std::string search_text_of(const mime::Layout& parts, const Parsed& p, int depth = 0) {
  std::string out;
  if (p.body_html && !parts.text_bodies.empty() && !mime::is_type(parts.text_bodies.front(), "text", "html"))
    add_line(out, html_only_lines(mime::html_to_text(*p.body_html), p.body_text));
  for (GMimeObject* part : parts.attachments) {
    if (mime::is_type(part, "text", "calendar")) {
      add_line(out, calendar_text(mime::text_content(part)));
    } else if (GMIME_IS_MESSAGE_PART(part) && depth < 4) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
      if (!inner) continue;
      const mime::Layout inner_parts = mime::layout(inner);
      for (GMimeObject* body : inner_parts.text_bodies) add_line(out, part_text(body));
      Parsed seen;  // an attached message's own HTML alternative and files, but not its plain text again
      seen.body_html = first_html(inner_parts);
      if (!inner_parts.text_bodies.empty()) seen.body_text = part_text(inner_parts.text_bodies.front());
      add_line(out, search_text_of(inner_parts, seen, depth + 1));
    }
  }
  return out;
}

}  // namespace

std::string html_only_lines(std::string_view html_text, std::string_view body_text) {
  const std::string plain = collapsed(body_text);
  std::string out;
  std::size_t start = 0;
  while (start < html_text.size()) {
    std::size_t end = html_text.find('\n', start);
    if (end == std::string_view::npos) end = html_text.size();
    const std::string line = collapsed(html_text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && plain.find(line) == std::string::npos) add_line(out, line);
  }
  return out;
}

std::string calendar_text(std::string_view ics) {
  std::string out;
  std::string line;  // the current property, unfolded
  auto take = [&] {
    const auto colon = line.find(':');
    const std::string_view name = std::string_view(line).substr(0, std::min(colon, line.find(';')));
    if (colon != std::string::npos &&
        (iequals(name, "SUMMARY") || iequals(name, "LOCATION") || iequals(name, "DESCRIPTION"))) {
      std::string value;
      for (std::size_t i = colon + 1; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          value += line[i] == 'n' || line[i] == 'N' ? '\n' : line[i];
        } else {
          value += line[i];
        }
      }
      add_line(out, text::trim_white_space(value));
    }
    line.clear();
  };
  std::size_t start = 0;
  while (start < ics.size()) {
    std::size_t end = ics.find('\n', start);
    if (end == std::string_view::npos) end = ics.size();
    std::string_view l = ics.substr(start, end - start);
    start = end + 1;
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.starts_with(' ') || l.starts_with('\t')) {
      line.append(l.substr(1));
      continue;
    }
    take();
    line = l;
  }
  take();
  return out;
}

std::vector<EmailAddress> addrs(std::string_view header_value) {
  std::vector<EmailAddress> out;
  collect_from(new_options().get(), header_value, out);
  return out;
}

std::string snippet_of(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t pos = 0;
    auto word = text::next_word(line, pos);
    if (!word || word->starts_with('>')) continue;  // blank, or quoted text
    for (; word; word = text::next_word(line, pos)) {
      if (out.size() + word->size() > kSnippetBytes) return out;
      if (!out.empty()) out += ' ';
      out += *word;
    }
  }
  return out;
}

std::optional<std::string> raw_header(const mime::Message& message, std::string_view name) {
  const auto values = message.raw_headers(name);
  if (values.empty() || !text::is_utf8(values.back())) return std::nullopt;
  std::string out;
  for (std::string_view piece : text::split_white_space(values.back())) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool sender_verified(const mime::Message& message, std::string_view sender) {
  const auto at = sender.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string domain = ascii_lower(sender.substr(at + 1));
  const auto results = message.raw_headers("Authentication-Results");
  if (results.empty() || !text::is_utf8(results.front())) return false;
  std::string text;
  int depth = 0;
  for (char c : results.front()) {
    if (c == '(') ++depth;
    else if (c == ')') depth = std::max(0, depth - 1);
    else if (depth == 0) text += c;
  }
  std::string_view rest = text;
  const auto semi = rest.find(';');
  const std::string_view first = rest.substr(0, semi);
  const auto service = text::split_white_space(first);
  if (service.empty() || !iequals(service[0], mime::kReceivingHost)) return false;
  while (true) {
    const auto from = rest.find(';');
    if (from == std::string_view::npos) return false;
    rest.remove_prefix(from + 1);
    const std::string_view piece = rest.substr(0, rest.find(';'));
    if (vouched_domain(piece) == domain) return true;
  }
}

Result<Parsed> Parsed::from_raw(std::string_view raw) {
  auto message = VL_TRY(mime::Message::parse(raw));
  GMimeMessage* m = message.gmime();
  Parsed p;
  p.date = date_of(message);
  if (const char* s = g_mime_message_get_subject(m)) p.subject = text::to_valid_utf8(s);
  const Options options = new_options();
  if (auto from = addresses_of(message, options.get(), "From", GMIME_ADDRESS_TYPE_FROM); !from.empty()) {
    p.from = std::move(from.front());
  } else if (const auto raw_from = message.raw_headers("From"); !raw_from.empty()) {
    p.from.name = encoded_name(options.get(), raw_from.front());
    if (!p.from.name) p.from = spelt_out_sender(options.get(), raw_from.front()).value_or(EmailAddress{});
  }
  p.to = addresses_of(message, options.get(), "To", GMIME_ADDRESS_TYPE_TO);
  p.cc = addresses_of(message, options.get(), "Cc", GMIME_ADDRESS_TYPE_CC);
  p.addresses = correspondents(p);

  const mime::Layout parts = mime::layout(m);
  if (!parts.text_bodies.empty()) p.body_text = part_text(parts.text_bodies.front());
  p.snippet = snippet_of(p.body_text);
  for (GMimeObject* part : parts.attachments) {
    const char* disposition = g_mime_object_get_disposition(part);
    ParsedAttachment a{mime::attachment_filename(part), mime::attachment_mime_type(part),
                       text_or_none(g_mime_object_get_content_id(part)), mime::decoded_size(part),
                       disposition && g_ascii_strcasecmp(disposition, "inline") == 0};
    if (!a.inline_) {
      if (!p.attachment_names.empty()) p.attachment_names += ' ';
      p.attachment_names += a.filename;
    }
    p.attachments.push_back(std::move(a));
  }

  p.rfc_message_id = text_or_none(g_mime_message_get_message_id(m));
  if (auto ids = message_ids(m, "In-Reply-To"); !ids.empty()) p.in_reply_to = ids.front();
  if (auto ids = message_ids(m, "References"); !ids.empty()) p.references_ids = join(ids);
  if (auto rt = addresses_of(message, options.get(), "Reply-To", GMIME_ADDRESS_TYPE_REPLY_TO); !rt.empty())
    p.reply_to = rt.front().email;
  p.body_html = first_html(parts);
  p.list_unsubscribe = raw_header(message, "List-Unsubscribe");
  p.list_unsubscribe_post = raw_header(message, "List-Unsubscribe-Post");
  p.precedence = precedence_of(message);
  p.has_calendar = parts.has_calendar;
  p.search_text = search_text_of(parts, p);
  p.sender_verified = ingest::sender_verified(message, p.from.email);
  return p;
}

Parsed Parsed::stored_form(std::string_view raw) {
  auto parsed = from_raw(raw);
  return parsed ? std::move(*parsed) : unreadable(raw);
}

Parsed Parsed::unreadable(std::string_view raw) {
  Parsed p;
  p.subject = std::string(kUnreadableSubject);
  p.body_text = text::to_valid_utf8(raw.substr(0, std::min(raw.size(), kUnreadableTextBytes)));
  p.snippet = snippet_of(p.body_text);
  p.addresses = correspondents(p);
  return p;
}

}  // namespace vorlane::store::ingest
