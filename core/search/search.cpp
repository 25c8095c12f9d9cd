#include "search/search.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/clock.h"
#include "base/text.h"
#include "mime/text.h"
#include "search/highlight.h"
#include "search/typo.h"
#include "sqlite3.h"
#include "store/pack.h"
#include "store/threads.h"

namespace vorlane::search {
namespace {

using query::Compiled;
using query::Query;
using query::Value;

// The connection's folded texts beyond ASCII: senders' names come back message after message, and folding
// one through ICU costs microseconds. Emptied when it grows large.
struct FoldCache {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::size_t kMax = 4096;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> folded;
};

void fold_fn(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view in(t ? t : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  if (text::is_ascii(in)) {
    const std::string out = text::fold(in);
    return sqlite3_result_text(context, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
  }
  auto& cache = static_cast<FoldCache*>(sqlite3_user_data(context))->folded;
  auto it = cache.find(in);
  if (it == cache.end()) {
    if (cache.size() >= FoldCache::kMax) cache.clear();
    it = cache.emplace(std::string(in), text::fold(in)).first;
  }
  sqlite3_result_text(context, it->second.data(), static_cast<int>(it->second.size()), SQLITE_TRANSIENT);
}

constexpr char kFoldMark[] = "vl_fold";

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

// The ids a SELECT yields, at most `cap` of them.
Result<std::vector<std::int64_t>> select_ids(store::Conn& conn, const std::pair<std::string, std::vector<Value>>& select,
                                            std::size_t cap = SIZE_MAX) {
  auto st = VL_TRY(conn.prepare(select.first));
  int i = 0;
  bind_values(st, i, select.second);
  std::vector<std::int64_t> ids;
  while (ids.size() < cap && VL_TRY(st.step())) ids.push_back(st.row().i64(0));
  return ids;
}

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
  if (among) sqlite3_bind_pointer(st.raw(), ++i, const_cast<std::vector<bool>*>(among), kBitsType, nullptr);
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

// Streams the matching messages, newest first (then larger id), to fn(Cand) -> Result<bool> (false stops).
// `extra` adds conditions with their parameters; `limit` caps the rows read.
template <class F>
Status scan(store::Conn& conn, const Compiled& c, std::string_view extra, const std::vector<Value>& extra_params,
            std::optional<std::size_t> limit, F&& fn) {
  std::string sql = "SELECT m.id, m.thread_id, m.internal_date, m.from_email FROM messages m ";
  const std::string conditions = c.where_sql + std::string(extra) + " ORDER BY m.internal_date DESC, m.id DESC";
  // Many matches: the date index is walked and each message tested against the set of matching ids, kept
  // as bits (cheaper than SQLite building an index of every match for an IN test).
  std::vector<bool> members;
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
          const auto rest = limit ? std::optional<std::size_t>(*limit - tests.taken()) : std::nullopt;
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
        if (labelled.size() < kCountProbe) {
          const std::vector<bool> among = bits_of(labelled);
          return walk_dates(conn, c, extra, extra_params, limit, matches, fn, &among);
        }
      }
      ids = *VL_TRY(matches.all());
    } else {
      ids = VL_TRY(select_ids(conn, *c.driver, kCountProbe));
      if (ids.size() >= kCountProbe) ids = VL_TRY(select_ids(conn, *c.driver));
    }
    // Many matches: narrowed first by the label filters' own (cheaper) id sets.
    for (std::size_t w = 0; w < c.within.size() && ids.size() >= kCountProbe; ++w) {
      if (c.within[w] == *c.driver) continue;
      const std::vector<bool> in = bits_of(VL_TRY(select_ids(conn, c.within[w])));
      std::erase_if(ids, [&](std::int64_t id) { return !has(in, id); });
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
  if (!members.empty()) sqlite3_bind_pointer(st.raw(), ++i, &members, kBitsType, nullptr);
  bind_values(st, i, c.params);
  bind_values(st, i, extra_params);
  while (VL_TRY(st.step())) {
    const auto r = st.row();
    const std::int64_t id = r.i64(0);
    if (!VL_TRY(fn(Cand{r.text(3), id, r.i64(1), r.i64(2), 0}))) break;
  }
  return {};
}

constexpr double kWeights[4] = {8, 3, 1, 4};
constexpr double kK1 = 1.2, kB = 0.75;

// A candidate's fields as the text score sees them: words per field and, per scoring term, how many of
// them equal the term (or begin with it, for a prefix term).
struct FieldCounts {
  std::array<double, 4> len{};
  std::vector<std::array<double, 4>> tf;  // per term
};

FieldCounts count_fields(const std::array<std::string_view, 4>& fields, const std::vector<query::Term>& terms) {
  FieldCounts out;
  out.tf.assign(terms.size(), {});
  std::string low;
  for (int k = 0; k < 4; ++k) {
    const std::string_view f = fields[k];
    text::each_word_span(f, [&](std::size_t b, std::size_t e, bool ascii) {
      out.len[k] += 1;
      const std::string_view w = f.substr(b, e - b);
      // An ASCII word lower-cases letter for letter, so it is compared in place against the (lower-case)
      // terms: most words of most mail, and no copy of each.
      // A word beginning with an ASCII letter lower-cases it to that letter's: a word no term can begin
      // alike is passed over without lower-casing the rest.
      if (!ascii) {
        const auto first = static_cast<unsigned char>(w[0]);
        const char lead = text::ascii_lower(static_cast<char>(first));
        if (first < 0x80 && std::ranges::none_of(terms, [&](const query::Term& t) { return t.word[0] == lead; }))
          return;
        low = text::lower(w);
      }
      for (std::size_t t = 0; t < terms.size(); ++t) {
        const auto& term = terms[t];
        if (term.field && static_cast<int>(*term.field) != k) continue;
        const bool hit = ascii ? highlight::ascii_hits(w, term)
                               : low == term.word || (term.prefix && low.starts_with(term.word));
        if (hit) out.tf[t][k] += 1;
      }
    });
  }
  return out;
}

// Field-weighted BM25 without document frequencies: every term counts alike.
void bm25(std::vector<Cand>& cands, const std::vector<FieldCounts>& fields) {
  std::array<double, 4> avg{};
  for (const auto& f : fields)
    for (int k = 0; k < 4; ++k) avg[k] += f.len[k];
  for (auto& a : avg) a /= static_cast<double>(std::max<std::size_t>(fields.size(), 1));
  for (std::size_t i = 0; i < cands.size(); ++i) {
    double score = 0;
    for (const auto& tf : fields[i].tf) {
      for (int k = 0; k < 4; ++k) {
        if (tf[k] == 0) continue;
        score += kWeights[k] * tf[k] * (kK1 + 1) /
                 (tf[k] + kK1 * (1 - kB + kB * fields[i].len[k] / std::max(avg[k], 1.0)));
      }
    }
    cands[i].score = score;
  }
}

// Final score: text 0.55 (relative to the best), recency 0.30 (halved at 30 days), correspondent 0.15.
Status rerank(store::Conn& conn, std::vector<Cand>& cands) {
  double max = 0;
  for (const auto& c : cands) max = std::max(max, c.score);
  const auto now = std::max<std::int64_t>(now_ms(), 0);
  std::unordered_map<std::string, double> corr;
  for (auto& c : cands) {
    auto it = corr.find(c.from_email);
    if (it == corr.end()) {
      const auto sent = VL_TRY(
          conn.query_opt<std::int64_t>("SELECT sent_count FROM correspondents WHERE email = ?1", c.from_email));
      const double n = static_cast<double>(std::max<std::int64_t>(sent.value_or(0), 0));
      it = corr.emplace(c.from_email, 0.15 * std::min(1.0, std::log1p(n) / std::log(51.0))).first;
    }
    const double age_days = static_cast<double>(std::max<std::int64_t>(now - c.internal_date, 0)) / 86'400'000.0;
    const double text = max > 0 ? 0.55 * c.score / max : 0;
    c.score = text + 0.30 / (1 + age_days / 30) + it->second;
  }
  return {};
}

// Best first (newer, then larger id, on ties); one message per thread.
void by_thread(std::vector<Cand>& cands) {
  std::ranges::sort(cands, [](const Cand& a, const Cand& b) {
    if (const auto o = std::strong_order(a.score, b.score); o != 0) return o > 0;
    if (a.internal_date != b.internal_date) return a.internal_date > b.internal_date;
    return a.message_id > b.message_id;
  });
  std::unordered_set<std::int64_t> seen;
  std::erase_if(cands, [&](const Cand& c) { return !seen.insert(c.thread_id).second; });
}

bool has_numeric(std::string_view w) {
  const auto* p = reinterpret_cast<const uint8_t*>(w.data());
  for (int32_t i = 0, n = static_cast<int32_t>(w.size()); i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && text::is_numeric(static_cast<char32_t>(c))) return true;
  }
  return false;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// One read snapshot for a whole search: its hundreds of small reads share one lock of the log instead of
// each taking and dropping its own, and they all see the same mail. None when the caller holds one already.
Result<std::optional<store::Transaction>> snapshot(store::Conn& conn) {
  if (conn.in_transaction()) return std::optional<store::Transaction>{};
  return std::optional<store::Transaction>{VL_TRY(conn.read_transaction())};
}

}  // namespace

Status register_functions(store::Conn& conn) {
  sqlite3* db = conn.raw();
  if (sqlite3_get_clientdata(db, kFoldMark)) return {};
  const int rc = sqlite3_create_function_v2(db, "vl_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                            new FoldCache, fold_fn, nullptr, nullptr,
                                            [](void* p) { delete static_cast<FoldCache*>(p); });
  if (rc != SQLITE_OK) return fail(store::db_error(db, rc));
  const int rc2 = sqlite3_create_function_v2(db, "vl_member", 2, SQLITE_UTF8 | SQLITE_INNOCUOUS, nullptr, member_fn,
                                             nullptr, nullptr, nullptr);
  if (rc2 != SQLITE_OK) return fail(store::db_error(db, rc2));
  sqlite3_set_clientdata(db, kFoldMark, const_cast<char*>(kFoldMark), nullptr);
  return {};
}

Result<Compiled> compile(store::Conn& conn, const Query& q) {
  Query listed = q;
  for (auto& t : listed.texts) {
    // Shorter prefixes have lists of their own in the index; other scripts fold there by rules of its own.
    if (!t.prefix || t.negated || t.words.size() != 1 || t.words[0].size() <= 3 || !text::is_ascii(t.words[0]))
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

namespace {

// A match the message was found by outside body_text (the lines only its HTML alternative has), marked in
// the text of the HTML body the reading pane shows; none when that body lacks it too (an invitation, an
// attached message), so that nothing is marked that the reader cannot see.
Result<std::optional<std::string>> shown_body_window(store::Conn& conn, std::int64_t message_id,
                                                     const std::vector<query::Term>& terms) {
  std::optional<std::string> html;
  VL_CHECK(conn.each("SELECT search_text, body_html FROM messages WHERE id = ?1 AND search_text != ''",
                     [&](const store::Row& r) {
                       // The HTML is rendered only when the words are where it can have them.
                       if (highlight::window(r.text(0), terms)) html = store::unpack_html(r, 1);
                     },
                     message_id));
  if (!html) return std::optional<std::string>{};
  return highlight::window(mime::html_to_text(*html), terms);
}

}  // namespace

Result<std::optional<SearchHit>> hit(store::Conn& conn, std::int64_t thread_id, std::int64_t message_id,
                                     const std::vector<query::Term>& terms, double score) {
  auto row = store::get_thread_row(conn, thread_id);
  if (!row) {
    if (row.error().kind() == Error::Kind::NotFound) return std::optional<SearchHit>{};
    return fail(std::move(row).error());
  }
  auto msg = VL_TRY((conn.query_opt<std::string, std::string, std::string>(
      "SELECT subject, body_text, snippet FROM messages WHERE id = ?1", message_id)));
  if (!msg) return std::optional<SearchHit>{};
  const auto& [subject, body, snippet] = *msg;
  SearchHit h;
  h.thread = std::move(*row);
  h.message_id = message_id;
  h.score = score;
  if (auto w = highlight::window(body, terms)) {
    h.highlight = std::move(*w);
  } else if (auto s = highlight::window(subject, terms)) {
    h.highlight = std::move(*s);
  } else if (auto shown = VL_TRY(shown_body_window(conn, message_id, terms))) {
    h.highlight = std::move(*shown);
  } else {
    h.highlight = highlight::mark(snippet, terms, false, false);
  }
  return std::optional<SearchHit>{std::move(h)};
}

Result<std::vector<SearchHit>> keyword_hits(store::Conn& conn, const Query& q, std::uint32_t limit) {
  std::vector<SearchHit> hits;
  if (q.empty()) return hits;
  VL_CHECK(register_functions(conn));
  const Compiled c = VL_TRY(compile(conn, q));
  auto cands = VL_TRY(candidates(conn, c, kCandidates, std::nullopt));
  const auto scoring = q.scoring_terms();
  std::vector<FieldCounts> fields;
  fields.reserve(cands.size());
  {
    auto st = VL_TRY(conn.prepare(
        "SELECT subject, addresses, substr(body_text, 1, 3000), attachment_names FROM messages WHERE id = ?1"));
    for (const auto& cand : cands) {
      st.bind_all(cand.message_id);
      if (!VL_TRY(st.step())) return fail(Error::not_found("no row"));
      // Read in place: each view holds until the next column of another type is read, and all are text.
      const auto r = st.row();
      fields.push_back(count_fields({r.text_view(0), r.text_view(1), r.text_view(2), r.text_view(3)}, scoring));
    }
  }
  bm25(cands, fields);
  VL_CHECK(rerank(conn, cands));
  by_thread(cands);
  const auto terms = q.highlight_terms();
  for (const auto& cand : cands) {
    if (hits.size() >= limit) break;
    if (auto h = VL_TRY(hit(conn, cand.thread_id, cand.message_id, terms, cand.score))) hits.push_back(std::move(*h));
  }
  return hits;
}

Result<SearchResults> search(Ctx& ctx, std::string_view query_text, std::optional<std::int64_t> account_id,
                             std::uint32_t limit) {
  auto db = ctx.search();
  return search(*db, query_text, account_id, limit);
}

Result<SearchResults> search(store::Conn& conn, std::string_view query_text, std::optional<std::int64_t> account_id,
                             std::uint32_t limit) {
  const auto t0 = std::chrono::steady_clock::now();
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxHits);
  Query q = query::parse(query_text);
  apply_account(q, account_id);
  VL_CHECK(register_functions(conn));
  VL_CHECK(typo::ensure_vocab(conn));
  const auto snap = VL_TRY(snapshot(conn));
  SearchResults out;
  out.query = std::string(query_text);
  out.hits = VL_TRY(keyword_hits(conn, q, limit));
  if (out.hits.size() <= kFirstAttemptFew) {
    // Misspelt words, compared as the index folds them; replaced at their own places in the query.
    Query fixed = q;
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> replaced;
    for (auto& t : fixed.texts) {
      if (t.negated || t.field == query::Field::Addresses) continue;
      for (std::size_t i = 0; i < t.words.size(); ++i) {
        const std::string& w = t.words[i];
        if (char_count(w) < 3 || has_numeric(w)) continue;
        const bool prefix = t.prefix && i + 1 == t.words.size();
        const std::string folded = text::fold(w);
        if (VL_TRY(typo::known(conn, folded, prefix))) continue;
        auto fix = VL_TRY(typo::correct(conn, folded, prefix));
        if (!fix || *fix == folded) continue;
        replaced.emplace_back(t.spans[i], *fix);
        t.words[i] = std::move(*fix);
      }
    }
    if (!replaced.empty()) {
      auto again = VL_TRY(keyword_hits(conn, fixed, limit));
      std::unordered_set<std::int64_t> seen;
      for (const auto& h : out.hits) seen.insert(h.thread.id);
      for (auto& h : again) {
        if (out.hits.size() >= limit) break;
        if (seen.contains(h.thread.id)) continue;
        h.corrected = true;
        out.hits.push_back(std::move(h));
      }
      std::string text(query_text);
      std::ranges::sort(replaced, [](const auto& a, const auto& b) { return a.first.first > b.first.first; });
      for (const auto& [span, word] : replaced) text.replace(span.first, span.second - span.first, word);
      out.corrected_query = text::lower(text);
    }
  }
  out.took_ms = ms_since(t0);
  return out;
}

Result<Page> list_threads(Ctx& ctx, std::string_view query_text, std::optional<std::int64_t> account_id,
                          std::optional<Cursor> cursor, std::uint32_t limit) {
  if (query::parse(query_text).empty()) return Page{};
  auto db = ctx.search();
  return list_threads(*db, query_text, account_id, cursor, limit);
}

Result<Page> list_threads(store::Conn& conn, std::string_view query_text, std::optional<std::int64_t> account_id,
                          std::optional<Cursor> cursor, std::uint32_t limit) {
  Query q = query::parse(query_text);
  apply_account(q, account_id);
  Page page;
  if (q.empty()) return page;
  VL_CHECK(register_functions(conn));
  VL_CHECK(typo::ensure_vocab(conn));
  const auto snap = VL_TRY(snapshot(conn));
  const Compiled c = VL_TRY(compile(conn, q));

  std::string extra;
  std::vector<Value> params;
  // A thread already listed has a matching message after the cursor; those are passed over.
  std::string newer_sql;
  if (cursor) {
    extra = " AND m.internal_date <= ?";
    params.emplace_back(cursor->last_date);
    newer_sql = "SELECT m.id FROM messages m WHERE m.thread_id = ? AND m.internal_date > ?" + c.where_sql;
  }
  // The index's matches, asked once: a prefix query would set itself up again for every message asked.
  std::optional<std::vector<bool>> fts_ids;
  auto listed_before = [&](std::int64_t thread_id) -> Result<bool> {
    auto st = VL_TRY(conn.prepare(newer_sql));
    int i = 0;
    st.bind(++i, thread_id);
    st.bind(++i, cursor->last_date);
    bind_values(st, i, c.params);
    std::vector<std::int64_t> ids;
    while (VL_TRY(st.step())) ids.push_back(st.row().i64(0));
    st.reset();
    if (c.fts && !ids.empty() && !fts_ids) fts_ids = bits_of(VL_TRY(select_ids(conn, *c.driver)));
    for (auto id : ids) {
      if (fts_ids && !has(*fts_ids, id)) continue;
      if (!c.short_prefix || VL_TRY(prefix_matches(conn, id, *c.short_prefix))) return true;
    }
    return false;
  };

  struct Found {
    std::int64_t key_date;
    ThreadRow row;
  };
  std::vector<Found> found;
  std::unordered_set<std::int64_t> seen;
  std::size_t settled = 0;  // threads found before the current date: none can come before them
  std::int64_t group_date = std::numeric_limits<std::int64_t>::max();
  bool more = false;
  VL_CHECK(scan(conn, c, extra, params, std::nullopt, [&](Cand cand) -> Result<bool> {
    if (cand.internal_date < group_date) {
      group_date = cand.internal_date;
      settled = found.size();
      if (settled > limit) {
        more = true;
        return false;
      }
    }
    if (!seen.insert(cand.thread_id).second) return true;
    if (c.short_prefix && !VL_TRY(prefix_matches(conn, cand.message_id, *c.short_prefix))) {
      seen.erase(cand.thread_id);  // an older message of the thread may match
      return true;
    }
    if (cursor) {
      if (cand.internal_date == cursor->last_date && cand.thread_id >= cursor->thread_id) return true;
      if (VL_TRY(listed_before(cand.thread_id))) return true;
    }
    auto row = store::get_thread_row(conn, cand.thread_id);
    if (!row) {
      if (row.error().kind() == Error::Kind::NotFound) return true;
      return fail(std::move(row).error());
    }
    found.push_back({cand.internal_date, std::move(*row)});
    return true;
  }));
  std::ranges::sort(found, [](const Found& a, const Found& b) {
    return a.key_date != b.key_date ? a.key_date > b.key_date : a.row.id > b.row.id;
  });
  if (found.size() > limit) {
    found.resize(limit);
    more = true;
  }
  for (auto& f : found) page.items.push_back(std::move(f.row));
  if (more && !found.empty()) page.next_cursor = Cursor{found.back().key_date, found.back().row.id};
  return page;
}

Result<std::vector<SavedSearch>> list_saved_searches(Ctx& ctx) {
  auto db = ctx.read();
  auto rows = VL_TRY((db->query<std::int64_t, std::string, std::string>(
      "SELECT id, name, query FROM saved_searches ORDER BY name, id")));
  std::vector<SavedSearch> out;
  for (auto& [id, name, q] : rows) out.push_back({id, std::move(name), std::move(q)});
  return out;
}

Result<SavedSearch> save_saved_search(Ctx& ctx, SavedSearch s) {
  s.name = std::string(text::trim_white_space(s.name));
  s.query = std::string(text::trim_white_space(s.query));
  if (s.name.empty() || s.query.empty()) return fail(Error::invalid_input("saved search needs a name and a query"));
  auto db = ctx.write();
  if (s.id != 0) {
    const auto n = VL_TRY(db->exec("UPDATE saved_searches SET name = ?2, query = ?3 WHERE id = ?1", s.id, s.name, s.query));
    if (n == 0) return fail(Error::not_found("saved search " + std::to_string(s.id)));
    return s;
  }
  s.id = VL_TRY(db->insert("INSERT INTO saved_searches(name, query, created_at) VALUES (?1, ?2, ?3)", s.name, s.query,
                           std::max<std::int64_t>(now_ms(), 0)));
  return s;
}

Status delete_saved_search(Ctx& ctx, std::int64_t id) {
  auto db = ctx.write();
  const auto n = VL_TRY(db->exec("DELETE FROM saved_searches WHERE id = ?1", id));
  if (n == 0) return fail(Error::not_found("saved search " + std::to_string(id)));
  return {};
}

}  // namespace vorlane::search
