#pragma once
// Files dropped on the main view. WebKit takes a drop of files itself (the page sees the drag pass over
// it but never the drop), so the shell takes every drop that carries file URIs and tells the page of the
// files as one "files-dropped" event, each by the handle it attaches them with (chosen.h), never by their
// content or path; any other drop stays WebKit's.
//
// Usage:
//
//   take_file_drops(view);                 // main thread, once, on the main view
//   drop_uri_list("file:///home/me/a%20b.pdf\r\n");  // what a drop hands over; any thread
//
// The payload: {"files":[{"handle","filename","size"},...],"error":null}. The page adds all of the files or
// none: when any item is not a local, readable regular file of 25 MB at most, "files" is empty and "error"
// names that item ("{name} could not be read: {reason}", "{name} is larger than 25 MB").
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace vorlane::desktop {

// The payload for a text/uri-list (one URI a line, '#' lines ignored). Looks at every file it names.
std::string dropped_files_payload(std::string_view uri_list);
// Whether a text/uri-list names at least one file:// URI.
bool names_files(std::string_view uri_list);
// Looks at the files of `uri_list` on a worker of its own (drops are told in the order they came), then emits
// "files-dropped" with their payload.
void drop_uri_list(std::string uri_list);
// Makes `view` take the drops that carry files (see above).
void take_file_drops(WebKitWebView* view);

}  // namespace vorlane::desktop
