#pragma once
// Byte-level checks of text that every layer makes the same way.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace oxa::helper {

// UTF-8 as Unicode defines it (no overlong forms, no surrogates, nothing
// above U+10FFFF), one sequence at a time.
struct Utf8Sequence {
  // The bytes it takes: all of a well-formed sequence; of an ill-formed one
  // the longest start that could still begin a well-formed sequence (at
  // least one byte), which a lossy reading turns into one U+FFFD.
  std::size_t length = 0;
  char32_t code_point = 0;  // 0 when ill-formed
  bool well_formed = false;
  // Ill-formed only because the text ends inside it: more bytes may complete it.
  bool cut = false;
};
// The sequence at the start of `text`, which must not be empty.
Utf8Sequence decode_utf8(std::string_view text);

// The first ill-formed sequence of a text.
struct Utf8Fault {
  std::size_t at = 0;      // everything before it is well-formed
  std::size_t length = 0;  // as in Utf8Sequence
  bool cut = false;        // the text ends inside it
};
// Nothing when the whole of `text` is well-formed UTF-8.
std::optional<Utf8Fault> first_utf8_fault(std::string_view text);

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no sequence cut at the end.
bool is_valid_utf8(std::string_view text);

// Whether `text` only has the shape of UTF-8: a lead byte of one to four
// bytes and its continuation bytes. Overlong forms, surrogates and values
// up to 0x1FFFFF pass. For the few places whose inputs have always been
// taken by this rule; everything else asks is_valid_utf8.
bool is_lax_utf8(std::string_view text);

// `bytes` as UTF-8 text: each ill-formed sequence (as decode_utf8 bounds
// it, the practice Unicode recommends) becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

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
