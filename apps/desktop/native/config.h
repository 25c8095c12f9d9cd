#pragma once
// The application configuration compiled into the executable.
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::desktop {

inline constexpr std::string_view kProductName = "Vorlane";
inline constexpr std::string_view kVersion = "0.1.1";
inline constexpr std::string_view kPackageName = "vorlane-desktop";
// Names the per-user data folder ($XDG_DATA_HOME/<id>) that holds the profile.
inline constexpr std::string_view kAppId = "app.vorlane.desktop";
// The pages' origin: the shell's own URL scheme and host.
inline constexpr std::string_view kScheme = "vorlane";
inline constexpr std::string_view kOrigin = "vorlane://app";

struct WindowEntry {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = std::string(kProductName);
  int width = 1200, height = 800;
  int min_width = 720, min_height = 480;
  bool centred = true;
  bool resizable = true;
  bool visible = false;
};

struct AppConfig {
  std::vector<WindowEntry> windows{WindowEntry{}};
};

// Whether the page may hand this URL to the system's default application.
inline bool opener_allows(std::string_view url) {
  // The opener takes C strings: a URL with a NUL would be opened cut short.
  if (url.find('\0') != std::string_view::npos) return false;
  for (std::string_view p : {"mailto:", "tel:", "http://", "https://"})
    if (url.starts_with(p)) return true;
  return false;
}

// Whether a URL lies in the application's own origin.
inline bool is_app_url(std::string_view url) {
  return url.starts_with(kOrigin) && (url.size() == kOrigin.size() || url[kOrigin.size()] == '/');
}

}  // namespace vorlane::desktop
