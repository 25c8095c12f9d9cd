#pragma once
// A draft's attachment list, stored as JSON in drafts.attachments_json: files by path (read when a message is
// built), attachments of stored messages (fetched when a message is built) and inline Base64 uploads. The
// page sees the uploads with their content and the rest by name only; each save's uploads replace the
// inline entries.
//
//   auto list = VL_TRY(compose::parse_attachments(json_text));
//   VL_TRY(compose::merge_uploads(list, input.attachments.value()));   // kept entries, then the uploads
//   Draft shown = VL_TRY(compose::with_attachments(conn, {draft, json_text}));
//   std::vector<Att> atts = VL_TRY(compose::resolve_attachments(conn, list));   // for the message builder
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "types/json.h"
#include "types/records.h"

namespace vorlane::compose {

// One entry of a draft's list; JSON {"kind": "file"|"forwarded"|"data", ...}.
struct DraftAttachment {
  struct File {
    static constexpr std::string_view tag = "file";
    std::string path;
    static constexpr auto fields() { return std::tuple{field("path", &File::path)}; }
    bool operator==(const File&) const = default;
  };
  struct Forwarded {
    static constexpr std::string_view tag = "forwarded";
    std::int64_t attachment_id = 0;  // a local attachments row
    static constexpr auto fields() { return std::tuple{field("attachmentId", &Forwarded::attachment_id)}; }
    bool operator==(const Forwarded&) const = default;
  };
  struct Data {
    static constexpr std::string_view tag = "data";
    std::string filename;
    std::string mime_type;
    std::string content_base64;
    static constexpr auto fields() {
      return std::tuple{field("filename", &Data::filename), field("mimeType", &Data::mime_type),
                        field("contentBase64", &Data::content_base64)};
    }
    bool operator==(const Data&) const = default;
  };
  using Payload = std::variant<File, Forwarded, Data>;
  static constexpr std::string_view tag_key = "kind";
  Payload payload;
  bool operator==(const DraftAttachment&) const = default;
};

// One attachment resolved for the message builder.
struct Att {
  struct File {
    std::string path;  // read at every build, so the content of that moment goes out
  };
  struct Inline {
    std::string filename;
    std::string mime_type;
    std::vector<std::uint8_t> bytes;
  };
  struct Forwarded {
    std::string provider_message_id;
    std::string provider_attachment_id;
    std::string filename;
    std::string mime_type;
  };
  std::variant<File, Inline, Forwarded> source;
};

// The decoded size as shown to the page: floor(3n/4), n the length without trailing "=".
std::int64_t shown_size(std::string_view base64);
// The display name of a file entry: the path's last component (a trailing separator ignored), else the
// whole path text.
std::string file_display_name(std::string_view path);

// Errors: Json (not a JSON array of entries, an unknown or missing "kind", a missing field).
Result<std::vector<DraftAttachment>> parse_attachments(std::string_view json_text);
std::string attachments_json(const std::vector<DraftAttachment>& list);

// Drops the inline entries and appends one per upload, in order; the list is untouched on failure.
// Errors: InvalidInput "{filename} is not valid base64".
Status merge_uploads(std::vector<DraftAttachment>& list, const std::vector<AttachmentUpload>& uploads);

// Whether the list fits in one message: each entry and all of them together within kAttachmentLimit, files
// by the size they report now and forwarded attachments by the size stored with them.
// Errors: InvalidInput "{name} is larger than 25 MB" or kTooLargeTogether; Db.
Status check_size(store::Conn& conn, const std::vector<DraftAttachment>& list);

// The stored list without its inline entries, whose content is skipped unread: a save that carries uploads
// replaces them anyway.
// Errors: Json (not a JSON array, an entry that is not one of the three kinds); Db.
Result<std::vector<DraftAttachment>> kept_entries(store::Conn& conn, std::int64_t draft_id);

// Fills the draft's attachments (the inline entries) and keptAttachments (names of the others); a forwarded
// entry whose row is gone shows as "attachment".
// Errors: Json (the stored list); Db.
Result<Draft> with_attachments(store::Conn& conn, std::pair<Draft, std::string> row);
// The same for a list already parsed.
// Errors: Db.
Result<Draft> show_attachments(store::Conn& conn, Draft draft, const std::vector<DraftAttachment>& list);

// The list as content sources, in order.
// Errors: Db (a forwarded attachment row that is gone); InvalidInput "attachment is not valid base64".
Result<std::vector<Att>> resolve_attachments(store::Conn& conn, const std::vector<DraftAttachment>& list);

}  // namespace vorlane::compose
