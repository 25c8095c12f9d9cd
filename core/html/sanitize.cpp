// The allow-list sanitiser: Gumbo parses the body as a fragment, and our own serialiser writes back
// only what the policy keeps.
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "html/html.h"

namespace vorlane::html {
namespace {

// ---------------------------------------------------------------------------------------------
// Parsing within bounds. Gumbo has no limits of its own: deep nesting makes it quadratic in time
// and re-opened formatting elements make it quadratic in memory, so a crafted message could hang
// or exhaust the process. Two guards: start tags beyond a nesting depth are dropped before
// parsing (their content stays), and every allocation comes from an arena with a byte budget.

constexpr std::size_t kMaxDepth = 512;

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& set) {
  for (auto s : set)
    if (s == name) return true;
  return false;
}

constexpr std::array<std::string_view, 20> kVoid = {
    "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
    "img", "input", "keygen", "link", "menuitem", "meta", "param", "source", "track", "wbr"};
// Elements that bound the search of an end tag for its open element.
constexpr std::array<std::string_view, 9> kScope = {
    "applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"};
constexpr std::array<std::string_view, 8> kTableParts = {
    "table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption"};
// Start tags that close an open paragraph.
constexpr std::array<std::string_view, 36> kClosesP = {
    "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div",
    "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav",
    "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing",
    "form", "table", "hr", "xmp"};

// Index just past the '>' closing a tag whose name ends at `i` (or the end of input), following the
// tokenizer's attribute states so that a '>' inside a quoted value does not end the tag.
std::size_t tag_end(std::string_view s, std::size_t i, bool* self_closing) {
  *self_closing = false;
  const std::size_t n = s.size();
  while (i < n) {
    while (i < n && (ws(s[i]) || s[i] == '/')) {
      *self_closing = s[i] == '/';
      ++i;
    }
    if (i >= n) return n;
    if (s[i] == '>') return i + 1;
    *self_closing = false;
    // attribute name (its first character may be '=')
    ++i;
    while (i < n && !ws(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    while (i < n && ws(s[i])) ++i;
    if (i < n && s[i] == '=') {
      ++i;
      while (i < n && ws(s[i])) ++i;
      if (i < n && (s[i] == '"' || s[i] == '\'')) {
        const std::size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return n;
        i = close + 1;
      } else {
        while (i < n && !ws(s[i]) && s[i] != '>') ++i;
      }
    }
  }
  return n;
}

// The rough model's stack of open elements, with what the scans need precomputed per entry.
class OpenElements {
 public:
  std::size_t size() const { return stack_.size(); }
  bool has_p() const { return p_ > 0; }
  bool in_foreign() const { return foreign_ > 0; }

  void push(const std::string& name) {
    Entry e{name, one_of(name, kScope),
            name == "table" || name == "template" || name == "html"};
    p_ += name == "p";
    foreign_ += name == "svg" || name == "math";
    stack_.push_back(std::move(e));
  }

  // Pops the innermost open element named `name`, and everything above it, unless a scope boundary
  // comes first.
  void close(std::string_view name) {
    const bool table_part = one_of(name, kTableParts);
    for (std::size_t k = stack_.size(); k-- > 0;) {
      const Entry& e = stack_[k];
      if (e.name == name) {
        while (stack_.size() > k) {
          p_ -= stack_.back().name == "p";
          foreign_ -= stack_.back().name == "svg" || stack_.back().name == "math";
          stack_.pop_back();
        }
        return;
      }
      if (table_part ? e.table_boundary : e.scope) return;
    }
  }

 private:
  struct Entry {
    std::string name;
    bool scope;           // bounds the search of ordinary end tags
    bool table_boundary;  // bounds the search of table end tags
  };
  std::vector<Entry> stack_;
  int p_ = 0;
  int foreign_ = 0;
};

// Elements whose content the tokenizer reads as text, up to their own end tag, in HTML content.
constexpr std::array<std::string_view, 9> kRawText = {
    "style", "script", "xmp", "iframe", "noembed", "noframes", "textarea", "title", "plaintext"};

// Whether `s` continues at `i` with the tag name `name` (ASCII case ignored) and then a character
// that ends a tag name.
bool tag_name_at(std::string_view s, std::size_t i, std::string_view name) {
  if (s.size() - std::min(i, s.size()) <= name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (lower(s[i + k]) != name[k]) return false;
  const char after = s[i + name.size()];
  return ws(after) || after == '/' || after == '>';
}

// Index just past the end tag that closes the raw-text element `name` whose content starts at
// `i`, or the end of input. Script content follows the tokenizer's escape states: inside
// "<!--", a nested "<script" hides the next "</script" from it.
std::size_t raw_text_end(std::string_view s, std::size_t i, std::string_view name) {
  enum { kData, kEscaped, kDoubleEscaped } state = kData;
  const bool script = name == "script";
  bool self_closing = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/' && tag_name_at(s, i + 2, name)) {
      if (state != kDoubleEscaped) return tag_end(s, i + 2 + name.size(), &self_closing);
      state = kEscaped;
    } else if (!script) {
      continue;
    } else if (state == kData && s.substr(i, 4) == "<!--") {
      state = kEscaped;
      ++i;  // the dashes may also end the escape at once ("<!-->")
    } else if (state != kData && s.substr(i, 3) == "-->") {
      state = kData;
      i += 2;
    } else if (state == kEscaped && s[i] == '<' && tag_name_at(s, i + 1, name)) {
      state = kDoubleEscaped;
    }
  }
  return s.size();
}

// A copy of `in` without the start tags that would nest deeper than kMaxDepth, or nothing when no
// tag needs dropping. The model of open elements is rough, but errs towards counting too deep;
// what it must never do is take for text or comment what the parser reads as markup.
std::optional<std::string> drop_deep_tags(std::string_view in) {
  OpenElements open;
  std::string out;
  std::size_t copied = 0;  // input before this index is already in `out`
  bool dropped = false;
  std::string name;
  const std::size_t n = in.size();
  std::size_t i = 0;
  while ((i = in.find('<', i)) != std::string_view::npos) {
    const std::size_t lt = i;
    if (in.substr(i, 4) == "<!--") {
      i += 4;
      if (i < n && in[i] == '>') { ++i; continue; }
      if (in.substr(i, 2) == "->") { i += 2; continue; }
      const std::size_t a = in.find("-->", i), b = in.find("--!>", i);
      if (a == std::string_view::npos && b == std::string_view::npos) break;
      i = a < b ? a + 3 : b + 4;
      continue;
    }
    if (i + 1 < n && (in[i + 1] == '!' || in[i + 1] == '?')) {
      const std::size_t gt = in.find('>', i);
      if (gt == std::string_view::npos) break;
      i = gt + 1;
      continue;
    }
    const bool end_tag = i + 1 < n && in[i + 1] == '/';
    std::size_t p = i + (end_tag ? 2 : 1);
    if (p >= n || !ascii_alpha(in[p])) {
      i = p;
      continue;
    }
    name.clear();
    while (p < n && !ws(in[p]) && in[p] != '/' && in[p] != '>') name.push_back(lower(in[p++]));
    bool self_closing = false;
    i = tag_end(in, p, &self_closing);
    if (end_tag) {
      open.close(name);
      continue;
    }
    if (one_of(name, kVoid)) continue;
    const bool raw_text = one_of(name, kRawText);
    // Under SVG or MathML a raw-text element may hold text or markup (integration points, tags
    // that break out, "/>" honoured or not), which this model cannot tell; without its start tag
    // it is markup for both.
    const bool ambiguous = raw_text && open.in_foreign();
    // "/>" closes an element only in SVG and MathML content.
    if (self_closing && open.in_foreign() && !ambiguous) continue;
    if (open.has_p() && one_of(name, kClosesP)) open.close("p");
    if (open.size() >= kMaxDepth || ambiguous) {
      out.append(in.substr(copied, lt - copied));
      copied = i;
      dropped = true;
      continue;
    }
    if (name == "plaintext") break;  // the rest is text
    if (raw_text) {
      i = raw_text_end(in, i, name);
      continue;
    }
    open.push(name);
  }
  if (!dropped) return std::nullopt;
  out.append(in.substr(copied));
  return out;
}

struct Arena {
  struct Chunk {
    Chunk* next;
    std::size_t size;
  };
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::size_t kHeader = (sizeof(Chunk) + 15) & ~std::size_t{15};

  Chunk* chunks = nullptr;
  char* cur = nullptr;
  std::size_t left = 0;
  std::size_t used = 0;
  std::size_t budget = 0;
  std::jmp_buf on_exhausted;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (chunks) {
      Chunk* next = chunks->next;
      std::free(chunks);
      chunks = next;
    }
  }
};

// Called from inside Gumbo, which is C: leaving by longjmp skips no destructors.
void* arena_alloc(void* userdata, size_t size) {
  auto* a = static_cast<Arena*>(userdata);
  size = (size + 15) & ~std::size_t{15};
  if (size == 0) size = 16;
  a->used += size;
  if (a->used > a->budget) std::longjmp(a->on_exhausted, 1);
  if (size > a->left) {
    const std::size_t want = std::max(Arena::kChunk, size + Arena::kHeader);
    auto* c = static_cast<Arena::Chunk*>(std::malloc(want));
    if (!c) std::longjmp(a->on_exhausted, 1);
    c->next = a->chunks;
    c->size = want;
    a->chunks = c;
    a->cur = reinterpret_cast<char*>(c) + Arena::kHeader;
    a->left = want - Arena::kHeader;
  }
  void* p = a->cur;
  a->cur += size;
  a->left -= size;
  return p;
}

void arena_free(void*, void*) {}  // the arena goes as a whole

// Only plain data lives in this frame, so the longjmp back into it is well defined.
GumboOutput* parse_in(Arena* arena, const char* data, std::size_t size) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arena_alloc;
  options.deallocator = arena_free;
  options.userdata = arena;
  options.max_errors = 0;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  if (setjmp(arena->on_exhausted) != 0) return nullptr;
  return gumbo_parse_with_options(&options, data, size);
}

// ---------------------------------------------------------------------------------------------
// The policy.

struct TagTable {
  std::array<bool, GUMBO_TAG_LAST + 1> allowed{};
  TagTable() {
    for (GumboTag t :
         {GUMBO_TAG_A, GUMBO_TAG_ABBR, GUMBO_TAG_ACRONYM, GUMBO_TAG_AREA, GUMBO_TAG_ARTICLE,
          GUMBO_TAG_ASIDE, GUMBO_TAG_B, GUMBO_TAG_BDI, GUMBO_TAG_BDO, GUMBO_TAG_BLOCKQUOTE,
          GUMBO_TAG_BR, GUMBO_TAG_CAPTION, GUMBO_TAG_CENTER, GUMBO_TAG_CITE, GUMBO_TAG_CODE,
          GUMBO_TAG_COL, GUMBO_TAG_COLGROUP, GUMBO_TAG_DATA, GUMBO_TAG_DD, GUMBO_TAG_DEL,
          GUMBO_TAG_DETAILS, GUMBO_TAG_DFN, GUMBO_TAG_DIV, GUMBO_TAG_DL, GUMBO_TAG_DT, GUMBO_TAG_EM,
          GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE, GUMBO_TAG_FONT, GUMBO_TAG_FOOTER, GUMBO_TAG_H1,
          GUMBO_TAG_H2, GUMBO_TAG_H3, GUMBO_TAG_H4, GUMBO_TAG_H5, GUMBO_TAG_H6, GUMBO_TAG_HEADER,
          GUMBO_TAG_HGROUP, GUMBO_TAG_HR, GUMBO_TAG_I, GUMBO_TAG_IMG, GUMBO_TAG_INS, GUMBO_TAG_KBD,
          GUMBO_TAG_LI, GUMBO_TAG_MAP, GUMBO_TAG_MARK, GUMBO_TAG_NAV, GUMBO_TAG_OL, GUMBO_TAG_P,
          GUMBO_TAG_PRE, GUMBO_TAG_Q, GUMBO_TAG_RP, GUMBO_TAG_RT, GUMBO_TAG_RTC, GUMBO_TAG_RUBY,
          GUMBO_TAG_S, GUMBO_TAG_SAMP, GUMBO_TAG_SMALL, GUMBO_TAG_SPAN, GUMBO_TAG_STRIKE,
          GUMBO_TAG_STRONG, GUMBO_TAG_STYLE, GUMBO_TAG_SUB, GUMBO_TAG_SUMMARY, GUMBO_TAG_SUP,
          GUMBO_TAG_TABLE, GUMBO_TAG_TBODY, GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_THEAD,
          GUMBO_TAG_TIME, GUMBO_TAG_TR, GUMBO_TAG_TT, GUMBO_TAG_U, GUMBO_TAG_UL, GUMBO_TAG_VAR,
          GUMBO_TAG_WBR})
      allowed[t] = true;
  }
};
const TagTable kTags;

constexpr std::array<std::string_view, 15> kGenericAttrs = {
    "lang", "title", "style", "class", "align", "valign", "bgcolor", "width",
    "height", "border", "cellpadding", "cellspacing", "color", "dir", "background"};

bool attr_allowed(GumboTag tag, std::string_view a) {
  if (one_of(a, kGenericAttrs)) return true;
  static constexpr std::array<std::string_view, 3> table_cell = {"align", "char", "charoff"};
  switch (tag) {
    case GUMBO_TAG_A: return a == "href" || a == "hreflang";
    case GUMBO_TAG_BDO: return a == "dir";
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_Q: return a == "cite";
    case GUMBO_TAG_COL:
    case GUMBO_TAG_COLGROUP: return one_of(a, table_cell) || a == "span";
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_INS: return a == "cite" || a == "datetime";
    case GUMBO_TAG_FONT: return a == "face" || a == "size" || a == "color";
    case GUMBO_TAG_HR: return a == "align" || a == "size" || a == "width";
    case GUMBO_TAG_IMG:
      return a == "align" || a == "alt" || a == "height" || a == "src" || a == "width" ||
             a == "srcset" || a == "border";
    case GUMBO_TAG_OL: return a == "start";
    case GUMBO_TAG_TABLE: return one_of(a, table_cell) || a == "summary";
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TR: return one_of(a, table_cell);
    case GUMBO_TAG_TD:
      return one_of(a, table_cell) || a == "colspan" || a == "headers" || a == "rowspan";
    case GUMBO_TAG_TH:
      return one_of(a, table_cell) || a == "colspan" || a == "headers" || a == "rowspan" ||
             a == "scope";
    default: return false;
  }
}

bool is_url_attr(std::string_view a) {
  return a == "href" || a == "src" || a == "cite" || a == "background";
}

constexpr std::array<std::string_view, 27> kSchemes = {
    "bitcoin", "ftp",   "ftps",    "geo", "http", "https",       "im",   "irc",   "ircs",
    "magnet",  "mailto", "mms",    "mx",  "news", "nntp",        "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",   "tel",     "url", "webcal", "wtai",      "xmpp", "cid",   "data"};

// The URL as a browser's URL parser reads it: C0 controls and spaces trimmed at both ends, tabs
// and line breaks removed everywhere, ASCII lower-cased.
std::string url_as_parsed(std::string_view v) {
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
  while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(lower(c));
  return out;
}

// Relative URLs pass; an absolute one needs a listed scheme. Anything before the first ':' that is
// not a clean scheme name is refused rather than guessed at.
bool scheme_allowed(std::string_view value) {
  const std::string u = url_as_parsed(value);
  const std::size_t stop = u.find_first_of(":/?#");
  if (stop == std::string::npos || u[stop] != ':') return true;
  const std::string_view scheme(u.data(), stop);
  return one_of(scheme, kSchemes);
}

// ---------------------------------------------------------------------------------------------
// Serialising.

void escape_into(std::string& out, std::string_view text, bool quotes) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* rep = nullptr;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"':
        if (!quotes) continue;
        rep = "&quot;";
        break;
      default: continue;
    }
    out.append(text.substr(from, i - from));
    out.append(rep);
    from = i + 1;
  }
  out.append(text.substr(from));
}

bool css_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Style text goes out raw, but can never close its element early: every "<" is escaped for CSS.
// The "<!--" and "-->" that mailing tools wrap around their rules go first; CSS skips them, while
// escaped they would spoil the first rule. A "-->" that ends a name (".a-->b") is a name and a ">".
void append_style_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 4) == "<!--") {
      i += 3;
    } else if (text.substr(i, 3) == "-->" && (i == 0 || !css_name_char(text[i - 1]))) {
      i += 2;
    } else if (text[i] == '<') {
      out.append("\\3c ");
    } else {
      out.push_back(text[i]);
    }
  }
}

// Whether an attribute the policy drops would have fetched something from the network: the sources of
// media and frames, posters, stylesheets and SVG images, and CSS in a style. Links that are only
// followed when clicked (<a href>, <area href>, <base href>, cite, action) fetch nothing.
bool remote_reference(GumboTag tag, std::string_view name, std::string_view value) {
  if (name == "style") return strip_remote_css(value).removed;
  if (name == "href" && (tag == GUMBO_TAG_A || tag == GUMBO_TAG_AREA || tag == GUMBO_TAG_BASE)) return false;
  static constexpr std::array<std::string_view, 13> kFetching = {
      "src",  "srcset",  "background", "poster", "href",     "data",       "lowsrc",
      "dynsrc", "codebase", "archive", "imagesrcset", "icon", "manifest"};
  if (!one_of(name, kFetching)) return false;
  const std::string u = url_as_parsed(value);
  if (u.starts_with("javascript:") || u.starts_with("vbscript:") || u.starts_with("about:")) return false;
  return !is_local_url(name.ends_with("srcset") ? "srcset" : name, value);
}

struct Writer {
  bool allow_remote;
  bool remote_seen = false;
  std::string out;
  std::size_t pre_content_at = std::string::npos;  // where the content of the last <pre> begins

  void attribute(std::string_view name, std::string_view value) {
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    append_escaped(out, value);
    out.push_back('"');
  }

  void start_tag(const GumboElement& el) {
    const char* name = gumbo_normalized_tagname(el.tag);
    out.push_back('<');
    out.append(name);
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* at = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      const std::string_view an = at->name;
      const std::string_view av = at->value;
      if (at->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE || !attr_allowed(el.tag, an) ||
          (is_url_attr(an) && !scheme_allowed(av))) {
        note_dropped(el.tag, an, av);
        continue;
      }
      if (an == "href") {
        if (url_as_parsed(av).starts_with("data:")) continue;
      } else if (an == "src" || an == "srcset" || an == "background") {
        if (!allow_remote && !is_local_url(an, av)) {
          remote_seen = true;
          continue;
        }
      } else if (an == "style" && !allow_remote) {
        CleanedCss css = strip_remote_css(av);
        remote_seen |= css.removed;
        attribute(an, css.css);
        continue;
      }
      attribute(an, av);
    }
    if (el.tag == GUMBO_TAG_A) attribute("rel", "noopener noreferrer");
    out.push_back('>');
  }

  void note_dropped(GumboTag tag, std::string_view name, std::string_view value) {
    if (!allow_remote && !remote_seen && remote_reference(tag, name, value)) remote_seen = true;
  }

  // An element the policy drops takes its attributes along: those that would have fetched still count.
  void note_dropped(const GumboElement& el) {
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const auto* at = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      note_dropped(el.tag, at->name, at->value);
    }
  }

  static bool is_void(GumboTag t) {
    return t == GUMBO_TAG_BR || t == GUMBO_TAG_HR || t == GUMBO_TAG_IMG || t == GUMBO_TAG_WBR ||
           t == GUMBO_TAG_COL || t == GUMBO_TAG_AREA;
  }

  // Walks the tree without recursion: mail can nest deeply.
  void write_children(const GumboNode* root) {
    struct Frame {
      const GumboNode* node;
      unsigned next;  // index of the next child to visit
      bool emitted;   // whether the element's own tags are written
    };
    std::vector<Frame> stack;
    stack.push_back({root, 0, false});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const GumboElement& el = f.node->v.element;
      if (f.next >= el.children.length) {
        if (f.emitted && !is_void(el.tag)) {
          out.append("</");
          out.append(gumbo_normalized_tagname(el.tag));
          out.push_back('>');
        }
        stack.pop_back();
        continue;
      }
      const auto* child = static_cast<const GumboNode*>(el.children.data[f.next++]);
      const bool in_style = f.emitted && el.tag == GUMBO_TAG_STYLE;
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          if (in_style) {
            append_style_text(out, child->v.text.text);
          } else {
            // A parser drops one line break right after <pre>; keep a leading one alive.
            if (out.size() == pre_content_at && child->v.text.text[0] == '\n') out.push_back('\n');
            escape_into(out, child->v.text.text, false);
          }
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& ce = child->v.element;
          const bool keep = ce.tag_namespace == GUMBO_NAMESPACE_HTML && kTags.allowed[ce.tag];
          if (!keep) note_dropped(ce);
          // Gone with their content: a script, and a template, whose content a browser never shows.
          if (ce.tag == GUMBO_TAG_SCRIPT || child->type == GUMBO_NODE_TEMPLATE) break;
          if (keep) {
            start_tag(ce);
            if (is_void(ce.tag)) break;
            if (ce.tag == GUMBO_TAG_PRE) pre_content_at = out.size();
          }
          stack.push_back({child, 0, keep});  // `f` is invalid from here on
          break;
        }
        default:  // comments, and the document node that never occurs here
          break;
      }
    }
  }
};

// Every "<style ...>" block's content run through strip_remote_css.
std::string clean_style_blocks(const std::string& html, bool& remote_seen) {
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = html.find("<style", pos);
    if (open == std::string::npos) break;
    const std::size_t gt = html.find('>', open);
    if (gt == std::string::npos) break;
    out.append(html, pos, gt + 1 - pos);
    std::size_t close = html.find("</style>", gt + 1);
    const std::size_t body_end = close == std::string::npos ? html.size() : close;
    CleanedCss css = strip_remote_css(std::string_view(html).substr(gt + 1, body_end - gt - 1));
    remote_seen |= css.removed;
    out.append(css.css);
    if (close == std::string::npos) return out;
    out.append("</style>");
    pos = close + 8;
  }
  out.append(html, pos);
  return out;
}

// A fragment's parser ignores a <body> tag and its attributes with it, yet a mail's background or style
// sits there: what they would have fetched counts all the same. Only the first few tags are looked at.
void note_body_tags(std::string_view in, Writer& w) {
  constexpr std::size_t kMaxBodyTags = 16;
  std::size_t seen = 0;
  for (std::size_t lt = in.find('<'); lt != std::string_view::npos && !w.remote_seen && seen < kMaxBodyTags;
       lt = in.find('<', lt + 1)) {
    const std::size_t name_end = lt + 5;
    if (name_end >= in.size() || !(ws(in[name_end]) || in[name_end] == '/')) continue;
    std::string name(in.substr(lt + 1, 4));
    for (char& c : name) c = lower(c);
    if (name != "body") continue;
    ++seen;
    bool self_closing = false;
    // A tag left open would run to the end of the body: its first 64 KiB say enough.
    const std::size_t end = std::min(tag_end(in, name_end, &self_closing), name_end + 65'536);
    const std::string tag = "<div" + std::string(in.substr(name_end, end - name_end));
    GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, tag.data(), tag.size());
    const GumboNode* body = nullptr;
    const auto& top = parsed->root->v.element.children;
    for (unsigned i = 0; i < top.length; ++i) {
      const auto* node = static_cast<const GumboNode*>(top.data[i]);
      if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY) body = node;
    }
    if (body && body->v.element.children.length > 0) {
      const auto* div = static_cast<const GumboNode*>(body->v.element.children.data[0]);
      if (div->type == GUMBO_NODE_ELEMENT) w.note_dropped(div->v.element);
    }
    gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) { escape_into(out, text, true); }

std::optional<Sanitized> try_sanitize(std::string_view html, bool allow_remote) {
  const std::optional<std::string> flattened = drop_deep_tags(html);
  const std::string_view input = flattened ? std::string_view(*flattened) : html;

  Arena arena;
  // Ordinary mail needs 5 to 30 times its size; the fixed part covers small bodies.
  arena.budget = std::min((std::size_t{64} << 20) + 32 * input.size(), std::size_t{1} << 30);
  GumboOutput* parsed = parse_in(&arena, input.data(), input.size());
  if (!parsed) return std::nullopt;

  Writer w{allow_remote};
  w.out.reserve(input.size() + input.size() / 8);
  w.write_children(parsed->root);  // the fragment's nodes hang off the root <html>
  note_body_tags(input, w);

  Sanitized result;
  result.remote_seen = w.remote_seen;
  if (!allow_remote && w.out.find("<style") != std::string::npos)
    result.html = clean_style_blocks(w.out, result.remote_seen);
  else
    result.html = std::move(w.out);
  return result;
}

Sanitized sanitize(std::string_view html, bool allow_remote) {
  if (auto s = try_sanitize(html, allow_remote)) return std::move(*s);
  return {};
}

}  // namespace vorlane::html
