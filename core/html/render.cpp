// The document the reading pane puts into its sandboxed frame.
#include <cstdint>

#include "base/text.h"
#include "html/html.h"

namespace vorlane::html {
namespace {

// Stops inside the img-src list, so that document() can add further sources before kPolicyRest
// closes the directive with its ';'.
constexpr std::string_view kHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; img-src data: cid:";
constexpr std::string_view kRemoteSources = " https: http:";
constexpr std::string_view kPolicyRest =
    "; style-src 'unsafe-inline'; font-src data:; form-action 'none'; base-uri 'none'\">"
    "<meta name=\"color-scheme\" content=\"";
constexpr std::string_view kStyleOpen = "\"><style>";
constexpr std::string_view kStyleSheet =
    "html,body{margin:0}body{padding:16px;font:14px/1.55 -apple-system,BlinkMacSystemFont,"
    "'Helvetica Neue',Arial,sans-serif;overflow-wrap:anywhere}img{max-width:100%;height:auto}"
    ".vl-designed{background:#fff;color:#000;color-scheme:light}.vl-plain{background:#fff;"
    "color:#0B1020}.vl-plain .vl-col{max-width:56ch}.vl-text{white-space:pre-wrap;font:inherit;"
    "margin:0}@media (prefers-color-scheme: dark){.vl-plain{background:#0B1020;color:#fff}"
    ".vl-plain a{color:inherit}}";
constexpr std::string_view kBodyOpen = "</style></head><body class=\"";
constexpr std::string_view kColumnOpen = "\"><div class=\"vl-col\">";
constexpr std::string_view kTail = "</div></body></html>";

// Appends in a fixed order, as each constant ends in the middle of the markup that the next one
// continues. `content` goes in unchanged, so it has to be sanitised or escaped already.
std::string document(bool remote, bool designed, std::string_view content_pre,
                     std::string_view content, std::string_view content_post) {
  std::string doc;
  doc.reserve(kHead.size() + kStyleSheet.size() + content.size() + 400);
  doc.append(kHead);
  // The policy backs up the sanitiser: without these sources the frame refuses web images even if
  // a reference to one were left in the content.
  if (remote) doc.append(kRemoteSources);
  doc.append(kPolicyRest);
  // Mail with colours of its own is shown in light mode only, since a dark page beneath it could
  // make its text unreadable.
  doc.append(designed ? "light" : "light dark");
  doc.append(kStyleOpen);
  doc.append(kStyleSheet);
  doc.append(kBodyOpen);
  doc.append(designed ? "vl-designed" : "vl-plain");
  doc.append(kColumnOpen);
  doc.append(content_pre);
  doc.append(content);
  doc.append(content_post);
  doc.append(kTail);
  return doc;
}

// A plain search, ignoring case, for signs that the mail sets colours: "<td BGCOLOR=..." and
// "color:red" both count. It errs towards light mode, because the word "background" in the visible
// text matches too.
bool designed(const std::string& sanitized) {
  std::string l(sanitized);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return l.find("bgcolor") != std::string::npos || l.find("background") != std::string::npos ||
         l.find("color:") != std::string::npos || l.find("color=\"") != std::string::npos;
}

}  // namespace

MessageBody render_body(std::int64_t message_id, const std::optional<std::string>& html_body,
                        std::string_view text_body, bool allow_remote) {
  if (html_body && !text::is_blank(*html_body)) {
    // A body too deeply nested to parse safely falls back to the text, like one without HTML.
    if (std::optional<Sanitized> s = try_sanitize(*html_body, allow_remote)) {
      // Looks at the sanitised HTML, so colours the sanitiser removed have no say.
      const bool d = designed(s->html);
      // remote_seen stays false when allow_remote is set, because the sanitiser notes references
      // only while it blocks them.
      return {message_id, document(allow_remote, d, {}, s->html, {}), s->remote_seen};
    }
  }
  std::string escaped;
  // Leaves a sixteenth for entities, 100 bytes for a text of 1600; more of them only cost a
  // reallocation.
  escaped.reserve(text_body.size() + text_body.size() / 16);
  append_escaped(escaped, text_body);
  // Plain text never needs the network, so the strict policy applies whatever allow_remote says.
  return {message_id, document(false, false, "<pre class=\"vl-text\">", escaped, "</pre>"), false};
}

}  // namespace vorlane::html
