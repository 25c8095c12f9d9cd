#pragma once
// The JSON form of the records exchanged with the page, driven by one field list per record.
//
// A record declares its keys once, in the order they are written:
//
//   struct Cursor {
//     std::int64_t last_date = 0;
//     std::int64_t thread_id = 0;
//     static constexpr auto fields() {
//       return std::tuple{field("lastDate", &Cursor::last_date), field("threadId", &Cursor::thread_id)};
//     }
//   };
//
// A member of type std::optional<X> is optional (written as null when empty; absent or null when read);
// every other member is required. A tagged union holds `payload` (a std::variant of records that each
// carry `static constexpr std::string_view tag`) and names its tag key in `tag_key`. An enum written as
// text provides `enum_texts(E)` (found by lookup in its namespace) returning its texts in declaration
// order.
//
// Writing never fails: keys in declaration order, null for an empty optional, [] for an empty list,
// null for a float that is not finite, invalid UTF-8 replaced. Reading is strict: the wrong kind of
// value, an integer written with a point or exponent or out of range, or a required key that is missing
// or null rejects the whole value with an Error::Json naming the key; unknown keys are ignored.
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vorlane {

using OrderedJson = nlohmann::ordered_json;

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

template <class T>
concept JsonRecord = requires { T::fields(); };

template <class T>
concept JsonTagged = requires(const T& t) {
  { T::tag_key } -> std::convertible_to<std::string_view>;
  t.payload;
};

template <class E>
concept JsonTextEnum = std::is_enum_v<E> && requires(E e) { enum_texts(e); };

template <class J>
concept JsonValue = std::same_as<J, nlohmann::json> || std::same_as<J, OrderedJson>;

namespace json_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
inline constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Where in the value being read a failure lies; rendered only when reading fails.
struct Path {
  const Path* up = nullptr;
  std::string_view key;  // empty for an array element
  std::size_t index = 0;
};
std::string render(const Path* p);

// What a JSON value is, for messages: "null", "a string", "the number 2.5" ...
template <class J>
std::string describe(const J& j) {
  switch (j.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return j.template get<bool>() ? "true" : "false";
    case nlohmann::detail::value_t::string: return "a string";
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned: return "the integer " + j.dump();
    case nlohmann::detail::value_t::number_float: return "the number " + j.dump();
    case nlohmann::detail::value_t::array: return "an array";
    case nlohmann::detail::value_t::object: return "an object";
    default: return "a value of another kind";
  }
}
Error failure(const Path* p, std::string problem);
Error wrong_kind(const Path* p, std::string_view expected, std::string found);
Error missing(const Path* p);

// Reads an integer of the range of T; `j` is already known to be a JSON number.
template <class T, class J>
Result<T> read_integer(const J& j, const Path* p) {
  if (j.is_number_float()) {
    // The parser turns integers beyond 64 bits into floats; both they and 1.0 or 1e2 are refused.
    double d = j.template get<double>();
    if (std::isfinite(d) && std::fabs(d) >= 9223372036854775808.0 && std::trunc(d) == d)
      return fail(failure(p, "integer out of range"));
    return fail(wrong_kind(p, "an integer without a decimal point or exponent", describe(j)));
  }
  if (j.is_number_unsigned()) {
    auto u = j.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return fail(failure(p, "integer out of range: " + std::to_string(u)));
    return static_cast<T>(u);
  }
  auto i = j.template get<std::int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (i < 0) return fail(failure(p, "negative integer where none is allowed: " + std::to_string(i)));
    if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return fail(failure(p, "integer out of range: " + std::to_string(i)));
  } else {
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return fail(failure(p, "integer out of range: " + std::to_string(i)));
  }
  return static_cast<T>(i);
}

template <class T>
OrderedJson write(const T& v);

template <class R>
void write_fields(const R& r, OrderedJson::object_t& out) {
  std::apply([&](const auto&... f) { (out.emplace_back(std::string(f.key), write(r.*(f.member))), ...); },
             R::fields());
}

template <class T>
OrderedJson write(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return OrderedJson(v);
  } else if constexpr (is_integer<T>) {
    if constexpr (std::is_signed_v<T>)
      return OrderedJson(static_cast<std::int64_t>(v));
    else
      return OrderedJson(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(v) ? OrderedJson(static_cast<double>(v)) : OrderedJson(nullptr);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return OrderedJson(std::string(std::string_view(v)));
  } else if constexpr (JsonTextEnum<T>) {
    const auto texts = enum_texts(v);
    auto i = static_cast<std::size_t>(v);
    return OrderedJson(std::string(i < texts.size() ? texts[i] : std::string_view()));
  } else if constexpr (std::is_same_v<T, OrderedJson>) {
    return v;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return OrderedJson(v);
  } else if constexpr (is_optional<T>::value) {
    return v ? write(*v) : OrderedJson(nullptr);
  } else if constexpr (is_vector<T>::value) {
    OrderedJson a = OrderedJson::array();
    auto& arr = a.template get_ref<OrderedJson::array_t&>();
    arr.reserve(v.size());
    for (const auto& e : v) arr.push_back(write(e));
    return a;
  } else if constexpr (is_pair<T>::value) {
    return OrderedJson::array({write(v.first), write(v.second)});
  } else if constexpr (JsonRecord<T>) {
    OrderedJson o = OrderedJson::object();
    write_fields(v, o.template get_ref<OrderedJson::object_t&>());
    return o;
  } else if constexpr (JsonTagged<T>) {
    OrderedJson o = OrderedJson::object();
    auto& obj = o.template get_ref<OrderedJson::object_t&>();
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          obj.emplace_back(std::string(T::tag_key), OrderedJson(std::string(A::tag)));
          write_fields(alt, obj);
        },
        v.payload);
    return o;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

template <class T, class J>
Result<T> read(const J& j, const Path* p);

template <class R, class J>
Result<R> read_fields(const J& obj, const Path* p) {
  R r{};
  std::optional<Error> err;
  std::apply(
      [&](const auto&... f) {
        // Stops at the first failing key, in declaration order.
        ((err ? void() : [&] {
           using M = std::remove_reference_t<decltype(r.*(f.member))>;
           Path here{p, f.key};
           auto it = obj.find(f.key);
           if (it == obj.end()) {
             if constexpr (is_optional<M>::value)
               return;
             else
               return void(err = missing(&here));
           }
           auto v = read<M>(*it, &here);
           if (v)
             r.*(f.member) = std::move(*v);
           else
             err = std::move(v).error();
         }()),
         ...);
      },
      R::fields());
  if (err) return fail(std::move(*err));
  return r;
}

template <class T, class J, std::size_t I = 0>
Result<T> read_alternative(const J& obj, std::string_view tag, const Path* p) {
  using V = decltype(T::payload);
  if constexpr (I == std::variant_size_v<V>) {
    Path here{p, T::tag_key};
    return fail(failure(&here, "unknown value \"" + std::string(tag) + "\""));
  } else {
    using A = std::variant_alternative_t<I, V>;
    if (tag != A::tag) return read_alternative<T, J, I + 1>(obj, tag, p);
    auto alt = read_fields<A>(obj, p);
    if (!alt) return fail(std::move(alt).error());
    T t{};
    t.payload.template emplace<I>(std::move(*alt));
    return t;
  }
}

template <class T, class J>
Result<T> read(const J& j, const Path* p) {
  if constexpr (is_optional<T>::value) {
    if (j.is_null()) return T{};
    auto v = read<typename T::value_type>(j, p);
    if (!v) return fail(std::move(v).error());
    return T{std::move(*v)};
  } else if constexpr (std::is_same_v<T, OrderedJson>) {
    return OrderedJson(j);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return nlohmann::json(j);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail(wrong_kind(p, "a boolean", describe(j)));
    return j.template get<bool>();
  } else if constexpr (is_integer<T>) {
    if (!j.is_number()) return fail(wrong_kind(p, "an integer", describe(j)));
    return read_integer<T>(j, p);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return fail(wrong_kind(p, "a number", describe(j)));
    return static_cast<T>(j.template get<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail(wrong_kind(p, "a string", describe(j)));
    return j.template get_ref<const std::string&>();
  } else if constexpr (JsonTextEnum<T>) {
    if (!j.is_string()) return fail(wrong_kind(p, "a string", describe(j)));
    const auto& s = j.template get_ref<const std::string&>();
    const auto texts = enum_texts(T{});
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == s) return static_cast<T>(i);
    return fail(failure(p, "unknown value \"" + s + "\""));
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return fail(wrong_kind(p, "an array", describe(j)));
    T out;
    out.reserve(j.size());
    std::size_t i = 0;
    for (const auto& e : j) {
      Path here{p, {}, i++};
      auto v = read<typename T::value_type>(e, &here);
      if (!v) return fail(std::move(v).error());
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (is_pair<T>::value) {
    if (!j.is_array() || j.size() != 2) return fail(wrong_kind(p, "an array of two values", describe(j)));
    Path first{p, {}, 0}, second{p, {}, 1};
    auto a = read<typename T::first_type>(j[0], &first);
    if (!a) return fail(std::move(a).error());
    auto b = read<typename T::second_type>(j[1], &second);
    if (!b) return fail(std::move(b).error());
    return T{std::move(*a), std::move(*b)};
  } else if constexpr (JsonRecord<T>) {
    if (!j.is_object()) return fail(wrong_kind(p, "an object", describe(j)));
    return read_fields<T>(j, p);
  } else if constexpr (JsonTagged<T>) {
    if (!j.is_object()) return fail(wrong_kind(p, "an object", describe(j)));
    Path tag_path{p, T::tag_key};
    auto it = j.find(T::tag_key);
    if (it == j.end()) return fail(missing(&tag_path));
    if (!it->is_string()) return fail(wrong_kind(&tag_path, "a string", describe(*it)));
    return read_alternative<T>(j, it->template get_ref<const std::string&>(), p);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace json_detail

// The value as an ordered JSON tree, keys in declaration order.
template <class T>
OrderedJson to_value(const T& v) {
  return json_detail::write(v);
}

// One compact JSON text (no spaces or line breaks); cannot fail.
std::string dump_json(const OrderedJson& v);

template <class T>
std::string to_json(const T& v) {
  return dump_json(to_value(v));
}

// Reads a T from a JSON value by the strict rules above.
template <class T, JsonValue J>
Result<T> from_value(const J& j) {
  return json_detail::read<T>(j, nullptr);
}

// The deepest nesting of arrays and objects that parse_json accepts. Copying, converting and writing a
// value recurse once per level: a text nested deeper could exhaust the stack of the thread handling it.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses a JSON text; a syntax error, or nesting deeper than kMaxJsonDepth, is an Error::Json (a syntax
// error carries the parser's message).
template <JsonValue J = OrderedJson>
Result<J> parse_json(std::string_view text);
// Same, and an object that holds a key twice is an Error::Json "duplicate key \"k\"" (for stored and
// received records whose readers must not pick one of two values).
template <JsonValue J = OrderedJson>
Result<J> parse_json_unique(std::string_view text);

template <class T>
Result<T> from_json(std::string_view text) {
  auto j = parse_json(text);
  if (!j) return fail(std::move(j).error());
  return from_value<T>(*j);
}

// Reads one argument by key from a JSON object of arguments. An optional T accepts an absent key and
// null; anything else requires the key. Errors name the key.
template <class T, JsonValue J>
Result<T> read_arg(const J& args, std::string_view key) {
  if (!args.is_object())
    return fail(json_detail::wrong_kind(nullptr, "an object of arguments", json_detail::describe(args)));
  json_detail::Path here{nullptr, key};
  auto it = args.find(key);
  if (it == args.end()) {
    if constexpr (json_detail::is_optional<T>::value)
      return T{};
    else
      return fail(json_detail::missing(&here));
  }
  return json_detail::read<T>(*it, &here);
}

}  // namespace vorlane
