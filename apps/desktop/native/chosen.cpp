/*
 * Turns local paths into opaque handles that the page can hold in place of the paths, and keeps
 * the process-wide table that maps them back. The chooser runs its dialog on the main loop while
 * the calling worker waits on a future; the picked paths then go through the same checks as any
 * other list. Each path is opened and measured first, and handles are registered only once the
 * whole list has passed. One mutex guards the table, so lookups and registrations may come from
 * different threads.
 */
#include "chosen.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <future>
#include <mutex>
#include <random>
#include <unordered_map>
#include <utility>

#include "bridge.h"
#include "types/records.h"
#include "windows.h"

namespace vorlane::desktop {

namespace {

// Entries are added but never removed, so a handle can be looked up repeatedly until the process
// ends.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::string> paths;  // handle -> path
};
Registry& registry() {
  static Registry r;
  return r;
}

// 128 random bits: a handle cannot be guessed from another.
std::string new_handle() {
  // A lock of its own: choose_paths already holds the registry's mutex when it calls this, and
  // taking that one again would deadlock.
  static std::mutex mu;
  static std::random_device rd;
  std::lock_guard lock(mu);
  std::string out = "chosen-";
  for (int i = 0; i < 4; ++i) {
    char hex[9];
    // Zero-padded to eight digits, so a draw of 0x2a gives 0000002a and each handle has 32 hex
    // digits after its prefix.
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rd()));
    out += hex;
  }
  return out;
}

std::string display_name(const std::string& path) {
  gchar* name = g_filename_display_basename(path.c_str());
  std::string s(name);
  g_free(name);
  return s;
}

std::string reason_of(int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = g_ascii_tolower(why[0]);
  return why;
}

// The size of the regular file at `path` that this process may read, or why it cannot be attached.
std::expected<std::int64_t, std::string> readable_size(const std::string& path) {
  // Non-blocking: a FIFO opened for reading would wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(reason_of(errno));
  struct stat st {};
  // errno is saved before close, which may overwrite it.
  const int err = ::fstat(fd, &st) != 0 ? errno : 0;
  ::close(fd);
  if (err) return std::unexpected(reason_of(err));
  if (S_ISDIR(st.st_mode)) return std::unexpected("it is a folder");
  if (!S_ISREG(st.st_mode)) return std::unexpected("it is not a regular file");
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

ChosenFiles choose_paths(const std::vector<std::string>& paths) {
  ChosenFiles out;
  for (const auto& path : paths) {
    std::string name = display_name(path);
    const auto size = readable_size(path);
    // Returning here leaves no handle behind for the files that passed earlier.
    if (!size) return {{}, name + " could not be read: " + size.error()};
    if (*size > kAttachmentLimit) return {{}, too_large_text(name)};
    out.files.push_back({{}, std::move(name), *size});
  }
  std::lock_guard lock(registry().mu);
  // The first loop pushed one file per path, so index i names the same file in both lists.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out.files[i].handle = new_handle();
    registry().paths.emplace(out.files[i].handle, paths[i]);
  }
  return out;
}

std::optional<std::string> chosen_path(std::string_view handle) {
  std::lock_guard lock(registry().mu);
  const auto it = registry().paths.find(std::string(handle));
  if (it == registry().paths.end()) return std::nullopt;
  return it->second;
}

ChosenFiles run_file_chooser() {
  struct Ask {
    std::vector<std::string> paths;
    std::promise<std::vector<std::string>> done;
  };
  auto* ask = new Ask;
  // Taken before the job is queued: the destroy handler deletes ask, which must not be touched
  // from here once the main loop has it.
  auto answer = ask->done.get_future();
  on_main_loop(
      [](gpointer data) -> gboolean {
        GtkWidget* d = gtk_file_chooser_dialog_new("Attach files", find_window("main"), GTK_FILE_CHOOSER_ACTION_OPEN,
                                                   "_Cancel", GTK_RESPONSE_CANCEL, "_Attach", GTK_RESPONSE_ACCEPT,
                                                   nullptr);
        gtk_window_set_role(GTK_WINDOW(d), "chooser");
        gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), TRUE);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
        gtk_window_set_modal(GTK_WINDOW(d), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
        g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer p) {
                           // Any other response leaves the list empty, which ends as a result with
                           // neither files nor an error.
                           if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                             for (GSList* f = files; f; f = f->next)
                               static_cast<Ask*>(p)->paths.emplace_back(static_cast<const char*>(f->data));
                             g_slist_free_full(files, g_free);
                           }
                           gtk_widget_destroy(GTK_WIDGET(dialog));
                         }),
                         data);
        // However the dialog goes (answered, or with its window at exit), the waiting worker is told once.
        g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                           auto* a = static_cast<Ask*>(p);
                           a->done.set_value(std::move(a->paths));
                           delete a;
                         }),
                         data);
        gtk_widget_show(d);
        return G_SOURCE_REMOVE;
      },
      ask);
  // On the main thread this wait would never end, since the dialog needs that thread's loop.
  return choose_paths(answer.get());
}

}  // namespace vorlane::desktop
