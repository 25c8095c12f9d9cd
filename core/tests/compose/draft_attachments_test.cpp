/*
 * Checks a draft's list of attachments from its JSON form, through saves that merge uploads into
 * it, to the mail built from it. Entries for files and forwarded attachments hold a reference, so
 * what they point at can change or vanish after the save; inline entries hold their content as
 * base64. Some tests therefore alter stored rows with SQL and then compare what get_draft,
 * load_data and build_draft_mime make of the same list. After refused calls, the outbox and the
 * stored draft are compared with how they stood before, which is why the snapshots are taken after
 * the setup saves.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "compose/draft_attachments.h"
#include "compose/build.h"
#include "compose/fixture.h"
#include "compose/reply.h"
#include "compose/send_fixture.h"
#include "mime/mime.h"
#include "mime/parsed.h"

namespace vorlane {
namespace {

using compose::DraftAttachment;
using support::DraftsTest;
using support::SendTest;

TEST(DraftAttachments, JsonFormIsTaggedAndStrict) {
  const std::vector<DraftAttachment> list = {{DraftAttachment::File{"/a"}},
                                             {DraftAttachment::Forwarded{7}},
                                             {DraftAttachment::Data{"n.txt", "text/plain", "eA=="}}};
  const auto text = compose::attachments_json(list);
  // The exact text matters because this form is what drafts.attachments_json holds: renaming a key
  // or a kind would leave rows already written unreadable.
  EXPECT_EQ(text, R"([{"kind":"file","path":"/a"},{"kind":"forwarded","attachmentId":7},)"
                  R"({"kind":"data","filename":"n.txt","mimeType":"text/plain","contentBase64":"eA=="}])");
  EXPECT_EQ(compose::parse_attachments(text).value(), list);
  // Keys in any order and unknown keys are fine.
  EXPECT_EQ(compose::parse_attachments(R"([{"path":"/a","x":1,"kind":"file"}])").value().size(), 1u);
  // In order: an unknown kind, no kind, a file without its path, an entry outside an array, and
  // text that is not JSON. Each fails the whole parse instead of being skipped, since a save
  // writes the merged list back and a skipped entry would be lost for good.
  for (std::string_view bad : {R"([{"kind":"url","path":"/a"}])", R"([{"path":"/a"}])", R"([{"kind":"file"}])",
                               R"({"kind":"file","path":"/a"})", "not json"}) {
    auto r = compose::parse_attachments(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::Json) << bad;
  }
}

TEST(DraftAttachments, FileNames) {
  // The name is the last part of the path, ignoring a trailing slash. Where no part can serve as a
  // file name, as in "/" or "/tmp/..", the path comes back whole.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/tmp/report.pdf", "report.pdf"}, {"/tmp/dir/", "dir"}, {"notes.txt", "notes.txt"},
      {"/", "/"},                        {"", ""},             {".", "."},
      {"/tmp/..", "/tmp/.."},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(compose::file_display_name(path), name) << path;
}

// A stored draft holding F1, D1 and R1, saved with U1 and U2.
TEST_F(DraftsTest, UploadsReplaceInlineEntriesAndKeepTheRest) {
  auto [message, thread] = add(one, {.id = "m1", .thread = "t1", .date = 10});
  const std::int64_t att = ctx().write()->insert(
      "INSERT INTO attachments (message_id, provider_attachment_id, filename, mime_type) "
      "VALUES (?1, 'pa1', 'invoice.pdf', 'application/pdf')", message).value();
  const auto d = save(input());
  // Written straight into the row because the upload list of a save can carry inline content but
  // no path or attachment id. The inline entry sits between the other two, so dropping it also
  // shows that their order holds.
  exec("UPDATE drafts SET attachments_json = '" +
       compose::attachments_json({{DraftAttachment::File{"/tmp/F1.pdf"}},
                                  {DraftAttachment::Data{"D1", "text/plain", "eA=="}},
                                  {DraftAttachment::Forwarded{att}}}) +
       "' WHERE id = " + std::to_string(d.id));

  auto in = input();
  in.id = d.id;
  // The sizes 999 and 0 are wrong on purpose. The saved draft reports the decoded lengths: "eA=="
  // is "x", 1 byte, and "eHl6" is "xyz", 3 bytes.
  in.attachments = std::vector<AttachmentUpload>{{"U1", "text/plain", 999, "eA=="}, {"U2", "image/png", 0, "eHl6"}};
  auto saved = save(in);
  // Kept names are worked out on reading: F1.pdf from the path, invoice.pdf from the attachments
  // row that the forwarded entry points to.
  EXPECT_EQ(saved.kept_attachments, (std::vector<std::string>{"F1.pdf", "invoice.pdf"}));
  EXPECT_EQ(saved.attachments, (std::vector<AttachmentUpload>{{"U1", "text/plain", 1, "eA=="},
                                                              {"U2", "image/png", 3, "eHl6"}}));
  const auto stored = compose::parse_attachments(
      ctx().read()->query_one<std::string>("SELECT attachments_json FROM drafts WHERE id = ?1", d.id).value());
  ASSERT_TRUE(stored);
  // Three stored entries less D1, plus two uploads, make four: the kept ones first in their old
  // order, then U1 and U2.
  ASSERT_EQ(stored->size(), 4u);
  EXPECT_EQ((*stored)[0], (DraftAttachment{DraftAttachment::File{"/tmp/F1.pdf"}}));
  EXPECT_EQ((*stored)[1], (DraftAttachment{DraftAttachment::Forwarded{att}}));
  EXPECT_EQ((*stored)[3], (DraftAttachment{DraftAttachment::Data{"U2", "image/png", "eHl6"}}));

  // No list keeps everything; an empty list drops the uploads only.
  in.attachments.reset();
  // An unset list and an empty one mean different things, so a caller that did not touch the
  // attachments must leave the field unset or it deletes the uploads.
  EXPECT_EQ(save(in).attachments.size(), 2u);
  in.attachments = std::vector<AttachmentUpload>{};
  saved = save(in);
  EXPECT_TRUE(saved.attachments.empty());
  EXPECT_EQ(saved.kept_attachments.size(), 2u);

  // The builder gets the content sources; once the forwarded row is gone it shows a placeholder name and the
  // build's load fails.
  in.attachments = std::vector<AttachmentUpload>{{"U1", "text/plain", 0, "eHk="}};
  EXPECT_EQ(save(in).attachments.at(0).size, 2);
  auto data = compose::load_data(*ctx().read(), d.id);
  ASSERT_TRUE(data) << data.error().display();
  ASSERT_EQ(data->attachments.size(), 3u);
  EXPECT_EQ(std::get<compose::Att::File>(data->attachments[0].source).path, "/tmp/F1.pdf");
  const auto& fwd = std::get<compose::Att::Forwarded>(data->attachments[1].source);
  EXPECT_EQ(fwd.provider_message_id + "/" + fwd.provider_attachment_id + "/" + fwd.filename + "/" + fwd.mime_type,
            "m1/pa1/invoice.pdf/application/pdf");
  const auto& inl = std::get<compose::Att::Inline>(data->attachments[2].source);
  EXPECT_EQ(std::string(inl.bytes.begin(), inl.bytes.end()), "xy");

  // The draft still holds the id of the deleted row. Reading the draft has to go on working so
  // that it can be opened and mended, while loading it for a build must fail rather than send mail
  // lacking a file.
  exec("DELETE FROM attachments");
  EXPECT_EQ(compose::get_draft(ctx(), d.id).value().kept_attachments,
            (std::vector<std::string>{"F1.pdf", "attachment"}));
  auto gone = compose::load_data(*ctx().read(), d.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), Error::Kind::Db);
}

TEST_F(DraftsTest, BadUploadFailsTheWholeSave) {
  auto in = input("First");
  in.attachments = std::vector<AttachmentUpload>{{"ok.txt", "text/plain", 1, "eA=="}};
  const auto d = save(in);
  const auto outbox_before = outbox();
  // Decoding is strict: "eA" lacks its padding, "eB==" and "eHl=" have bits set that the padding
  // says are unused, and the last ends in a newline.
  for (std::string_view bad : {"eA", "eB==", "eHl=", "eA==\n"}) {
    in.id = d.id;
    in.subject = "Second";
    // A good upload comes before the bad one, so a save that wrote entries as it went would leave
    // first.txt or the new subject behind.
    in.attachments = std::vector<AttachmentUpload>{{"first.txt", "text/plain", 1, "eHk="},
                                                   {"bad.bin", "application/octet-stream", 1, std::string(bad)}};
    auto r = compose::save_with(ctx(), in, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "invalid input: bad.bin is not valid base64");
  }
  const auto stored = compose::get_draft(ctx(), d.id).value();
  EXPECT_EQ(stored.subject, "First");
  EXPECT_EQ(stored.attachments, d.attachments);
  EXPECT_EQ(outbox(), outbox_before);

  // A broken stored list fails the save that merges into it, and the save is undone.
  for (std::string_view stored : {"not json", R"({"kind":"file","path":"/a"})", R"([{"kind":"url"}])", "[7]"}) {
    ASSERT_TRUE(ctx().write()->exec("UPDATE drafts SET attachments_json = ?1", stored));
    // An empty list still has to read the stored one to find the entries to keep, so this save
    // meets the broken text even though it uploads nothing.
    in.attachments = std::vector<AttachmentUpload>{};
    auto r = compose::save_with(ctx(), in, std::nullopt);
    ASSERT_FALSE(r) << stored;
    EXPECT_EQ(r.error().kind(), Error::Kind::Json) << stored;
  }
  EXPECT_EQ(compose::get_draft(ctx(), d.id).error().kind(), Error::Kind::Json);
  EXPECT_EQ(outbox(), outbox_before);

  // A stored entry that does not decode fails the build's load.
  exec(R"(UPDATE drafts SET attachments_json = '[{"kind":"data","filename":"a","mimeType":"b","contentBase64":"e"}]')");
  auto data = compose::load_data(*ctx().read(), d.id);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().display(), "invalid input: attachment is not valid base64");
}

// A file of `size` bytes that takes no room on disk.
std::string sparse(const std::filesystem::path& path, std::int64_t size) {
  // The ofstream creates the file, or empties an existing one, because resize_file needs a file to
  // be there. The comma expression then hands on the path.
  std::filesystem::resize_file((std::ofstream(path), path), static_cast<std::uintmax_t>(size));
  return path.string();
}

TEST_F(DraftsTest, AttachmentsPastTwentyFiveMegabytesAreRefusedWhereverTheyJoin) {
  const auto d = save(input());
  const auto big = sparse(t.dir->path() / "big.bin", kAttachmentLimit + 1);
  // One such file fits, but two exceed the limit by a byte or two, so the second attach below
  // fails on the total and not on its own size.
  const auto half = sparse(t.dir->path() / "half.bin", kAttachmentLimit / 2 + 1);
  const auto fifo = t.dir->file("pipe");
  // Opening a pipe for reading waits for a writer, so an attach that opened it before checking its
  // type would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> refused[] = {
      {big, "invalid input: big.bin is larger than 25 MB"},
      // Endless: never opened.
      {fifo, "invalid input: " + fifo + " is not a file"},
      {"/dev/zero", "invalid input: /dev/zero is not a file"},
  };
  for (const auto& [path, error] : refused) {
    auto r = compose::attach_file(ctx(), d.id, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().display(), error);
  }
  ASSERT_TRUE(compose::attach_file(ctx(), d.id, half));
  const auto outbox_before = outbox();
  EXPECT_EQ(compose::attach_file(ctx(), d.id, half).error().display(),
            "invalid input: the attachments are larger than 25 MB together");

  // Uploads count with what the draft keeps.
  auto in = input();
  in.id = d.id;
  // Four base64 characters decode to three bytes, so limit / 3 + 1 groups come to just over the
  // limit.
  const std::string over(static_cast<std::size_t>(kAttachmentLimit / 3 + 1) * 4, 'A');
  // Each upload decodes to just over a quarter of the limit. Two of them would fit alone, but with
  // half.bin, which the draft keeps, they pass it.
  const std::string quarter(static_cast<std::size_t>(kAttachmentLimit / 4 / 3 + 1) * 4, 'A');
  const std::pair<std::vector<AttachmentUpload>, std::string> uploads[] = {
      {{{"huge.bin", "application/octet-stream", 1, over}}, "invalid input: huge.bin is larger than 25 MB"},
      {{{"a.bin", "application/octet-stream", 1, quarter}, {"b.bin", "application/octet-stream", 1, quarter}},
       "invalid input: the attachments are larger than 25 MB together"},
  };
  for (const auto& [list, error] : uploads) {
    in.attachments = list;
    auto r = compose::save_with(ctx(), in, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), error);
  }
  EXPECT_EQ(outbox(), outbox_before);
  EXPECT_EQ(compose::get_draft(ctx(), d.id).value().kept_attachments, std::vector<std::string>{"half.bin"});

  // A file that grew after it was attached is refused when the message is built, before it is read.
  sparse(half, kAttachmentLimit + 1);
  auto built = compose::build_draft_mime(ctx(), d.id, "id@example.com");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(), "invalid input: half.bin is larger than 25 MB");
}

// A stored message's attachment name and type come from its sender: forwarding it must not let them add a
// header to the mail that goes out, whether they were stored before names were cleaned or after.
TEST_F(SendTest, AForwardedAttachmentsNameAndTypeAddNoHeader) {
  // The encoded file name holds two line breaks (%0D%0A). Copied as they are into a header, they
  // would start an X-Injected line and a second Content-Type.
  const std::string raw =
      "From: Ada <ada@example.com>\r\nTo: me@example.com\r\nSubject: Invoice\r\nMessage-ID: <inv@example.com>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
      "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
      "filename*=utf-8''inv%0D%0AX-Injected%3A%20yes%0D%0AContent-Type%3A%20text%2Fhtml.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n";
  // The message goes into the mock mailbox first and is ingested under the ids given there, so the
  // stored row and the mailbox speak of the same mail.
  const auto ref = mailbox->mock->send_raw(raw, std::nullopt).value();
  std::int64_t message = 0;
  {
    auto db = ctx().write();
    auto tx = db->transaction().value();
    message = store::ingest::ingest(*db, one, RawMessage{ref.id, ref.thread_id, {"INBOX"}, raw, 10}).value().message_id;
    ASSERT_TRUE(tx.commit());
  }
  const std::string clean_name = "invX-Injected: yesContent-Type: text/html.pdf";
  EXPECT_EQ(ctx().read()->query_one<std::string>("SELECT filename || '|' || mime_type FROM attachments").value(),
            clean_name + "|application/pdf");

  struct Case {
    std::optional<std::string> stored_name, stored_type;  // set: a row written before names were cleaned
    std::string name, type;                               // as the sent part carries them
  };
  // The updates stay in the table from one case to the next, so order counts: the third case still
  // has the name that the second stored. Line breaks, DEL and U+0085 are dropped from a name,
  // while a type that is not well formed is replaced whole by application/octet-stream.
  const Case cases[] = {
      {{}, {}, clean_name, "application/pdf"},
      {"inv\r\nX-Injected: yes\r\nContent-Type: text/html.pdf", {}, clean_name, "application/pdf"},
      {{}, "text/plain\r\n\r\n<b>x</b>", clean_name, "application/octet-stream"},
      {"a\x7f\xc2\x85.pdf", "text/html\r\nX-Injected: yes", "a.pdf", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    if (c.stored_name) exec("UPDATE attachments SET filename = '" + *c.stored_name + "'");
    if (c.stored_type) exec("UPDATE attachments SET mime_type = '" + *c.stored_type + "'");
    const auto d = compose::forward(ctx(), message).value();
    const auto sent = compose::build_draft_mime(ctx(), d.id, "fwd@example.com");
    ASSERT_TRUE(sent) << sent.error().display();
    SCOPED_TRACE(*sent);
    // The search includes the line break because the words themselves remain, harmlessly, inside
    // the cleaned file name.
    EXPECT_EQ(sent->find("\r\nX-Injected"), std::string::npos);
    EXPECT_EQ(sent->find("\r\nContent-Type: text/html"), std::string::npos);
    const auto back = store::ingest::Parsed::from_raw(*sent).value();
    ASSERT_EQ(back.attachments.size(), 1u);
    EXPECT_EQ(back.attachments[0].filename, c.name);
    EXPECT_EQ(back.attachments[0].mime_type, c.type);
    // The content must survive the cleaning of its headers: "JVBERi0=" in the original decodes to
    // "%PDF-".
    const auto content = mime::fetch_attachment(*sent, mime::attachment_id(0)).value();
    EXPECT_EQ(content.data, "%PDF-");
  }
}

}  // namespace
}  // namespace vorlane
