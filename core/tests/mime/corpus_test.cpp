// Real-world and hostile input: messages nobody here wrote (the e-mail test data shipped with
// Python's test suite, installed by scripts/setup) and generated abuse. Each must parse or be
// refused cleanly, give valid text, and hand back every attachment it lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text.h"
#include "mime/parsed.h"

namespace vorlane::store::ingest {
namespace {

namespace fs = std::filesystem;
const fs::path kCorpus = "/usr/lib/python3.11/test/test_email/data";

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Collects the text fields into one list, with a missing optional counted as empty, and demands
// valid UTF-8 of each entry.
bool all_valid(const Parsed& p) {
  std::vector<std::string> texts = {p.subject, p.from.email, p.addresses, p.snippet, p.body_text,
                                    p.attachment_names, p.body_html.value_or(""), p.rfc_message_id.value_or(""),
                                    p.references_ids.value_or(""), p.list_unsubscribe.value_or("")};
  for (const auto& a : p.to) texts.push_back(a.name.value_or("") + a.email);
  for (const auto& a : p.attachments) texts.push_back(a.filename + a.mime_type + a.content_id.value_or(""));
  return std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return text::is_utf8(t); });
}

// Parses `raw` and checks what holds for any input; answers the parse.
std::optional<Parsed> check(const std::string& raw, const std::string& what) {
  auto p = Parsed::from_raw(raw);
  if (!p) {
    EXPECT_EQ(p.error(), Error::invalid_input("unparseable message")) << what;
    EXPECT_TRUE(all_valid(Parsed::unreadable(raw))) << what;
    return std::nullopt;
  }
  EXPECT_TRUE(all_valid(*p)) << what;
  // Bytes, not characters: the snippet may run to 161.
  EXPECT_LE(p->snippet.size(), 161u) << what;
  for (std::size_t i = 0; i < p->attachments.size(); ++i) {
    auto a = mime::fetch_attachment(raw, mime::attachment_id(i));
    if (!a) {
      ADD_FAILURE() << what << " att" << i << ": " << a.error().display();
      // Without a value, a must not be dereferenced, so the failure is noted and the next
      // attachment tried.
      continue;
    }
    EXPECT_EQ(a->data.size(), p->attachments[i].size) << what << " att" << i;
    EXPECT_EQ(a->filename, p->attachments[i].filename) << what;
  }
  // The id just past the list must be unknown; otherwise fetching would count a part that parsing
  // left out.
  EXPECT_EQ(mime::fetch_attachment(raw, mime::attachment_id(p->attachments.size())).error().kind(),
            Error::Kind::NotFound)
      << what;
  return std::move(*p);
}

TEST(Corpus, EveryShippedTestMessageParsesOrIsRefusedCleanly) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << kCorpus << " missing: run scripts/setup";
  std::map<std::string, std::optional<Parsed>> parsed;
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    const std::string raw = slurp(entry.path());
    const std::string name = entry.path().filename().string();
    parsed[name] = check(raw, name);
    // Mail cut short in transit: every truncation must be survivable too.
    for (std::size_t cut = 1; cut < raw.size(); cut += 97) check(raw.substr(0, cut), name + " cut");
  }
  // Lower bounds, so a directory with more files still passes.
  ASSERT_GE(parsed.size(), 47u);
  EXPECT_GE(std::count_if(parsed.begin(), parsed.end(), [](auto& kv) { return kv.second.has_value(); }), 45);

  // Both at and value throw when the file is missing or was refused, which fails the test at once.
  const Parsed& m01 = parsed.at("msg_01.txt").value();
  EXPECT_EQ(m01.subject, "This is a test message");
  EXPECT_EQ(m01.from.email, "bbb@ddd.com");
  // Milliseconds since 1970, not seconds.
  EXPECT_EQ(m01.date, 988999544000);
  EXPECT_EQ(m01.snippet, "Hi, Do you like this message? -Me");

  const Parsed& m07 = parsed.at("msg_07.txt").value();
  ASSERT_EQ(m07.attachments.size(), 1u);
  EXPECT_EQ(m07.attachments[0], (ParsedAttachment{"dingusfish.gif", "image/gif", std::nullopt, 3512, false}));
  EXPECT_TRUE(mime::fetch_attachment(slurp(kCorpus / "msg_07.txt"), "att0")->data.starts_with("GIF8"));

  const Parsed& m16 = parsed.at("msg_16.txt").value();  // a delivery report
  ASSERT_EQ(m16.attachments.size(), 2u);
  EXPECT_EQ(m16.attachments[0].mime_type, "message/delivery-status");
  EXPECT_EQ(m16.attachments[1].mime_type, "message/rfc822");

  const Parsed& m45 = parsed.at("msg_45.txt").value();  // PGP-signed
  EXPECT_EQ(m45.snippet, "This is the signed contents.");
  ASSERT_EQ(m45.attachments.size(), 1u);
  EXPECT_EQ(m45.attachments[0].mime_type, "application/pgp-signature");

  EXPECT_FALSE(parsed.at("msg_19.txt").has_value());  // a body without any header
  EXPECT_FALSE(parsed.at("python.gif").has_value());
}

TEST(Hostile, DeepNestingManyPartsAndHugeHeadersStayBounded) {
  // Opens multiparts b0, b1 and so on inside each other, puts one image in the innermost, then
  // closes them from the inside out.
  auto nested = [](int depth) {
    std::string raw = "From: a@b.test\nMIME-Version: 1.0\n";
    for (int i = 0; i < depth; ++i)
      raw += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" + std::to_string(i) + "\n";
    raw += "Content-Type: image/png\n\nPNG\n";
    for (int i = depth - 1; i >= 0; --i) raw += "--b" + std::to_string(i) + "--\n";
    return raw;
  };
  // 900 levels parse, but the image at the bottom is not listed; 1001 are refused, so the limit on
  // boundaries lies between.
  auto p = check(nested(900), "deep");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->attachments.empty());  // below any depth real mail has
  // Refused by its count of boundaries before the parser sees it (which would take minutes on the deeper one).
  EXPECT_FALSE(check(nested(1001), "just too deep"));
  EXPECT_FALSE(check(nested(20000), "deeper"));

  std::string many = "Content-Type: multipart/mixed; boundary=m\n\n";
  // Breadth is not depth: these 3000 parts sit side by side under a single boundary, and each must
  // be listed.
  for (int i = 0; i < 3000; ++i) many += "--m\nContent-Type: image/gif; name=f" + std::to_string(i) + ".gif\n\nGIF\n";
  many += "--m--\n";
  // Parsed directly because check would call fetch_attachment on this whole text once per
  // attachment.
  p = Parsed::from_raw(many).value();
  EXPECT_EQ(p->attachments.size(), 3000u);
  EXPECT_EQ(mime::fetch_attachment(many, "att2999")->filename, "f2999.gif");

  const std::string huge = "Subject: " + std::string(2 << 20, 'x') + "\nList-Unsubscribe: <a>\n\nbody";
  // 2 << 20 is 2097152 bytes of subject. It must come back whole, and the header after it must
  // still be found.
  p = check(huge, "huge header");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->subject.size(), std::size_t{2} << 20);
  EXPECT_EQ(p->list_unsubscribe, "<a>");

  // The explicit length of 41 keeps the three NULs, at which a plain literal would end. The
  // results of these last calls are not used: parsing and refusal are both acceptable, as long as
  // the conditions in check hold.
  check(std::string("From: a\0b@c.test\nSubject: nul\0byte\n\nbo\0dy", 41), "nul bytes");
  check("Content-Type: multipart/mixed; boundary=never\n\n--never\nContent-Type: text/plain\n\nopen", "unclosed");
  check("Content-Type: message/rfc822\n\n", "empty inner message");
  check("Content-Type: text/plain; charset=\"\xFF\xFE\"\n\n\xFF\xFE" "x", "garbage charset");
}

}  // namespace
}  // namespace vorlane::store::ingest
