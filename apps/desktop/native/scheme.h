#pragma once
// The app's URL scheme: the embedded pages and files at vorlane://app/, each response under the page policy.
//
// Usage (main thread, before the first view):
//
//   serve_app_scheme(web, &ctx.shim_hash);
//
// A URL outside the app's origin, or a path without an embedded file, fails as not found. Every response
// carries its content type, nosniff, no-store and the policy of web/csp.json with the bridge's script hash
// (any file opened as a document, an SVG say, is held to it too); a page holding the style nonce
// placeholder gets a fresh nonce in its text and in its policy.
#include <webkit2/webkit2.h>

#include <string>

namespace vorlane::desktop {

// Registers the scheme on `web` as secure and CORS-enabled and serves it. `script_hash` ("sha256-...") is
// the bridge's script, the one inline script the policy admits; it is read at each request (requests are
// served by the main loop, so it may still change before the loop runs) and must outlive `web`.
void serve_app_scheme(WebKitWebContext* web, const std::string* script_hash);

}  // namespace vorlane::desktop
