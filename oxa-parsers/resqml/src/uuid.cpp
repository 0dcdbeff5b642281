/*
 * Converts UUIDs between text and 16 bytes. The parsers check the characters and the layout first
 * and only then call from_digits, which does no checking of its own. Failures come back as plain
 * message strings, to which a caller may add its own context.
 */
#include "oxa/parsers/resqml/uuid.hpp"

namespace oxa::parsers::resqml {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole character that begins at `pos`, for the message.
std::string_view character_at(std::string_view text, std::size_t pos) {
  auto c = static_cast<unsigned char>(text[pos]);
  // In UTF-8 the lead byte tells the length: 0xC3 starts a two-byte character. A stray
  // continuation byte counts as one, and substr stops at the end of the text.
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return text.substr(pos, len);
}

std::string invalid_character(std::string_view text, std::size_t pos) {
  return "invalid character: found `" + std::string(character_at(text, pos)) + "` at " +
         std::to_string(pos);
}

// Needs 32 hex digits, already checked. Each pair makes one byte: "2f" gives 2 * 16 + 15 = 47.
Uuid from_digits(std::string_view digits) {
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i)
    u.bytes[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  return u;
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// Needs at least 36 characters and reads the UUID from the first 36. A bad character is reported
// before a wrong number of hyphens, and that before a misplaced hyphen.
std::expected<Uuid, std::string> parse_hyphenated_uuid(std::string_view text) {
  std::string_view t = text.substr(0, 36);
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A character that begins here but ends beyond the 36 bytes is invalid too.
    if (t[i] == '-') ++hyphens;
    else if (hex_value(t[i]) < 0) return std::unexpected(invalid_character(text, i));
  }
  if (hyphens != 4)
    return std::unexpected("invalid group count: expected 5, found " + std::to_string(hyphens + 1));
  // Four hyphens at the right places leave 36 - 24 = 12 characters for the last group, so the loop
  // checks just the first four. A first hyphen at index 7 reports group 0, expected 8, found 7.
  static constexpr std::size_t starts[] = {0, 9, 14, 19, 24};
  static constexpr std::size_t lengths[] = {8, 4, 4, 4, 12};
  std::size_t group = 0;
  for (std::size_t i = 0; i < t.size() && group < 4; ++i) {
    if (t[i] != '-') continue;
    if (i != starts[group] + lengths[group])
      return std::unexpected("invalid group length in group " + std::to_string(group) +
                             ": expected " + std::to_string(lengths[group]) + ", found " +
                             std::to_string(i >= starts[group] ? i - starts[group] : 0));
    ++group;
  }
  std::string digits;
  for (char c : t)
    if (c != '-') digits += c;
  return from_digits(digits);
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      for (std::size_t i = 0; i < 32; ++i)
        if (hex_value(text[i]) < 0) return std::unexpected(invalid_character(text, i));
      return from_digits(text);
    case 36: return parse_hyphenated_uuid(text);
    case 38:
      if (text.front() == '{' && text.back() == '}') {
        // Positions in an inner message count from after the brace, not from the start of the
        // text.
        auto inner = parse_hyphenated_uuid(text.substr(1, 36));
        if (!inner) return std::unexpected("in braces: " + inner.error());
        return inner;
      }
      break;
    case 45:
      if (text.starts_with("urn:uuid:")) {
        auto inner = parse_hyphenated_uuid(text.substr(9));
        if (!inner) return std::unexpected("after urn:uuid: " + inner.error());
        return inner;
      }
      break;
    default: break;
  }
  return std::unexpected(
      "invalid length: expected 32, 36, 38 (in braces) or 45 (as a URN) characters, found " +
      std::to_string(text.size()));
}

}  // namespace oxa::parsers::resqml
