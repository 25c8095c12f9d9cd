// Opening the profile at start-up: which profile VORLANE_DEMO and the stored accounts choose, what the
// demo profile holds, and that a real profile that cannot be read leaves nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <filesystem>
#include <optional>
#include <string>

#include "api/profile.h"
#include "mock/sample_gen.h"
#include "profile.h"
#include "shell.h"
#include "store/accounts.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/eventually.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace vorlane::desktop {
namespace {

// Every open_profile of this program whose model is not cached starts a loader: it meets a closed loopback
// port, never the real hub, unless a test names a fake hub of its own (HubOrigin below).
const bool kNoRealHub = [] { return setenv("VORLANE_MODEL_HUB_BASE", "http://127.0.0.1:9", 0) == 0; }();

// The tests read their results from the cores and the databases, so events are simply dropped.
EmitFn ignore_events() {
  return [](std::string_view, std::string) {};
}

// Open descriptors of this process on `file` (its database, write-ahead log and shared memory).
int open_handles(const std::filesystem::path& file) {
  int n = 0;
  std::error_code ec;
  // Each entry is a symbolic link to what the descriptor has open, so this needs a system with
  // /proc, such as Linux.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    // SQLite appends -wal and -shm to the database's name, so a prefix match finds all three
    // files. A descriptor that closed since the listing gives an error and is skipped.
    if (!ec && target.string().starts_with(file.string())) ++n;
  }
  return n;
}

// Must run before open_profile, which looks at the stored accounts to choose the profile. The
// connection is local and gone on return. No token is stored, only the account row.
std::int64_t add_gmail_account(const std::filesystem::path& dir) {
  auto conn = store::open((dir / "vorlane.sqlite").string()).value();
  return store::upsert_account(conn, "gmail", "someone@example.com", std::nullopt).value();
}

TEST(Profile, AFreshFolderGetsAnEmptyRealProfileAndOpensTheDemo) {
  support::TempDir dir;
  // A null value stands for VORLANE_DEMO not being set.
  auto shell = open_profile(dir.path(), ignore_events(), nullptr);
  ASSERT_TRUE(shell) << shell.error();
  // The first dereference opens the result, the arrow then goes through the shared pointer to the
  // Shell.
  auto accounts = (*shell)->core().list_accounts().value();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].provider, "mock");
  EXPECT_EQ(accounts[0].email, mock::kSampleAddress);
  EXPECT_EQ(accounts[0].display_name, "Sample mail");
  // No model is cached in this new folder, so the hashing embedder answers.
  EXPECT_EQ((*shell)->core().sync_status().value().embed_model, "hash-384");
  (*shell)->stop_cores();

  auto real = store::open(dir.file("vorlane.sqlite")).value();
  EXPECT_EQ(real.query_one<std::int64_t>("PRAGMA user_version").value(), store::kSchemaVersion);
  EXPECT_TRUE(store::list_accounts(real).value().empty());
}

TEST(Profile, OnlyTheValueOneOfVorlaneDemoChoosesTheDemoOverARealAccount) {
  struct Case {
    const char* value;
    bool demo;
  };
  // Only the exact text "1" counts; "01", " 1" and "true" must all open the real profile, like an
  // unset or empty value.
  for (const Case c : {Case{"1", true}, Case{nullptr, false}, Case{"", false}, Case{"true", false},
                       Case{"01", false}, Case{" 1", false}}) {
    // The null case is kept apart because a std::string cannot be built from a null pointer.
    SCOPED_TRACE(c.value ? "\"" + std::string(c.value) + "\"" : "unset");
    support::TempDir dir;
    add_gmail_account(dir.path());
    auto shell = open_profile(dir.path(), ignore_events(), c.value);
    ASSERT_TRUE(shell) << shell.error();
    auto accounts = (*shell)->core().list_accounts().value();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].provider, c.demo ? "mock" : "gmail");
    // Checked both ways: with a real account chosen, the demo's database must not even be created.
    EXPECT_EQ(std::filesystem::exists(dir.path() / "demo.sqlite"), c.demo);
    if (!c.demo) {
      // Equal contexts mean real() hands back the core already serving, not a second one on the
      // same database.
      EXPECT_EQ((*shell)->core().ctx(), (*shell)->real().value().ctx()) << "the real-profile core is the active one";
    }
    (*shell)->stop_cores();
  }
  // The demo by the variable does not even create the real profile.
  support::TempDir fresh;
  auto shell = open_profile(fresh.path(), ignore_events(), "1");
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_FALSE(std::filesystem::exists(fresh.path() / "vorlane.sqlite"));
  (*shell)->stop_cores();
}

TEST(Profile, EveryDemoStartRestoresTheOneSampleAccount) {
  support::TempDir dir;
  // The first pass renames the account at its end, so the second finds "Sample mail" only if the
  // start put it back. The count of one shows that restoring does not add a second account.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto shell = open_profile(dir.path(), ignore_events(), "1");
    ASSERT_TRUE(shell) << shell.error();
    (*shell)->stop_cores();
    auto conn = store::open(dir.file("demo.sqlite")).value();
    auto accounts = store::list_accounts(conn).value();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].display_name, "Sample mail");
    ASSERT_TRUE(conn.exec("UPDATE accounts SET display_name = 'Renamed'"));
  }
}

TEST(Profile, AnUnreadableRealProfileEndsStartUpAndLeavesNothingOpen) {
  support::TempDir dir;
  {
    auto conn = store::open(dir.file("vorlane.sqlite")).value();
    // Swaps the accounts table for one without its columns and leaves the schema version alone, so
    // the failure comes when the accounts are read. Foreign keys are off because SQLite otherwise
    // deletes the table's rows as part of the drop, which acts on the tables that refer to it. The
    // enclosing block closes this connection, so it is not among the handles counted below.
    ASSERT_TRUE(conn.exec_script("PRAGMA foreign_keys = OFF; DROP TABLE accounts; CREATE TABLE accounts (id INTEGER);"));
  }
  const auto file = dir.path() / "vorlane.sqlite";
  auto shell = open_profile(dir.path(), ignore_events(), nullptr);
  ASSERT_FALSE(shell) << "the demo must not hide a broken real profile";
  EXPECT_NE(shell.error().find("database error"), std::string::npos) << shell.error();
  EXPECT_EQ(open_handles(file), 0);

  // The same failure inside Shell::real, after the core was assembled: its connections close, and a
  // later call starts afresh.
  auto direct = std::make_shared<Shell>(dir.path(), ignore_events(), nullptr);
  // The table stays broken, so the second attempt fails too; a count of zero both times shows that
  // failed attempts do not pile up open handles.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto core = direct->real();
    ASSERT_FALSE(core);
    EXPECT_EQ(open_handles(file), 0) << "attempt " << attempt;
  }
}

// The real profile keeps refresh tokens in the system keyring: removing the account deletes its token.
TEST(Profile, RemovingAGmailAccountDeletesItsTokenFromTheSystemKeyring) {
  // The same variable skips the next test when it is set, so a run takes one of the two and not
  // both.
  if (!std::getenv("VORLANE_TEST_KEYRING")) GTEST_SKIP() << "needs a Secret Service (ctest -R desktop_keyring)";
  support::TempDir dir;
  const auto id = add_gmail_account(dir.path());
  // Has to contain the address add_gmail_account stores, or the removal would delete a different
  // entry.
  const std::string key = "google-refresh-token:someone@example.com";
  auto keyring = profile::system_secrets();
  ASSERT_TRUE(keyring->set(key, "rt-1"));
  auto shell = open_profile(dir.path(), ignore_events(), nullptr);
  ASSERT_TRUE(shell) << shell.error();
  Core core = (*shell)->core();
  ASSERT_TRUE(core.remove_account(id));
  // An empty value inside a successful result: the keyring answered and holds no such token, which
  // is not the same as failing to answer.
  EXPECT_EQ(keyring->get(key).value(), std::nullopt);
  EXPECT_TRUE(core.list_accounts().value().empty());
  (*shell)->stop_cores();
}

TEST(Profile, WithoutTheKeyringRemovingAGmailAccountFailsAndKeepsTheAccount) {
  if (std::getenv("VORLANE_TEST_KEYRING")) GTEST_SKIP() << "a Secret Service is running";
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied into a string, because the pointer from getenv may no longer be valid after the setenv
  // below.
  const std::optional<std::string> saved = bus ? std::optional<std::string>(bus) : std::nullopt;
  // Set before the profile opens, so that nothing in this test can reach a keyring over the
  // session bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlane-test-bus", 1);
  support::TempDir dir;
  const auto id = add_gmail_account(dir.path());
  auto shell = open_profile(dir.path(), ignore_events(), nullptr);
  ASSERT_TRUE(shell) << shell.error();
  Core core = (*shell)->core();
  auto removed = core.remove_account(id);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().display().starts_with("sign-in required: keychain: ")) << removed.error().display();
  // The account row must outlive the failed token deletion; were it gone, no later removal could
  // find the token to delete.
  EXPECT_EQ(core.list_accounts().value().size(), 1u) << "a later attempt can still remove it";
  (*shell)->stop_cores();
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
}

// The model loader's hub for one test; the environment's value comes back afterwards.
class HubOrigin {
 public:
  // Create it before open_profile, whose loader fetches from the origin the environment names.
  explicit HubOrigin(const std::string& origin) {
    if (const char* v = std::getenv(kVar)) saved_ = v;
    setenv(kVar, origin.c_str(), 1);
  }
  ~HubOrigin() {
    // Empty means the variable was not set before, which is restored by unsetting it and not by
    // setting it to "".
    if (saved_) {
      setenv(kVar, saved_->c_str(), 1);
    } else {
      unsetenv(kVar);
    }
  }

 private:
  static constexpr const char* kVar = "VORLANE_MODEL_HUB_BASE";
  std::optional<std::string> saved_;
};

// The fake hub serves tiny files under this real name. The model id the cores report is the part
// after the slash.
const std::string kTinyRepo = "Xenova/bge-small-en-v1.5";

// Asks the core itself, so a test can tell a core that has taken the model from the shell's own
// embedder().
std::string model_of(Core core) { return core.sync_status().value().embed_model; }

TEST(Profile, ACachedModelServesFromTheFirstCommandAndNothingIsFetched) {
  support::TempDir dir;
  support::write_hub_cache(dir.path() / "models", kTinyRepo, support::tiny_model_files());
  support::FakeHub hub;
  // The hub could serve the model, so an empty request list at the end means nobody asked, not
  // that a fetch failed.
  hub.add_repo(kTinyRepo, support::tiny_model_files());
  HubOrigin origin(hub.origin());
  auto shell = open_profile(dir.path(), ignore_events(), "1");
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_EQ(model_of((*shell)->core()), "bge-small-en-v1.5");
  EXPECT_EQ((*shell)->embedder()->model_id(), "bge-small-en-v1.5");
  (*shell)->stop_cores();
  EXPECT_TRUE(hub.requests().empty());
}

TEST(Profile, TheLoaderInstallsTheFetchedModelInTheShellAndInEveryOpenCore) {
  // The real-profile core opened (by a sign-in) before the model is ready, and after.
  for (bool real_first : {true, false}) {
    SCOPED_TRACE(real_first ? "real core opened first" : "model ready first");
    support::TempDir dir;
    support::FakeHub hub;
    hub.add_repo(kTinyRepo, support::tiny_model_files());
    // Held before the profile opens, so the loader cannot finish and the checks for hash-384 below
    // do not race with it.
    hub.hold("onnx/model_quantized.onnx");
    HubOrigin origin(hub.origin());
    auto shell = open_profile(dir.path(), ignore_events(), "1");
    ASSERT_TRUE(shell) << shell.error();
    Shell& s = **shell;
    EXPECT_EQ(model_of(s.core()), "hash-384") << "the hashing embedder serves while the model is fetched";
    if (real_first) {
      EXPECT_EQ(model_of(s.real().value()), "hash-384");
    }
    hub.release();
    // The cores take the model one after the other: the last one to take it is the real core.
    EXPECT_TRUE(support::eventually([&] { return model_of(s.real().value()) == "bge-small-en-v1.5"; }));
    EXPECT_EQ(model_of(s.core()), "bge-small-en-v1.5");
    EXPECT_EQ(s.embedder()->model_id(), "bge-small-en-v1.5");
    // The cache folder joins the repository's two name parts with "--" in place of the slash.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "models" / "models--Xenova--bge-small-en-v1.5" / "refs" / "main"));
    s.stop_cores();
  }
}

TEST(Profile, TheStoredModelNameChoosesTheModelTheLoaderFetchesAndTheNextStartLoadsItAtOnce) {
  support::TempDir dir;
  const std::string name = "snowflake-arctic-embed-xs";
  {
    auto demo = store::open(dir.file("demo.sqlite")).value();
    // Written into the demo's database before its first start, which must keep the setting while
    // it restores the sample account.
    ASSERT_TRUE(store::set_setting(demo, "embed.model", name));
  }
  support::FakeHub hub;
  hub.add_repo("Snowflake/snowflake-arctic-embed-xs", support::tiny_model_files("onnx/model.onnx"));
  HubOrigin origin(hub.origin());
  auto first = open_profile(dir.path(), ignore_events(), "1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(support::eventually([&] { return model_of((*first)->core()) == name; }));
  (*first)->stop_cores();
  // Counted only after the cores have stopped, as the mark the second start must not go beyond.
  const auto fetched = hub.requests().size();

  auto second = open_profile(dir.path(), ignore_events(), "1");
  ASSERT_TRUE(second) << second.error();
  // Asked once without waiting: the model has to be there when open_profile returns.
  EXPECT_EQ(model_of((*second)->core()), name);
  EXPECT_EQ(hub.requests().size(), fetched);
  (*second)->stop_cores();
}

TEST(Profile, AModelThatCannotBeFetchedLeavesTheHashingEmbedderUntilTheNextStart) {
  support::TempDir dir;
  support::FakeHub down;
  down.add_repo(kTinyRepo, support::tiny_model_files());
  // The repository is listed, but this one file answers 503, so the fetch cannot complete.
  down.refuse("tokenizer.json", 503);
  std::shared_ptr<Shell> first;
  {
    HubOrigin origin(down.origin());
    auto shell = open_profile(dir.path(), ignore_events(), "1");
    ASSERT_TRUE(shell) << shell.error();
    first = *shell;
    // Keeps the block, and with it the `down` origin, alive until the loader has asked that hub.
    ASSERT_TRUE(support::eventually([&] { return !down.requests().empty(); }));
  }
  // The next start tries again, and gets the model.
  support::FakeHub up;
  up.add_repo(kTinyRepo, support::tiny_model_files());
  HubOrigin origin(up.origin());
  // Stopped before the second start opens the same folder.
  first->stop_cores();
  auto second = open_profile(dir.path(), ignore_events(), "1");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(support::eventually([&] { return model_of((*second)->core()) == "bge-small-en-v1.5"; }));
  // A retry, or a further file asked for after the refusal, would raise this count.
  EXPECT_EQ(down.requests().size(), 1u) << "one attempt only";
  // The model the second shell fetched does not reach the first one, which keeps the embedder it
  // started with.
  EXPECT_EQ(model_of(first->core()), "hash-384");
  (*second)->stop_cores();
}

}  // namespace
}  // namespace vorlane::desktop
