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

namespace {

// The parser's own tree builder (the parser itself keeps no recursion), stopped at the first level beyond
// kMaxJsonDepth.
template <class J>
class DepthLimited : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  using Base::Base;
  bool too_deep = false;

  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() { return --depth_, Base::end_object(); }
  bool end_array() { return --depth_, Base::end_array(); }

 private:
  bool enter() {
    too_deep = ++depth_ > kMaxJsonDepth;
    return !too_deep;
  }
  std::size_t depth_ = 0;
};

}  // namespace

template <JsonValue J>
Result<J> parse_json(std::string_view text) {
  try {
    J out;
    DepthLimited<J> sax(out);
    if (J::sax_parse(text.begin(), text.end(), &sax)) return out;
    return fail(Error::json(sax.too_deep ? "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                                         : std::string("not a JSON text")));
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::json(e.what(), e.id));
  }
}

template Result<OrderedJson> parse_json<OrderedJson>(std::string_view);
template Result<nlohmann::json> parse_json<nlohmann::json>(std::string_view);

}  // namespace vorlane
