/*
 * Decodes the bytes of a message part to UTF-8 and renders HTML as plain text. Charset conversion
 * chooses a decoder from the label, looks at the bytes themselves where the label is vague, and
 * has fallbacks for charsets iconv does not know. HTML first gets a cheap count of its tags:
 * moderate nesting is parsed by Gumbo and walked with an explicit stack, while deeper markup only
 * has its tags cut out. Both ways write to a sink that holds back breaks and collapsed spaces
 * until visible text follows.
 */
#include "mime/text.h"

#include <gmime/gmime.h>
#include <gumbo.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iconv.h>

#include "base/text.h"
#include "mime/mime.h"

namespace vorlane::mime {
namespace {

using text::is_ascii;
using text::is_utf8;
using text::to_valid_utf8;

constexpr std::string_view kReplacement = text::kReplacementCharacter;

std::string label(const char* charset) {
  std::string l;
  for (const char* c = charset; c && *c; ++c) l += static_cast<char>(g_ascii_tolower(*c));
  return l;
}

bool is_utf8_label(const std::string& l) { return l == "utf-8" || l == "utf8"; }

// Labels that say nothing about 8-bit bytes.
bool is_vague_label(const std::string& l) {
  return l.empty() || l == "us-ascii" || l == "ascii" || l == "ansi_x3.4-1968" || l == "unknown-8bit" ||
         l == "x-unknown" || l == "x-user-defined" || l == "default";
}

bool is_latin1_label(const char* charset) {
  if (!charset || !*charset) return false;
  const char* canon = g_mime_charset_canon_name(charset);
  return canon && (g_ascii_strcasecmp(canon, "iso-8859-1") == 0 || g_ascii_strcasecmp(canon, "latin1") == 0);
}

// Converts through iconv; undecodable input bytes become U+FFFD. None when iconv does not know the
// charset.
std::optional<std::string> convert(std::string_view bytes, const char* charset) {
  iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Puts the descriptor back in its initial shift state; GMime caches descriptors, and one used
  // before could otherwise start in the middle of a stateful charset.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out(bytes.size() * 2 + 16, '\0');
  std::size_t used = 0;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  bool flushing = false;
  // Runs in two phases: the input is consumed first, then calls with null input write out whatever
  // the converter still holds back. The output pointer is worked out afresh each round because a
  // resize can move the buffer.
  for (;;) {
    char* outp = out.data() + used;
    std::size_t out_left = out.size() - used;
    const std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &outp, &out_left)
                                   : iconv(cd, &in, &in_left, &outp, &out_left);
    used = out.size() - out_left;
    if (r != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    const int err = errno;
    // iconv has already advanced the input and output positions, so with a larger buffer the loop
    // goes on where it stopped and converts nothing twice.
    if (err == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (flushing) break;
    if (out.size() - used < kReplacement.size()) out.resize(out.size() * 2);
    std::memcpy(out.data() + used, kReplacement.data(), kReplacement.size());
    used += kReplacement.size();
    if (err == EILSEQ && in_left > 0) {
      ++in, --in_left;  // skip the undecodable byte and resynchronise
      continue;
    }
    flushing = true;  // EINVAL: a truncated sequence at the end
  }
  g_mime_iconv_close(cd);
  out.resize(used);
  return out;
}

}  // namespace

std::string to_utf8(std::string_view bytes, const char* charset) {
  init();
  const std::string l = label(charset);
  if (is_utf8_label(l)) return to_valid_utf8(bytes);
  // A vague label lets valid UTF-8 through, a Latin-1 label does not. Labelled us-ascii, the bytes
  // 63 61 66 E9 are neither ASCII nor UTF-8, so they are read as windows-1252 and give "café".
  // Latin-1 is widened too, because windows-1252 has printable characters in most of 0x80 to 0x9F,
  // where Latin-1 has control codes.
  if (is_vague_label(l) || is_latin1_label(charset)) {
    if (is_ascii(bytes) || (is_vague_label(l) && is_utf8(bytes))) return std::string(bytes);
    charset = "windows-1252";
  }
  // Only a charset that iconv cannot open gets past this line; undecodable bytes have already been
  // replaced inside convert.
  if (auto converted = convert(bytes, charset)) return to_valid_utf8(*converted);
  if (is_utf8(bytes)) return std::string(bytes);
  if (auto converted = convert(bytes, "windows-1252")) return to_valid_utf8(*converted);
  return to_valid_utf8(bytes);
}

// ---- HTML to text ---------------------------------------------------------------------------

namespace {

// Keeps breaks and collapsed spaces as counters and flags, and put writes them just before the
// next character. Those at the very start or end of the text therefore vanish.
class TextSink {
 public:
  void text(std::string_view t) {
    if (pre_ > 0) {
      for (char c : t) {
        if (c == '\n') {
          ++pending_;
          line_start_ = true;  // a blank line inside <pre> is kept
          continue;
        }
        if (c == '\r') continue;
        put(c);
      }
      return;
    }
    for (char c : t) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        space_ = true;
      } else {
        put(c);
      }
    }
  }
  // Takes the larger request instead of adding, so a div that ends where another starts (1 and 1)
  // gives one newline, not a blank line. line_break does add: two br elements in a row make 2, a
  // blank line.
  void block(int lines) { pending_ = std::max(pending_, lines); }
  void line_break() { ++pending_; }
  void space() { space_ = true; }
  void quote(int d) { quote_ += d; }
  void pre(int d) { pre_ += d; }
  std::string finish() && { return std::move(out_); }

 private:
  // Settles what is pending before c: at most two newlines, and none before the first output. A
  // new line drops a waiting space and gets one "> " per open quote, so text two quotes deep
  // starts with "> > ".
  void put(char c) {
    if (!out_.empty() && pending_ > 0) {
      out_.append(static_cast<std::size_t>(std::min(pending_, 2)), '\n');
      line_start_ = true;
    }
    pending_ = 0;
    if (line_start_) {
      for (int i = 0; i < quote_; ++i) out_ += "> ";
      line_start_ = false;
      space_ = false;
    } else if (space_) {
      out_ += ' ';
    }
    space_ = false;
    out_ += c;
  }

  std::string out_;
  int pending_ = 0;
  int quote_ = 0;
  int pre_ = 0;
  bool space_ = false;
  bool line_start_ = true;
};

bool skipped(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TITLE:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_SVG: case GUMBO_TAG_MATH:
    case GUMBO_TAG_OBJECT: case GUMBO_TAG_IFRAME: case GUMBO_TAG_SELECT: case GUMBO_TAG_BUTTON:
      return true;
    default:
      return false;
  }
}

// Line breaks a block element asks for around itself; 0 for inline elements.
int block_lines(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_P: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_TABLE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_PRE: case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_DL:
      return 2;
    case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_LI: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_TR: case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_HR: case GUMBO_TAG_CAPTION: case GUMBO_TAG_BODY:
      return 1;
    default:
      return 0;
  }
}

void enter(TextSink& sink, const GumboElement& e) {
  const int lines = block_lines(e.tag);
  // Comes before the switch because the dash of a list item is written at once and must already
  // find the break pending.
  if (lines) sink.block(lines);
  switch (e.tag) {
    case GUMBO_TAG_BR: sink.line_break(); break;
    case GUMBO_TAG_LI: sink.text("- "); sink.space(); break;
    case GUMBO_TAG_TD: case GUMBO_TAG_TH: sink.space(); break;
    case GUMBO_TAG_BLOCKQUOTE: sink.quote(1); break;
    case GUMBO_TAG_PRE: sink.pre(1); break;
    default: break;
  }
}

void leave(TextSink& sink, const GumboElement& e) {
  switch (e.tag) {
    case GUMBO_TAG_TD: case GUMBO_TAG_TH: sink.space(); break;
    case GUMBO_TAG_BLOCKQUOTE: sink.quote(-1); break;
    case GUMBO_TAG_PRE: sink.pre(-1); break;
    default: break;
  }
  const int lines = block_lines(e.tag);
  if (lines) sink.block(lines);
}

// The deepest element nesting the markup could build, counted from the tags alone. Gumbo's
// tree building slows quadratically with depth (10,000 nested divs: a quarter second).
int tag_depth(std::string_view html) {
  static constexpr std::string_view kVoid[] = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                               "link", "meta", "param", "source", "track", "wbr"};
  int depth = 0, deepest = 0;
  // A start tag goes one deeper, an end tag one back but not below zero. For a div holding a br
  // and a closed p, div gives 1, the void br counts nothing and p gives 2, the result. Unclosed
  // tags keep adding up.
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (i + 1 < html.size() && html[i + 1] == '/') {
      depth = std::max(0, depth - 1);
      continue;
    }
    std::size_t j = i + 1;
    while (j < html.size() && g_ascii_isalnum(html[j])) ++j;
    if (j == i + 1) continue;
    const std::string name = label(std::string(html.substr(i + 1, j - i - 1)).c_str());
    if (std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid)) continue;
    const std::size_t close = html.find('>', j);
    if (close != std::string_view::npos && html[close - 1] == '/') continue;
    deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

constexpr int kMaxTreeDepth = 1000;

// Markup too deep to build a tree from: the text between the tags.
std::string strip_tags(std::string_view html) {
  // Without a tree there are no block breaks, quote marks or decoded entities, and no element is
  // skipped, so the contents of a script stay in. A '<' that is never closed ends the text.
  TextSink sink;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    sink.text(html.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i));
    if (lt == std::string_view::npos) break;
    const std::size_t gt = html.find('>', lt);
    if (gt == std::string_view::npos) break;
    // Keeps the words on both sides of a tag apart; several tags in a row still give one space.
    sink.space();
    i = gt + 1;
  }
  return std::move(sink).finish();
}

}  // namespace

std::string html_to_text(std::string_view html) {
  const std::string valid = to_valid_utf8(html);
  if (tag_depth(valid) > kMaxTreeDepth) return strip_tags(valid);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* doc = gumbo_parse_with_options(&options, valid.data(), valid.size());
  if (!doc) return {};
  TextSink sink;
  // An explicit stack: hostile mail may nest elements deeper than the call stack allows.
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack{{doc->root, 0}};
  enter(sink, doc->root->v.element);
  while (!stack.empty()) {
    // This reference must not be used after the push_back below, which may move the frames. next
    // is advanced before a child is entered, so the walk later resumes behind that child.
    Frame& f = stack.back();
    const GumboVector& children = f.node->v.element.children;
    if (f.next >= children.length) {
      leave(sink, f.node->v.element);
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[f.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT: case GUMBO_NODE_WHITESPACE: case GUMBO_NODE_CDATA:
        sink.text(child->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
        if (skipped(child->v.element.tag)) break;
        enter(sink, child->v.element);
        stack.push_back({child, 0});
        break;
      default:
        break;
    }
  }
  // The sink holds its own copy of the text, so the tree can be freed before the result is
  // returned.
  gumbo_destroy_output(&options, doc);
  return std::move(sink).finish();
}

}  // namespace vorlane::mime
