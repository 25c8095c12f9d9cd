/*
 * Turns JSON text into a tree and a tree into text, and words the errors of reading. Both public
 * parse functions go through parse, which runs the nlohmann parser with DepthLimited as its event
 * handler, so a limit takes effect while the tree is still being built. A handler that refuses an
 * event leaves the cause in too_deep or duplicate, from which parse words the error.
 */
#include "types/json.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorlane {

namespace json_detail {

// Recurses to the root first, so the outermost key comes out first: key to, element 2, key email
// gives to[2].email.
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

// A null path means the value being read is the root, so there is no key to name.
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
// kMaxJsonDepth; with unique_keys, also at the first key an object already holds.
template <class J>
class DepthLimited : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  DepthLimited(J& out, bool unique_keys) : Base(out), unique_keys_(unique_keys) {}
  bool too_deep = false;
  std::optional<std::string> duplicate;

  bool start_object(std::size_t n) {
    // Pushed before the depth check; a refusal ends the whole parse, so no matching pop is owed.
    if (unique_keys_) open_.emplace_back();
    return enter() && Base::start_object(n);
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_object() {
    if (unique_keys_) open_.pop_back();
    return --depth_, Base::end_object();
  }
  bool end_array() { return --depth_, Base::end_array(); }
  bool key(typename J::string_t& k) {
    // Only the innermost open object counts: {"a":{"a":1}} passes, while {"a":1,"a":2} stops at
    // the second a.
    if (unique_keys_ && !open_.back().insert(k).second) {
      duplicate = k;
      return false;
    }
    return Base::key(k);
  }

 private:
  bool enter() {
    // Level 256 still passes; the 257th opening bracket makes this true and ends the parse.
    too_deep = ++depth_ > kMaxJsonDepth;
    return !too_deep;
  }
  std::size_t depth_ = 0;
  bool unique_keys_;
  std::vector<std::set<std::string>> open_;
};

template <class J>
Result<J> parse(std::string_view text, bool unique_keys) {
  try {
    J out;
    DepthLimited<J> sax(out, unique_keys);
    if (J::sax_parse(text.begin(), text.end(), &sax)) return out;
    if (sax.duplicate) return fail(Error::json("duplicate key \"" + *sax.duplicate + "\""));
    return fail(Error::json(sax.too_deep ? "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                                         : std::string("not a JSON text")));
  } catch (const nlohmann::json::exception& e) {
    // A syntax error arrives here, thrown by the base builder, and keeps the parser's own error
    // number.
    return fail(Error::json(e.what(), e.id));
  }
}

}  // namespace

template <JsonValue J>
Result<J> parse_json(std::string_view text) {
  return parse<J>(text, false);
}

template <JsonValue J>
Result<J> parse_json_unique(std::string_view text) {
  return parse<J>(text, true);
}

// The template bodies live in this source file, so both types that JsonValue admits are
// instantiated here for callers elsewhere.
template Result<OrderedJson> parse_json<OrderedJson>(std::string_view);
template Result<nlohmann::json> parse_json<nlohmann::json>(std::string_view);
template Result<OrderedJson> parse_json_unique<OrderedJson>(std::string_view);
template Result<nlohmann::json> parse_json_unique<nlohmann::json>(std::string_view);

}  // namespace vorlane
