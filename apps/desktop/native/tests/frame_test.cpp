// The command frame: argument decoding by key, the answers of success, failure and argument errors.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "frame.h"
#include "types/records.h"

namespace vorlane::desktop {
namespace {

// Drives run_frame with a small table of commands and checks the JSON text and the ok flag it
// answers. A test makes a FakeState, call() finds the command by name and passes both on, and the
// handler gets a FakeCore from core() or, where it asks for it, the state itself. A core points
// back at its state's call counter, so the state must outlive it. The two counters show how far a
// refused frame got: cores_taken moves when a core is handed out, calls when a counting handler
// runs.
struct FakeCore {
  std::atomic<int>* calls;
};
struct FakeState {
  std::atomic<int> calls{0};
  std::atomic<int> cores_taken{0};
  FakeCore core() {
    // Counted here and not in a handler, so a core that was taken shows even when no handler ran
    // afterwards.
    ++cores_taken;
    return {&calls};
  }
};

// A record nested in an argument: fields() ties each JSON key to its member. Neither member is
// optional, so {"lastDate":1} alone is refused, and the error names the outer argument `cursor`.
struct Cursor {
  std::int64_t last_date = 0;
  std::int64_t thread_id = 0;
  static constexpr auto fields() {
    return std::tuple{field("lastDate", &Cursor::last_date), field("threadId", &Cursor::thread_id)};
  }
};

using Cmd = Command<FakeState>;

// Built once on first use and kept until the program ends, so the references find() returns into
// it stay valid.
const std::vector<Cmd>& table() {
  static const std::vector<Cmd> t = {
      command<FakeState>("page", {"cursor", "limit", "accountId"},
                         [](FakeCore c, std::optional<Cursor> cursor, std::uint32_t limit,
                            std::optional<std::int64_t> account) -> Result<json> {
                           // Only `page` and `set` count their calls; for the other commands a
                           // test has to look at cores_taken.
                           ++*c.calls;
                           // The answer's keys come out sorted and not in the order written here,
                           // which is why the expected texts start with `account`.
                           return json{{"cursor", cursor ? json(cursor->thread_id) : json(nullptr)},
                                       {"limit", limit},
                                       {"account", account ? json(*account) : json(nullptr)}};
                         }),
      command<FakeState>("set", {"key", "value"},
                         [](FakeCore c, std::string, json) -> Status {
                           ++*c.calls;
                           return {};
                         }),
      command<FakeState>("many", {"ids", "samples", "ms", "read"},
                         [](FakeCore, std::vector<std::int64_t> ids, std::vector<std::pair<std::string, double>> s,
                            double ms, bool read) -> Result<std::vector<std::int64_t>> {
                           // Folds the other arguments into the list so that one answer shows them
                           // all: ids [1,2], two samples, ms 0.5 and read false give [1,2,2,5,0].
                           ids.push_back(static_cast<std::int64_t>(s.size()));
                           ids.push_back(static_cast<std::int64_t>(ms * 10));
                           ids.push_back(read ? 1 : 0);
                           return ids;
                         }),
      command<FakeState>("get", {"threadId"},
                         [](FakeCore, std::int64_t id) -> Result<std::optional<std::string>> {
                           // The sign of the id picks the outcome: negative fails, zero answers an
                           // empty optional (JSON null), positive answers a string.
                           if (id < 0) return fail(Error::not_found("thread " + std::to_string(id)));
                           if (id == 0) return std::optional<std::string>{};
                           return std::optional<std::string>("t" + std::to_string(id));
                         }),
      command<FakeState>("snippet", {"snippet", "to"},
                         [](FakeCore, Snippet snippet, EmailAddress to) -> Result<json> {
                           return json{{"shortcut", snippet.shortcut ? json(*snippet.shortcut) : json(nullptr)},
                                       {"name", to.name ? json(*to.name) : json(nullptr)},
                                       {"email", to.email}};
                         }),
      command<FakeState>("echo", {"value"}, [](FakeCore, json v) -> Result<json> { return v; }),
      command<FakeState>("crash", {}, [](FakeCore) -> Status { throw std::runtime_error("boom"); }),
      command<FakeState>("on_state", {"n"}, [](FakeState& s, std::int64_t n) -> Result<std::int64_t> {
        // Adds the number of cores taken, so 41 comes back as 41 only if the frame took no core
        // before calling.
        return n + s.cores_taken.load();
      }),
  };
  return t;
}

const Cmd& find(std::string_view name) {
  for (const auto& c : table())
    if (c.name == name) return c;
  // A misspelt name in a test ends here with an exception instead of reaching run_frame, which
  // needs a command that was already found.
  throw std::logic_error("no command");
}

Answer call(FakeState& s, std::string_view name, std::string_view args) {
  return run_frame(find(name), s, args);
}

TEST(Frame, AnswersTheResultsJson) {
  FakeState s;
  struct Case {
    std::string_view name, args;
    std::string want;
  } cases[] = {
      {"page", R"({"limit":5})", R"({"account":null,"cursor":null,"limit":5})"},
      {"page", R"({"limit":5,"accountId":null,"cursor":null})", R"({"account":null,"cursor":null,"limit":5})"},
      {"page", R"({"limit":4294967295,"accountId":-3,"cursor":{"lastDate":1,"threadId":9},"extra":[1]})",
       R"({"account":-3,"cursor":9,"limit":4294967295})"},
      {"set", R"({"key":"density","value":null})", "null"},
      {"many", R"({"ids":[1,2],"samples":[["a",1.5],["b",2]],"ms":0.5,"read":false})", "[1,2,2,5,0]"},
      {"get", R"({"threadId":3})", R"("t3")"},
      {"get", R"({"threadId":0})", "null"},
      // Records whose nullable members may be null or absent.
      {"snippet", R"({"snippet":{"id":0,"name":"n","shortcut":null,"body":""},"to":{"name":null,"email":"a@x"}})",
       R"({"email":"a@x","name":null,"shortcut":null})"},
      {"snippet", R"({"snippet":{"id":3,"name":"n","shortcut":"/s","body":"b"},"to":{"email":"a@x","name":"A, B"}})",
       R"({"email":"a@x","name":"A, B","shortcut":"/s"})"},
  };
  // One state serves all cases, since none of these answers depends on the counters.
  for (const auto& c : cases) {
    Answer a = call(s, c.name, c.args);
    EXPECT_TRUE(a.ok) << c.name << " " << c.args << ": " << a.json;
    // Compares the exact text, so key order and the absence of spaces count too.
    EXPECT_EQ(a.json, c.want) << c.name << " " << c.args;
  }
}

TEST(Frame, HandsTheStateItselfToCommandsThatAskForIt) {
  FakeState s;
  EXPECT_EQ(call(s, "on_state", R"({"n":41})").json, "41");
  EXPECT_EQ(s.cores_taken, 0);
}

TEST(Frame, RejectsBadArgumentsBeforeAnyCoreWork) {
  // `key` is the argument the error must name. The limits sit one past the type: 4294967296 is
  // 2^32, too big for a uint32, and 9223372036854775808 is 2^63, too big for an int64. 5.0 and 1e2
  // are whole numbers but written as floating point, and are refused as well.
  struct Case {
    std::string_view name, args, key;
  } cases[] = {
      {"page", R"({})", "limit"},
      {"page", R"({"limit":-1})", "limit"},
      {"page", R"({"limit":2.5})", "limit"},
      {"page", R"({"limit":5.0})", "limit"},
      {"page", R"({"limit":1e2})", "limit"},
      {"page", R"({"limit":4294967296})", "limit"},
      {"page", R"({"limit":"5"})", "limit"},
      {"page", R"({"limit":null})", "limit"},
      {"page", R"({"cursor":{"lastDate":1},"limit":5})", "cursor"},
      {"page", R"({"cursor":[],"limit":5})", "cursor"},
      {"page", R"({"limit":1,"accountId":"x"})", "accountId"},
      {"set", R"({"key":"k"})", "value"},
      {"set", R"({"key":7,"value":1})", "key"},
      {"many", R"({"ids":[1,"2"],"samples":[],"ms":1,"read":true})", "ids"},
      {"many", R"({"ids":[],"samples":[["a"]],"ms":1,"read":true})", "samples"},
      {"many", R"({"ids":[],"samples":[],"ms":"1","read":true})", "ms"},
      {"many", R"({"ids":[],"samples":[],"ms":1,"read":1})", "read"},
      {"get", R"({"threadId":9223372036854775808})", "threadId"},
      {"snippet", R"({"snippet":{"id":0,"shortcut":null,"body":""},"to":{"email":"a@x"}})", "snippet"},
      {"snippet", R"({"snippet":{"id":0,"name":"n","body":""},"to":{"name":"A"}})", "to"},
      {"snippet", R"({"snippet":{"id":0,"name":"n","body":""},"to":"a@x"})", "to"},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so the zero counts below speak for that case alone.
    FakeState s;
    Answer a = call(s, c.name, c.args);
    EXPECT_FALSE(a.ok) << c.args;
    auto text = json::parse(a.json);
    // Must stop the test here: reading a std::string out of any other JSON type would throw.
    ASSERT_TRUE(text.is_string()) << a.json;
    std::string t = text.get<std::string>();
    // The backquotes are part of the search, so short keys such as `to` or `ms` cannot match
    // inside another word.
    EXPECT_NE(t.find("`" + std::string(c.key) + "`"), std::string::npos) << t;
    EXPECT_NE(t.find("`" + std::string(c.name) + "`"), std::string::npos) << t;
    EXPECT_EQ(s.calls, 0) << c.args;
    EXPECT_EQ(s.cores_taken, 0) << "the core is taken only after every argument decoded: " << c.args;
  }
}

TEST(Frame, StopsAtTheFirstBadArgument) {
  FakeState s;
  // Both arguments are bad, `key` by its type and `value` by its absence; only the one listed
  // first in the command may be named.
  Answer a = call(s, "set", R"({"key":1})");
  EXPECT_NE(a.json.find("`key`"), std::string::npos) << a.json;
  EXPECT_EQ(a.json.find("`value`"), std::string::npos) << a.json;
}

TEST(Frame, AnswersErrorsAsOneJsonString) {
  FakeState s;
  EXPECT_EQ(call(s, "get", R"({"threadId":-7})").json, R"("not found: thread -7")");
  // The handler throws, and the exception must come back as an answer instead of leaving
  // run_frame.
  Answer crash = call(s, "crash", "{}");
  EXPECT_FALSE(crash.ok);
  EXPECT_EQ(crash.json, R"("io error: boom")");
  // Three of these are valid JSON but not objects, and "{" does not parse at all; both kinds must
  // still answer with a JSON string.
  for (std::string_view bad : {"[]", "7", "{", "null"}) {
    Answer a = call(s, "page", bad);
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_TRUE(json::parse(a.json).is_string()) << bad;
  }
  EXPECT_EQ(not_found_text("list_thread"), R"("command list_thread not found")");
}

TEST(Frame, RefusesAMessageOverItsSizeUnread) {
  FakeState s;
  // The largest message passes the frame (to the argument check); one byte more is refused unparsed.
  const std::string fits = R"({"key":")" + std::string(kMaxMessageBytes - 20, 'k') + R"(","value":1})";
  // A trailing space is legal JSON, so this message differs from `fits` only in its size.
  const std::string over = fits + " ";
  // The 20 taken off the padding is the JSON around it: 8 characters before the k's and 12 after.
  ASSERT_EQ(fits.size(), kMaxMessageBytes);
  // An error about the key's own length proves that the message was parsed and reached the
  // argument check.
  EXPECT_EQ(call(s, "set", fits).json, R"("invalid args `key` for command `set`: longer than 4096 characters")");
  EXPECT_EQ(call(s, "set", over).json, R"("invalid args for command `set`: the message is larger than 64 MB")");
  // This text is not valid JSON, yet it gets the size error, so the size is checked before any
  // parsing.
  EXPECT_EQ(call(s, "set", std::string(kMaxMessageBytes + 1, '{')).json,
            R"("invalid args for command `set`: the message is larger than 64 MB")");
  EXPECT_EQ(s.calls, 0);
}

// An argument nested n deep inside the argument object (which is one level itself).
std::string nested_args(std::size_t n) {
  return R"({"value":)" + std::string(n, '[') + std::string(n, ']') + "}";
}

TEST(Frame, RefusesArgumentsNestedTooDeepAndAnswersTheDeepestAllowed) {
  FakeState s;
  // The deepest value allowed goes in, is copied and is written back out.
  Answer deepest = call(s, "echo", nested_args(kMaxJsonDepth - 1));
  // Prints only the start, as the answer is one long run of brackets.
  EXPECT_TRUE(deepest.ok) << deepest.json.substr(0, 200);
  EXPECT_EQ(deepest.json, std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']'));
  // One level more, or sixty thousand (which used to overflow the stack), is an argument error.
  FakeState refused;
  // A separate state, because the allowed call above has already taken a core from `s`.
  for (std::size_t n : {kMaxJsonDepth, std::size_t{60'000}}) {
    Answer a = call(refused, "echo", nested_args(n));
    EXPECT_FALSE(a.ok) << n;
    // rfind from position 0 can match only at the start, so this tests the prefix without
    // searching the whole text.
    EXPECT_EQ(a.json.rfind(R"("invalid args for command `echo`: )", 0), 0u) << n << ": " << a.json;
    EXPECT_NE(a.json.find("nested deeper than"), std::string::npos) << a.json;
  }
  EXPECT_EQ(refused.cores_taken, 0);
}

}  // namespace
}  // namespace vorlane::desktop
