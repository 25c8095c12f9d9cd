#include "search/candidates.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>

#include "base/text.h"
#include "search/typo.h"
#include "sqlite3.h"

namespace vorlane::search {
namespace {

using query::Compiled;
using query::Query;
using query::Value;

constexpr char kMemberMark[] = "vl_member";

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}


}  // namespace

void bind_values(store::Stmt& st, int& i, const std::vector<Value>& values) {
  for (const auto& v : values) std::visit([&](const auto& x) { st.bind(++i, x); }, v);
}

void apply_account(Query& q, std::optional<std::int64_t> account_id) {
  if (account_id && !q.empty()) q.filters.push_back({query::Filter::Account, "", *account_id, false});
}

namespace {


// Whether some word of the text begins with the one-character prefix p (lower case).
bool has_word_with_prefix(std::string_view text, std::string_view p) {
  const bool ascii_p = p.size() == 1;
  bool found = false;
  text::each_word_span(text, [&](std::size_t b, std::size_t e, bool) {
    const unsigned char first = static_cast<unsigned char>(text[b]);
    if (first < 0x80) {
      found = ascii_p && text::ascii_lower(static_cast<char>(first)) == p[0];
    } else {
      found = text::lower(text.substr(b, e - b)).starts_with(p);
    }
    return !found;
  });
  return found;
}

}  // namespace

Result<bool> prefix_matches(store::Conn& conn, std::int64_t message_id, std::string_view p) {
  auto st = VL_TRY(conn.prepare("SELECT subject, addresses, snippet, attachment_names FROM messages WHERE id = ?1"));
  st.bind_all(message_id);
  if (!VL_TRY(st.step())) return false;
  // Read in place, field by field: no word runs from one field into the next.
  const auto r = st.row();
  for (int k = 0; k < 4; ++k)
    if (has_word_with_prefix(r.text_view(k), p)) return true;
  return false;
}

bool has(const std::vector<bool>& bits, std::int64_t id) {
  return id >= 0 && static_cast<std::size_t>(id) < bits.size() && bits[static_cast<std::size_t>(id)];
}

std::vector<bool> bits_of(const std::vector<std::int64_t>& ids) {
  std::vector<bool> bits;
  for (const auto id : ids) {
    if (id < 0) continue;
    const auto at = static_cast<std::size_t>(id);
    if (at >= bits.size()) bits.resize(at + at / 4 + 1024);
    bits[at] = true;
  }
  return bits;
}

Result<std::vector<std::int64_t>> select_ids(store::Conn& conn, const std::pair<std::string, std::vector<Value>>& select,
                                            std::size_t cap) {
  auto st = VL_TRY(conn.prepare(select.first));
  int i = 0;
  bind_values(st, i, select.second);
  std::vector<std::int64_t> ids;
  while (ids.size() < cap && VL_TRY(st.step())) ids.push_back(st.row().i64(0));
  return ids;
}


namespace {

// vl_member(bits, id): whether the id is among the bits bound as a pointer of type kBitsType.
constexpr char kBitsType[] = "vl_bits";
void member_fn(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* bits = static_cast<const std::vector<bool>*>(sqlite3_value_pointer(argv[0], kBitsType));
  sqlite3_result_int(context, bits && has(*bits, sqlite3_value_int64(argv[1])) ? 1 : 0);
}

// The index's matches, read largest id first and only as far as asked: one evaluation of the MATCH
// answers the count probe and every membership test (a prefix or phrase query costs milliseconds to set
// up, so it is never asked twice). Where ids follow dates, the newest messages need only the first ids.
class Matches {
 public:
  static Result<Matches> open(store::Conn& conn, const Compiled& c) {
    Matches m;
    m.st_ = VL_TRY(conn.prepare(c.driver->first + " ORDER BY rowid DESC"));
    int i = 0;
    bind_values(m.st_, i, c.driver->second);
    return m;
  }
  // Reads on until n matches are known or none is left; answers how many are known.
  Result<std::size_t> read_up_to(std::size_t n) {
    while (ids_.size() < n && !done_) VL_CHECK(next());
    return ids_.size();
  }
  // Every match.
  Result<const std::vector<std::int64_t>*> all() {
    while (!done_) VL_CHECK(next());
    return &ids_;
  }
  // The matches read so far, largest id first; whether every one is.
  const std::vector<std::int64_t>& read() const { return ids_; }
  bool done() const { return done_; }
  Result<bool> contains(std::int64_t id) {
    while (!done_ && (ids_.empty() || ids_.back() > id)) VL_CHECK(next());
    return has(bits_, id);
  }

 private:
  Status next() {
    if (!VL_TRY(st_.step())) {
      done_ = true;
      return {};
    }
    const std::int64_t id = st_.row().i64(0);
    ids_.push_back(id);
    if (id < 0) return {};
    const auto at = static_cast<std::size_t>(id);
    if (at >= bits_.size()) bits_.resize(at + 1);  // the first id read is the largest
    bits_[at] = true;
    return {};
  }

  store::Stmt st_;
  std::vector<std::int64_t> ids_;  // largest first
  std::vector<bool> bits_;
  bool done_ = false;
};

// Most messages match: the date index is walked newest first and each message tested against the
// index's matches, read only as far down as the walk has come.
template <class F>
Status walk_dates(store::Conn& conn, const Compiled& c, std::string_view extra, const std::vector<Value>& extra_params,
                  std::optional<std::size_t> limit, Matches& matches, F& fn, const std::vector<bool>* among = nullptr) {
  // With `among`, only those ids are walked to, tested on the date index before anything else.
  auto st = VL_TRY(conn.prepare("SELECT m.id, m.thread_id, m.internal_date, m.from_email FROM messages m "
                                "INDEXED BY messages_recent WHERE " + std::string(among ? "vl_member(?, m.id)" : "1") +
                                c.where_sql + std::string(extra) + " ORDER BY m.internal_date DESC, m.id DESC"));
  int i = 0;
  if (among) bind_bits(st, ++i, *among);
  bind_values(st, i, c.params);
  bind_values(st, i, extra_params);
  std::size_t taken = 0;
  while (VL_TRY(st.step())) {
    const auto r = st.row();
    const std::int64_t id = r.i64(0);
    if (!VL_TRY(matches.contains(id))) continue;
    if (!VL_TRY(fn(Cand{r.text(3), id, r.i64(1), r.i64(2), 0}))) break;
    if (limit && ++taken >= *limit) break;
  }
  return {};
}

std::string json_ids(std::span<const std::int64_t> ids) {
  std::string out = "[";
  for (std::size_t j = 0; j < ids.size(); ++j) out += (j ? "," : "") + std::to_string(ids[j]);
  return out + "]";
}

using Dated = std::pair<std::int64_t, std::int64_t>;  // (date, id): sorted greatest first, newest then larger id

// The dates of the messages with those ids (none for an id without a message), appended to out.
Status dates_of(store::Conn& conn, std::span<const std::int64_t> ids, std::vector<Dated>& out) {
  auto st = VL_TRY(
      conn.prepare("SELECT internal_date, id FROM messages NOT INDEXED WHERE id IN (SELECT value FROM json_each(?))"));
  st.bind(1, json_ids(ids));
  while (VL_TRY(st.step())) out.emplace_back(st.row().i64(0), st.row().i64(1));
  return {};
}

// The other conditions, tested on a list of ids at once; what passes is streamed in the list's order.
class InOrder {
 public:
  static Result<InOrder> open(store::Conn& conn, const Compiled& c, std::string_view extra,
                              const std::vector<Value>& extra_params, std::optional<std::size_t> limit) {
    InOrder t{c, extra_params, limit};
    t.st_ = VL_TRY(conn.prepare("SELECT m.id, m.thread_id, m.internal_date, m.from_email FROM messages m NOT INDEXED "
                                "WHERE m.id IN (SELECT value FROM json_each(?))" + c.where_sql + std::string(extra)));
    return t;
  }
  // False once fn has stopped or the limit is reached.
  template <class F>
  Result<bool> pass(std::span<const std::int64_t> ids, F& fn) {
    if (ids.empty()) return true;
    st_.reset();
    int i = 0;
    st_.bind(++i, json_ids(ids));
    bind_values(st_, i, c_.params);
    bind_values(st_, i, extra_params_);
    passed_.clear();
    while (VL_TRY(st_.step())) {
      const auto r = st_.row();
      passed_.emplace(r.i64(0), Cand{r.text(3), r.i64(0), r.i64(1), r.i64(2), 0});
    }
    for (const auto id : ids) {
      const auto it = passed_.find(id);
      if (it == passed_.end()) continue;
      last_ = Dated{it->second.internal_date, id};
      if (!VL_TRY(fn(std::move(it->second)))) return false;
      if (limit_ && ++taken_ >= *limit_) return false;
    }
    return true;
  }
  const std::optional<std::size_t>& limit() const { return limit_; }
  // How many were streamed, the last of them.
  std::size_t taken() const { return taken_; }
  const std::optional<Dated>& last() const { return last_; }

 private:
  InOrder(const Compiled& c, const std::vector<Value>& extra_params, std::optional<std::size_t> limit)
      : c_(c), extra_params_(extra_params), limit_(limit) {}
  const Compiled& c_;
  const std::vector<Value>& extra_params_;
  std::optional<std::size_t> limit_;
  store::Stmt st_;
  std::unordered_map<std::int64_t, Cand> passed_;
  std::size_t taken_ = 0;
  std::optional<Dated> last_;
};

// Few matches: their dates are read by id and sorted here, and the other conditions tested in that order a
// chunk at a time, so that the newest n cost little more than n tests (SQLite would test and sort them all).
// With `among`, only the ids among the index's matches count.
template <class F>
Status few_by_date(store::Conn& conn, const std::vector<std::int64_t>& ids, const Compiled& c, std::string_view extra,
                   const std::vector<Value>& extra_params, std::optional<std::size_t> limit, F& fn,
                   Matches* among = nullptr) {
  std::vector<Dated> dated;
  dated.reserve(ids.size());
  VL_CHECK(dates_of(conn, ids, dated));
  std::ranges::sort(dated, std::greater<>{});
  auto tests = VL_TRY(InOrder::open(conn, c, extra, extra_params, limit));
  std::vector<std::int64_t> part;
  for (std::size_t at = 0, chunk = kFewChunk; at < dated.size(); at += chunk, chunk *= 2) {
    part.clear();
    for (std::size_t k = at; k < std::min(dated.size(), at + chunk); ++k)
      if (!among || VL_TRY(among->contains(dated[k].second))) part.push_back(dated[k].second);
    if (!VL_TRY(tests.pass(part, fn))) break;
  }
  return {};
}

// The index's matches read largest id first, a growing batch at a time, and streamed newest first as soon as
// that order is proven: the date index, walked newest first down to its first message with an id below
// every match read, bounds the date of every match not read yet (none is newer than that message). Where
// ids rise with dates the newest matches are among the first read, and a phrase or a rare word is never
// evaluated over the whole index. Answers false, having streamed a proven beginning (tests.last()), when
// kCountProbe matches are read before the end: the caller goes on with its plans for many matches.
template <class F>
Result<bool> newest_by_id(store::Conn& conn, Matches& matches, InOrder& tests, F& fn) {
  // The walk yields the messages with an id below its bound and, to let it stop in time, about one in 1024
  // others; it begins again at the date it came to whenever the bound moves down.
  auto walk = VL_TRY(conn.prepare("SELECT id, internal_date FROM messages INDEXED BY messages_recent "
                                  "WHERE internal_date <= ?1 AND (id < ?2 OR id % 1024 = 0) "
                                  "ORDER BY internal_date DESC"));
  std::int64_t walked_to = std::numeric_limits<std::int64_t>::max();  // every newer message has a larger id
  bool walk_ended = false, walk_spent = false;
  double read_ms = 0, walk_ms = 0;
  std::vector<Dated> pending;   // read, not yet streamed
  std::vector<std::int64_t> part;
  // The first batch holds what is asked for and a little more: a phrase costs by the matches read. Without
  // a limit (a search view, which stops after a page) it begins small.
  const auto& limit = tests.limit();
  for (std::size_t want = limit ? std::min(*limit + *limit / 16 + 8, kCountProbe) : kFewChunk / 8;;
       want = std::min(want * 2, kCountProbe)) {
    const std::size_t from = matches.read().size();
    const auto read_start = std::chrono::steady_clock::now();
    VL_CHECK(matches.read_up_to(want));
    read_ms += ms_since(read_start);
    const auto& ids = matches.read();
    VL_CHECK(dates_of(conn, std::span(ids).subspan(from), pending));
    std::ranges::sort(pending, std::greater<>{});
    std::size_t proven = pending.size();
    if (!matches.done()) {
      // The walk is worth at most what reading the matches has cost: where they are cheap to read and
      // spread thin, reading them all is the better proof, and a walk once out of time is not taken up again.
      const std::int64_t least = ids.back();
      const auto walk_start = std::chrono::steady_clock::now();
      std::optional<std::int64_t> bound;
      if (!walk_ended && !walk_spent) {
        walk.bind_all(walked_to, least);
        while (true) {
          if (!VL_TRY(walk.step())) {
            walk_ended = true;  // no message has a smaller id: no match is left unread
            break;
          }
          walked_to = walk.row().i64(1);
          if (walk.row().i64(0) < least) {
            bound = walked_to;
            break;
          }
          if (walk_ms + ms_since(walk_start) > read_ms) {
            walk_spent = true;
            break;
          }
        }
        walk.reset();
      }
      walk_ms += ms_since(walk_start);
      if (bound) {
        // Read matches dated at the bound come before every unread one: those have smaller ids.
        proven = static_cast<std::size_t>(
            std::ranges::partition_point(pending, [&](const Dated& d) { return d.first >= *bound; }) - pending.begin());
      } else if (!walk_ended) {
        proven = 0;  // the bound is not found yet
      }
    }
    for (std::size_t at = 0; at < proven; at += kFewChunk) {
      part.clear();
      for (std::size_t k = at; k < std::min(proven, at + kFewChunk); ++k) part.push_back(pending[k].second);
      if (!VL_TRY(tests.pass(part, fn))) return true;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(proven));
    if (matches.done()) return true;
    if (ids.size() >= kCountProbe) return false;
  }
}

}  // namespace

Status scan(store::Conn& conn, const Compiled& c, std::string_view extra, const std::vector<Value>& extra_params,
            std::optional<std::size_t> limit, CandSink fn) {
  std::string sql = "SELECT m.id, m.thread_id, m.internal_date, m.from_email FROM messages m ";
  const std::string conditions = c.where_sql + std::string(extra) + " ORDER BY m.internal_date DESC, m.id DESC";
  // Many matches: the date index is walked and each message tested against the set of matching ids, kept
  // as bits (cheaper than SQLite building an index of every match for an IN test).
  std::vector<bool> members;
  std::optional<std::vector<bool>> within_read;  // the id sets of c.within, intersected, once read
  if (c.driver) {
    std::vector<std::int64_t> ids;
    if (c.fts) {
      auto matches = VL_TRY(Matches::open(conn, c));
      if (c.within.empty()) {
        auto tests = VL_TRY(InOrder::open(conn, c, extra, extra_params, limit));
        if (VL_TRY(newest_by_id(conn, matches, tests, fn))) return {};
        // Many matches, and ids that do not follow dates closely: the date index walked, on after what was
        // streamed.
        if (const auto& last = tests.last()) {
          std::vector<Value> after = extra_params;
          after.insert(after.end(), {Value{last->first}, Value{last->first}, Value{last->second}});
          std::optional<std::size_t> rest;
          if (limit) rest = *limit - tests.taken();
          return walk_dates(conn, c, std::string(extra) + " AND (m.internal_date < ? OR (m.internal_date = ? AND m.id < ?))",
                            after, rest, matches, fn);
        }
        return walk_dates(conn, c, extra, extra_params, limit, matches, fn);
      }
      if (VL_TRY(matches.read_up_to(kCountProbe)) >= kCountProbe) {
        // Many matches under labels: where the labels hold few messages, those are walked newest first
        // and the index's matches read only as far down as the walk comes. Past a few hundred, reading each
        // one's date costs more than walking the date index to them.
        std::vector<std::int64_t> labelled = VL_TRY(select_ids(conn, c.within[0]));
        for (std::size_t w = 1; w < c.within.size(); ++w) {
          const std::vector<bool> in = bits_of(VL_TRY(select_ids(conn, c.within[w])));
          std::erase_if(labelled, [&](std::int64_t id) { return !has(in, id); });
        }
        if (labelled.empty()) return {};
        if (labelled.size() < kFewLabelled)
          return few_by_date(conn, labelled, c, extra, extra_params, limit, fn, &matches);
        if (labelled.size() < kWalkLabelled) {
          const std::vector<bool> among = bits_of(labelled);
          return walk_dates(conn, c, extra, extra_params, limit, matches, fn, &among);
        }
        within_read = bits_of(labelled);  // not read again below
      }
      ids = *VL_TRY(matches.all());
    } else {
      ids = VL_TRY(select_ids(conn, *c.driver));
    }
    // Many matches: narrowed first by the filters' own (cheaper) id sets.
    if (within_read) {
      std::erase_if(ids, [&](std::int64_t id) { return !has(*within_read, id); });
    } else {
      for (std::size_t w = 0; w < c.within.size() && ids.size() >= kCountProbe; ++w) {
        if (c.within[w] == *c.driver) continue;
        const std::vector<bool> in = bits_of(VL_TRY(select_ids(conn, c.within[w])));
        std::erase_if(ids, [&](std::int64_t id) { return !has(in, id); });
      }
    }
    if (ids.empty()) return {};
    if (ids.size() >= kCountProbe) {
      // The date index walked newest first, each message tested against the ids (as bits) before the
      // other conditions: cheaper than SQLite building an index of every match for an IN test.
      members = bits_of(ids);
      sql += "INDEXED BY messages_recent WHERE vl_member(?, m.id)" + conditions;
    } else {
      return few_by_date(conn, ids, c, extra, extra_params, limit, fn);
    }
  } else {
    sql += "INDEXED BY messages_recent WHERE 1" + conditions;
  }
  if (limit) sql += " LIMIT " + std::to_string(*limit);
  auto st = VL_TRY(conn.prepare(sql));
  int i = 0;
  if (!members.empty()) bind_bits(st, ++i, members);
  bind_values(st, i, c.params);
  bind_values(st, i, extra_params);
  while (VL_TRY(st.step())) {
    const auto r = st.row();
    const std::int64_t id = r.i64(0);
    if (!VL_TRY(fn(Cand{r.text(3), id, r.i64(1), r.i64(2), 0}))) break;
  }
  return {};
}

void bind_bits(store::Stmt& st, int i, const std::vector<bool>& bits) {
  sqlite3_bind_pointer(st.raw(), i, const_cast<std::vector<bool>*>(&bits), kBitsType, nullptr);
}

Result<std::optional<store::Transaction>> snapshot(store::Conn& conn) {
  if (conn.in_transaction()) return std::optional<store::Transaction>{};
  return std::optional<store::Transaction>{VL_TRY(conn.read_transaction())};
}

Status register_functions(store::Conn& conn) {
  sqlite3* db = conn.raw();
  if (sqlite3_get_clientdata(db, kMemberMark)) return {};
  const int rc = sqlite3_create_function_v2(db, "vl_member", 2, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr, member_fn,
                                            nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(store::db_error(db, rc));
  sqlite3_set_clientdata(db, kMemberMark, const_cast<char*>(kMemberMark), nullptr);
  return {};
}

Result<Compiled> compile(store::Conn& conn, const Query& q) {
  Query listed = q;
  for (auto& t : listed.texts) {
    // Shorter prefixes have lists of their own in the index; other scripts fold there by rules of its own.
    if (!t.prefix || t.negated || t.of_filter || t.words.size() != 1 || t.words[0].size() <= 3 || !text::is_ascii(t.words[0]))
      continue;
    if (auto words = VL_TRY(typo::terms_with_prefix(conn, t.words[0], kMaxExpansions))) t.expansions = std::move(*words);
  }
  return listed.compile();
}

Result<std::vector<Cand>> candidates(store::Conn& conn, const Compiled& c, std::size_t n,
                                     std::optional<std::int64_t> upper_date) {
  std::string extra;
  std::vector<Value> params;
  if (upper_date) {
    extra = " AND m.internal_date <= ?";
    params.emplace_back(*upper_date);
  }
  std::vector<Cand> out;
  VL_CHECK(scan(conn, c, extra, params, c.short_prefix ? kShortPrefixRows : n,
                [&](Cand cand) -> Result<bool> {
                  if (c.short_prefix && !VL_TRY(prefix_matches(conn, cand.message_id, *c.short_prefix))) return true;
                  out.push_back(std::move(cand));
                  return out.size() < n;
                }));
  return out;
}

}  // namespace vorlane::search
