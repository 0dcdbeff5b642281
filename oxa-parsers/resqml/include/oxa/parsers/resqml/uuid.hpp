#pragma once
// UUIDs as 16 bytes, read from their text forms.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace oxa::parsers::resqml {

struct Uuid {
  // In the order of the hexadecimal pairs of the text form.
  std::array<std::uint8_t, 16> bytes{};

  // The hyphenated form in small letters.
  std::string to_string() const;
  auto operator<=>(const Uuid&) const = default;
};

// Reads the hyphenated form from the first 36 bytes of `text` (which must
// hold at least 36). The messages name the first fault: an invalid
// character and its position, then the group count, then a group length.
std::expected<Uuid, std::string> parse_hyphenated_uuid(std::string_view text);

// Reads any standard form: hyphenated, 32 digits, in braces, or as a URN.
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

}  // namespace oxa::parsers::resqml
