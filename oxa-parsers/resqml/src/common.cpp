/*
 * Reads the content types part of a package and splits each content type string into a RESQML
 * version and an object type. The document is read into Types, whose Override entries each run
 * their ContentType attribute through parse_content_type. That function works on views into the
 * given text and copies only the object type into its result. Types of other formats are not
 * faults: they come back as an empty ContentType. The debug functions render the same records as
 * text.
 */
#include "oxa/parsers/resqml/common.hpp"

#include <vector>

#include "element_readers.hpp"

namespace oxa::parsers::resqml {
namespace {

// The result has at least one segment, even for empty text, so callers may read the first without
// a check. A trailing separator gives a final empty segment: "2." becomes "2" and "". The segments
// are views and must not outlive the text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      segments.push_back(text.substr(start));
      return segments;
    }
    segments.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// In UTF-8 the bytes after the first of a character have the top bits 10, hence the mask 0xC0 and
// the value 0x80.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The segment after its first `skip` bytes, unless they end inside a character.
std::optional<std::string_view> after(std::string_view segment, std::size_t skip) {
  if (segment.size() < skip) return std::nullopt;
  if (segment.size() > skip && continuation_byte(segment[skip])) return std::nullopt;
  return segment.substr(skip);
}

// Decimal digits after an optional "+", read left to right up to the first fault.
std::expected<std::uint8_t, ReadError> parse_u8(std::string_view s) {
  using K = ReadError::Kind;
  // Empty text and a lone "+" are told apart: the first is IntegerEmpty, the second
  // IntegerInvalidDigit.
  if (s.empty()) return detail::fail(K::IntegerEmpty);
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return detail::fail(K::IntegerInvalidDigit);
  }
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return detail::fail(K::IntegerInvalidDigit);
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so "300x" is reported as too large before the "x" is seen, and
    // the value never grows past 2559, far from overflow.
    if (value > 255) return detail::fail(K::IntegerTooLarge);
  }
  return static_cast<std::uint8_t>(value);
}

std::string optional_text(const std::optional<std::uint8_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

// Works through "application/x-resqml+xml;version=2.0;type=obj_X" by position: 8 bytes are dropped
// from the second segment, leaving "2.0", and 5 from the third, leaving "obj_X". The dropped bytes
// are counted, not compared. Segments past the third and version parts past the second are
// ignored.
std::expected<ContentType, ReadError> parse_content_type(std::string_view text) {
  using K = ReadError::Kind;
  auto segments = split(text, ';');
  if (segments[0] != "application/x-resqml+xml") return ContentType{};
  if (segments.size() < 2) return detail::fail(K::UnknownMimeFormat);
  auto version = after(segments[1], 8);
  if (!version) return detail::fail(K::UnknownMimeFormat);
  if (segments.size() < 3) return detail::fail(K::UnknownMimeFormat);
  auto object_type = after(segments[2], 5);
  if (!object_type) return detail::fail(K::UnknownMimeFormat);
  auto parts = split(*version, '.');
  // The major number is parsed before the minor is looked for, so the version "x" gives an invalid
  // digit while "2" alone gives UnknownMimeFormat.
  auto major = parse_u8(parts[0]);
  if (!major) return std::unexpected(std::move(major.error()));
  if (parts.size() < 2) return detail::fail(K::UnknownMimeFormat);
  auto minor = parse_u8(parts[1]);
  if (!minor) return std::unexpected(std::move(minor.error()));
  return ContentType{*major, *minor, std::string(*object_type)};
}

std::string debug(const ContentType& c) {
  return "ContentType { _resqml_major_version: " + optional_text(c._resqml_major_version) +
         ", _resqml_minor_version: " + optional_text(c._resqml_minor_version) +
         ", object_type: " + (c.object_type ? "Some(" + quoted(*c.object_type) + ")" : "None") +
         " }";
}

std::string debug(const Override& o) {
  return "Override { part_name: " + quoted(o.part_name) +
         ", content_type: " + debug(o.content_type) + " }";
}

namespace detail {

// A content type that cannot be parsed fails the whole Override, and through read_element<Types>
// the whole part.
template <>
Read<Override> read_element<Override>(xml::Element element) {
  static constexpr Field fields[] = {{"@PartName"}, {"@ContentType"}};
  Override o;
  auto on_item = [&](std::size_t i, const Item& it) -> Status {
    if (i == 0) return assign(o.part_name, text_of(it));
    auto text = text_of(it);
    if (!text) return std::unexpected(std::move(text.error()));
    return assign(o.content_type, parse_content_type(*text));
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return o;
}

template <>
Read<Types> read_element<Types>(xml::Element element) {
  static constexpr Field fields[] = {{"Override", Presence::List}};
  Types t;
  auto on_item = [&](std::size_t, const Item& it) -> Status {
    auto o = nested<Override>(it);
    if (!o) return std::unexpected(std::move(o.error()));
    t.overrides.push_back(std::move(*o));
    return {};
  };
  if (auto st = read_fields(element, fields, on_item); !st) return std::unexpected(st.error());
  return t;
}

}  // namespace detail

Result<Types> read_content_types(std::string_view document) {
  return detail::read_part<Types>(document);
}

// Drains the stream first and then parses the buffer; a read failure is returned before any
// parsing starts.
Result<Types> read_content_types(std::istream& part) {
  auto bytes = helper::xml::read_all(part);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return read_content_types(*bytes);
}

}  // namespace oxa::parsers::resqml
