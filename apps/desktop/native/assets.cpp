#include "assets.h"

#include <unordered_map>

namespace vorlane::desktop {

std::string_view content_type_for(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},               {".webp", "image/webp"},
      {".woff2", "font/woff2"},               {".woff", "font/woff"},
      {".ttf", "font/ttf"},                   {".mp4", "video/mp4"},
      {".webm", "video/webm"},                {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

namespace {
const std::unordered_map<std::string_view, Asset>& asset_index() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, Asset>;
    for (const EmbeddedFile* f = kEmbeddedFiles; f->path; ++f) {
      std::string_view p(f->path);
      m->emplace(p, Asset{p, content_type_for(p), {f->begin, static_cast<size_t>(f->end - f->begin)}});
    }
    return m;
  }();
  return *index;
}
}  // namespace

const Asset* find_asset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const auto& index = asset_index();
  auto it = index.find(path);
  return it == index.end() ? nullptr : &it->second;
}

std::string page_policy(std::string_view script_hash, std::string_view style_nonce) {
  std::string policy = kPagePolicy;
  auto amend = [&](std::string_view directive, std::string_view source) {
    if (source.empty()) return;
    std::string key = std::string(directive) + " ";
    size_t at = policy.find(key);
    if (at == std::string::npos) {
      policy += "; " + std::string(directive) + " " + std::string(source);
      return;
    }
    size_t end = policy.find(';', at);
    if (end == std::string::npos) end = policy.size();
    policy.insert(end, std::string(" ").append(source));
  };
  if (!script_hash.empty()) amend("script-src", std::string("'").append(script_hash).append("'"));
  if (!style_nonce.empty()) amend("style-src", std::string("'nonce-").append(style_nonce).append("'"));
  // A click on a web or mail link in a message frame must reach the shell's navigation policy, which hands
  // the address to the opener and keeps the frame in place; under default-src the click would be dropped
  // before it. No frame loads from elsewhere all the same: the navigation policy refuses that.
  amend("frame-src", "'self' http: https: mailto:");
  return policy;
}

}  // namespace vorlane::desktop
