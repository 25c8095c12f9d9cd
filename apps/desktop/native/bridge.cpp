#include "bridge.h"

#include <gdk/gdk.h>

#include <utility>

#include "config.h"
#include "types/json.h"

namespace vorlane::desktop {

std::string js_string(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return {};
  // jsc_value_to_string would end the text at its first NUL: "get_setting\0junk" would read as get_setting.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  return text;
}

Navigation navigation_policy(std::string_view uri, bool link_in_frame) {
  if (link_in_frame) {
    for (std::string_view scheme : {"http://", "https://", "mailto:"})
      if (uri.starts_with(scheme)) return Navigation::open;
    return Navigation::ignore;
  }
  return is_app_url(uri) || uri == "about:srcdoc" ? Navigation::allow : Navigation::ignore;
}

namespace {

struct KeyDown {
  std::string key, code;
  bool ctrl_key = false, shift_key = false, alt_key = false, meta_key = false;
  static constexpr auto fields() {
    return std::tuple{field("key", &KeyDown::key),          field("code", &KeyDown::code),
                      field("ctrlKey", &KeyDown::ctrl_key), field("shiftKey", &KeyDown::shift_key),
                      field("altKey", &KeyDown::alt_key),   field("metaKey", &KeyDown::meta_key)};
  }
};

// The names of the keys that type no character; modifier keys alone are left out.
std::string_view named_key(unsigned keyval) {
  static constexpr std::pair<unsigned, std::string_view> kNames[] = {
      {GDK_KEY_Return, "Enter"},       {GDK_KEY_KP_Enter, "Enter"},    {GDK_KEY_ISO_Enter, "Enter"},
      {GDK_KEY_Escape, "Escape"},      {GDK_KEY_Tab, "Tab"},           {GDK_KEY_ISO_Left_Tab, "Tab"},
      {GDK_KEY_BackSpace, "Backspace"}, {GDK_KEY_Delete, "Delete"},    {GDK_KEY_KP_Delete, "Delete"},
      {GDK_KEY_Up, "ArrowUp"},         {GDK_KEY_KP_Up, "ArrowUp"},     {GDK_KEY_Down, "ArrowDown"},
      {GDK_KEY_KP_Down, "ArrowDown"},  {GDK_KEY_Left, "ArrowLeft"},    {GDK_KEY_KP_Left, "ArrowLeft"},
      {GDK_KEY_Right, "ArrowRight"},   {GDK_KEY_KP_Right, "ArrowRight"}, {GDK_KEY_Home, "Home"},
      {GDK_KEY_End, "End"},            {GDK_KEY_Page_Up, "PageUp"},    {GDK_KEY_Page_Down, "PageDown"},
      {GDK_KEY_Insert, "Insert"},
  };
  for (const auto& [k, name] : kNames)
    if (k == keyval) return name;
  return {};
}

}  // namespace

std::string key_event_json(unsigned keyval, unsigned base_keyval, unsigned state) {
  KeyDown e;
  if (auto name = named_key(keyval); !name.empty()) {
    e.key = name;
  } else if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12) {
    e.key = "F" + std::to_string(keyval - GDK_KEY_F1 + 1);
  } else if (gunichar c = gdk_keyval_to_unicode(keyval); c >= 0x20 && c != 0x7f) {
    char utf8[8];
    e.key.assign(utf8, static_cast<size_t>(g_unichar_to_utf8(c, utf8)));
  } else {
    return {};
  }
  // The page reads `code` only to tell the digit keys apart under a modifier.
  const gunichar base = gdk_keyval_to_unicode(base_keyval);
  if (base >= '0' && base <= '9') e.code = std::string("Digit") + static_cast<char>(base);
  else if (base >= 'a' && base <= 'z') e.code = std::string("Key") + static_cast<char>(base - 'a' + 'A');
  e.ctrl_key = state & GDK_CONTROL_MASK;
  e.shift_key = state & GDK_SHIFT_MASK;
  e.alt_key = state & GDK_MOD1_MASK;
  e.meta_key = state & (GDK_META_MASK | GDK_SUPER_MASK);
  return to_json(e);
}

}  // namespace vorlane::desktop
