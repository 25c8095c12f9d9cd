// Files dropped on the main view: from the dropped URI list to the payload the page is told.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "chosen.h"
#include "drop.h"
#include "types/records.h"
#include "support/temp_dir.h"

namespace vorlane::desktop {
namespace {

using nlohmann::json;

std::string uri_of(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string s(uri);
  g_free(uri);
  return s;
}

std::string write(const support::TempDir& dir, const std::string& name, const std::string& content) {
  const std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(Drop, HandsEveryDroppedFileOverByAHandleUnread) {
  support::TempDir dir;
  const std::string quoted = "say \"hi\"), alert(1) <img onerror=x>'\\.txt";
  const std::string spaced = write(dir, "a b.txt", "first line\n");
  write(dir, quoted, "quoted");
  write(dir, "empty.txt", "");
  // As file managers send it: escaped URIs, CRLF line ends, a comment line.
  const std::string list = "# dropped\r\n" + uri_of(spaced) + "\r\n" + uri_of(dir.file(quoted)) + "\r\n" +
                           uri_of(dir.file("empty.txt")) + "\r\n";
  ASSERT_NE(list.find("a%20b.txt"), std::string::npos) << list;

  const json payload = json::parse(dropped_files_payload(list));
  EXPECT_TRUE(payload.at("error").is_null()) << payload;
  const json& files = payload.at("files");
  ASSERT_EQ(files.size(), 3u) << payload;
  const std::pair<std::string, std::string> want[] = {
      {"a b.txt", spaced}, {quoted, dir.file(quoted)}, {"empty.txt", dir.file("empty.txt")}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(files[i].at("filename"), want[i].first) << i;
    EXPECT_FALSE(files[i].contains("contentBase64")) << i;
    EXPECT_EQ(chosen_path(files[i].at("handle").get<std::string>()), want[i].second) << i;
  }
  EXPECT_EQ(files[0].at("size"), 11);
  // An unescaped space, as some sources send it, names the same file; each drop gets handles of its own.
  const json raw = json::parse(dropped_files_payload("file://" + spaced));
  ASSERT_EQ(raw.at("files").size(), 1u) << raw;
  EXPECT_NE(raw.at("files")[0].at("handle"), files[0].at("handle"));
  EXPECT_EQ(chosen_path(raw.at("files")[0].at("handle").get<std::string>()), spaced);
}

TEST(Drop, AnyItemThatIsNotAReadableFileAddsNone) {
  support::TempDir dir;
  const std::string good = uri_of(write(dir, "good.txt", "good"));
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string locked = write(dir, "locked.txt", "secret");
  chmod(locked.c_str(), 0);
  const bool root = geteuid() == 0;  // root reads a file whatever its mode
  const std::string big = dir.file("big.bin");
  std::filesystem::resize_file((std::ofstream(big), big), kAttachmentLimit + 1);
  struct Case {
    std::string list, error;
  } cases[] = {
      {good + "\n" + uri_of(dir.path().string()), dir.path().filename().string() + " could not be read: it is a folder"},
      {uri_of(dir.file("missing.txt")) + "\n" + good, "missing.txt could not be read: no such file or directory"},
      {good + "\nhttps://example.org/a.txt", "https://example.org/a.txt could not be read: it is not a local file"},
      {"file://elsewhere.example.org/etc/hostname",
       "file://elsewhere.example.org/etc/hostname could not be read: it is not a local file"},
      // A FIFO is refused without waiting for a writer.
      {uri_of(fifo), "pipe could not be read: it is not a regular file"},
      {root ? "" : uri_of(locked), "locked.txt could not be read: permission denied"},
      // Checked by the size it reports, before anything is read; /dev/zero would never end.
      {good + "\n" + uri_of(big), "big.bin is larger than 25 MB"},
      {uri_of("/dev/zero"), "zero could not be read: it is not a regular file"},
  };
  for (const auto& c : cases) {
    if (c.list.empty()) continue;
    const json payload = json::parse(dropped_files_payload(c.list));
    EXPECT_EQ(payload, (json{{"files", json::array()}, {"error", c.error}})) << c.list;
  }
}

TEST(Drop, TakesOnlyDropsThatNameFiles) {
  struct Case {
    std::string_view list;
    bool files;
  } cases[] = {
      {"file:///tmp/a.txt\r\n", true},
      {"FILE:///tmp/a.txt", true},
      {"https://example.org/\r\nfile:///tmp/a.txt\r\n", true},
      {"https://example.org/page\r\n", false},
      {"# file:///tmp/a.txt\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_files(c.list), c.files) << c.list;
}

}  // namespace
}  // namespace vorlane::desktop
