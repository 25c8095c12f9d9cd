#pragma once
// The one encoding of stored HTML bodies: raw DEFLATE (RFC 1951) at level 6 in a BLOB. Readers inflate a
// BLOB and take a TEXT value unchanged, so bodies stored as text before packing existed still read.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace vorlane::store {

std::vector<std::uint8_t> pack_html(std::string_view html);
// A BLOB that does not inflate, or inflates to invalid UTF-8, reads as nothing.
std::optional<std::string> unpack_html_blob(std::span<const std::uint8_t> packed);
// The stored value in column `col`: TEXT as is (invalid UTF-8 replaced), BLOB inflated, NULL or a number none.
std::optional<std::string> unpack_html(const Row& row, int col);

}  // namespace vorlane::store
