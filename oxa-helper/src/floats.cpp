#include "oxa/helper/floats.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace oxa::helper {
namespace {

template <class F>
void append_debug(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  const F magnitude = std::fabs(value);
  const bool exponent = magnitude >= F(1e16) || (magnitude != 0 && magnitude < F(1e-4));
  char buf[64];
  if (exponent) {
    // to_chars writes "1.5e-05" / "1e+16"; the debug form has "1.5e-5" / "1e16".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    const auto e = text.find('e');
    out.append(text.substr(0, e + 1));
    std::string_view exp = text.substr(e + 1);
    if (exp.front() == '-') {
      out += '-';
      exp.remove_prefix(1);
    } else if (exp.front() == '+') {
      exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out.append(exp);
    return;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  if (text.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace

void append_debug_f64(std::string& out, double value) { append_debug(out, value); }
void append_debug_f32(std::string& out, float value) { append_debug(out, value); }

std::string debug_f64(double value) {
  std::string out;
  append_debug(out, value);
  return out;
}

std::string debug_f32(float value) {
  std::string out;
  append_debug(out, value);
  return out;
}

std::string display_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, end);
}

}  // namespace oxa::helper
