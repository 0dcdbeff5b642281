#pragma once
// The one error type of the RESQML record readers: every way in which an XML
// part fails to become a record, with its fixed text.
#include <cstdint>
#include <string>

#include "oxa/helper/report.hpp"

namespace oxa::parsers::resqml {

using helper::Report;
using helper::Result;

struct ReadError {
  enum class Kind : std::uint8_t {
    MissingField,        // "missing field `<name>`"
    DuplicateField,      // "duplicate field `<name>`"
    InvalidType,         // "invalid type: string \"<name>\", expected <expected>"
    UnknownVariant,      // "unknown variant `<name>`, expected <expected>"
    UnexpectedStartTag,  // a value element that holds an element named <name>
    Uuid,                // "UUID parsing failed: <name>"
    UuidAlone,           // the UUID parser's message <name> with nothing around it
    UnknownDatasetStructure,
    UnsupportedKDirection,  // "Unsupported K-Direction: <name>"
    ExpectParametricLines,
    ExpectSupportingGeometry,
    InvalidSupportingGeometries,
    ExpectSupportingRepresentation,
    NoOffsetFound,
    TooFewOffsets,
    ExpectZValues,
    UnknownMimeFormat,
    IntegerEmpty,
    IntegerInvalidDigit,
    IntegerTooLarge,
  };
  Kind kind{Kind::MissingField};
  std::string name;
  std::string expected;
};

std::string display(const ReadError& e);

// The text of an invalid-type message: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace oxa::parsers::resqml
