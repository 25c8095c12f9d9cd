/*
 * Checks the attachment cache through the files it leaves on disk. Fixture stores an account,
 * registers a stub provider for it and ingests real multipart messages, so the ids the tests use
 * come from the database. attachments::file() then either returns the cached file or fetches the
 * bytes from the provider, whose call counter tells the two apart. The tests also change file
 * times, modes and the size setting between calls to see what a later call keeps, repairs or
 * removes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "attachments/attachments.h"
#include "store/housekeeping.h"
#include "store/ingest.h"
#include "store/accounts.h"
#include "store/mail.h"
#include "store/settings.h"
#include "support/stub_provider.h"
#include "support/test_ctx.h"

using namespace vorlane;
namespace fs = std::filesystem;

namespace {

class FileProvider : public support::StubProvider {
 public:
  Result<std::vector<std::uint8_t>> fetch_attachment(const std::string& m, const std::string& a) override {
    // Counted before the failure check, so a refused fetch counts as a call too.
    ++calls;
    if (fail_next) return fail(Error::offline());
    // The content begins with both ids, so the bytes differ from one attachment to the next.
    std::string s = m + "/" + a + std::string(size, 'x');
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }
  std::atomic<int> calls{0};
  std::size_t size = 100;
  bool fail_next = false;
};

struct Fixture {
  support::TestCtx t = support::test_ctx();
  // Shared with the context's provider list, so a test can still read the counter and switch
  // failures on after registration.
  std::shared_ptr<FileProvider> provider = std::make_shared<FileProvider>();
  std::int64_t account = 0;
  Fixture() {
    auto db = t.ctx->write();
    account = store::upsert_account(*db, "mock", "me@example.com", std::nullopt).value();
    // The account id links the stub to the messages ingested below; a fetch for them has to find
    // its provider by it.
    t.ctx->edit_providers([&](auto& l) { l.push_back({account, provider}); });
  }
  // A stored message with one attachment per name; answers (message id, attachment ids).
  std::pair<std::int64_t, std::vector<std::int64_t>> message(const std::string& id,
                                                             const std::vector<std::string>& names) {
    std::string raw = "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhi\r\n";
    // Each name adds one part between the text part and the closing "--B--". It goes between
    // quotes without escaping, so a name must not contain a quote itself.
    for (const auto& n : names)
      raw += "--B\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"" + n +
             "\"\r\n\r\nPDF\r\n";
    raw += "--B--\r\n";
    auto db = t.ctx->write();
    auto r = store::ingest::ingest(*db, account, RawMessage{id, "t" + id, {"INBOX"}, raw, 1});
    EXPECT_TRUE(r);
    // Sorted by id so that ids[i] belongs to names[i].
    auto ids = db->query<std::int64_t>("SELECT id FROM attachments WHERE message_id = ?1 ORDER BY id", r->message_id);
    return {r->message_id, ids.value()};
  }
};

}  // namespace

// Separators and control characters turn into "_" before the trimming, which is why a leading tab
// survives as "_" while spaces vanish. Leading dots go, later ones stay: "../../etc/passwd"
// becomes ".._.._etc_passwd" and then "_.._etc_passwd". A name with nothing left becomes
// "attachment".
TEST(Attachments, SafeNames) {
  const std::pair<std::string, std::string> table[] = {
      {"../../etc/passwd", "_.._etc_passwd"},
      {" .report. ", "report."},
      {"...", "attachment"},
      {"   ", "attachment"},
      {"\treport", "_report"},
      {"a:b\\c", "a_b_c"},
      {"\xe3\x80\x80\xc2\xa0report.pdf\xe2\x80\xaf", "report.pdf"},  // Unicode White_Space trimmed
      {"\xc2\xa0.\xe2\x80\x83", "attachment"},
      {std::string(150, 'x') + "\xc2\x85" + "y", std::string(150, 'x') + "_y"},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(attachments::safe_name(in), want) << in;
  std::string two, three;
  for (int i = 0; i < 150; ++i) two += "\xc3\xa9";
  for (int i = 0; i < 100; ++i) three += "\xe2\x82\xac";
  EXPECT_EQ(attachments::safe_name(two).size(), 200u);
  // The limit is 200 bytes and never splits a character. Both inputs have 300 bytes: 100 two-byte
  // characters fill 200 exactly, while 66 three-byte ones make 198 and a 67th would make 201.
  EXPECT_EQ(attachments::safe_name(three).size(), 198u);
}

TEST(Attachments, SecondOpenIsAHitWithoutProviderCall) {
  Fixture f;
  auto [msg, ids] = f.message("m1", {"../../etc/passwd"});
  auto p1 = attachments::file(*f.t.ctx, msg, ids[0]);
  ASSERT_TRUE(p1) << p1.error().display();
  EXPECT_EQ(p1->filename(), "_.._etc_passwd");
  EXPECT_EQ(p1->parent_path().filename(), "m1-att0");
  // Opening again refreshes the modification time only.
  const timespec old_times[2] = {{1000, 0}, {2000, 0}};
  // The first entry is the access time and the second the modification time. Two different old
  // values show which of them the next open touches.
  ASSERT_EQ(::utimensat(AT_FDCWD, p1->c_str(), old_times, 0), 0);
  const auto size = fs::file_size(*p1);
  auto p2 = attachments::file(*f.t.ctx, msg, ids[0]);
  ASSERT_TRUE(p2);
  EXPECT_EQ(*p1, *p2);
  EXPECT_EQ(f.provider->calls, 1);
  struct stat st {};
  ASSERT_EQ(::stat(p2->c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  // A minute of slack covers a slow run and coarse file times, yet is far from the 2000 set above.
  EXPECT_GT(st.st_mtim.tv_sec, ::time(nullptr) - 60);
  EXPECT_EQ(fs::file_size(*p2), size);
  // Not this message's attachment.
  auto other = f.message("m2", {"b.pdf"});
  // The attachment exists and is even cached, but under another message. The two ids must belong
  // together, and a mismatch is answered like a missing attachment.
  auto wrong = attachments::file(*f.t.ctx, other.first, ids[0]);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "not found: attachment " + std::to_string(ids[0]));
  // A failing lookup is a database error, not a missing attachment.
  ASSERT_TRUE(f.t.ctx->write()->exec("ALTER TABLE attachments RENAME TO attachments_gone"));
  // The file still lies in the cache, so this shows that the database is asked before a cached
  // file is handed out.
  auto broken = attachments::file(*f.t.ctx, msg, ids[0]);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Error::Kind::Db);
}

TEST(Attachments, CachedFilesAreTheUsersAloneAndNeverExecutable) {
  Fixture f;
  auto [msg, ids] = f.message("m1", {"run.sh", "tool.exe"});
  const mode_t saved = ::umask(0);  // the mode is the cache's own, not the umask's
  auto script = attachments::file(*f.t.ctx, msg, ids[0]);
  ::umask(saved);
  ASSERT_TRUE(script) << script.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(script->c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A cached file made executable since is opened without its execute bits.
  auto tool = attachments::file(*f.t.ctx, msg, ids[1]);
  ASSERT_TRUE(tool);
  ASSERT_EQ(::chmod(tool->c_str(), 0755), 0);
  ASSERT_TRUE(attachments::file(*f.t.ctx, msg, ids[1]));
  ASSERT_EQ(::stat(tool->c_str(), &st), 0);
  // 0755 without its execute bits is 0644: a hit takes away those bits only and does not reset the
  // mode to 0600.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // One fetch for each attachment; the second open of the tool was a hit.
  EXPECT_EQ(f.provider->calls, 2);
}

TEST(Attachments, EvictionKeepsTheNewestFile) {
  Fixture f;
  auto [msg, ids] = f.message("m1", {"a.pdf", "b.pdf", "c.pdf"});
  for (auto id : {ids[0], ids[1]}) {
    ASSERT_TRUE(attachments::file(*f.t.ctx, msg, id));
    // The pause sets the modification times apart, so that the order of age is clear.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  {
    auto db = f.t.ctx->write();
    // With a cap of 0 no file fits, so the one that remains is kept because it is the newest and
    // not because there is room.
    ASSERT_TRUE(store::set_setting(*db, "storage.attachment_cache_mb", 0));
  }
  auto newest = attachments::file(*f.t.ctx, msg, ids[2]);
  ASSERT_TRUE(newest);
  auto left = attachments::files(attachments::dir(*f.t.ctx).value());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, *newest);
  // The emptied attachment folders went; the account folder stays.
  EXPECT_FALSE(fs::exists(newest->parent_path().parent_path() / "m1-att0"));

  EXPECT_GT(f.t.core().storage()->attachment_bytes, 0u);
}

TEST(Attachments, UnreadableCapCountsAsTheDefault) {
  Fixture f;
  // Stored texts: a string, a negative and a fractional number, and text that is not JSON at all.
  const std::string bad[] = {"\"lots\"", "-1", "2.5", "not json"};
  std::vector<std::string> names;
  // One name more than there are bad texts: f0.pdf is cached before the first of them, and each
  // round then opens another.
  for (std::size_t i = 0; i <= std::size(bad); ++i) names.push_back("f" + std::to_string(i) + ".pdf");
  auto [msg, ids] = f.message("m1", names);
  ASSERT_TRUE(attachments::file(*f.t.ctx, msg, ids[0]));
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(bad[i]);
    // Written with plain SQL so that the stored text can be something that is not JSON.
    ASSERT_TRUE(f.t.ctx->write()->exec(
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('storage.attachment_cache_mb', ?1)", bad[i]));
    auto r = attachments::file(*f.t.ctx, msg, ids[i + 1]);
    ASSERT_TRUE(r) << r.error().display();
    // Round i has cached the first file and i + 1 others: 2 files after the first round, 5 after
    // the last. A text taken as a cap of 0 would leave only 1.
    EXPECT_EQ(attachments::files(attachments::dir(*f.t.ctx).value()).size(), i + 2) << "nothing was evicted";
  }
}

TEST(Attachments, FailuresLeaveNoTemporaryFileAndClearRemovesAll) {
  Fixture f;
  auto [msg, ids] = f.message("m1", {"a.pdf"});
  f.provider->fail_next = true;
  auto r = attachments::file(*f.t.ctx, msg, ids[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Offline);
  f.provider->fail_next = false;
  // The final name is taken by a folder, so the rename fails after the temporary file was written.
  auto cache = attachments::dir(*f.t.ctx).value();
  auto folder = cache / std::to_string(f.account) / "m1-att0";
  // A file cannot be renamed over a directory, so the fetch and the write succeed and only the
  // last step fails.
  fs::create_directories(folder / "a.pdf" / "x");
  r = attachments::file(*f.t.ctx, msg, ids[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  // The temporary file is written into the attachment's own folder under a name starting with
  // ".part", so this is where a leftover would show.
  for (const auto& e : fs::directory_iterator(folder)) EXPECT_FALSE(e.path().filename().string().starts_with(".part"));

  EXPECT_TRUE(attachments::clear(*f.t.ctx, f.account));
  EXPECT_FALSE(fs::exists(cache / std::to_string(f.account)));
  EXPECT_TRUE(attachments::clear(*f.t.ctx, std::nullopt));
  // The second call finds nothing left to remove and must still succeed.
  EXPECT_TRUE(attachments::clear(*f.t.ctx, std::nullopt));
}
