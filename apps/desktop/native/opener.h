#pragma once
// Hands a URL or a file to the system's default application.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace vorlane::desktop {

// Opens `uri` with the default application for its scheme (no shell is involved). Callers check
// the page's permitted schemes first; any thread.
Status open_uri(const std::string& uri);
// Opens a local file with the default application for its type; any thread.
Status open_path(const std::filesystem::path& path);

}  // namespace vorlane::desktop
