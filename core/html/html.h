#pragma once
// Message bodies as the reading pane shows them: sanitised HTML, or escaped plain text, wrapped in a
// complete document with its own content-security policy. Pure functions, safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/records.h"

namespace vorlane::html {

struct Sanitized {
  std::string html;
  bool remote_seen = false;
};

struct CleanedCss {
  std::string css;
  bool removed = false;
};

// `allow_remote` is the caller's decision: the page asked for this message's remote content, or the
// sender is on the account's image allow list. It has no effect on a plain-text body.
MessageBody render_body(std::int64_t message_id, const std::optional<std::string>& html_body,
                        std::string_view text_body, bool allow_remote);

// Parses `html` as a body fragment and serialises only the allowed elements and attributes.
// A document too costly to parse (pathological nesting) yields `std::nullopt`.
std::optional<Sanitized> try_sanitize(std::string_view html, bool allow_remote);
// As try_sanitize; a document that cannot be parsed within bounds sanitises to the empty text.
Sanitized sanitize(std::string_view html, bool allow_remote);

CleanedCss strip_remote_css(std::string_view css);
bool is_local_css(std::string_view piece);
bool is_local_url(std::string_view attribute, std::string_view value);

// "&", "<", ">" and '"' as entities; everything else unchanged.
void append_escaped(std::string& out, std::string_view text);

}  // namespace vorlane::html
