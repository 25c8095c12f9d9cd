#pragma once
// The search box's query language: free words, "quoted phrases", -negation, OR between words and key:value
// operators. parse never fails: what the language does not understand becomes words or is dropped.
//
//   auto q = search::query::parse("from:ann budget OR forecast -draft before:2024-03-01");
//   q.filters.push_back({search::query::Filter::Account, "", account_id});   // when a caller names one
//   auto c = q.compile();      // c.where_sql appends to a WHERE over `messages m`; c.fts for messages_fts
//
// Everything here is pure: no database, no clock. Filter texts are folded (text::fold) so that the SQL
// function vl_fold (on every store connection) compares both sides the same way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorlane::search::query {

// The columns of messages_fts a term may be restricted to, by their scoring index.
enum class Field { Subject = 0, Addresses = 1, BodyText = 2, AttachmentNames = 3 };

struct Text {
  std::vector<std::string> words;  // lower-cased, never empty
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // each word's bytes [first, second) in the query
  std::optional<Field> field;      // none: every indexed column
  bool prefix = false;             // the last word matches any indexed word beginning with it
  // With prefix and one word: the indexed words beginning with it, when listed (search::compile). They
  // match the same messages, and an OR of words is read newest first without first merging every match.
  std::vector<std::string> expansions;
  bool negated = false;
  bool or_next = false;            // joined by OR to the next positive term
  // The words of an address filter: scored, never matched through the full-text index (the filter
  // decides which messages match).
  bool of_filter = false;
};

struct Filter {
  enum Kind { From, To, Label, HasAttachment, Unread, Snoozed, Before, After, Account };
  Kind kind;
  std::string text;          // From, To, Label: folded
  std::int64_t number = 0;   // Unread: 1 or 0; Before, After: ms since the epoch; Account: its id
  bool negated = false;
};

using Value = std::variant<std::int64_t, std::string>;

struct Compiled {
  std::string where_sql;            // conditions, each beginning " AND "
  std::vector<Value> params;        // bound in order to the ?s of where_sql
  std::optional<std::string> fts;   // MATCH expression for messages_fts
  // For each phrase of fts, in the order the index numbers them, the term (its index in Query::texts) it
  // stands for: a listed prefix has a phrase per word.
  std::vector<std::size_t> phrase_texts;
  // A SELECT of message ids to start from, with its own parameters.
  std::optional<std::pair<std::string, std::vector<Value>>> driver;
  std::optional<std::string> short_prefix;  // a one-character prefix word, checked in code
  // SELECTs of message ids that every match is among (the positive label filters, and the address filters'
  // look-ups in message_addresses), for narrowing the driver's ids before any row is read; where_sql
  // applies them exactly in any case.
  std::vector<std::pair<std::string, std::vector<Value>>> within;
};

// A word the ranking counts or a hit marks.
struct Term {
  std::string word;
  bool prefix = false;
  std::optional<Field> field;
};

struct Query {
  std::vector<Text> texts;
  std::vector<Filter> filters;
  bool anywhere = false;  // trash and spam are searched too

  bool empty() const { return texts.empty() && filters.empty() && !anywhere; }
  Compiled compile() const;
  // Words of the positive terms not restricted to addresses; prefix on each term's last word.
  std::vector<Term> highlight_terms() const;
  // Words of every positive term, with their field.
  std::vector<Term> scoring_terms() const;
  // The words that search by meaning embeds: those of highlight_terms, joined by single spaces.
  std::string semantic_text() const;
  // Keeps only the negated text terms (and every filter): what a result found by meaning must also pass.
  void negations_only();
};

Query parse(std::string_view input);
// The words of a text: maximal runs of letters and numbers, lower-cased.
std::vector<std::string> tokens(std::string_view s);
// y-m-d (hyphens or slashes, 1970..9999) as midnight UTC in ms; none when not a valid date.
std::optional<std::int64_t> parse_date(std::string_view s);
// Days from 1970-01-01 to the proleptic Gregorian date (negative before it).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

}  // namespace vorlane::search::query
