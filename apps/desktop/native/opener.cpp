/*
 * Passes links and files to other programs on the desktop, and judges which files could run as
 * programs. `open_path` and the fallback of `show_in_folder` both end in `open_uri`, which filters
 * mail links, tries GIO's default handler and then xdg-open. Both launches strip the variables
 * collected by `keep_from_opened`, a list without a lock that has to be filled before other
 * threads read it. `runs_as_program` only answers a question: nothing here calls it before
 * opening, so that check rests with the caller.
 */
#include "opener.h"

#include <gio/gio.h>

#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane::desktop {

// Builds the link anew from permitted fields instead of deleting unwanted ones, so an unknown
// field is dropped by default. For example, "mailto:a?attach=f&Subject=Hi&cc=b" becomes
// "mailto:a?Subject=Hi&cc=b".
std::string mail_link(std::string_view uri) {
  if (uri.size() < 7 || g_ascii_strncasecmp(uri.data(), "mailto:", 7) != 0) return std::string(uri);
  uri = uri.substr(0, uri.find('#'));
  const auto q = uri.find('?');
  std::string out(uri.substr(0, q));
  if (q == std::string_view::npos) return out;
  // Turns to '&' only once a field is kept, so dropped leading fields leave no stray separator.
  char sep = '?';
  auto query = uri.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Only the name is lowered for the comparison, and it is not percent-decoded: an escaped
    // spelling matches nothing and is dropped.
    std::string key(pair.substr(0, pair.find('=')));
    for (char& c : key) c = g_ascii_tolower(c);
    if (key == "to" || key == "cc" || key == "bcc" || key == "subject" || key == "body") {
      out += sep;
      out += pair;
      sep = '&';
    }
  }
  return out;
}

namespace {
std::vector<std::string>& kept_out() {
  // Allocated once and never destroyed, so threads still opening something during exit can read
  // it.
  static auto* names = new std::vector<std::string>;
  return *names;
}
}  // namespace

void keep_from_opened(std::string name) { kept_out().push_back(std::move(name)); }

Status open_uri(const std::string& link) {
  // The mail program would take what else a mail link names, such as a local file to attach.
  const std::string uri = mail_link(link);
  GError* err = nullptr;
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : kept_out()) g_app_launch_context_unsetenv(context, name.c_str());
  const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &err);
  g_object_unref(context);
  if (launched) return {};
  // Saved before `err` is cleared for reuse by the spawn; the final error then gives both reasons.
  std::string why = err ? err->message : "no application";
  g_clear_error(&err);
  // Without a desktop's handler database, xdg-open may still know one (argv, no shell).
  const gchar* argv[] = {"xdg-open", uri.c_str(), nullptr};
  // A copy of the environment: unsetting here leaves this process's own variables alone.
  gchar** env = g_get_environ();
  for (const auto& name : kept_out()) env = g_environ_unsetenv(env, name.c_str());
  const bool spawned = g_spawn_async(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                     nullptr, &err);
  g_strfreev(env);
  // Success means that xdg-open started, not that it found a handler.
  if (spawned) return {};
  if (err) why += std::string("; ") + err->message;
  g_clear_error(&err);
  return fail(Error::io("cannot open " + uri + ": " + why));
}

namespace {

std::string file_uri(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string text = uri;
  g_free(uri);
  g_object_unref(file);
  return text;
}

bool program_type(const char* type) {
  static constexpr const char* kPrograms[] = {
      // ELF programs, and the scripts (shell, Python, Perl, Ruby, JavaScript ...) the types derive from it.
      "application/x-executable", "application/x-sharedlib", "application/x-shellscript",
      "application/x-desktop", "application/x-java-archive", "application/x-java-jnlp-file",
      "application/x-ms-dos-executable", "application/x-msdownload", "application/vnd.microsoft.portable-executable",
      "application/x-msi", "application/x-ms-shortcut", "application/x-bat",
  };
  for (const char* program : kPrograms)
    if (g_content_type_is_a(type, program)) return true;
  return false;
}

// Installers and packages, and office documents whose macros run when opened, by their names: the
// system's type database may not know them, or call them archives or documents.
bool program_name(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {
      ".flatpakref", ".flatpakrepo", ".deb", ".rpm", ".snap", ".appimage", ".xpi", ".msi", ".docm", ".xlsm", ".pptm",
  };
  std::string lower(name);
  for (char& c : lower) c = g_ascii_tolower(c);
  for (auto suffix : kSuffixes)
    if (lower.ends_with(suffix)) return true;
  return false;
}

// Either half may be missing: a null `name` judges the bytes alone, null `data` the name alone.
bool guessed_program(const char* name, const char* data, size_t size) {
  char* type = g_content_type_guess(name, reinterpret_cast<const guchar*>(data), size, nullptr);
  const bool program = type && program_type(type);
  g_free(type);
  return program;
}

}  // namespace

Status open_path(const std::filesystem::path& path) { return open_uri(file_uri(path)); }

bool runs_as_program(const std::filesystem::path& path) {
  if (program_name(path.filename().string()) || guessed_program(path.filename().c_str(), nullptr, 0)) return true;
  // The content is guessed without the name, so a misleading extension cannot sway it. A file
  // shorter than the buffer fails the read, yet `gcount` still holds the bytes obtained.
  char head[4096];
  std::ifstream in(path, std::ios::binary);
  in.read(head, sizeof head);
  const auto got = in.gcount();
  return got > 0 && guessed_program(nullptr, head, static_cast<size_t>(got));
}

Status show_in_folder(const std::filesystem::path& path) {
  GError* err = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
    const std::string uri = file_uri(path);
    const gchar* uris[] = {uri.c_str(), nullptr};
    // A file manager started for the call may take a few seconds.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &err);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // The bus failure is discarded, since the result of opening the parent folder is what the caller
  // gets.
  g_clear_error(&err);
  return open_path(path.parent_path());
}

}  // namespace vorlane::desktop
