#pragma once
// The legacy VTK reader: the bytes of a legacy file (ASCII, or BINARY with
// big-endian values) become a document in one pass.
#include <cstdint>
#include <expected>
#include <span>

#include "vav_id/model/document.hpp"
#include "vav_id/parser/error_kind.hpp"

namespace vav_id::parser {

// Reads a whole legacy file. Gives the document, or the kind of the failure
// (`Complete` when the input ended where more was needed). Text after the
// data set's last part is ignored, except inside a POINT_DATA or CELL_DATA
// section, where anything that is not an attribute, a section or a METADATA
// block is refused. Cell lists in the offsets form are checked and stored
// without their leading 0.
std::expected<model::VtkDocument, ParseErrorKind> parse_legacy_bytes(std::span<const std::uint8_t> bytes);

}  // namespace vav_id::parser
