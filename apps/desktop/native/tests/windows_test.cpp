// The windows' pieces that need no running app: the error dialog's content, the renderer check, and the
// name an instance owns its profile folder under.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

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
