#pragma once
// Typo correction from the full-text index's vocabulary: whether a word is indexed, and the indexed word
// closest to one that is not (edit distance, then the number of messages holding it).
//
//   if (!VL_TRY(typo::known(conn, w, prefix))) fix = VL_TRY(typo::correct(conn, w, prefix));
//
// Words are compared as the index stores them: pass them through text::fold first.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace vorlane::search::typo {

// Makes the vocabulary readable on the connection (a temporary table: made outside any transaction, it
// outlives them; made inside one, a rollback takes it away and the next statement prepares again).
// Errors: Db.
Status ensure_vocab(store::Conn& conn);
// The indexed terms that begin with the (folded) prefix, in order, when there are at most `most`; none when
// there are more.
// Errors: Db.
Result<std::optional<std::vector<std::string>>> terms_with_prefix(store::Conn& conn, std::string_view prefix,
                                                                  std::size_t most);
// Whether the vocabulary holds the word (or, with prefix, a term beginning with it).
// Errors: Db.
Result<bool> known(store::Conn& conn, std::string_view word, bool prefix);
// The best replacement within distance 1 (3-4 characters) or 2 (longer); none for shorter words.
// With prefix, a term is compared by its first n-1, n or n+1 characters.
// Errors: Db.
Result<std::optional<std::string>> correct(store::Conn& conn, std::string_view word, bool prefix);
// Optimal string alignment distance over characters.
std::size_t osa(std::u32string_view a, std::u32string_view b);

}  // namespace vorlane::search::typo
