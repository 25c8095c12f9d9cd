/*
 * Pins down, mostly as exact strings, what the HTML cleaning makes of hostile or merely odd mail.
 * `render_body` is checked as a whole page built by `doc`, `sanitize` as a fragment together with
 * its report of remote references, and the CSS and URL helpers on their own. Where an exact result
 * matters less than its effect, `live_problem` parses the output again and looks for anything
 * active. The last test feeds in huge and deeply nested input to check that the work and the
 * nesting stay bounded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include <gumbo.h>

#include "html/html.h"

using namespace vorlane;
using html::sanitize;

namespace {

// A second copy of the renderer's style sheet. Pages are compared byte for byte, so a change to
// the sheet there has to be repeated here.
constexpr std::string_view kStyleSheet =
    "html,body{margin:0}body{padding:16px;font:14px/1.55 -apple-system,BlinkMacSystemFont,'Helvetica "
    "Neue',Arial,sans-serif;overflow-wrap:anywhere}img{max-width:100%;height:auto}.vl-designed{background:"
    "#fff;color:#000;color-scheme:light}.vl-plain{background:#fff;color:#0B1020}.vl-plain .vl-col{max-"
    "width:56ch}.vl-text{white-space:pre-wrap;font:inherit;margin:0}@media (prefers-color-scheme: dark){"
    ".vl-plain{background:#0B1020;color:#fff}.vl-plain a{color:inherit}}";

// Builds the full page expected from `render_body`. `sources` is appended straight after "cid:" in
// the image policy, so a non-empty value has to start with a space, as " https: http:" does.
std::string doc(std::string_view sources, std::string_view scheme, std::string_view cls,
                std::string_view content) {
  std::string d =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
      "content=\"default-src 'none'; img-src data: cid:";
  d += sources;
  d += "; style-src 'unsafe-inline'; font-src data:; form-action 'none'; base-uri 'none'\"><meta "
       "name=\"color-scheme\" content=\"";
  d += scheme;
  d += "\"><style>";
  d += kStyleSheet;
  d += "</style></head><body class=\"";
  d += cls;
  d += "\"><div class=\"vl-col\">";
  d += content;
  d += "</div></body></html>";
  return d;
}

// What a browser would find active when it parses `out`: the first element outside the allow
// list, event handler or script URL, or "" when there is none.
std::string live_problem(const std::string& out) {
  // The tags that the inputs of DangerousInputs may leave behind. "html" is listed because the
  // root of a parsed fragment is such an element, and "tbody" because the parser adds it to
  // tables.
  static const std::set<std::string> allowed = {"html", "a", "p", "b", "img", "table", "tbody", "tr", "td",
                                                "div", "style", "blockquote", "pre"};
  GumboOptions o = kGumboDefaultOptions;
  // Parses the output as content of a body, which is how it stands in the finished page.
  o.fragment_context = GUMBO_TAG_BODY;
  GumboOutput* g = gumbo_parse_with_options(&o, out.data(), out.size());
  std::string problem;
  std::vector<const GumboNode*> todo{g->root};
  while (!todo.empty() && problem.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    // `v` is a union, and `v.element` may be read only for element nodes; text and comments have
    // other members there.
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& e = n->v.element;
    const std::string tag = gumbo_normalized_tagname(e.tag);
    // The namespace is checked as well as the name, since an `a` or `style` inside SVG has an
    // allowed name but follows other rules.
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML || !allowed.count(tag)) problem = "element " + tag;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string v;
      // Drops spaces and control characters and lowers the case before the search, as browsers
      // ignore tabs and line breaks in a URL: "Java\nScript:" becomes "javascript:" and is found.
      for (const char* c = a->value; *c; ++c)
        if (static_cast<unsigned char>(*c) > 0x20) v += static_cast<char>(std::tolower(*c));
      const std::string name = a->name;
      if (name.starts_with("on")) problem = "handler " + name;
      // (a url() in CSS never runs script, so style values may mention one)
      if (name != "style" && v.find("script:") != std::string::npos) problem = "script URL in " + name;
      if (name == "href" && v.starts_with("data:")) problem = "data href";
    }
    for (unsigned i = 0; i < e.children.length; ++i) todo.push_back(static_cast<const GumboNode*>(e.children.data[i]));
  }
  // The tree can go now: `problem` holds its own copies of the names it reports.
  gumbo_destroy_output(&o, g);
  return problem;
}

}  // namespace

TEST(RenderBody, BlankHtmlFallsBackToEscapedText) {
  for (bool allow : {false, true}) {
    // Blank is meant in the Unicode sense: the body also holds a no-break space and an ideographic
    // space. A check for ASCII whitespace alone would take it for content and show an empty page
    // in place of the text.
    MessageBody b = html::render_body(7, std::string(" \n\t\u00a0\u3000 "), "a < b & \"c\" >\nnext", allow);
    EXPECT_EQ(b.message_id, 7);
    EXPECT_FALSE(b.had_remote_content);
    // The image policy stays closed even when `allow` is true, because the escaped text has
    // nothing to load. Quotes are escaped too, and the line break is kept for the `pre` element to
    // show.
    EXPECT_EQ(b.html, doc("", "light dark", "vl-plain",
                          "<pre class=\"vl-text\">a &lt; b &amp; &quot;c&quot; &gt;\nnext</pre>"));
  }
  EXPECT_EQ(html::render_body(1, std::nullopt, "", false).html,
            doc("", "light dark", "vl-plain", "<pre class=\"vl-text\"></pre>"));
}

TEST(RenderBody, RemoteImageBlockedOrAllowed) {
  const std::string body = "<p>Hi<img src=\"https://t.example/p.gif\" alt=\"x\"></p>";
  MessageBody blocked = html::render_body(3, body, "text", false);
  EXPECT_TRUE(blocked.had_remote_content);
  // Only the `src` is taken out; the image and its `alt` stay, so the reader still sees that
  // something belongs there.
  EXPECT_EQ(blocked.html, doc("", "light dark", "vl-plain", "<p>Hi<img alt=\"x\"></p>"));

  MessageBody allowed = html::render_body(3, body, "text", true);
  // The flag says that something was held back, not that the mail refers to remote content, so it
  // is false once loading is allowed.
  EXPECT_FALSE(allowed.had_remote_content);
  // Allowing remote content changes two things together: the `src` stays and the page's policy
  // gains "https: http:". With only one of them the image would still not load.
  EXPECT_EQ(allowed.html, doc(" https: http:", "light dark", "vl-plain",
                              "<p>Hi<img src=\"https://t.example/p.gif\" alt=\"x\"></p>"));
}

TEST(RenderBody, DesignedTest) {
  struct Case {
    const char* html;
    bool designed;
  };
  for (const Case& c : {Case{"<table bgcolor=\"#eee\"><tr><td>x</td></tr></table>", true},
                        Case{"<p>Just some words.</p>", false},
                        Case{"<p>The background of the story.</p>", true},
                        Case{"<font color=red>x</font>", true},
                        Case{"<p style=\"COLOR: red\">x</p>", true},
                        Case{"<p>color=\"red\" in words</p>", true}}) {
    // The choice goes by the raw text, not by parsed attributes: the plain word "background", or
    // `color="red"` written in a sentence, is enough to count as designed. The cases hold this
    // coarse rule in place.
    MessageBody b = html::render_body(1, std::string(c.html), "", false);
    const bool d = b.html.find("<body class=\"vl-designed\">") != std::string::npos;
    EXPECT_EQ(d, c.designed) << c.html;
    // Class and colour scheme go together: a designed page is fixed to "light", a plain one
    // follows the reader's setting.
    EXPECT_NE(b.html.find(c.designed ? "content=\"light\"" : "content=\"light dark\""), std::string::npos)
        << c.html;
  }
}

TEST(Sanitize, ScriptGoesWithContentStyleStays) {
  auto s = sanitize("<p>a<script>alert(1)</script>b</p><style>p{color:red}</style>", false);
  // The script's text disappears with its tag, so "a" and "b" end up side by side, while the style
  // block keeps its content.
  EXPECT_EQ(s.html, "<p>ab</p><style>p{color:red}</style>");
  EXPECT_FALSE(s.remote_seen);
}

TEST(Sanitize, LinksAndDataHrefs) {
  for (bool allow : {false, true}) {
    // The scheme is recognised despite the leading space and the capitals. Only the `href` goes;
    // the link itself stays and still gets its `rel`. The `<b>` is part of the attribute's value
    // here, not markup.
    EXPECT_EQ(sanitize("<a href=\" DATA:text/html,<b>x</b>\">x</a>", allow).html,
              "<a rel=\"noopener noreferrer\">x</a>");
    // Tabs and line breaks inside the scheme are skipped by URL parsers, so they cannot hide one.
    EXPECT_EQ(sanitize("<a href=\"da&#9;ta:text/html,x\">x</a>", allow).html,
              "<a rel=\"noopener noreferrer\">x</a>");
    // The sender's `target` is dropped and `rel=opener` is replaced, not added to. The `&amp;` is
    // decoded by the parser and escaped again on output, so the address comes out unchanged.
    EXPECT_EQ(sanitize("<a href=\"https://e.example/x?a=1&amp;b=2\" target=_blank rel=opener>x</a>", allow).html,
              "<a href=\"https://e.example/x?a=1&amp;b=2\" rel=\"noopener noreferrer\">x</a>");
  }
}

TEST(Sanitize, ImageSourcesWhenBlocked) {
  struct Case {
    const char* html;
    const char* out;
    bool remote;
  };
  // A relative path stays and is not remote, but "//host" and its backslash form are, since
  // browsers read backslashes in web addresses as slashes. `srcset` is held to a stricter rule
  // than `src`: a `data:` image that `src` may carry is dropped from it and reported as remote.
  for (const Case& c : {
           Case{"<img src=\"cid:logo@x\">", "<img src=\"cid:logo@x\">", false},
           Case{"<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\">", false},
           Case{"<img src=\"//cdn.example/a.png\">", "<img>", true},
           Case{"<img src=\"images/a.png\">", "<img src=\"images/a.png\">", false},
           Case{"<img srcset=\"data:image/png;base64,AAAA 1x\">", "<img>", true},
           Case{"<img srcset=\"a.png 1x, b.png 2x\">", "<img srcset=\"a.png 1x, b.png 2x\">", false},
           Case{"<img src=\"ht&#10;tps://x.example/a\">", "<img>", true},
           Case{"<img src=\"\\\\evil\\a.png\">", "<img>", true},
           Case{"<table><tr><td background=\"https://x.example/bg.png\">x</td></tr></table>",
                "<table><tbody><tr><td>x</td></tr></tbody></table>", true},
       }) {
    auto s = sanitize(c.html, false);
    EXPECT_EQ(s.html, c.out) << c.html;
    EXPECT_EQ(s.remote_seen, c.remote) << c.html;
  }
}

// Whatever the policy drops on the way, a reference that would have fetched from the network is told, so
// that the reader can choose to load what is there.
TEST(Sanitize, EveryRemoteReferenceDroppedIsTold) {
  // Links fetch only when followed; scripts and local references fetch nothing remote.
  const std::pair<const char*, bool> cases[] = {
      {"<img srcset=\"https://x.example/a.png 1x\">", true},
      {"<img src=\"gopher://x.example/a.png\">", true},
      {"<img lowsrc=\"https://x.example/a.png\">", true},
      {"<html><body background=\"https://x.example/bg.png\">x</body></html>", true},
      {"<BODY\nstyle=\"background:url(https://x.example/bg.png)\" class=a>x", true},
      {"<body class=\"a>b\" bgcolor=red>x</body>", false},
      {"<video poster=\"https://x.example/p.png\" src=\"https://x.example/v.mp4\"></video>", true},
      {"<audio><source src=\"https://x.example/a.ogg\"></audio>", true},
      {"<picture><source srcset=\"https://x.example/a.webp\"><img alt=x></picture>", true},
      {"<link rel=stylesheet href=\"https://x.example/a.css\">", true},
      {"<input type=image src=\"https://x.example/b.png\">", true},
      {"<iframe src=\"https://x.example/\"></iframe>", true},
      {"<object data=\"https://x.example/o.swf\"></object>", true},
      {"<embed src=\"//x.example/e.swf\">", true},
      {"<svg><image href=\"https://x.example/i.png\"/></svg>", true},
      {"<svg><image xlink:href=\"https://x.example/i.png\"/></svg>", true},
      {"<section style=\"background:url(https://x.example/bg.png)\">x</section>", true},
      {"<table><tr><td style=\"background-image:url('https://x.example/c.png')\">x</td></tr></table>", true},
      {"<style>p{background:image-set(\"https://x.example/a.png\" 1x)}</style><p>x</p>", true},
      {"<a href=\"https://x.example/\">x</a>", false},
      {"<map><area href=\"https://x.example/\"></map>", false},
      {"<base href=\"https://x.example/\"><p>x</p>", false},
      {"<img src=\"javascript:alert(1)\">", false},
      {"<video poster=\"cid:p@x\"></video>", false},
      {"<form action=\"https://x.example/\"><p>x</p></form>", false},
  };
  // Many of these tags are removed in any case, so the report cannot depend on whether the element
  // survives. A body tag needs care as well: its attributes may hold a remote image, and a '>'
  // inside a quoted value does not end it.
  for (const auto& [html, remote] : cases) {
    auto s = sanitize(html, false);
    EXPECT_EQ(s.remote_seen, remote) << html;
    // Where something remote was reported, its host must be gone from the output. The other cases
    // may keep it, as the plain link does.
    if (remote) EXPECT_EQ(s.html.find("x.example"), std::string::npos) << html << " -> " << s.html;
  }
}

TEST(Sanitize, RemoteCssInStyleAttribute) {
  const std::string in = "<p style=\"color: red; background: url(https://x.example/a.png); margin: 0\">x</p>";
  auto s = sanitize(in, false);
  // The declaration is cut from just after one semicolon up to the next: "color: red;" is followed
  // directly by "; margin: 0", which gives the double semicolon. Empty declarations are valid CSS.
  EXPECT_EQ(s.html, "<p style=\"color: red;; margin: 0\">x</p>");
  EXPECT_TRUE(s.remote_seen);
  EXPECT_TRUE(html::render_body(1, in, "", false).html.find("vl-designed") != std::string::npos);

  auto allowed = sanitize(in, true);
  EXPECT_EQ(allowed.html, "<p style=\"color: red; background: url(https://x.example/a.png); margin: 0\">x</p>");
  EXPECT_FALSE(allowed.remote_seen);
}

TEST(Sanitize, RemoteCssInStyleBlocks) {
  auto s = sanitize(
      "<style>@import url(https://x.example/a.css);p{width:calc(1px + 2px);transform:translate3d(0,0,0)}"
      "@font-face{src:url(data:font/woff2,AA) format('woff2')}b{color:red /* x */}"
      "i{background:url(\"data:image/png;base64,AA\")}</style>",
      false);
  // A declaration is dropped whole as soon as it holds something not accepted: `translate3d` and
  // `format` go although neither fetches anything, and so does one that contains a comment. `calc`
  // and the quoted `data:` image stay. The `@import` goes up to its semicolon, which remains at
  // the start.
  EXPECT_EQ(s.html,
            "<style>;p{width:calc(1px + 2px);}@font-face{}b{}"
            "i{background:url(\"data:image/png;base64,AA\")}</style>");
  EXPECT_TRUE(s.remote_seen);

  auto clean = sanitize("<style>p{color:rgb(1,2,3)}@media (prefers-color-scheme: dark){p{color:#fff}}</style>", false);
  // Neither `rgb(...)` nor the brackets of a media query may be taken for a forbidden function,
  // and the nested braces must come through unchanged.
  EXPECT_EQ(clean.html, "<style>p{color:rgb(1,2,3)}@media (prefers-color-scheme: dark){p{color:#fff}}</style>");
  EXPECT_FALSE(clean.remote_seen);

  // Two blocks, and the text between them untouched.
  auto two = sanitize("<style>a{b:url(x.png)}</style><p>url(https://x)</p><style>c{d:e}</style>", false);
  // CSS is stricter than an image's `src`: the relative "x.png" is dropped here. The same
  // `url(...)` written as visible text is no CSS and stays.
  EXPECT_EQ(two.html, "<style>a{}</style><p>url(https://x)</p><style>c{d:e}</style>");
}

// Mailing tools wrap their rules in "<!-- ... -->" for old readers; CSS skips the markers.
TEST(Sanitize, CommentMarkersInStyleBlocks) {
  struct Case {
    const char* html;
    const char* out;
  };
  for (const Case& c : {
           Case{"<style><!--\n.a{color:red}\n--></style><p class=a>x</p>",
                "<style>\n.a{color:red}\n</style><p class=\"a\">x</p>"},
           Case{"<style>-->p{margin:0}<!--</style>", "<style>p{margin:0}</style>"},
           Case{"<style>.x-->p{margin:0}</style>", "<style>.x-->p{margin:0}</style>"},  // a name, then ">"
       }) {
    // The markers are taken out whether or not remote content is allowed, and doing so does not
    // count as holding something back.
    for (bool allow : {false, true}) {
      auto s = sanitize(c.html, allow);
      EXPECT_EQ(s.html, c.out) << c.html;
      EXPECT_FALSE(s.remote_seen) << c.html;
    }
  }
  // The same through `render_body`: the rule behind the marker must survive and the page must
  // count as designed, or the mail would lose the look it was written with.
  MessageBody b = html::render_body(1, std::string("<style><!--\nbody{background:#123}\n--></style>x"), "", false);
  EXPECT_FALSE(b.had_remote_content);
  EXPECT_NE(b.html.find("<style>\nbody{background:#123}\n</style>"), std::string::npos) << b.html;
  EXPECT_NE(b.html.find("vl-designed"), std::string::npos);
}

TEST(Css, StripAndLocalPieces) {
  struct Case {
    const char* css;
    const char* out;
    bool removed;
  };
  // "u\72l" spells `url`, as CSS reads \72 as the letter r, so a search for the plain word would
  // miss it. One remote address takes the whole declaration with it, including the local
  // `url(data:x)` beside it. Unbalanced braces come through as they are.
  for (const Case& c : {
           Case{"", "", false},
           Case{"a:url('cid:x');b:url( \" data:x \" )", "a:url('cid:x');b:url( \" data:x \" )", false},
           Case{"a:URL(HTTPS://x)", "", true},
           Case{"a:url(rel.png)", "", true},
           Case{"a:u\\72l(https://x)", "", true},
           Case{"a:image-set(\"https://x\" 1x)", "", true},
           Case{"a:var(--x);b:hsl(1 2% 3%)", "a:var(--x);b:hsl(1 2% 3%)", false},
           Case{"x{a:b}}{", "x{a:b}}{", false},
           Case{"a:url(data:x) url(https://y)", "", true},
           Case{"a:expression(alert(1))", "", true},
       }) {
    html::CleanedCss r = html::strip_remote_css(c.css);
    EXPECT_EQ(r.css, c.out) << c.css;
    // `removed` tells that something was cut, not that it was remote: the relative "rel.png" and
    // `expression` set it too.
    EXPECT_EQ(r.removed, c.removed) << c.css;
  }
}

TEST(Css, IsLocalUrl) {
  struct Case {
    const char* attr;
    const char* value;
    bool local;
  };
  // White space is ignored before the check, so " / /x/y" is read as "//x/y" and is not local. An
  // unknown scheme such as "foo:" is not local either, while an empty value is. In `srcset` even
  // "data:" is refused.
  for (const Case& c : {Case{"src", "", true}, Case{"src", "a/b.png", true}, Case{"src", " CID:x", true},
                        Case{"src", "Data:x", true}, Case{"src", "https://x", false},
                        Case{"src", "//x/y", false}, Case{"src", " / /x/y", false},
                        Case{"src", "a\\b", false}, Case{"src", "foo:bar", false},
                        Case{"srcset", "", true}, Case{"srcset", "a.png 1x", true},
                        Case{"srcset", "data:x 1x", false}, Case{"srcset", "//x 1x", false},
                        Case{"srcset", "a\\b 1x", false}}) {
    EXPECT_EQ(html::is_local_url(c.attr, c.value), c.local) << c.attr << "=" << c.value;
  }
}

TEST(Sanitize, AttributeAndTextEscaping) {
  auto s = sanitize("<p title='a\"b&lt;c&gt;d&amp;' class=x>1 &lt; 2 &amp;&amp; 3 &gt; \"2\"</p>", false);
  // Inside an attribute quotes are escaped as well, since a bare one would end the value; in text
  // they may stay. The unquoted `class=x` is written back with quotes.
  EXPECT_EQ(s.html, "<p title=\"a&quot;b&lt;c&gt;d&amp;\" class=\"x\">1 &lt; 2 &amp;&amp; 3 &gt; \"2\"</p>");
  // A style block can never be closed from inside its own text.
  auto st = sanitize("<svg><style>&lt;/style&gt;&lt;img src=x onerror=alert(1)&gt;</style></svg>", true);
  // Inside SVG the parser decodes entities in style text, so "&lt;/style&gt;" turns into a real
  // end tag. Written out raw in an HTML style block it would close the block and bring the image
  // to life.
  EXPECT_EQ(st.html.find("<img"), std::string::npos) << st.html;
}

TEST(Sanitize, DisallowedMarkupRemovedContentKept) {
  // The disallowed `section` goes but its paragraph stays, without `id`, `name` and the handler.
  // The comment goes entirely.
  EXPECT_EQ(sanitize("<section><p id=a name=b onclick=x>t</p></section><!-- note -->", false).html,
            "<p>t</p>");
  // A template's content is inert in a browser, so it goes with the template.
  auto t = sanitize("<p>a</p><template><p>hidden</p><img src=\"https://x.example/a.png\"></template><p>b</p>", false);
  EXPECT_EQ(t.html, "<p>a</p><p>b</p>");
  // The image inside the template would never have been fetched, so it is not reported either.
  EXPECT_FALSE(t.remote_seen);
  // HTML drops a line break that directly follows `<pre>`. From "\n\nx" the parser keeps "\nx",
  // and the output has to put one break back or a line would be lost on the next parse.
  EXPECT_EQ(sanitize("<pre>\n\nx</pre>", false).html, "<pre>\n\nx</pre>");
  // Here the comment stands between the tag and the break, so the parser keeps the break and the
  // text is again "\nx". The output gains the extra one for the same reason.
  EXPECT_EQ(sanitize("<pre><!-- c -->\nx</pre>", false).html, "<pre>\n\nx</pre>");
  // A cell outside a table is ignored by the parser, which leaves only its text.
  EXPECT_EQ(sanitize("<td colspan=2 nowrap>x", false).html, "x");
}

// Inputs that must not leave anything active behind: no element outside the allow list, no event
// handler, no script URL, and a result that a second pass leaves as it is.
TEST(Sanitize, DangerousInputs) {
  // Several entries hide the same address in different spellings: capitals, tabs, entities, a
  // control byte. They can be caught only on the decoded value. Others depend on where the parser
  // sees a comment, a style block or a title end, which a scan of the source text would get wrong.
  const char* inputs[] = {
      "<img src=x onerror=alert(1)>",
      "<body onload=alert(1)>",
      "<p onmouseover=\"alert(1)\" ONCLICK=alert(2)>x</p>",
      "<a href=\"javascript:alert(1)\">x</a>",
      "<a href=\"JaVaScRiPt:alert(1)\">x</a>",
      "<a href=\" \t javascript:alert(1)\">x</a>",
      "<a href=\"java&#x09;script:alert(1)\">x</a>",
      "<a href=\"java&#10;script:alert(1)\">x</a>",
      "<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">x</a>",
      "<a href=\"&#x6A;avascript&colon;alert(1)\">x</a>",
      "<a href=\"\x01javascript:alert(1)\">x</a>",
      "<a href=\"java\xc2\xa0script:alert(1)\">x</a>",
      "<a href=\"vbscript:msgbox(1)\">x</a>",
      "<blockquote cite=\"javascript:alert(1)\">q</blockquote>",
      "<svg><script>alert(1)</script><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
      "<svg onload=alert(1)><animate attributeName=href to=javascript:alert(1) /></svg>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
      "<math href=\"javascript:alert(1)\">x</math>",
      "<base href=\"https://evil.example/\"><a href=\"x\">x</a>",
      "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example/\">",
      "<form action=\"https://evil.example/\"><input name=p><button formaction=\"javascript:alert(1)\">go</button></form>",
      "<iframe src=\"https://evil.example/\"></iframe><object data=x></object><embed src=x>",
      "<link rel=stylesheet href=\"https://evil.example/a.css\">",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
      "<textarea><script>alert(1)</script></textarea>",
      "<template><script>alert(1)</script></template>",
      "<scr<script>ipt>alert(1)</script>",
      "<div style=\"background:url(javascript:alert(1))\">x</div>",
      "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
      "<table><td background=\"javascript:alert(1)\">x</td></table>",
      "<!--><img src=x onerror=alert(1)>-->",
      "<style><!--</style><img src=x onerror=alert(1)>-->",
      // A marker taken out of style text cannot bring a tag together.
      "<style><<!--/style><img src=x onerror=alert(1)></style>",
  };
  for (bool allow : {false, true}) {
    // Every input runs in both modes, because allowing remote images must not allow anything
    // active.
    for (const char* in : inputs) {
      const std::string out = sanitize(in, allow).html;
      EXPECT_EQ(live_problem(out), "") << in << "\n -> " << out;
      // A second pass that changed the text would show that the output parses into something other
      // than what was meant, and the browser will parse it once more too.
      EXPECT_EQ(sanitize(out, allow).html, out) << "not stable: " << in;
    }
  }
}

TEST(Sanitize, PathologicalNestingStaysBounded) {
  std::string deep;
  // 100,000 open tags would exhaust the stack of code that recurses once per level. The text at
  // the bottom must still come out.
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "x";
  auto s = html::try_sanitize(deep, false);
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->html.find('x'), std::string::npos);

  // Formatting elements re-opened in every paragraph: quadratic in size without a bound.
  std::string fonts;
  // Every `font` stays open, so the parser opens all earlier ones again in each paragraph: the
  // n-th holds about n of them, some 200 million for 20,000 paragraphs. The colours differ because
  // a parser keeps no more than three identical ones. The test only asks for a page that is not
  // empty, from whichever part it was made.
  for (int i = 0; i < 20000; ++i) fonts += "<font color=" + std::to_string(i) + "><p>x";
  MessageBody b = html::render_body(9, fonts, "the text part", false);
  EXPECT_FALSE(b.html.empty());

  // Text and comments the parser reads differently from markup cannot hide the nesting from the
  // bound, nor can end tags that are only text close anything.
  auto div_depth = [](const std::string& html) {
    std::size_t depth = 0, deepest = 0;
    for (auto at = html.find("div>"); at != std::string::npos; at = html.find("div>", at + 1)) {
      // The character before "div>" tells a start tag from an end tag. For "<div><div></div>" the
      // depth goes 1, 2, 1 and the answer is 2. Only tags without attributes match, which is all
      // these inputs contain.
      if (html[at - 1] == '<') deepest = std::max(deepest, ++depth);
      else if (html[at - 1] == '/' && depth > 0) --depth;
    }
    return deepest;
  };
  // In each prefix the "<!--" is plain text inside a raw-text element. A scan that took it for the
  // start of a comment would skip all 3,000 tags after it. Inside `foreignObject` the usual HTML
  // rules apply, so the slash in `<style/>` does not close it and the text runs on to `</style>`.
  for (const std::string prefix : {"<style><!--</style>", "<textarea><!--</textarea>", "<script><!--</script>",
                                   "<svg><foreignObject><style/><!--</style>", "<math><mi><xmp><!--</xmp>"}) {
    std::string hidden = prefix;
    for (int i = 0; i < 3000; ++i) hidden += "<div>";
    // 512 is the deepest nesting accepted here, far below the 3,000 tags sent in.
    EXPECT_LE(div_depth(sanitize(hidden + "x", false).html), 512u) << prefix;
  }
  std::string closed_by_text;
  // The `</div>` inside the textarea is text and closes nothing. A counter that believed it would
  // return to zero each round and never notice the 3,000 levels that are really open.
  for (int i = 0; i < 3000; ++i) closed_by_text += "<div><textarea></div></textarea>";
  EXPECT_LE(div_depth(sanitize(closed_by_text, false).html), 512u);

  // Ordinary nesting below the bound keeps every tag.
  std::string ok;
  // 300 levels lie below the bound of 512, so the output must equal the input, end tags included.
  // This keeps the bound from cutting into ordinary mail.
  for (int i = 0; i < 300; ++i) ok += "<div>";
  ok += "y";
  for (int i = 0; i < 300; ++i) ok += "</div>";
  std::string expect;
  for (int i = 0; i < 300; ++i) expect += "<div>";
  expect += "y";
  for (int i = 0; i < 300; ++i) expect += "</div>";
  EXPECT_EQ(sanitize(ok, false).html, expect);
}
