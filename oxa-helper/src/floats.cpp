#include "oxa/helper/floats.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>

#include "oxa/helper/tracing.hpp"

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

// Shortest round-trip text in plain positional notation; NaN, inf, -inf.
// The shortest digits are laid out with zeros as needed: a large value that
// is not a whole number of those digits (1e23) still reads
// 100000000000000000000000, not its exact binary expansion.
template <class F>
void append_plain(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // "-d.ddde-ddd" at most.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits += mantissa.substr(2);  // past "d."
  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    const auto whole = static_cast<std::size_t>(exponent + 1);
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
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

void append_display_f64(std::string& out, double value) { append_plain(out, value); }
void append_display_f32(std::string& out, float value) { append_plain(out, value); }

std::string display_f64(double value) {
  std::string out;
  append_plain(out, value);
  return out;
}

bool float_greater_or_equal(double a, double b) {
  const double diff = a - b;
  tracing::event_with(tracing::Level::Trace, "oxa_helper::floats", [&] {
    // Numbers inserted into message texts take the plain form, as in the error messages.
    return fmt::format("diff: {}, cmp: {}", display_f64(diff), display_f64(kFloatCompareTolerance));
  });
  return diff + kFloatCompareTolerance > 0.0;
}

}  // namespace oxa::helper
