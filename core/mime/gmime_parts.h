#pragma once
// GMime-level helpers of the mime module, for its own sources and the mock provider's writer (includes GMime).
#include <gmime/gmime.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlane::mime {

// An owned reference to a GMime object, released with g_object_unref.
template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// The parts of a message in the roles the rest of the core gives them. Pointers borrow from the
// message and live as long as it does.
struct Layout {
  // Candidates for the plain-text body, best first: per multipart/alternative the plain part
  // (else the HTML part); outside alternatives every inline text/plain or text/html part.
  std::vector<GMimeObject*> text_bodies;
  // Candidates for the HTML body: as above, preferring the HTML part; a plain part stands in for
  // an alternative without HTML.
  std::vector<GMimeObject*> html_bodies;
  // Every leaf that is not a body candidate, in document order: non-text parts, text parts with a
  // filename or an "attachment" disposition, inline images, non-root parts of multipart/related,
  // embedded messages (not descended into). In a message with no other body, the first named text
  // part marked inline of each list is that list's body instead.
  std::vector<GMimeObject*> attachments;
  // Some part, the top-level one included, is text/calendar (embedded messages not looked into).
  bool has_calendar = false;
};

Layout layout(GMimeMessage* message);

bool is_type(GMimeObject* part, const char* type, const char* subtype);
// Transfer-decoded bytes of a leaf part; an embedded message serialised; empty for anything else.
std::string decoded_content(GMimeObject* part);
// decoded_content(part).size(), counted from the encoded text when the part is in Base64 (what attachments
// mostly are) instead of decoding it.
std::uint64_t decoded_size(GMimeObject* part);
// decoded_content converted from the part's charset to UTF-8.
std::string text_content(GMimeObject* part);
std::string attachment_filename(GMimeObject* part);
std::string attachment_mime_type(GMimeObject* part);

// A leaf part of `type` ("major/minor") holding what `content` reads: text in the transfer encoding
// its content needs, anything else in Base64 so that its bytes survive unchanged. The part reads
// `content` only when written.
Ref<GMimePart> leaf_part(std::string_view type, GMimeStream* content);
// The same holding a copy of `data`.
Ref<GMimePart> leaf_part(std::string_view type, std::string_view data);
// A text/`subtype` part in UTF-8 holding `text`.
Ref<GMimeObject> text_part(const char* subtype, std::string_view text);
// A leaf part with an attachment disposition naming `filename`.
Ref<GMimeObject> attachment_part(std::string_view type, const std::string& filename, GMimeStream* content);
Ref<GMimeObject> attachment_part(std::string_view type, const std::string& filename, std::string_view data);
Ref<GMimeObject> multipart(const char* subtype, std::vector<Ref<GMimeObject>> parts);
// A message body: the text/plain part, or a multipart/alternative of it and the HTML part; inside a
// multipart/mixed before `attachments` when there are any.
Ref<GMimeObject> message_body(std::string_view text, const std::optional<std::string>& html,
                              std::vector<Ref<GMimeObject>> attachments);
// The object's bytes with CR LF line ends. Errors: Io when GMime fails to write it (a content stream
// that fails to read included).
Result<std::string> write_bytes(GMimeObject* object);

// Parser options every parse of this module uses; the caller frees them.
GMimeParserOptions* new_parser_options();

}  // namespace vorlane::mime
