#pragma once
// The shell's fresh secrets and their text forms: the bridge's per-process token, a page's style nonce,
// the policy's script hash.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorlane::desktop {

// `n` bytes from the kernel's secure random source; without one the process ends with status 101.
std::string random_bytes(std::size_t n);
// The SHA-256 digest of `bytes`, 32 raw bytes.
std::string sha256(std::string_view bytes);
// `bytes` in lower-case hexadecimal.
std::string hex(std::string_view bytes);
// `bytes` in padded base64 of the standard alphabet.
std::string base64(std::string_view bytes);

}  // namespace vorlane::desktop
