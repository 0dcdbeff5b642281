#pragma once
// Reading legacy VTK files through a byte source or by path.
#include <expected>
#include <filesystem>

#include "vav_id/byte_source.hpp"
#include "vav_id/error.hpp"
#include "vav_id/model/document.hpp"
#include "vav_id/parser/legacy.hpp"

namespace vav_id {

// Parses the source's bytes as a legacy VTK file; the source is released
// before this returns. A parse failure is VtkError::Parse. The document has
// no file path.
std::expected<model::VtkDocument, VtkError> parse_legacy_file(ByteSource source);

// A legacy file read with its largest binary lists held in its bytes
// (parser::parse_legacy_bytes_holding), which the file keeps.
struct HeldLegacyFile {
  ByteSource source;
  parser::HeldDocument parsed;
};
std::expected<HeldLegacyFile, VtkError> parse_legacy_file_holding(ByteSource source);

// Opens `path` and parses it as above; a failure to open or read it is
// VtkError::IO.
std::expected<model::VtkDocument, VtkError> read_legacy_file(const std::filesystem::path& path);

}  // namespace vav_id
