#pragma once
// The page's files, embedded in the executable at build time.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vorlane::desktop {

// One entry of the generated table; the table ends with an entry whose path is null.
struct EmbeddedFile {
  const char* path;  // absolute, e.g. "/index.html"
  const unsigned char* begin;
  const unsigned char* end;
};
extern const EmbeddedFile kEmbeddedFiles[];
// The pages' content-security policy and the placeholder an inline style's nonce carries.
extern const char kPagePolicy[];
extern const char kStyleNoncePlaceholder[];

struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::span<const unsigned char> bytes;
};

// The file served under `path` (leading "/"; "/" means "/index.html"), or null.
const Asset* find_asset(std::string_view path);
// The content type implied by the file name's extension.
std::string_view content_type_for(std::string_view path);
// A page's policy with the shell's own script hash, the style nonce when the page uses one, and the
// frame sources that let a message's links reach the navigation policy.
std::string page_policy(std::string_view script_hash, std::string_view style_nonce);

}  // namespace vorlane::desktop
