#pragma once
// The package's content-type list and the parsed content type of a part.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/parsers/resqml/error.hpp"

namespace oxa::parsers::resqml {

// All three present for a RESQML content type, all absent for any other.
struct ContentType {
  std::optional<std::uint8_t> _resqml_major_version;
  std::optional<std::uint8_t> _resqml_minor_version;
  std::optional<std::string> object_type;
  bool operator==(const ContentType&) const = default;
};

// XML: @PartName, @ContentType.
struct Override {
  std::string part_name;
  ContentType content_type;
  bool operator==(const Override&) const = default;
};

// XML: Override (at least one).
struct Types {
  std::vector<Override> overrides;
  bool operator==(const Types&) const = default;
};

// Splits at ";": "application/x-resqml+xml", then the version after its
// first eight bytes, then the object type after its first five.
std::expected<ContentType, ReadError> parse_content_type(std::string_view text);

// Reads "[Content_Types].xml".
Result<Types> read_content_types(std::string_view document);
Result<Types> read_content_types(std::istream& part);

std::string debug(const ContentType& c);
std::string debug(const Override& o);

}  // namespace oxa::parsers::resqml
