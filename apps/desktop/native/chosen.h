#pragma once
// Files the user chose in this session: in the shell's own file chooser or by dropping them on the window.
// The page is told of each by an opaque handle and attaches what a handle names; a path the page names
// itself is refused, so script in the page can never mail away a file the user did not pick.
//
// Usage:
//
//   ChosenFiles got = choose_paths({"/home/me/a.pdf"});   // {"files":[{"handle","filename","size"}],"error"}
//   std::optional<std::string> path = chosen_path(got.files[0].handle);
//   ChosenFiles picked = run_file_chooser();              // a worker thread, never the main one
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "types/json.h"

namespace vorlane::desktop {

struct ChosenFile {
  std::string handle;
  std::string filename;  // valid UTF-8 whatever bytes the name holds
  std::int64_t size = 0;
  static constexpr auto fields() {
    return std::tuple{field("handle", &ChosenFile::handle), field("filename", &ChosenFile::filename),
                      field("size", &ChosenFile::size)};
  }
};

// All of the files or none: when one cannot be attached, `files` is empty and `error` names it.
struct ChosenFiles {
  std::vector<ChosenFile> files;
  std::optional<std::string> error;
  static constexpr auto fields() {
    return std::tuple{field("files", &ChosenFiles::files), field("error", &ChosenFiles::error)};
  }
};

// Hands out a handle for each file, which is looked at but not read. A file that is not a readable regular
// file gives "{name} could not be read: {reason}", one past the attachment limit "{name} is larger than
// 25 MB".
ChosenFiles choose_paths(const std::vector<std::string>& paths);
// The path a handle of this process names; none for any other text.
std::optional<std::string> chosen_path(std::string_view handle);
// The shell's file chooser over the main window, several files at once: answers the files once the user
// has chosen, none when they cancel. Blocks until then: call it on a worker.
ChosenFiles run_file_chooser();

}  // namespace vorlane::desktop
