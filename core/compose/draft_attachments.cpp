// Draft attachment lists: their JSON form, the merge of a save's uploads, what the page is shown, and the
// content sources the message builder reads.
#include "compose/draft_attachments.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <tuple>

#include "base/base64.h"

namespace vorlane::compose {

// Computed from the length alone, without decoding. "TWE=" leaves 3 characters once the padding is
// gone, and 3 * 3 / 4 rounds down to 2 bytes; empty text gives 0.
std::int64_t shown_size(std::string_view base64) {
  std::size_t n = base64.size();
  while (n > 0 && base64[n - 1] == '=') --n;
  return static_cast<std::int64_t>(3 * n / 4);
}

std::string file_display_name(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  auto name = p.filename();
  if (name.empty()) name = p.parent_path().filename();  // "dir/" names dir
  const std::string s = name.string();
  // "/" has no component to show, and "." or ".." would tell the reader nothing, so the path is
  // shown as given: "a/.." stays "a/..".
  if (s.empty() || s == "." || s == "..") return std::string(path);
  return s;
}

Result<std::vector<DraftAttachment>> parse_attachments(std::string_view json_text) {
  return from_json<std::vector<DraftAttachment>>(json_text);
}

std::string attachments_json(const std::vector<DraftAttachment>& list) { return to_json(list); }

Status merge_uploads(std::vector<DraftAttachment>& list, const std::vector<AttachmentUpload>& uploads) {
  std::vector<DraftAttachment> merged;
  for (auto& e : list)
    if (!std::holds_alternative<DraftAttachment::Data>(e.payload)) merged.push_back(std::move(e));
  for (const auto& u : uploads) {
    // The decoded bytes are thrown away: this is only a check, and the Base64 text itself is
    // stored for resolve_attachments to decode later.
    if (!base64::decode(u.content_base64, base64::Alphabet::Standard)) return fail(Error::invalid_input(u.filename + " is not valid base64"));
    merged.push_back({DraftAttachment::Data{u.filename, u.mime_type, u.content_base64}});
  }
  list = std::move(merged);
  return {};
}

Status check_size(store::Conn& conn, const std::vector<DraftAttachment>& list) {
  std::int64_t total = 0;
  for (const auto& e : list) {
    std::string name;
    std::int64_t size = 0;
    if (const auto* f = std::get_if<DraftAttachment::File>(&e.payload)) {
      std::error_code ec;
      const auto n = std::filesystem::file_size(f->path, ec);  // one that is gone fails the build instead
      name = file_display_name(f->path);
      // A file that cannot be measured counts as 0. The clamp keeps a huge unsigned size from
      // turning negative in the cast and slipping under the limit.
      size = ec ? 0 : static_cast<std::int64_t>(std::min<std::uintmax_t>(n, std::numeric_limits<std::int64_t>::max()));
    } else if (const auto* r = std::get_if<DraftAttachment::Forwarded>(&e.payload)) {
      auto row = VL_TRY((conn.query_opt<std::string, std::int64_t>(
          "SELECT filename, size FROM attachments WHERE id = ?1", r->attachment_id)));
      // A row that is gone leaves size 0 and an empty name, so it passes here and fails in
      // resolve_attachments.
      if (row) std::tie(name, size) = *row;
    } else {
      const auto& d = std::get<DraftAttachment::Data>(e.payload);
      name = d.filename;
      size = shown_size(d.content_base64);
    }
    // Testing the entry first lets the error name it and bounds the sum: neither total nor size
    // exceeds the limit when they are added.
    if (size > kAttachmentLimit) return fail(Error::invalid_input(too_large_text(name)));
    total += size;
    if (total > kAttachmentLimit) return fail(Error::invalid_input(std::string(kTooLargeTogether)));
  }
  return {};
}

// The CASE yields NULL for text that is not a JSON array, which becomes the Json error below. IS
// NOT also holds for a missing kind, where <> would give NULL and silently drop the entry; the
// parser then rejects it. ORDER BY key keeps the stored order, and json(value) embeds an entry as
// an object instead of quoted text.
Result<std::vector<DraftAttachment>> kept_entries(store::Conn& conn, std::int64_t draft_id) {
  // SQLite walks the list without copying the uploads' Base64 texts into a JSON tree.
  auto kept = VL_TRY(conn.query_one<std::optional<std::string>>(
      "SELECT CASE WHEN json_valid(attachments_json) AND json_type(attachments_json) = 'array' THEN "
      "(SELECT json_group_array(json(value)) FROM (SELECT value FROM json_each(drafts.attachments_json) "
      "WHERE json_type(value) <> 'object' OR json_extract(value, '$.kind') IS NOT 'data' ORDER BY key)) END "
      "FROM drafts WHERE id = ?1",
      draft_id));
  if (!kept) return fail(Error::json("the stored attachment list is not a JSON array"));
  return parse_attachments(*kept);
}

Result<Draft> with_attachments(store::Conn& conn, std::pair<Draft, std::string> row) {
  auto& [draft, text] = row;
  return show_attachments(conn, std::move(draft), VL_TRY(parse_attachments(text)));
}

// Both lists are appended to, so the draft must come in with them empty, as draft_row leaves it.
Result<Draft> show_attachments(store::Conn& conn, Draft draft, const std::vector<DraftAttachment>& list) {
  for (const auto& e : list) {
    if (const auto* f = std::get_if<DraftAttachment::File>(&e.payload)) {
      draft.kept_attachments.push_back(file_display_name(f->path));
    } else if (const auto* r = std::get_if<DraftAttachment::Forwarded>(&e.payload)) {
      auto name = VL_TRY(conn.query_opt<std::string>("SELECT filename FROM attachments WHERE id = ?1", r->attachment_id));
      draft.kept_attachments.push_back(name.value_or("attachment"));
    } else {
      const auto& d = std::get<DraftAttachment::Data>(e.payload);
      // The content goes back to the page because a save with uploads drops the stored inline
      // entries: what is not sent again is lost.
      draft.attachments.push_back({d.filename, d.mime_type, shown_size(d.content_base64), d.content_base64});
    }
  }
  return std::move(draft);
}

Result<std::vector<Att>> resolve_attachments(store::Conn& conn, const std::vector<DraftAttachment>& list) {
  // Files and forwarded attachments stay references, so no connection is needed while their
  // content is read.
  std::vector<Att> out;
  out.reserve(list.size());
  for (const auto& e : list) {
    if (const auto* f = std::get_if<DraftAttachment::File>(&e.payload)) {
      out.push_back({Att::File{f->path}});
    } else if (const auto* r = std::get_if<DraftAttachment::Forwarded>(&e.payload)) {
      auto row = VL_TRY((conn.query_opt<std::string, std::string, std::string, std::string>(
          "SELECT m.provider_message_id, a.provider_attachment_id, a.filename, a.mime_type FROM attachments a "
          "JOIN messages m ON m.id = a.message_id WHERE a.id = ?1",
          r->attachment_id)));
      // A missing attachment or message row is an error here, where show_attachments falls back to
      // a name: the message must not go out short of an attachment.
      if (!row) return fail(Error::db(101, "query returned no rows"));
      auto& [msg, att, name, type] = *row;
      out.push_back({Att::Forwarded{std::move(msg), std::move(att), std::move(name), std::move(type)}});
    } else {
      const auto& d = std::get<DraftAttachment::Data>(e.payload);
      auto bytes = base64::decode(d.content_base64, base64::Alphabet::Standard);
      if (!bytes) return fail(Error::invalid_input("attachment is not valid base64"));
      out.push_back({Att::Inline{d.filename, d.mime_type, std::vector<std::uint8_t>(bytes->begin(), bytes->end())}});
    }
  }
  return out;
}

}  // namespace vorlane::compose
