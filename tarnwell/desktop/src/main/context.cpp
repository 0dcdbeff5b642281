/*
 * Builds the fixed application context: window settings, asset table, package data and a window
 * icon computed pixel by pixel. generate_context reads the package version with
 * parse_semantic_version, and main_window_title turns it back into text with to_string.
 */
#include "tarnwell/main/context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace tarnwell {

std::string to_string(const SemanticVersion& v) {
  std::string text = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  if (!v.pre_release.empty()) text += "-" + v.pre_release;
  if (!v.build.empty()) text += "+" + v.build;
  return text;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // Build data is cut off before the dash is sought, as it may contain dashes itself.
  // "1.2.3-rc.1+b-5" gives build "b-5", pre-release "rc.1" and the parts 1, 2 and 3.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    const auto digits = text.substr(0, end);
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;  // no leading zeros
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *parts[i]);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
    text = i < 2 ? text.substr(end + 1) : std::string_view{};
  }
  return v;
}

namespace {

// The window icon: a rounded dark-teal tile with a light profile curve
// across it, drawn here so the program carries no image file.
WindowIcon draw_window_icon() {
  WindowIcon icon;
  constexpr int n = WindowIcon::kSize;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      std::uint8_t* px = &icon.rgba[static_cast<std::size_t>((y * n + x) * 4)];
      const double cx = x + 0.5, cy = y + 0.5;
      // Distance from the pixel's centre to an inner rectangle set 3.5 in from each side; 0 inside
      // it.
      const double dx = std::max({3.5 - cx, cx - (n - 3.5), 0.0});
      const double dy = std::max({3.5 - cy, cy - (n - 3.5), 0.0});
      const double outside = std::sqrt(dx * dx + dy * dy) - 3.5;
      // Fades over one pixel at the rounded edge. The corner pixel has dx = dy = 3, so outside is
      // about 0.74 and alpha 0; its neighbour with dx = 2 gets about 0.39.
      const double alpha = std::clamp(0.5 - outside, 0.0, 1.0);
      // One full sine period between cx = 4 and n - 4, swinging between 10 and 22. Rows count
      // downwards, so a larger value lies lower in the picture.
      const double curve = 16.0 + 6.0 * std::sin((cx - 4.0) / (n - 8.0) * 2.0 * 3.14159265358979);
      const bool on_curve = std::abs(cy - curve) < 1.6 && cx > 4 && cx < n - 4;
      const bool below = cy > curve && cx > 4 && cx < n - 4 && cy < n - 4;
      px[0] = on_curve ? 240 : below ? 58 : 22;
      px[1] = on_curve ? 200 : below ? 130 : 84;
      px[2] = on_curve ? 90 : below ? 140 : 96;
      px[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  return icon;
}

}  // namespace

AppContext generate_context(AssetTable assets) {
  AppContext context;
  AppConfig& c = context.config;
  c.product_name = "OXA Tarnwell";
  c.identifier = "org.oxa.tarnwell";
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "OXA Tarnwell";
  main.width = 800;
  main.height = 600;
  c.windows.push_back(std::move(main));
  c.frontend_dist = "../frontend/dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.components.emplace("updater", nlohmann::json{{"active", false}});

  context.assets = assets;
  context.window_icon = draw_window_icon();

  const auto version = parse_semantic_version("3.18.1");
  // The text is a constant, so a failure is a programming mistake and is thrown, not returned.
  if (!version) throw std::logic_error("the package version does not parse");
  context.package = {"OXA Tarnwell", *version, "OXA", "A standalone app to mass import profiles to OXA", "tarnwell"};
  // The grant stays empty: the page may call no component command.
  context.authority = AccessAuthority{};
  return context;
}

std::string main_window_title(const AppContext& context) {
  // A version in the config wins over the package's "3.18.1".
  const std::string version = context.config.version.value_or(to_string(context.package.version));
  return fmt::format("OXA Tarnwell {}", version);
}

}  // namespace tarnwell
