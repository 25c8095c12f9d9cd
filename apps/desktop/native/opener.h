#pragma once
// Hands a URL or a file to the system's default application.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlane::desktop {

// Keeps the variable `name` out of the environment of every program opened from here on: set by the
// shell for WebKit alone. Call before any thread opens anything.
void keep_from_opened(std::string name);
// Opens `uri` with the default application for its scheme (no shell is involved); a mail link goes as
// mail_link leaves it. Callers check the page's permitted schemes first; any thread.
Status open_uri(const std::string& uri);
// A mailto: link with only its addresses and its to, cc, bcc, subject and body fields (their names in
// any case), in their order; any other link unchanged.
std::string mail_link(std::string_view uri);
// Opens a local file with the default application for its type; any thread.
Status open_path(const std::filesystem::path& path);
// Whether the default application for the file could run it as a program: executables, scripts,
// desktop launchers, Java archives, Windows programs, installers and packages, and office documents with
// macros. Judged by the name and by the content, either sufficing. A file that cannot be read counts by its name alone.
bool runs_as_program(const std::filesystem::path& path);
// Shows the file selected in the file manager (org.freedesktop.FileManager1 on the session bus);
// without one, opens the folder that holds it; any thread.
Status show_in_folder(const std::filesystem::path& path);

}  // namespace vorlane::desktop
