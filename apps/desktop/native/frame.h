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
#include <vector>

#include "base/error.h"
#include "types/json.h"

namespace vorlane::desktop {

using nlohmann::json;

// What the page receives: the result's JSON, or (ok false) one JSON string with the error text.
struct Answer {
  bool ok = true;
  std::string json;
};

// One JSON string holding `text`.
inline std::string json_string(std::string_view text) { return to_json(text); }

template <class State>
struct Command {
  using Job = std::function<Answer()>;
  std::string_view name;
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
Command<State> make(std::string_view name, std::array<std::string_view, sizeof...(I)> keys, F f,
                    std::index_sequence<I...>) {
  return {name, [name, keys, f](State& state, const json& args) -> std::expected<typename Command<State>::Job, std::string> {
            Args values;
            std::string failed;
            // In parameter order; the first failure stops decoding.
            bool ok = ([&] {
              using T = std::tuple_element_t<I, Args>;
              auto v = read_arg<T>(args, keys[I]);
              if (!v) {
                failed = "invalid args `" + std::string(keys[I]) + "` for command `" + std::string(name) +
                         "`: " + v.error().detail();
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

// Declares one command: its name, the argument keys in parameter order, and its call. The call's
// first parameter is the target: the state's active core (`state.core()`), or the state itself.
template <class State, class F>
Command<State> command(std::string_view name,
                       std::array<std::string_view, std::tuple_size_v<typename detail::Sig<F>::Args>> keys,
                       F f) {
  using S = detail::Sig<F>;
  return detail::make<State, typename S::Target, typename S::Args>(
      name, keys, std::move(f), std::make_index_sequence<std::tuple_size_v<typename S::Args>>{});
}

// The frame of one asynchronous call, run on a worker: decode, take the target, run, answer.
// Whatever escapes the job is answered as an io error with the failure's text.
template <class State>
Answer run_frame(const Command<State>& c, State& state, std::string_view args_text) {
  try {
    const auto invalid = [&](std::string_view why) {
      return Answer{false, json_string("invalid args for command `" + std::string(c.name) + "`: " + std::string(why))};
    };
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
