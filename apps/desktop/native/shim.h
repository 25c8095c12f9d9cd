#pragma once
// The page-side bridge injected into the main window's top frame before any page script.
#include <string>
#include <string_view>

namespace vorlane::desktop {

// The bridge's source. `token` is a per-process secret that the bridge keeps in a closure and sends
// with every message: frames the bridge is not injected into (iframes) cannot produce it.
std::string shim_source(std::string_view token);

}  // namespace vorlane::desktop
