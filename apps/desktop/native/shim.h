#pragma once
// The page-side bridge injected into the main window's top frame before any page script.
#include <string>
#include <string_view>

namespace vorlane::desktop {

// The bridge's source. `token` is a per-process secret that the bridge keeps in a closure and sends
// with every message: frames the bridge is not injected into (iframes) cannot produce it. `gl_renderer`
// is the display's OpenGL renderer, told to the page as `glRenderer` (the page's WebGL names no real one).
std::string shim_source(std::string_view token, std::string_view gl_renderer = {});

}  // namespace vorlane::desktop
