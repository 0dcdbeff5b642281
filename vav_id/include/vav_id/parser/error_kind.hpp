#pragma once
// The kinds of failure of the legacy reader.
#include <cstdint>
#include <string_view>

namespace vav_id::parser {

enum class ParseErrorKind : std::uint8_t {
  Tag,       // a keyword, type word or literal is not where it is due
  Digit,     // a number is not there, does not fit its width, or a list runs short
  MapOpt,    // a real number the conversion refuses; an invalid cell type code
  MapRes,    // a name or the title is not UTF-8
  IsNot,     // a name or the title is empty
  Eof,       // a line should end and does not
  CrLf,      // a METADATA line without its line end
  Switch,    // points or coordinates of a type other than float or double
  Complete,  // the input ended where more was needed
  Many0,     // an attribute consumed nothing
  ManyMN,    // a field array or a value consumed nothing
  Verify,    // a cell list in the offsets form whose offsets do not fit its connectivity
};

// The kind's name; also its display text and debug form.
std::string_view parse_error_kind_name(ParseErrorKind kind) noexcept;

}  // namespace vav_id::parser
