#pragma once
// Reading and writing RFC 5322 messages with GMime. This module decides, once for the whole core, which parts
// of a message are its text body, its HTML body and its attachments, and in which order the
// attachments stand: ingest numbers them "att0", "att1", ... in that order and both providers'
// attachment fetch resolves such an id by parsing the raw message again with the same rules.
//
// GMime objects never leave the thread that parsed them: a Message is movable, not shareable.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "types/records.h"

struct _GMimeMessage;

namespace vorlane::mime {

// The authentication service id of the provider's receiving mail servers: only an
// Authentication-Results header written under this name is trusted to vouch for a sender.
// The sample-mail generator writes its results under the same name.
inline constexpr std::string_view kReceivingHost = "mx.google.com";

// Initialises GMime once per process; safe to call from any thread, any number of times.
void init();

class Message {
 public:
  // InvalidInput "unparseable message" when GMime produces no message from the bytes.
  static Result<Message> parse(std::string_view raw);

  Message(Message&&) noexcept;
  Message& operator=(Message&&) noexcept;
  ~Message();

  // The raw value bytes of every top-level header field named `name` (ASCII case ignored), in
  // header order, exactly as they stand in the message: no decoding, folding and the leading blank
  // included.
  std::vector<std::string> raw_headers(std::string_view name) const;

  _GMimeMessage* gmime() const;

 private:
  struct Impl;
  explicit Message(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One attachment's decoded content with the name and type ingest recorded for it.
struct AttachmentContent {
  std::string filename;
  std::string mime_type;
  std::string data;
};

// The id ingest gives the attachment at `position` of a message's attachment list: "att" and the
// zero-based position in decimal.
std::string attachment_id(std::size_t position);
// The position named by an id of that form ("att", an optional "+", decimal digits); none for any
// other id. A number too large to represent gives SIZE_MAX, which no message reaches.
std::optional<std::size_t> attachment_index(std::string_view attachment_id);

// The attachment `attachment_id` of the raw message. Errors: NotFound "attachment {id}" when the
// id is not of ingest's form or the message has fewer attachments; InvalidInput "unparseable
// message" when the bytes are not a message.
Result<AttachmentContent> fetch_attachment(std::string_view raw, std::string_view attachment_id);

// A message the core sends or copies to the provider: a draft, or a request of its own. Texts are
// passed on unchanged (an empty name stays an empty name); the builder encodes what a header cannot
// carry as it is, so no value starts a header line of its own.
struct Outgoing {
  std::optional<std::string> from_name;
  std::string from;
  std::vector<EmailAddress> to, cc, bcc;  // each header only when its list is not empty
  std::string subject;                    // written also when empty
  std::int64_t date_secs = 0;
  std::string message_id;                 // without angle brackets
  std::string text;
  std::optional<std::string> html;        // makes the body a text + HTML alternative
  std::optional<std::string> in_reply_to; // without angle brackets; References is written only with it
  std::vector<std::string> references;    // without angle brackets
  // A file is read by its size when the message is built, named after the path's last component ("attachment"
  // when that is not UTF-8) and typed by attachment_type; in-memory content carries its own name and type.
  std::vector<std::variant<std::filesystem::path, AttachmentContent>> attachments;
};

// RFC 5322 bytes with CR LF line ends: From, Subject, Date, Message-ID, To, Cc, Bcc, In-Reply-To,
// References, MIME-Version, in that order; a text/plain body, a multipart/alternative with the text
// first, and a multipart/mixed of that body and the attachments in order when there are any.
// Errors: Io (the OS's text) when an attachment file cannot be opened or is not a regular file, before
// anything is written; InvalidInput "{name} is larger than 25 MB" or "the attachments are larger than 25 MB
// together" past kAttachmentLimit (a file is read by its size, never to the end of what it streams);
// InvalidInput "bad address {}" / "bad message id {}" for an address or id holding a line break or
// NUL, which no header can carry; Io when the message cannot be written.
Result<std::string> build_message(const Outgoing& m);

// An attachment's name and media type as they may stand in a header: control characters (C0, DEL, C1)
// removed, so no name or type can end its header line or the part's headers; a type that is not one token,
// "/", one token becomes "application/octet-stream".
std::string clean_attachment_name(std::string_view name);
std::string clean_media_type(std::string_view type);

// The content type of a file attachment from its name's extension (ASCII case ignored):
// "application/octet-stream" for an unknown, missing or non-UTF-8 one.
std::string_view attachment_type(const std::filesystem::path& file);

}  // namespace vorlane::mime
