// The windows' pieces that need no running app: the error dialog's content, the renderer check, and the
// name an instance owns its profile folder under.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include "media_data.h"
#include "windows.h"

namespace vorlane::desktop {
namespace {

void collect_labels(GtkWidget* w, std::vector<std::string>& out) {
  if (GTK_IS_LABEL(w)) out.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
  if (GTK_IS_CONTAINER(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c; c = c->next) collect_labels(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

TEST(ErrorDialog, ShowsTheTextWithItsHeadlineAndAClose) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
  const std::string text = "database error: file is not a database";
  GtkWidget* d = error_dialog(nullptr, text);
  std::vector<std::string> labels;
  collect_labels(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d)), labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"Vorlane cannot open its profile", text}));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(d)));
  EXPECT_STREQ(gtk_window_get_role(GTK_WINDOW(d)), "error");
  EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_CLOSE), nullptr);
  gtk_widget_destroy(d);
}

TEST(Renderer, SoftwareRasterisersAreTold) {
  for (const char* soft : {"llvmpipe (LLVM 15.0.7, 256 bits)", "softpipe", "Software Rasterizer",
                           "Mesa X11 swrast", ""})
    EXPECT_TRUE(software_renderer(soft)) << soft;
  for (const char* hard : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15)",
                           "NVIDIA GeForce RTX 3060/PCIe/SSE2"})
    EXPECT_FALSE(software_renderer(hard)) << hard;
}

// WebKit carries the extension's data to the web process as printed text, parsed there before any page
// loads: the media come back byte for byte, and the text stays near the size of the bytes (bytes printed
// as numbers made it six times larger and held the first page back).
TEST(MediaData, SurvivesPrintAndParseAtTheSizeOfItsBytes) {
  std::string video(200'000, '\0');
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>((i * 131) ^ (i >> 7));
  const std::string empty;
  const MediaFile files[] = {{"/startup.mp4", video.data(), video.size()}, {"/silence.ogg", empty.data(), 0},
                             {nullptr, nullptr, 0}};
  GVariant* sent = g_variant_ref_sink(media_to_variant(files));
  gchar* text = g_variant_print(sent, TRUE);
  EXPECT_LT(std::string_view(text).size(), video.size() * 3 / 2);
  GVariant* got = g_variant_parse(nullptr, text, nullptr, nullptr, nullptr);
  ASSERT_NE(got, nullptr);
  GHashTable* media = media_from_variant(got);
  EXPECT_EQ(g_hash_table_size(media), 2u);
  for (const MediaFile* f = files; f->path; ++f) {
    auto* bytes = static_cast<GBytes*>(g_hash_table_lookup(media, f->path));
    ASSERT_NE(bytes, nullptr) << f->path;
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), std::string(static_cast<const char*>(f->data), f->size))
        << f->path;
  }
  g_hash_table_unref(media);
  g_variant_unref(got);
  g_free(text);
  g_variant_unref(sent);
  // Anything else (an older shell's a{say}, nothing) serves no media rather than failing.
  GHashTable* none = media_from_variant(nullptr);
  EXPECT_EQ(g_hash_table_size(none), 0u);
  g_hash_table_unref(none);
}

// A renderer is kept only for the key it was found under: another display, driver setting or boot reads
// nothing, and a probe that finds another renderer replaces it.
TEST(Renderer, KeptForItsKeyOnly) {
  namespace fs = std::filesystem;
  const fs::path file = fs::temp_directory_path() / ("vl-renderer-" + std::to_string(::getpid())) / "sub" / "gl-renderer";
  const std::string key = gl_renderer_key();
  ASSERT_FALSE(key.empty()) << "the boot id names this boot";
  EXPECT_EQ(kept_gl_renderer(file, key), std::nullopt) << "nothing kept yet";
  keep_gl_renderer(file, key, "llvmpipe (LLVM 15.0.6, 256 bits)");
  EXPECT_EQ(kept_gl_renderer(file, key), "llvmpipe (LLVM 15.0.6, 256 bits)");
  keep_gl_renderer(file, key, "");
  EXPECT_EQ(kept_gl_renderer(file, key), "") << "no GL at all is kept too";

  const char* display = std::getenv("DISPLAY");
  const std::string was = display ? display : "";
  setenv("DISPLAY", (was + "9").c_str(), 1);
  const std::string other = gl_renderer_key();
  if (display) setenv("DISPLAY", was.c_str(), 1);
  else unsetenv("DISPLAY");
  EXPECT_NE(other, key);
  EXPECT_EQ(kept_gl_renderer(file, other), std::nullopt);
  for (const std::string& half : {key.substr(0, key.size() / 2), key + "gpu=card1\n", std::string()})
    EXPECT_EQ(kept_gl_renderer(file, half), std::nullopt) << half;
  keep_gl_renderer(file, "", "softpipe");
  EXPECT_EQ(kept_gl_renderer(file, key), "") << "an empty key keeps nothing";
  fs::remove_all(file.parent_path().parent_path());
}

TEST(Instance, OneNamePerFolderValidOnTheBus) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vl-instance-" + std::to_string(::getpid()));
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  const std::string a = instance_name(dir / "a");
  EXPECT_TRUE(g_application_id_is_valid(a.c_str())) << a;
  EXPECT_EQ(instance_name(dir / "b" / ".." / "a"), a);
  EXPECT_EQ(instance_name(dir / "a" / ""), a);
  EXPECT_NE(instance_name(dir / "b"), a);
  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_EQ(instance_name(dir / "link"), a);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorlane::desktop
