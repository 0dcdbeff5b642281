#pragma once
// Shortest round-trip digits of a float, split for our own spellings.
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace nubo::segy::detail {

struct Digits {
  bool negative{};
  std::string digits;  // significant digits, no point
  int exponent{};      // of the first digit
};

template <class F>
Digits shortest_digits(F value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') d.digits += *p;
  if (p < r.ptr) {
    ++p;
    if (*p == '+') ++p;
    std::from_chars(p, r.ptr, d.exponent);
  }
  return d;
}

// Plain decimal spelling of digits; `point_zero` adds ".0" to whole numbers.
inline std::string plain_digits(const Digits& d, bool point_zero) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    if (n <= d.exponent + 1) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
      if (point_zero) out += ".0";
    } else {
      out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

}  // namespace nubo::segy::detail
