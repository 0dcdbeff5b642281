#pragma once
// Byte-level checks of text that every layer makes the same way.
#include <string>
#include <string_view>

namespace oxa::helper {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut at the end.
bool valid_utf8(std::string_view text);

// Only the shape of the sequences: a lead byte of one to four bytes and
// its continuation bytes. Overlong forms, surrogates and values up to
// 0x1FFFFF pass. For the few places whose inputs have always been taken
// by this rule; everything else asks valid_utf8.
bool valid_utf8_lax(std::string_view text);

// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case; other bytes must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// ASCII case folding, whatever the locale: only A-Z and a-z change, every
// other byte (UTF-8 sequences included) stays as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);

}  // namespace oxa::helper
