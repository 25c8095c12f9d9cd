#pragma once
// The frame every asynchronous IPC command shares: decode the arguments by key, take the target
// (the active core, or the shell itself), run one job, answer JSON or one JSON error string.
// Free of GTK so that it can be exercised on its own.
#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "types/json.h"
#include "types/records.h"

namespace vorlane::desktop {

using nlohmann::json;

// What the page receives: the result's JSON, or (ok false) one JSON string with the error text.
struct Answer {
  bool ok = true;
  std::string json;
};

// One JSON string holding `text`.
inline std::string json_string(std::string_view text) { return to_json(text); }

// The largest message the page may send: room for the biggest draft, its attachments in base64.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
// Text limits, in characters, refused before any work: a text argument has kText unless it declares
// its own, and a record's texts have theirs in TextLimits.
inline constexpr std::size_t kText = 4'096;
inline constexpr std::size_t kQuery = 2'000;
inline constexpr std::size_t kName = 200;  // ids and names of labels, splits, saved searches, settings
inline constexpr std::size_t kInteraction = 100;
inline constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();  // the message's limit only

// A command's argument: its key, and the limit of the texts in it.
struct Arg {
  std::string_view key;
  std::size_t limit = kText;
  constexpr Arg(const char* k) : key(k) {}  // NOLINT: a key alone is the common case
  constexpr Arg(std::string_view k, std::size_t l) : key(k), limit(l) {}
};
constexpr Arg text(std::string_view key, std::size_t limit) { return {key, limit}; }

// The limits of a record's texts by key; the records the page sends with longer or shorter ones say so.
template <class R>
struct TextLimits {
  static constexpr std::size_t of(std::string_view) { return kText; }
};
template <>
struct TextLimits<SavedSearch> {
  static constexpr std::size_t of(std::string_view key) { return key == "query" ? kQuery : kName; }
};
template <>
struct TextLimits<Split> {
  static constexpr std::size_t of(std::string_view key) {
    return key == "query" ? kQuery : key == "description" ? kText : kName;
  }
};
template <>
struct TextLimits<View::Split> {
  static constexpr std::size_t of(std::string_view) { return kName; }
};
template <>
struct TextLimits<View::Label> {
  static constexpr std::size_t of(std::string_view) { return kName; }
};
template <>
struct TextLimits<Snippet> {
  static constexpr std::size_t of(std::string_view key) { return key == "body" ? 100'000 : kName; }
};
template <>
struct TextLimits<DraftInput> {
  static constexpr std::size_t of(std::string_view key) {
    return key == "subject" ? 10'000 : key == "bodyText" || key == "bodyHtml" ? kUnlimited : kText;
  }
};
template <>
struct TextLimits<AttachmentUpload> {
  static constexpr std::size_t of(std::string_view key) { return key == "contentBase64" ? kUnlimited : kText; }
};

template <class State>
struct Command {
  using Job = std::function<Answer()>;
  std::string_view name;
  // The argument keys in parameter order: the IPC surface the page's client and demo core are held to.
  std::vector<std::string_view> keys;
  // Decodes the arguments and takes the target; answers the job to run, or the argument error.
  std::function<std::expected<Job, std::string>(State&, const json& args)> bind;
};

namespace detail {
template <class F>
struct Sig : Sig<decltype(&F::operator())> {};
template <class C, class R, class T, class... A>
struct Sig<R (C::*)(T, A...) const> {
  using Target = std::remove_cvref_t<T>;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class T, class... A>
struct Sig<R (*)(T, A...)> {
  using Target = std::remove_cvref_t<T>;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
};

// Characters (code points) beyond `limit`; the bytes bound them from above.
inline bool longer_than(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return false;
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n > limit;
}

template <class T>
std::optional<std::string> over_limit(const T& v, std::size_t limit);

template <class R>
std::optional<std::string> fields_over_limit(const R& r) {
  std::optional<std::string> err;
  std::apply(
      [&](const auto&... f) {
        ((err ? void() : [&] {
           if (auto e = over_limit(r.*(f.member), TextLimits<R>::of(f.key))) err = std::string(f.key) + ": " + *e;
         }()),
         ...);
      },
      R::fields());
  return err;
}

// Why a decoded argument is refused for its texts' lengths; none when it is not.
template <class T>
std::optional<std::string> over_limit(const T& v, std::size_t limit) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (longer_than(v, limit)) return "longer than " + std::to_string(limit) + " characters";
    return std::nullopt;
  } else if constexpr (json_detail::is_optional<T>::value) {
    return v ? over_limit(*v, limit) : std::nullopt;
  } else if constexpr (json_detail::is_vector<T>::value) {
    for (const auto& e : v)
      if (auto err = over_limit(e, limit)) return err;
    return std::nullopt;
  } else if constexpr (json_detail::is_pair<T>::value) {
    if (auto err = over_limit(v.first, limit)) return err;
    return over_limit(v.second, limit);
  } else if constexpr (std::is_same_v<T, json> || std::is_same_v<T, OrderedJson>) {
    if (v.dump().size() > limit) return "longer than " + std::to_string(limit) + " characters as JSON";
    return std::nullopt;
  } else if constexpr (JsonRecord<T>) {
    return fields_over_limit(v);
  } else if constexpr (JsonTagged<T>) {
    return std::visit([](const auto& alt) { return fields_over_limit(alt); }, v.payload);
  } else {
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "a text argument without a limit");
    return std::nullopt;
  }
}

template <class R>
Answer answer_of(R&& r) {
  using V = typename std::remove_cvref_t<R>::value_type;
  if (!r) return {false, r.error().to_json()};
  if constexpr (std::is_void_v<V>) {
    return {true, "null"};
  } else {
    return {true, to_json(*r)};
  }
}

template <class State, class Target, class Args, class F, size_t... I>
Command<State> make(std::string_view name, std::array<Arg, sizeof...(I)> keys, F f, std::index_sequence<I...>) {
  std::vector<std::string_view> names;
  for (const Arg& a : keys) names.push_back(a.key);
  return {name, std::move(names), [name, keys, f](State& state, const json& args) -> std::expected<typename Command<State>::Job, std::string> {
            Args values;
            std::string failed;
            // In parameter order; the first failure stops decoding.
            bool ok = ([&] {
              using T = std::tuple_element_t<I, Args>;
              auto v = read_arg<T>(args, keys[I].key);
              std::optional<std::string> why;
              if (!v) why = v.error().detail();
              else why = over_limit(*v, keys[I].limit);
              if (why) {
                failed = "invalid args `" + std::string(keys[I].key) + "` for command `" + std::string(name) +
                         "`: " + *why;
                return false;
              }
              std::get<I>(values) = std::move(*v);
              return true;
            }() && ...);
            if (!ok) return std::unexpected(failed);
            if constexpr (std::is_same_v<Target, State>) {
              return [&state, f, values = std::move(values)]() mutable {
                return answer_of(f(state, std::move(std::get<I>(values))...));
              };
            } else {
              Target target = state.core();
              return [target = std::move(target), f, values = std::move(values)]() mutable {
                return answer_of(f(target, std::move(std::get<I>(values))...));
              };
            }
          }};
}
}  // namespace detail

// Declares one command: its name, the argument keys in parameter order (with the limit of their
// texts, `text(key, limit)`, where kText is not it), and its call. The call's first parameter is the
// target: the state's active core (`state.core()`), or the state itself.
template <class State, class F>
Command<State> command(std::string_view name, std::array<Arg, std::tuple_size_v<typename detail::Sig<F>::Args>> keys,
                       F f) {
  using S = detail::Sig<F>;
  return detail::make<State, typename S::Target, typename S::Args>(
      name, keys, std::move(f), std::make_index_sequence<std::tuple_size_v<typename S::Args>>{});
}

// Why a message over kMaxMessageBytes is refused, unread.
inline std::string message_too_large_text() { return "the message is larger than 64 MB"; }

// The frame of one asynchronous call, run on a worker: decode, take the target, run, answer.
// Whatever escapes the job is answered as an io error with the failure's text.
template <class State>
Answer run_frame(const Command<State>& c, State& state, std::string_view args_text) {
  try {
    const auto invalid = [&](std::string_view why) {
      return Answer{false, json_string("invalid args for command `" + std::string(c.name) + "`: " + std::string(why))};
    };
    if (args_text.size() > kMaxMessageBytes) return invalid(message_too_large_text());
    json args = json::object();
    if (!args_text.empty()) {
      auto parsed = parse_json<json>(args_text);
      if (!parsed) return invalid(parsed.error().detail());
      args = std::move(*parsed);
    }
    if (!args.is_object()) return invalid("not a JSON object");
    auto job = c.bind(state, args);
    if (!job) return {false, json_string(job.error())};
    return (*job)();
  } catch (const std::exception& e) {
    return {false, Error::io(e.what()).to_json()};
  } catch (...) {
    return {false, Error::io("the command's job failed").to_json()};
  }
}

// Answer text for a name that matches no command.
inline std::string not_found_text(std::string_view name) {
  return json_string("command " + std::string(name) + " not found");
}

}  // namespace vorlane::desktop
