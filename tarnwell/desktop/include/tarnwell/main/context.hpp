#pragma once
// The application context the shell is built from: identity, the one window,
// security settings, the embedded page, the window icon, component settings
// and the access rules. Every value is fixed when the program is built.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnwell/main/assets.hpp"
#include "tarnwell/main/permissions.hpp"

namespace tarnwell {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
std::string to_string(const SemanticVersion& version);
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

struct WindowConfig {
  std::string label;
  std::string url;  // page path in the asset table
  std::string title;
  double width = 0;
  double height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool file_drop_enabled = true;
  bool use_https_scheme = false;
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::optional<std::string> fixed_webview_runtime_folder;  // none: the system's runtime
};

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::optional<std::string> version;  // none: the package version serves
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool with_global_script_interface = true;
  std::string frontend_dist;
  std::optional<std::string> dev_url;
  BundleConfig bundle;
  std::map<std::string, nlohmann::json> components;
};

// A 32 x 32 RGBA image, rows from the top.
struct WindowIcon {
  static constexpr int kSize = 32;
  std::array<std::uint8_t, kSize * kSize * 4> rgba{};
};

struct AppContext {
  AppConfig config;
  AssetTable assets;
  WindowIcon window_icon;
  PackageInfo package;
  AccessAuthority authority;
};

// Reads no file and no environment: the same result on every run.
AppContext generate_context(AssetTable assets);

// "OXA Tarnwell 3.18.1": the window title the set-up hook gives "main".
std::string main_window_title(const AppContext& context);

}  // namespace tarnwell
