// Snippets: the snippets table and the filling of recipient placeholders.
#include "compose/snippets.h"

#include <optional>

#include "base/clock.h"
#include "base/text.h"

namespace vorlane::compose {

namespace {

// Used by save, delete and expand alike, so an unknown id gives the same NotFound text from each
// of them.
Error missing(std::int64_t id) { return Error::not_found("snippet " + std::to_string(id)); }

// The values of the four placeholders for one recipient.
struct Recipient {
  std::string first_name, last_name, name, email;
};

// The local part up to its first ".", "+", "-" or "_", its first character upper-cased: "ab.cd@x" gives "Ab".
std::string name_from_address(std::string_view address) {
  // When a search finds nothing, its npos serves as the length and keeps the whole string: "ada"
  // without "@" gives "Ada".
  std::string_view local = address.substr(0, address.find('@'));
  local = local.substr(0, local.find_first_of(".+-_"));
  return text::upper_first(local);
}

Recipient recipient(const EmailAddress& to) {
  Recipient r;
  r.email = to.email;
  const std::string_view name = to.name ? text::trim_white_space(*to.name) : std::string_view();
  // A missing or blank name falls back on the address; last_name then stays empty, so {last_name}
  // expands to nothing.
  if (name.empty()) {
    r.first_name = name_from_address(to.email);
    r.name = r.first_name;
    return r;
  }
  const auto words = text::split_white_space(name);
  r.first_name = std::string(words.front());
  // "Ada King Lovelace" gives the first name "Ada" and the last name "Lovelace"; the middle word
  // shows only in {name}. A single word has no last name.
  if (words.size() >= 2) r.last_name = std::string(words.back());
  r.name = std::string(name);
  return r;
}

// Null means that the key is no placeholder, which differs from a placeholder whose value is
// empty: expand_snippet keeps the braces of the first and writes nothing for the second.
const std::string* value_of(const Recipient& r, std::string_view key) {
  if (key == "first_name") return &r.first_name;
  if (key == "last_name") return &r.last_name;
  if (key == "name") return &r.name;
  if (key == "email") return &r.email;
  return nullptr;
}

}  // namespace

Result<std::vector<Snippet>> list_snippets(Ctx& ctx) {
  auto db = ctx.read();
  std::vector<Snippet> out;
  VL_CHECK(db->each("SELECT id, name, shortcut, body FROM snippets ORDER BY name, id", [&](const store::Row& r) {
    out.push_back({r.i64(0), r.text(1), r.opt_text(2), r.text(3)});
  }));
  return out;
}

Result<Snippet> save_snippet(Ctx& ctx, const Snippet& snippet) {
  if (text::is_blank(snippet.name)) return fail(Error::invalid_input("snippet needs a name"));
  auto db = ctx.write();
  const std::int64_t now = now_ms();
  if (snippet.id != 0) {
    const auto changed = VL_TRY(db->exec("UPDATE snippets SET name = ?2, shortcut = ?3, body = ?4, updated_at = ?5 "
                                         "WHERE id = ?1",
                                         snippet.id, snippet.name, snippet.shortcut, snippet.body, now));
    // No changed row means that the id is unknown; the snippet is not inserted in its place.
    if (changed == 0) return fail(missing(snippet.id));
    return snippet;
  }
  Snippet stored = snippet;
  stored.id = VL_TRY(db->insert("INSERT INTO snippets (name, shortcut, body, updated_at) VALUES (?1, ?2, ?3, ?4)",
                                snippet.name, snippet.shortcut, snippet.body, now));
  return stored;
}

Status delete_snippet(Ctx& ctx, std::int64_t id) {
  auto db = ctx.write();
  if (VL_TRY(db->exec("DELETE FROM snippets WHERE id = ?1", id)) == 0) return fail(missing(id));
  return {};
}

Result<std::string> expand_snippet_by_id(Ctx& ctx, std::int64_t id, const EmailAddress& to) {
  // An empty optional is a missing row, while a stored empty body expands to empty text. The inner
  // scope lets the read connection go before the expansion.
  std::optional<std::string> body;
  {
    auto db = ctx.read();
    body = VL_TRY(db->query_opt<std::string>("SELECT body FROM snippets WHERE id = ?1", id));
  }
  if (!body) return fail(missing(id));
  return expand_snippet(*body, to);
}

std::string expand_snippet(std::string_view body, const EmailAddress& to) {
  const Recipient r = recipient(to);
  std::string out;
  out.reserve(body.size());
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t open = body.find('{', at);
    if (open == std::string_view::npos) break;
    out.append(body.substr(at, open - at));
    const std::size_t close = body.find('}', open + 1);
    if (close == std::string_view::npos) {
      // Step back to the brace so that the final append copies it and the rest unchanged.
      at = open;
      break;
    }
    const std::string_view key = body.substr(open + 1, close - open - 1);
    // In "{a{name}" the first key read is "a{name": the outer brace goes out as text, the scan
    // resumes at "a", and the next round finds "name".
    if (key.find('{') != std::string_view::npos) {
      // Only the innermost brace can open a placeholder: this one is text.
      out += '{';
      at = open + 1;
    } else if (const std::string* value = value_of(r, key)) {
      out += *value;
      at = close + 1;
    } else {
      out.append(body.substr(open, close - open + 1));
      at = close + 1;
    }
  }
  // The position may equal the body's size here, for which substr gives an empty view.
  out.append(body.substr(at));
  return out;
}

}  // namespace vorlane::compose
