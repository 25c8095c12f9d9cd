// Saved searches: a name for a query, listed in the sidebar.
#include <algorithm>

#include "base/clock.h"
#include "base/text.h"
#include "search/search.h"

namespace vorlane::search {

Result<std::vector<SavedSearch>> list_saved_searches(Ctx& ctx) {
  auto db = ctx.read();
  auto rows = VL_TRY((db->query<std::int64_t, std::string, std::string>(
      "SELECT id, name, query FROM saved_searches ORDER BY name, id")));
  std::vector<SavedSearch> out;
  // The binding is by reference, so the strings are moved out of the fetched rows instead of
  // copied.
  for (auto& [id, name, q] : rows) out.push_back({id, std::move(name), std::move(q)});
  return out;
}

Result<SavedSearch> save_saved_search(Ctx& ctx, SavedSearch s) {
  // Trimming comes before the emptiness check, so a name or query of blanks alone is refused, and
  // before the write connection is taken, so refused input never holds it.
  s.name = std::string(text::trim_white_space(s.name));
  s.query = std::string(text::trim_white_space(s.query));
  if (s.name.empty() || s.query.empty()) return fail(Error::invalid_input("saved search needs a name and a query"));
  auto db = ctx.write();
  if (s.id != 0) {
    const auto n = VL_TRY(db->exec("UPDATE saved_searches SET name = ?2, query = ?3 WHERE id = ?1", s.id, s.name, s.query));
    // SQLite counts a matched row as changed even when the new values equal the old, so saving an
    // unedited search succeeds and zero means the id is absent.
    if (n == 0) return fail(Error::not_found("saved search " + std::to_string(s.id)));
    return s;
  }
  // Only an insert sets created_at, so later edits keep it; a clock set before 1970 is stored as
  // 0.
  s.id = VL_TRY(db->insert("INSERT INTO saved_searches(name, query, created_at) VALUES (?1, ?2, ?3)", s.name, s.query,
                           std::max<std::int64_t>(now_ms(), 0)));
  return s;
}

Status delete_saved_search(Ctx& ctx, std::int64_t id) {
  auto db = ctx.write();
  const auto n = VL_TRY(db->exec("DELETE FROM saved_searches WHERE id = ?1", id));
  if (n == 0) return fail(Error::not_found("saved search " + std::to_string(id)));
  return {};
}

}  // namespace vorlane::search
