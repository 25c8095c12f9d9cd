#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>

#include "base/text.h"
#include "mime/gmime_parts.h"
#include "mime/mime.h"
#include "mime/text.h"

namespace vorlane::mime {

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    // GObject makes a type's class on its first instance, under GLib's own locks, which ThreadSanitizer
    // cannot see: made here, inside the once, every parsing thread is seen to come after them.
    for (GType t : {GMIME_TYPE_MESSAGE, GMIME_TYPE_OBJECT, GMIME_TYPE_PART, GMIME_TYPE_TEXT_PART, GMIME_TYPE_MULTIPART,
                    GMIME_TYPE_MULTIPART_SIGNED, GMIME_TYPE_MULTIPART_ENCRYPTED, GMIME_TYPE_MESSAGE_PART,
                    GMIME_TYPE_MESSAGE_PARTIAL, GMIME_TYPE_PARSER, GMIME_TYPE_STREAM_MEM, GMIME_TYPE_STREAM_FILTER,
                    GMIME_TYPE_DATA_WRAPPER, GMIME_TYPE_CONTENT_TYPE, GMIME_TYPE_CONTENT_DISPOSITION,
                    GMIME_TYPE_FILTER_BASIC, GMIME_TYPE_FILTER_CHARSET, GMIME_TYPE_FILTER_DOS2UNIX,
                    INTERNET_ADDRESS_LIST_TYPE, INTERNET_ADDRESS_TYPE_MAILBOX, INTERNET_ADDRESS_TYPE_GROUP})
      g_type_class_unref(g_type_class_ref(t));
  });
}

GMimeParserOptions* new_parser_options() {
  init();
  GMimeParserOptions* o = g_mime_parser_options_new();
  // Undeclared 8-bit header text: UTF-8 when it is, else the usual legacy charsets.
  static const char* fallback[] = {"utf-8", "windows-1252", "iso-8859-1", nullptr};
  g_mime_parser_options_set_fallback_charsets(o, fallback);
  g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
  return o;
}

// ---- Message -------------------------------------------------------------------------------

struct Message::Impl {
  GMimeMessage* message = nullptr;
  GMimeParserOptions* options = nullptr;
  ~Impl() {
    if (message) g_object_unref(message);
    if (options) g_mime_parser_options_free(options);
  }
};

Message::Message(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;

namespace {

// GMime matches every line against every open boundary, so its time grows with the square of the
// nesting: 20,000 nested multiparts take minutes. No real message declares this many boundaries.
constexpr std::size_t kMaxBoundaries = 1000;

// Where each "boundary=" value starts (just after the "=").
std::vector<std::size_t> boundary_params(std::string_view raw) {
  static constexpr std::string_view kWord = "boundary";
  std::vector<std::size_t> values;
  for (std::size_t i = 0; i + kWord.size() < raw.size(); ++i) {
    if ((raw[i] | 0x20) != 'b' || g_ascii_strncasecmp(raw.data() + i, kWord.data(), kWord.size()) != 0) continue;
    std::size_t j = i + kWord.size();
    while (j < raw.size() && (raw[j] == ' ' || raw[j] == '\t')) ++j;
    if (j < raw.size() && raw[j] == '=') values.push_back(j + 1);
    i = j - 1;
  }
  return values;
}

// A header block that declares a boundary and runs straight into its first boundary line, with no
// blank line (and no preamble) between: GMime takes that line for a header, loses the end of the
// block and shows the parts as raw text. Common readers end the block there; a blank line is put
// in. Answers none when no block needed one.
std::optional<std::string> with_blank_before_boundaries(std::string_view raw, const std::vector<std::size_t>& values) {
  std::vector<std::size_t> inserts;
  for (std::size_t at : values) {
    std::size_t i = at;
    while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
    std::string boundary;
    if (i < raw.size() && raw[i] == '"') {
      const auto close = raw.find('"', i + 1);
      if (close == std::string_view::npos) continue;
      boundary = raw.substr(i + 1, close - i - 1);
    } else {
      const auto end = raw.find_first_of("; \t\r\n", i);
      boundary = raw.substr(i, (end == std::string_view::npos ? raw.size() : end) - i);
    }
    if (boundary.empty()) continue;
    const std::string delimiter = "--" + boundary;
    // The lines after the one declaring it, to the end of the header block.
    for (std::size_t line = raw.find('\n', at); line != std::string_view::npos;) {
      ++line;
      const std::string_view rest = raw.substr(line);
      if (rest.empty() || rest.starts_with('\n') || rest.starts_with("\r\n")) break;
      if (rest.starts_with(delimiter)) {
        inserts.push_back(line);
        break;
      }
      line = raw.find('\n', line);
    }
  }
  if (inserts.empty()) return std::nullopt;
  std::ranges::sort(inserts);
  std::string out;
  out.reserve(raw.size() + 2 * inserts.size());
  std::size_t copied = 0;
  for (std::size_t at : inserts) {
    out.append(raw, copied, at - copied);
    out += at >= 2 && raw[at - 2] == '\r' ? "\r\n" : "\n";
    copied = at;
  }
  out.append(raw, copied);
  return out;
}

// Lines that open the message with a blank continue no header, and GMime refuses the whole
// message for them; common readers drop them and read on.
std::string_view without_orphan_continuations(std::string_view raw) {
  while (raw.starts_with(' ') || raw.starts_with('\t')) {
    const auto eol = raw.find('\n');
    raw.remove_prefix(eol == std::string_view::npos ? raw.size() : eol + 1);
  }
  return raw;
}

}  // namespace

Result<Message> Message::parse(std::string_view raw) {
  raw = without_orphan_continuations(raw);
  const auto boundaries = boundary_params(raw);
  if (boundaries.size() > kMaxBoundaries) return fail(Error::invalid_input("unparseable message"));
  const auto repaired = with_blank_before_boundaries(raw, boundaries);
  if (repaired) raw = *repaired;
  auto impl = std::make_unique<Impl>();
  impl->options = new_parser_options();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  impl->message = g_mime_parser_construct_message(parser, impl->options);
  g_object_unref(parser);
  if (!impl->message) return fail(Error::invalid_input("unparseable message"));
  return Message(std::move(impl));
}

GMimeMessage* Message::gmime() const { return impl_->message; }

std::vector<std::string> Message::raw_headers(std::string_view name) const {
  std::vector<std::string> values;
  GMimeHeaderList* headers = GMIME_OBJECT(impl_->message)->headers;
  const int n = g_mime_header_list_get_count(headers);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
    const char* hname = g_mime_header_get_name(h);
    if (!hname || std::string_view(hname).size() != name.size() ||
        g_ascii_strncasecmp(hname, name.data(), name.size()) != 0)
      continue;
    const char* raw = g_mime_header_get_raw_value(h);
    values.emplace_back(raw ? raw : "");
  }
  return values;
}

// ---- Parts -----------------------------------------------------------------------------------

bool is_type(GMimeObject* part, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

namespace {

bool has_disposition(GMimeObject* part, const char* kind) {
  const char* d = g_mime_object_get_disposition(part);
  return d && g_ascii_strcasecmp(d, kind) == 0;
}

const char* nonempty(const char* s) { return s && *s ? s : nullptr; }

const char* filename_param(GMimeObject* part) {
  if (const char* f = nonempty(g_mime_object_get_content_disposition_parameter(part, "filename"))) return f;
  return nonempty(g_mime_object_get_content_type_parameter(part, "name"));
}

bool is_text_leaf(GMimeObject* part) {
  return GMIME_IS_PART(part) && (is_type(part, "text", "plain") || is_type(part, "text", "html")) &&
         !has_disposition(part, "attachment");
}

// A text part meant to be read as the message rather than saved as a file.
bool is_body_leaf(GMimeObject* part) { return is_text_leaf(part) && !filename_param(part); }

// A named text part marked inline: a file when the message has a body, the body when it has none.
bool is_named_inline_text(GMimeObject* part) {
  return is_text_leaf(part) && filename_param(part) && has_disposition(part, "inline");
}

enum Mode : unsigned { kNone = 0, kText = 1, kHtml = 2, kBoth = 3 };

// Deeper structures are not mail anyone wrote; their parts are left out rather than risk the stack.
constexpr int kMaxDepth = 64;

struct Walker {
  Layout& out;
  // Named inline text parts may fill a body list that is still empty (the walk of a message that
  // has no other body); once a list has its body they are files again.
  bool named_bodies = false;

  bool is_body(GMimeObject* part) const {
    return is_body_leaf(part) || (named_bodies && is_named_inline_text(part));
  }

  // Those of the lists in `mode` that hold no body yet.
  unsigned empty_lists(unsigned mode) const {
    return (out.text_bodies.empty() ? mode & kText : kNone) | (out.html_bodies.empty() ? mode & kHtml : kNone);
  }

  void walk(GMimeObject* part, unsigned mode, int depth) {
    if (!part || depth > kMaxDepth) return;
    if (is_type(part, "text", "calendar")) out.has_calendar = true;
    if (GMIME_IS_MULTIPART(part)) {
      multipart(GMIME_MULTIPART(part), mode, depth);
    } else if (is_body_leaf(part)) {
      if (mode & kText) out.text_bodies.push_back(part);
      if (mode & kHtml) out.html_bodies.push_back(part);
    } else if (const unsigned empty = named_bodies && is_named_inline_text(part) ? empty_lists(mode) : kNone) {
      if (empty & kText) out.text_bodies.push_back(part);
      if (empty & kHtml) out.html_bodies.push_back(part);
    } else if (GMIME_IS_PART(part) || GMIME_IS_MESSAGE_PART(part)) {
      out.attachments.push_back(part);
    }
  }

  void multipart(GMimeMultipart* mp, unsigned mode, int depth) {
    const int n = g_mime_multipart_get_count(mp);
    GMimeObject* self = GMIME_OBJECT(mp);
    if (is_type(self, "multipart", "alternative")) {
      // The plain alternative feeds the text list, the richest one (the last HTML part or nested
      // multipart) the HTML list; the other alternatives feed neither but keep their files.
      int plain = -1, rich = -1;
      for (int i = 0; i < n; ++i) {
        GMimeObject* c = g_mime_multipart_get_part(mp, i);
        if (is_body(c) && is_type(c, "text", "plain")) {
          if (plain < 0) plain = i;
        } else if ((is_body(c) && is_type(c, "text", "html")) || GMIME_IS_MULTIPART(c)) {
          rich = i;
        }
      }
      for (int i = 0; i < n; ++i) {
        unsigned m = kNone;
        if (i == plain) m = rich < 0 ? mode : mode & kText;
        if (i == rich) m = plain < 0 ? mode : mode & kHtml;
        walk(g_mime_multipart_get_part(mp, i), m, depth + 1);
      }
      return;
    }
    if (is_type(self, "multipart", "related")) {
      int root = 0;
      if (const char* start = nonempty(g_mime_object_get_content_type_parameter(self, "start"))) {
        std::string id(start);
        if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
        for (int i = 0; i < n; ++i) {
          const char* cid = g_mime_object_get_content_id(g_mime_multipart_get_part(mp, i));
          if (cid && id == cid) {
            root = i;
            break;
          }
        }
      }
      for (int i = 0; i < n; ++i) {
        GMimeObject* c = g_mime_multipart_get_part(mp, i);
        if (i == root) {
          walk(c, mode, depth + 1);
        } else if (GMIME_IS_PART(c) || GMIME_IS_MESSAGE_PART(c)) {
          if (is_type(c, "text", "calendar")) out.has_calendar = true;
          out.attachments.push_back(c);  // resources of the root, images above all
        } else {
          walk(c, kNone, depth + 1);
        }
      }
      return;
    }
    for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(mp, i), mode, depth + 1);
  }
};

std::string stream_bytes(GMimeStream* mem) {
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  return a && a->len ? std::string(reinterpret_cast<const char*>(a->data), a->len) : std::string();
}

}  // namespace

Layout layout(GMimeMessage* message) {
  Layout out;
  Walker{out}.walk(g_mime_message_get_mime_part(message), kBoth, 0);
  if (out.text_bodies.empty() && out.html_bodies.empty()) {
    out = Layout{};
    Walker{out, true}.walk(g_mime_message_get_mime_part(message), kBoth, 0);
  }
  return out;
}

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Content whose first line is not Base64 is text under a wrong header and is taken as it stands.
bool looks_base64(std::string_view encoded) {
  const auto first = encoded.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return true;
  std::string_view line = encoded.substr(first, encoded.find('\n', first) - first);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return std::ranges::all_of(line, [](char c) { return c == '=' || base64_value(static_cast<unsigned char>(c)) >= 0; });
}

// Base64 as common readers decode it: characters outside the alphabet are skipped, and a group cut
// short (by "=" or by the end) still gives the bytes it holds, which GMime drops. `emit` gets each
// group's 24 bits and how many bytes of them count (1 to 3).
template <class Emit>
void base64_groups(std::string_view encoded, Emit&& emit) {
  std::uint32_t bits = 0;
  int have = 0;
  auto flush = [&] {  // a group of 2 or 3 characters holds 1 or 2 bytes; 1 holds none
    if (have == 2) emit(bits << 12, 1);
    if (have == 3) emit(bits << 6, 2);
    bits = 0, have = 0;
  };
  for (const char c : encoded) {
    const int v = base64_value(static_cast<unsigned char>(c));
    if (v < 0) {
      if (c == '=') flush();
      continue;
    }
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      emit(bits, 3);
      bits = 0, have = 0;
    }
  }
  flush();
}

std::string base64_decoded(std::string_view encoded) {
  if (!looks_base64(encoded)) return std::string(encoded);
  std::string out;
  out.reserve(encoded.size() / 4 * 3 + 2);
  base64_groups(encoded, [&](std::uint32_t bits, int n) {
    for (int k = 0; k < n; ++k) out += static_cast<char>(bits >> (16 - 8 * k));
  });
  return out;
}

std::uint64_t base64_decoded_size(std::string_view encoded) {
  if (!looks_base64(encoded)) return encoded.size();
  std::uint64_t n = 0;
  base64_groups(encoded, [&](std::uint32_t, int bytes) { n += static_cast<std::uint64_t>(bytes); });
  return n;
}

// The part's content as its transfer encoding has it, into `mem`.
void encoded_into(GMimeDataWrapper* content, GMimeStream* mem) {
  GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
  g_mime_stream_reset(encoded);
  g_mime_stream_write_to_stream(encoded, mem);
  g_mime_stream_reset(encoded);
}

std::string_view mem_view(GMimeStream* mem) {
  GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  return a && a->len ? std::string_view(reinterpret_cast<const char*>(a->data), a->len) : std::string_view();
}

}  // namespace

std::string decoded_content(GMimeObject* part) {
  GMimeStream* mem = g_mime_stream_mem_new();
  if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (content && g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
      encoded_into(content, mem);
      std::string bytes = base64_decoded(mem_view(mem));
      g_object_unref(mem);
      return bytes;
    }
    if (content) g_mime_data_wrapper_write_to_stream(content, mem);
  } else if (GMIME_IS_MESSAGE_PART(part)) {
    if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part)))
      g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem);
  }
  std::string bytes = stream_bytes(mem);
  g_object_unref(mem);
  return bytes;
}

std::uint64_t decoded_size(GMimeObject* part) {
  GMimeDataWrapper* content = GMIME_IS_PART(part) ? g_mime_part_get_content(GMIME_PART(part)) : nullptr;
  if (!content || g_mime_data_wrapper_get_encoding(content) != GMIME_CONTENT_ENCODING_BASE64)
    return decoded_content(part).size();
  GMimeStream* mem = g_mime_stream_mem_new();
  encoded_into(content, mem);
  const std::uint64_t n = base64_decoded_size(mem_view(mem));
  g_object_unref(mem);
  return n;
}

std::string text_content(GMimeObject* part) {
  return to_utf8(decoded_content(part), g_mime_object_get_content_type_parameter(part, "charset"));
}

namespace {

// Valid UTF-8 without C0, DEL and C1 characters (C1 stands in UTF-8 as 0xC2 0x80-0x9F).
std::string without_controls(std::string_view s) {
  const std::string valid = text::to_valid_utf8(s);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
      ++i;
      continue;
    }
    out += valid[i];
  }
  return out;
}

// An RFC 2045 token: printable ASCII without space and tspecials.
bool is_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
  });
}

}  // namespace

std::string clean_attachment_name(std::string_view name) { return without_controls(name); }

std::string clean_media_type(std::string_view type) {
  std::string out = without_controls(type);
  const auto slash = out.find('/');
  if (slash == std::string::npos || !is_token(std::string_view(out).substr(0, slash)) ||
      !is_token(std::string_view(out).substr(slash + 1)))
    return "application/octet-stream";
  return out;
}

std::string attachment_filename(GMimeObject* part) {
  if (const char* f = filename_param(part)) return clean_attachment_name(f);
  return "attachment";
}

std::string attachment_mime_type(GMimeObject* part) {
  if (!g_mime_header_list_contains(part->headers, "Content-Type")) return "application/octet-stream";
  // GMime turns a type without subtype into application/octet-stream; the declared type is kept.
  if (const char* raw = g_mime_object_get_header(part, "Content-Type")) {
    std::string_view v(raw);
    v = v.substr(0, v.find(';'));
    const auto words = text::split_white_space(v);
    if (words.size() == 1 && words[0].find('/') == std::string_view::npos && words[0].find('(') == std::string_view::npos)
      return clean_media_type(text::lower(std::string(words[0]) + "/octet-stream"));
  }
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
  const char* sub = ct ? g_mime_content_type_get_media_subtype(ct) : nullptr;
  if (!type || !*type) return "application/octet-stream";
  return clean_media_type(text::lower(text::to_valid_utf8(std::string(type) + "/" + (sub && *sub ? sub : "octet-stream"))));
}

// ---- Attachment ids and fetch ----------------------------------------------------------------

std::string attachment_id(std::size_t position) { return "att" + std::to_string(position); }

std::optional<std::size_t> attachment_index(std::string_view id) {
  if (!id.starts_with("att")) return std::nullopt;
  id.remove_prefix(3);
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  for (char c : id)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t n = 0;
  const auto [_, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
  return n;
}

Result<AttachmentContent> fetch_attachment(std::string_view raw, std::string_view id) {
  const auto index = attachment_index(id);
  if (!index) return fail(Error::not_found("attachment " + std::string(id)));
  auto message = VL_TRY(Message::parse(raw));
  const Layout parts = layout(message.gmime());
  if (*index >= parts.attachments.size()) return fail(Error::not_found("attachment " + std::string(id)));
  GMimeObject* part = parts.attachments[*index];
  return AttachmentContent{attachment_filename(part), attachment_mime_type(part), decoded_content(part)};
}

}  // namespace vorlane::mime
