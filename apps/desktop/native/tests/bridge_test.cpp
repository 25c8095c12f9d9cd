// What the web view hands the shell: whole message strings, the fate of navigations, keys for the page.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "bridge.h"
#include "config.h"

namespace vorlane::desktop {
namespace {

// Evaluates each script to a real JSCValue and compares what js_string reads, length included,
// since std::string comparison does not stop at a NUL. The first wanted value needs its explicit
// 16: 11 characters of get_setting, the NUL and 4 of junk. Values that are no strings, 7 and null
// here, read as empty.
TEST(Bridge, ReadsWholeStringsNulsIncluded) {
  JSCContext* js = jsc_context_new();
  struct Case {
    const char* script;
    std::string want;
  } cases[] = {
      {R"("get_setting\u0000junk")", std::string("get_setting\0junk", 16)},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("caf\u00e9 \ud83d\udce8")", "caf\xc3\xa9 \xf0\x9f\x93\xa8"},
      {R"("")", ""},
      {"7", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    JSCValue* v = jsc_context_evaluate(js, c.script, -1);
    EXPECT_EQ(js_string(v), c.want) << c.script;
    g_object_unref(v);
  }
  g_object_unref(js);
  // The opener would take such a URL cut short at the NUL: it is refused whole.
  EXPECT_FALSE(opener_allows(std::string("https://example.org/\0.evil", 26)));
  // The 20 bytes before the NUL above are accepted when they stand alone, which is what a reader
  // stopping at the NUL would have seen.
  EXPECT_TRUE(opener_allows("https://example.org/"));
}

TEST(Bridge, NavigationsStayInTheAppAndMessageLinksGoToTheOpener) {
  using enum Navigation;
  struct Case {
    std::string_view uri;
    bool link_in_frame;
    Navigation want;
  } cases[] = {
      // Any other navigation, of the main frame or a frame: the app's origin and a frame's srcdoc only.
      {"vorlane://app/index.html", false, allow},
      {"vorlane://app/index.html#top", false, allow},
      {"vorlane://app", false, allow},
      {"about:srcdoc", false, allow},
      {"about:blank", false, ignore},
      {"about:srcdoc#x", false, ignore},
      {"vorlane://application/", false, ignore},
      {"https://example.org/", false, ignore},
      {"data:text/html,x", false, ignore},
      {"file:///etc/passwd", false, ignore},
      // A link the user activated in a frame: web and mail addresses open, nothing navigates.
      {"https://example.org/x?a=b", true, open},
      {"http://example.org/", true, open},
      {"mailto:someone@example.org", true, open},
      {"tel:+4912345", true, ignore},
      {"vorlane://app/other.html", true, ignore},
      {"vorlane://app/index.html#top", true, ignore},
      {"about:srcdoc", true, ignore},
      {"javascript:alert(1)", true, ignore},
      {"file:///etc/passwd", true, ignore},
  };
  for (const auto& c : cases)
    EXPECT_EQ(navigation_policy(c.uri, c.link_in_frame), c.want) << c.uri << " in frame: " << c.link_in_frame;
}

// `keyval` is the symbol the modifiers produced and `base` the one the key gives without them.
// `key` follows the first and `code` the second: exclam over base 1 reads "!" with Digit1. Return,
// space and é have no code here, and a modifier pressed alone answers an empty text.
TEST(Bridge, KeysAsThePagesListenersReadThem) {
  struct Case {
    unsigned keyval, base;
    unsigned state;
    std::string want;  // JSON text, or empty: not told
  } cases[] = {
      {GDK_KEY_j, GDK_KEY_j, 0,
       R"({"key":"j","code":"KeyJ","ctrlKey":false,"shiftKey":false,"altKey":false,"metaKey":false})"},
      {GDK_KEY_J, GDK_KEY_j, GDK_SHIFT_MASK,
       R"({"key":"J","code":"KeyJ","ctrlKey":false,"shiftKey":true,"altKey":false,"metaKey":false})"},
      {GDK_KEY_exclam, GDK_KEY_1, GDK_SHIFT_MASK | GDK_CONTROL_MASK,
       R"({"key":"!","code":"Digit1","ctrlKey":true,"shiftKey":true,"altKey":false,"metaKey":false})"},
      {GDK_KEY_Return, GDK_KEY_Return, GDK_SUPER_MASK,
       R"({"key":"Enter","code":"","ctrlKey":false,"shiftKey":false,"altKey":false,"metaKey":true})"},
      {GDK_KEY_ISO_Left_Tab, GDK_KEY_Tab, GDK_SHIFT_MASK | GDK_MOD1_MASK,
       R"({"key":"Tab","code":"","ctrlKey":false,"shiftKey":true,"altKey":true,"metaKey":false})"},
      {GDK_KEY_space, GDK_KEY_space, 0,
       R"({"key":" ","code":"","ctrlKey":false,"shiftKey":false,"altKey":false,"metaKey":false})"},
      {GDK_KEY_numbersign, GDK_KEY_3, GDK_SHIFT_MASK,
       R"({"key":"#","code":"Digit3","ctrlKey":false,"shiftKey":true,"altKey":false,"metaKey":false})"},
      {GDK_KEY_eacute, GDK_KEY_eacute, 0,
       R"({"key":"é","code":"","ctrlKey":false,"shiftKey":false,"altKey":false,"metaKey":false})"},
      {GDK_KEY_Escape, GDK_KEY_Escape, 0,
       R"({"key":"Escape","code":"","ctrlKey":false,"shiftKey":false,"altKey":false,"metaKey":false})"},
      {GDK_KEY_Down, GDK_KEY_Down, 0,
       R"({"key":"ArrowDown","code":"","ctrlKey":false,"shiftKey":false,"altKey":false,"metaKey":false})"},
      {GDK_KEY_F12, GDK_KEY_F12, 0,
       R"({"key":"F12","code":"","ctrlKey":false,"shiftKey":false,"altKey":false,"metaKey":false})"},
      {GDK_KEY_Shift_L, GDK_KEY_Shift_L, 0, ""},
      {GDK_KEY_Control_R, GDK_KEY_Control_R, GDK_CONTROL_MASK, ""},
      {GDK_KEY_Super_L, GDK_KEY_Super_L, 0, ""},
      {GDK_KEY_VoidSymbol, GDK_KEY_VoidSymbol, 0, ""},
  };
  // Texts are compared whole, so the order of the members counts too.
  for (const auto& c : cases) EXPECT_EQ(key_event_json(c.keyval, c.base, c.state), c.want) << c.keyval;
}

}  // namespace
}  // namespace vorlane::desktop
