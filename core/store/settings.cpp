/*
 * Keeps settings as JSON text, one row per key in the settings table. Writes go through
 * set_setting; typed reads go through get_setting, then read_setting, which swaps an absent or
 * wrongly typed value for the setting's fallback but still reports errors. The setting overloads
 * turn those errors into the fallback too.
 */
#include "store/settings.h"

#include <limits>

namespace vorlane::store {

// A missing key is a success holding an empty optional, so it differs from a stored JSON null;
// text that does not parse is an error.
Result<std::optional<nlohmann::json>> get_setting(Conn& conn, std::string_view key) {
  auto text = VL_TRY(conn.query_opt<std::string>("SELECT value FROM settings WHERE key = ?1", key));
  if (!text) return std::optional<nlohmann::json>{};
  try {
    return std::optional<nlohmann::json>{nlohmann::json::parse(*text)};
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::json(e.what(), e.id));
  }
}

Status set_setting(Conn& conn, std::string_view key, const nlohmann::json& value) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw here.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  VL_CHECK(conn.exec("INSERT INTO settings (key, value) VALUES (?1, ?2) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                     key, text));
  return {};
}

namespace settings {

std::string of_account(std::string_view prefix, std::int64_t account_id) {
  // No separator is added: prefix "x." and id 12 give "x.12".
  return std::string(prefix) + std::to_string(account_id);
}

}  // namespace settings

Result<std::int64_t> read_setting(Conn& conn, const Setting<std::int64_t>& s) {
  const auto v = VL_TRY(get_setting(conn, s.key));
  if (!v || !v->is_number_integer()) return s.fallback;
  // The parser stores non-negative integers as unsigned, so 5 takes this branch and -5 the last
  // line. 9223372036854775808, one past the signed maximum, gives the fallback instead of wrapping
  // negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return s.fallback;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

Result<std::uint64_t> read_setting(Conn& conn, const Setting<std::uint64_t>& s) {
  const auto v = VL_TRY(get_setting(conn, s.key));
  // Negative numbers and floats such as 1.0 are not unsigned, so they give the fallback.
  if (!v || !v->is_number_unsigned()) return s.fallback;
  return v->get<std::uint64_t>();
}

Result<bool> read_setting(Conn& conn, const Setting<bool>& s) {
  const auto v = VL_TRY(get_setting(conn, s.key));
  if (!v || !v->is_boolean()) return s.fallback;
  return v->get<bool>();
}

Result<std::string> read_setting(Conn& conn, const Setting<std::string_view>& s) {
  const auto v = VL_TRY(get_setting(conn, s.key));
  if (!v || !v->is_string()) return std::string(s.fallback);
  return v->get<std::string>();
}

// A caller that must tell a failed read from an unset key needs read_setting.
std::int64_t setting(Conn& conn, const Setting<std::int64_t>& s) { return read_setting(conn, s).value_or(s.fallback); }
std::uint64_t setting(Conn& conn, const Setting<std::uint64_t>& s) { return read_setting(conn, s).value_or(s.fallback); }
bool setting(Conn& conn, const Setting<bool>& s) { return read_setting(conn, s).value_or(s.fallback); }
std::string setting(Conn& conn, const Setting<std::string_view>& s) {
  return read_setting(conn, s).value_or(std::string(s.fallback));
}

}  // namespace vorlane::store
