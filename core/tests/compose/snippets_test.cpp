/*
 * Checks snippet storage against the fixture's database, then placeholder expansion. The first
 * test takes one store through refused saves, inserts, an update and a delete, so each expectation
 * rests on the rows left by the steps before it. The second expands a saved row by its id. The
 * last feeds a table of recipients and bodies to the text function, which takes no context.
 */
#include <gtest/gtest.h>

#include "compose/fixture.h"
#include "compose/snippets.h"

namespace vorlane {
namespace {

using support::DraftsTest;

TEST_F(DraftsTest, SnippetsSaveListUpdateAndDelete) {
  // The third name is a UTF-8 no-break space and a tab, so a check for ASCII blanks alone would
  // let it through.
  for (std::string_view blank : {"", "   ", "\xC2\xA0\t"})
    EXPECT_EQ(compose::save_snippet(ctx(), {0, std::string(blank), std::nullopt, "x"}).error().display(),
              "invalid input: snippet needs a name");
  EXPECT_EQ(count("SELECT count(*) FROM snippets"), 0);

  // Id 0 asks for a new row. "b" goes in first so that insertion order differs from the expected
  // list order.
  const Snippet b = compose::save_snippet(ctx(), {0, "b", "/b", "B"}).value();
  const Snippet a1 = compose::save_snippet(ctx(), {0, " a ", std::nullopt, "A1"}).value();
  const Snippet a2 = compose::save_snippet(ctx(), {0, " a ", std::nullopt, "A2"}).value();
  EXPECT_NE(a1.id, 0);
  EXPECT_NE(a1.id, a2.id);
  EXPECT_EQ(a1, (Snippet{a1.id, " a ", std::nullopt, "A1"}));
  // By name in byte order (the space sorts first), then by id.
  EXPECT_EQ(compose::list_snippets(ctx()).value(), (std::vector<Snippet>{a1, a2, b}));

  // A nonzero id rewrites that row: a1 keeps its id, but the name "z" moves it from first to last.
  const Snippet changed{a1.id, "z", "/z", "Z"};
  EXPECT_EQ(compose::save_snippet(ctx(), changed).value(), changed);
  EXPECT_EQ(compose::list_snippets(ctx()).value(), (std::vector<Snippet>{a2, b, changed}));
  EXPECT_EQ(compose::save_snippet(ctx(), {9999, "n", std::nullopt, ""}).error().display(), "not found: snippet 9999");

  ASSERT_TRUE(compose::delete_snippet(ctx(), b.id));
  EXPECT_EQ(compose::delete_snippet(ctx(), b.id).error().display(), "not found: snippet " + std::to_string(b.id));
  EXPECT_EQ(compose::list_snippets(ctx()).value(), (std::vector<Snippet>{a2, changed}));
  EXPECT_EQ(compose::expand_snippet_by_id(ctx(), b.id, {std::nullopt, "x@y"}).error().display(),
            "not found: snippet " + std::to_string(b.id));
}

TEST_F(DraftsTest, SnippetsExpandByIdFromTheStoredBody) {
  const Snippet s = compose::save_snippet(ctx(), {0, "Hi", std::nullopt, "Hi {first_name} <{email}>"}).value();
  EXPECT_EQ(compose::expand_snippet_by_id(ctx(), s.id, {"Ada Lovelace", "ada@example.com"}).value(),
            "Hi Ada <ada@example.com>");
}

TEST(Snippets, PlaceholdersAreFilledFromTheRecipient) {
  const std::string_view all = "{first_name}|{last_name}|{name}|{email}";
  struct Case {
    std::optional<std::string> name;
    std::string email;
    std::string_view body, want;
  } cases[] = {
      {"  Ada  King\tLovelace ", "ada@example.com", all, "Ada|Lovelace|Ada  King\tLovelace|ada@example.com"},
      {"Ada", "ada@example.com", all, "Ada||Ada|ada@example.com"},
      {"   ", "ab.cd@example.com", all, "Ab||Ab|ab.cd@example.com"},
      {std::nullopt, "ab.cd@example.com", all, "Ab||Ab|ab.cd@example.com"},
      {std::nullopt, "x_yz@example.com", all, "X||X|x_yz@example.com"},
      {std::nullopt, "jo+news@example.com", "{name}", "Jo"},
      {std::nullopt, "\xC3\x9F" "a-b@example.com", "{name}", "SSa"},  // ß upper-cases to two letters
      {std::nullopt, ".x@example.com", all, "|||.x@example.com"},
      {std::nullopt, "noatsign.here", "{first_name}", "Noatsign"},
      {std::nullopt, "@example.com", "{first_name}.", "."},
      // Only the exact lower-case keys are placeholders.
      {"Ada", "a@x", "{first_name}, {greeting}, {Name} and {}", "Ada, {greeting}, {Name} and {}"},
      // An opening brace with no closing one after it leaves the rest as typed.
      {"Ada", "a@x", "Hi {name}, {first_name", "Hi Ada, {first_name"},
      {"Ada", "a@x", "{{name}", "{Ada"},
      {"Ada", "a@x", "{a{b{name}}} }{", "{a{bAda}} }{"},
      // Values are not scanned again.
      {"{email}", "a@x", "{name}", "{email}"},
  };
  // The rows share one assertion, so the body and address are printed to tell which one failed.
  for (const auto& c : cases)
    EXPECT_EQ(compose::expand_snippet(c.body, {c.name, c.email}), c.want) << c.body << " for " << c.email;
}

}  // namespace
}  // namespace vorlane
