/*
 * Answers WebKit's requests for the app's scheme from assets embedded in the program.
 * `serve_app_scheme` registers `serve` with a pointer to the script hash, which is read again for
 * each response. A request passes the origin check and the asset lookup first; then its body is
 * prepared, and the policy follows last because it has to name the nonce written into that body.
 */
#include "scheme.h"

#include <string_view>

#include "assets.h"
#include "config.h"
#include "secret.h"

namespace vorlane::desktop {

namespace {

void finish_not_found(WebKitURISchemeRequest* req, const char* what) {
  GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", what);
  webkit_uri_scheme_request_finish_error(req, e);
  g_error_free(e);
}

void serve(WebKitURISchemeRequest* req, gpointer script_hash) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!is_app_url(uri)) return finish_not_found(req, uri);
  const char* path = webkit_uri_scheme_request_get_path(req);
  const Asset* asset = find_asset(path ? path : "/");
  if (!asset) return finish_not_found(req, path);

  // Content-Type goes into the same header set: setting the headers replaces them all.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string type(asset->content_type);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  GBytes* bytes;
  // Stays empty unless an HTML page holds the placeholder; the policy is built from it either way.
  std::string nonce;
  if (asset->path.ends_with(".html")) {
    std::string body(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    std::string_view mark = kStyleNoncePlaceholder;
    // An empty placeholder would match everywhere, and the loop below would insert nonces without
    // end.
    if (!mark.empty() && body.find(mark) != std::string::npos) {
      nonce = base64(random_bytes(16));
      // One nonce fills every placeholder of the response, matching the single one in its policy.
      // The search resumes after the inserted text.
      for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + nonce.size()))
        body.replace(at, mark.size(), nonce);
    }
    // Copied, because `body` ends with this block; the branch below borrows the asset's bytes,
    // which must therefore outlive the response.
    bytes = g_bytes_new(body.data(), body.size());
  } else {
    bytes = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
  }
  // Every response, not only the pages: any file of the app opened as a document (an SVG, say) is
  // held to the same policy.
  std::string policy = page_policy(*static_cast<const std::string*>(script_hash), nonce);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  // The response takes ownership of `headers`, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void serve_app_scheme(WebKitWebContext* web, const std::string* script_hash) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), serve, const_cast<std::string*>(script_hash), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace vorlane::desktop
