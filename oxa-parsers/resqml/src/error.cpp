/*
 * Renders a ReadError as a one-line message and supplies the quoting that messages and debug text
 * share. What the name and expected texts of an error mean depends on its kind: a field name, the
 * offending input, or a finished message from a lower layer.
 */
#include "oxa/parsers/resqml/error.hpp"

#include <cstdio>

namespace oxa::parsers::resqml {

// Wraps the text in double quotes and escapes quotes, backslashes and control characters. Other
// bytes, including those from 0x80 up, pass unchanged, so UTF-8 text stays readable.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // unsigned copy prevents that.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string display(const ReadError& e) {
  using K = ReadError::Kind;
  switch (e.kind) {
    case K::MissingField: return "missing field `" + e.name + "`";
    case K::DuplicateField: return "duplicate field `" + e.name + "`";
    case K::InvalidType: return "invalid type: string " + quoted(e.name) + ", expected " + e.expected;
    case K::UnknownVariant: return "unknown variant `" + e.name + "`, expected " + e.expected;
    case K::UnexpectedStartTag:
      return "unexpected start tag `<" + e.name + ">`: the element holds a value, not elements";
    // Both UUID kinds carry a ready message in name; this one adds a prefix, UuidAlone prints it
    // bare.
    case K::Uuid: return "UUID parsing failed: " + e.name;
    case K::UuidAlone: return e.name;
    case K::UnknownDatasetStructure: return "Unknown dataset structure";
    case K::UnsupportedKDirection: return "Unsupported K-Direction: " + e.name;
    case K::ExpectParametricLines:
      return "Expect parametric_lines to be set when parameters are provided for a point geometry";
    case K::ExpectSupportingGeometry:
      return "Expect supporting_geometry to be set if no coordinates are provided for a point "
             "geometry";
    case K::InvalidSupportingGeometries:
      return "Invalid supporting geometries in Grid2DRepresentation";
    case K::ExpectSupportingRepresentation:
      return "Expect `SupportingRepresentation` field to exist";
    case K::NoOffsetFound: return "No offset found";
    case K::TooFewOffsets: return "Must have at least 2 offsets to make an array.";
    case K::ExpectZValues:
      return "Expect z_values to be set if no coordinates are provided for a point geometry";
    case K::UnknownMimeFormat: return "Unknown mime format";
    case K::IntegerEmpty: return "cannot parse integer from empty string";
    case K::IntegerInvalidDigit: return "invalid digit found in string";
    case K::IntegerTooLarge: return "number too large to fit in target type";
  }
  // Reached only when the kind matches no case above; it keeps the function from running off its
  // end.
  return "RESQML record error";
}

}  // namespace oxa::parsers::resqml
