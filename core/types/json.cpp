#include "types/json.h"

namespace vorlane {

namespace json_detail {

std::string render(const Path* p) {
  if (!p) return {};
  std::string out = render(p->up);
  if (p->key.empty()) {
    out += '[' + std::to_string(p->index) + ']';
  } else {
    if (!out.empty()) out += '.';
    out += p->key;
  }
  return out;
}

Error failure(const Path* p, std::string problem) {
  if (!p) return Error::json(std::move(problem));
  return Error::json("key \"" + render(p) + "\": " + problem);
}

Error wrong_kind(const Path* p, std::string_view expected, std::string found) {
  return failure(p, "expected " + std::string(expected) + ", found " + found);
}

Error missing(const Path* p) { return Error::json("key \"" + render(p) + "\" is missing"); }

}  // namespace json_detail

std::string dump_json(const OrderedJson& v) {
  // Texts from mail may hold invalid UTF-8; replacing it keeps writing infallible.
  return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<OrderedJson> parse_json(std::string_view text) {
  try {
    return OrderedJson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::json(e.what(), e.id));
  }
}

}  // namespace vorlane
