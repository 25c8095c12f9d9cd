// Attachments that could run as programs are shown in the file manager, never handed to their
// default application.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "opener.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vorlane::desktop {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The first line the test browser noted in `file`, once it has noted one ("" if it never does).
std::string first_line_noted(const fs::path& file) {
  if (!support::eventually([&] { return fs::exists(file) && fs::file_size(file) > 0; })) return {};
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(Opener, ProgramsAreKnownByNameOrByContent) {
  support::TempDir dir;
  const std::string elf("\x7f" "ELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x3e\x00", 20);
  struct Case {
    std::string name, content;
    bool program;
  } cases[] = {
      {"report.pdf", "%PDF-1.4\n% report\n", false},
      {"notes.txt", "see you at ten\n", false},
      {"photo.png", std::string("\x89PNG\r\n\x1a\n", 8), false},
      {"letter.docx", std::string("PK\x03\x04", 4), false},
      {"run.sh", "echo hello\n", true},
      {"launch.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c x\n", true},
      {"tool.jar", std::string("PK\x03\x04", 4), true},
      {"setup.exe", "MZ\x90", true},
      {"setup.msi", "x", true},
      {"build.py", "print(1)\n", true},
      {"invoice", elf, true},                      // no extension: the content tells
      {"invoice.pdf", elf, true},                  // either judge suffices
      {"readme", "#!/bin/sh\nrm -rf ~\n", true},
      // Installers, packages and documents with macros, whatever the type database calls them.
      {"app.flatpakref", "[Flatpak Ref]\n", true},
      {"repo.flatpakrepo", "[Flatpak Repo]\n", true},
      {"tool.deb", "!<arch>\n", true},
      {"tool.rpm", "\xed\xab\xee\xdb", true},
      {"tool.snap", "hsqs", true},
      {"Tool.AppImage", elf, true},
      {"addon.xpi", std::string("PK\x03\x04", 4), true},
      {"SETUP.MSI", "x", true},
      {"budget.xlsm", std::string("PK\x03\x04", 4), true},
      {"letter.docm", std::string("PK\x03\x04", 4), true},
      {"slides.pptm", std::string("PK\x03\x04", 4), true},
      {"budget.xlsx", std::string("PK\x03\x04", 4), false},
  };
  for (const auto& c : cases) {
    write(dir.path() / c.name, c.content);
    EXPECT_EQ(runs_as_program(dir.path() / c.name), c.program) << c.name;
  }
  EXPECT_TRUE(runs_as_program(dir.path() / "missing.sh"));
  EXPECT_FALSE(runs_as_program(dir.path() / "missing.pdf"));
}

TEST(Opener, MailLinksKeepOnlyTheirAddressesAndFields) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"mailto:a@example.com?attach=/home/me/.ssh/id_ed25519", "mailto:a@example.com"},
      {"MAILTO:a@example.com,b@example.com?Subject=Hi%20there&attach=%2Fetc%2Fpasswd&body=x%26y&CC=c@example.com"
       "&attachment=file:///etc/shadow&bcc=d@example.com&to=e@example.com&in-reply-to=%3Cx%3E#frag",
       "MAILTO:a@example.com,b@example.com?Subject=Hi%20there&body=x%26y&CC=c@example.com&bcc=d@example.com"
       "&to=e@example.com"},
      {"mailto:?attach=x&&body=", "mailto:?body="},
      {"https://example.com/?attach=x", "https://example.com/?attach=x"},
  };
  for (const auto& [link, kept] : cases) EXPECT_EQ(mail_link(link), kept) << link;
}

// org.freedesktop.FileManager1 on the session bus, served from a thread of its own; keeps what ShowItems
// was given.
class FakeFileManager {
 public:
  FakeFileManager() {
    std::promise<bool> owned;
    auto ready = owned.get_future();
    thread_ = std::thread([this, &owned] { serve(owned); });
    ok_ = ready.get();
  }
  ~FakeFileManager() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void serve(std::promise<bool>& owned) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* call, gpointer self) {
          auto* fm = static_cast<FakeFileManager*>(self);
          GVariantIter* uris = nullptr;
          g_variant_get(params, "(ass)", &uris, nullptr);
          const gchar* uri = nullptr;
          std::lock_guard lock(fm->mu_);
          while (g_variant_iter_next(uris, "&s", &uri)) fm->shown_.emplace_back(uri);
          g_variant_iter_free(uris);
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr, nullptr, {}};
    guint object = 0;
    bool named = false;
    if (bus) {
      object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                 &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 reply = 0;
        g_variant_get(r, "(u)", &reply);
        named = reply == 1;  // the primary owner
        g_variant_unref(r);
      }
    }
    loop_ = g_main_loop_new(context, FALSE);
    owned.set_value(named);
    if (named) g_main_loop_run(loop_);
    if (object) g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::string> shown_;
};

TEST(Opener, ShowsTheFileSelectedInTheFileManager) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  support::TempDir dir;
  const fs::path file = dir.path() / "run me.sh";
  write(file, "echo hello\n");
  FakeFileManager fm;
  ASSERT_TRUE(fm.ok());
  ASSERT_TRUE(show_in_folder(file));
  GFile* g = g_file_new_for_path(file.c_str());
  char* uri = g_file_get_uri(g);
  EXPECT_EQ(fm.shown(), std::vector<std::string>{uri});
  g_free(uri);
  g_object_unref(g);
}

TEST(Opener, WithoutAFileManagerOpensTheFolder) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  // The call runs in a process of its own (which desktop files the system knows is read once per
  // process), started afresh from this test: it finds the folder made here through the environment.
  std::optional<support::TempDir> made;
  const char* given = std::getenv("VL_OPENER_TEST_DIR");
  if (!given) setenv("VL_OPENER_TEST_DIR", made.emplace().path().c_str(), 1);
  const fs::path root = given ? fs::path(given) : made->path();
  const fs::path folder = root / "cache", opened = root / "opened", browser = root / "browser.sh";
  fs::create_directories(folder);
  fs::create_directories(root / "empty");
  write(folder / "run.sh", "echo hello\n");
  write(browser, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No application is known for folders: the system's opener falls back to $BROWSER, which notes what it
  // was given.
  EXPECT_EXIT(
      {
        for (const char* var : {"XDG_DATA_DIRS", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
          setenv(var, (root / "empty").c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
        // No file manager answers: a bus nobody listens on. The shared session bus may hold another
        // test's fake file manager, which would take this call.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
        setenv("BROWSER", browser.c_str(), 1);
        std::_Exit(show_in_folder(folder / "run.sh") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("VL_OPENER_TEST_DIR");
  EXPECT_EQ(first_line_noted(opened), "file://" + folder.string());
}

// A variable the shell sets for WebKit alone reaches no program a link opens. The call runs in a process
// of its own (see above), which finds the folder made here through the environment; with `handler` the
// system's database names the test browser, else xdg-open falls back to $BROWSER.
void opens_without_the_shells_own_variables(bool handler) {
  std::optional<support::TempDir> made;
  const char* given = std::getenv("VL_OPENER_TEST_DIR");
  if (!given) setenv("VL_OPENER_TEST_DIR", made.emplace().path().c_str(), 1);
  const fs::path root = given ? fs::path(given) : made->path();
  const fs::path opened = root / "opened", browser = root / "browser.sh";
  fs::create_directories(root / "data" / "applications");
  fs::create_directories(root / "config");
  write(browser, "#!/bin/sh\necho \"$1 ${VL_SHELL_ONLY:-unset} ${VL_KEPT:-unset}\" >> '" + opened.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  if (handler) {
    write(root / "data" / "applications" / "vl-test-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\nExec=" + browser.string() +
              " %u\nMimeType=x-scheme-handler/https;\n");
    write(root / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=vl-test-browser.desktop\n");
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
        setenv("BROWSER", browser.c_str(), 1);
        setenv("VL_SHELL_ONLY", "1", 1);
        setenv("VL_KEPT", "1", 1);
        keep_from_opened("VL_SHELL_ONLY");
        std::_Exit(open_uri("https://example.com/a") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("VL_OPENER_TEST_DIR");
  EXPECT_EQ(first_line_noted(opened), "https://example.com/a unset 1");
}

TEST(Opener, TheHandlerOpensWithoutTheShellsOwnVariables) { opens_without_the_shells_own_variables(true); }
TEST(Opener, XdgOpenOpensWithoutTheShellsOwnVariables) { opens_without_the_shells_own_variables(false); }

}  // namespace
}  // namespace vorlane::desktop
