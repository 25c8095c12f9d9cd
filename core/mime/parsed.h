#pragma once
// One fetched message parsed into the values ingest stores. Everything here is pure: no database,
// no clock, no shared state; it runs on any thread. The database half of ingest (threads,
// messages, labels and attachment rows) is store::ingest::ingest, built on Parsed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mime/mime.h"
#include "types/records.h"

namespace vorlane::store::ingest {

// One entry of a message's attachment list. Its position in Parsed::attachments is the number in
// its provider attachment id (mime::attachment_id), inline parts included.
struct ParsedAttachment {
  std::string filename;                   // Content-Disposition filename, else Content-Type name, else "attachment"
  std::string mime_type;                  // "type/subtype", lower-cased; "application/octet-stream" when undeclared
  std::optional<std::string> content_id;  // without angle brackets
  std::uint64_t size = 0;                 // bytes of the decoded content
  bool inline_ = false;                   // Content-Disposition type is "inline"
  bool operator==(const ParsedAttachment&) const = default;
};

// Fields are named after the `messages` columns they fill. Every text is valid UTF-8.
struct Parsed {
  std::optional<std::int64_t> date;   // ms since the epoch, from Date (zone applied); none when absent or no date
  std::string subject;                // decoded Subject; empty when absent
  EmailAddress from;                  // first From address; when none, empty email and no name (or
                                      // the text of a From made of encoded words alone as the name)
  std::vector<EmailAddress> to;
  std::vector<EmailAddress> cc;       // Bcc is not read
  std::string addresses;              // "name email" of sender, To, Cc joined by spaces (search text)
  std::string snippet;                // snippet_of(body_text)
  std::string body_text;              // first text body: plain text, or the HTML body rendered as text
  std::vector<ParsedAttachment> attachments;
  std::string attachment_names;       // filenames of the non-inline attachments joined by one space
  std::optional<std::string> rfc_message_id;  // Message-ID without angle brackets
  std::optional<std::string> in_reply_to;     // first id of In-Reply-To
  std::optional<std::string> references_ids;  // ids of References, in order, joined by one space
  std::optional<std::string> reply_to;        // first Reply-To address, lower-cased, without name
  std::optional<std::string> body_html;       // decoded source of the first HTML body part
  std::optional<std::string> list_unsubscribe;       // raw_header("List-Unsubscribe")
  std::optional<std::string> list_unsubscribe_post;  // raw_header("List-Unsubscribe-Post")
  std::optional<std::string> precedence;      // Precedence lower-cased; else "auto" for Auto-Submitted other than "no"
  bool has_calendar = false;                  // some part at any depth is text/calendar
  // Visible text that body_text lacks, for the full-text index only: lines of the HTML alternative
  // missing from the plain one, an invitation's summary, location and description, and the text of
  // attached messages. Empty for most mail.
  std::string search_text;
  bool sender_verified = false;               // the trusted Authentication-Results vouches for From's domain

  // InvalidInput "unparseable message" when GMime produces no message. Header-only bytes parse:
  // their body fields come out empty.
  static Result<Parsed> from_raw(std::string_view raw);
  // What is stored for a message that from_raw rejects: subject "This message could not be
  // read.", the first 64 KiB of the bytes as text (U+FFFD for invalid UTF-8) with its snippet, and
  // nothing else.
  static Parsed unreadable(std::string_view raw);
  // What ingest stores for these bytes: from_raw, or unreadable when from_raw rejects them.
  static Parsed stored_form(std::string_view raw);

  bool operator==(const Parsed&) const = default;
};

inline constexpr std::string_view kUnreadableSubject = "This message could not be read.";

// Every address of an address header's value, group members flattened, entries without an
// address skipped (an encoded word standing alone is a name, not an address); addresses fully
// lower-cased, display names exactly as decoded (none when empty: GMime does not tell a bare
// address from an empty quoted name).
std::vector<EmailAddress> addrs(std::string_view header_value);
// The lines of `html_text` (an HTML body rendered as text) whose words are not already, in that
// order, in `body_text`: what a reader sees in the HTML alternative and not in the plain one.
std::string html_only_lines(std::string_view html_text, std::string_view body_text);
// SUMMARY, LOCATION and DESCRIPTION values of an iCalendar text, unfolded and unescaped, one a line.
std::string calendar_text(std::string_view ics);
// At most about 160 bytes of whole words from the unquoted lines of `text`.
std::string snippet_of(std::string_view text);
// The last top-level `name` field's raw value with white space runs made single spaces and the
// ends trimmed; none when absent, empty, or not valid UTF-8.
std::optional<std::string> raw_header(const mime::Message& message, std::string_view name);
// Whether the topmost Authentication-Results, written by mime::kReceivingHost, reports a DKIM or
// DMARC pass for exactly the domain of `sender` (an address).
bool sender_verified(const mime::Message& message, std::string_view sender);

}  // namespace vorlane::store::ingest
