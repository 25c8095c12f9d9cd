#pragma once
// The one error type of the core, and Result<T>.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorlane {

// A failure of a library the core wraps (SQLite, the OS, the JSON reader/writer).
struct Cause {
  enum class Domain { Sqlite, Os, Json };
  Domain domain;
  int code = 0;        // SQLite extended result code, errno, or the JSON library's id
  std::string message; // the library's own message
};

class Error {
 public:
  enum class Kind { NotFound, InvalidInput, Db, Io, Json, Provider, Auth, HistoryExpired, Offline };

  static Error not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  static Error invalid_input(std::string detail) { return {Kind::InvalidInput, std::move(detail)}; }
  static Error provider(std::string detail) { return {Kind::Provider, std::move(detail)}; }
  static Error auth(std::string detail) { return {Kind::Auth, std::move(detail)}; }
  static Error history_expired() { return {Kind::HistoryExpired, {}}; }
  static Error offline() { return {Kind::Offline, {}}; }
  static Error db(int sqlite_code, std::string message) {
    return wrap(Kind::Db, Cause{Cause::Domain::Sqlite, sqlite_code, std::move(message)});
  }
  static Error io(std::string message, int err = 0) {
    return wrap(Kind::Io, Cause{Cause::Domain::Os, err, std::move(message)});
  }
  static Error errno_io(int err);  // "io error: " + strerror(err)
  static Error json(std::string message, int id = 0) {
    return wrap(Kind::Json, Cause{Cause::Domain::Json, id, std::move(message)});
  }

  Kind kind() const { return kind_; }
  // The raiser's detail, or the wrapped failure's message.
  const std::string& detail() const { return detail_; }
  // The wrapped failure of Db, Io and Json; none for the other kinds.
  const std::optional<Cause>& source() const { return cause_; }
  std::string display() const;
  // Marks a failure that proves its request never left the machine (no access token could be had, no
  // connection was made): whatever the kind, a request that must not be repeated was not made.
  Error&& unsent() && {
    unsent_ = true;
    return std::move(*this);
  }
  bool is_unsent() const { return unsent_; }
  // One JSON string holding the display text.
  std::string to_json() const;

  bool operator==(const Error& o) const { return kind_ == o.kind_ && detail_ == o.detail_; }

 private:
  Error(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  static Error wrap(Kind k, Cause c) {
    Error e(k, c.message);
    e.cause_ = std::move(c);
    return e;
  }
  Kind kind_;
  std::string detail_;
  std::optional<Cause> cause_;
  bool unsent_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace vorlane

// Propagates the error of an expression yielding Result<T>; evaluates to the value otherwise.
#define VL_TRY(expr)                                                   \
  ({                                                                   \
    auto&& vl_try_r_ = (expr);                                         \
    if (!vl_try_r_) return ::vorlane::fail(std::move(vl_try_r_).error()); \
    std::move(vl_try_r_).value();                                      \
  })
// Same, for Result<void>.
#define VL_CHECK(expr)                                                 \
  do {                                                                 \
    auto&& vl_chk_r_ = (expr);                                         \
    if (!vl_chk_r_) return ::vorlane::fail(std::move(vl_chk_r_).error()); \
  } while (0)
