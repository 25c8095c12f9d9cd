/*
 * Read-only queries over unfinished local changes: outbox payloads are parsed and flattened into
 * one set of strings, while the counts come straight from SQL.
 */
#include "store/outbox.h"

#include <nlohmann/json.hpp>

namespace vorlane::store {
namespace {

// Iterating an object yields its values, so keys are not collected; {"ids":["a","b"],"n":3} gives
// a and b.
void walk(const nlohmann::json& v, std::set<std::string>& out) {
  if (v.is_string()) {
    out.insert(v.get<std::string>());
  } else if (v.is_array() || v.is_object()) {
    for (const auto& e : v) walk(e, out);
  }
}

}  // namespace

Result<std::set<std::string>> pending_outbox_ids(Conn& conn, std::int64_t account_id) {
  std::set<std::string> out;
  VL_CHECK(conn.each(
      "SELECT payload FROM outbox WHERE account_id = ?1 AND state IN ('pending', 'claimed', 'uncertain') "
      "AND kind != 'send'",
      [&](const Row& r) {
        auto v = nlohmann::json::parse(r.text_view(0), nullptr, false);
        if (!v.is_discarded()) walk(v, out);
      },
      account_id));
  return out;
}

Result<std::int64_t> count_outbox_pending(Conn& conn) {
  // Sends count here, though pending_outbox_ids leaves them out.
  return conn.query_one<std::int64_t>("SELECT count(*) FROM outbox WHERE state IN ('pending', 'claimed', 'uncertain')");
}

Result<std::int64_t> count_uncertain_sends(Conn& conn) {
  return conn.query_one<std::int64_t>("SELECT count(*) FROM drafts WHERE state = 'uncertain'");
}

}  // namespace vorlane::store
