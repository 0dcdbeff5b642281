#pragma once
// The GOCAD reader: one call reads one object of a GOCAD ASCII file, the
// whole file or the byte range the header listing reported for it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::gocad {

class GocadParser final : public SinkReader {
 public:
  std::optional<std::uint64_t> read_offset_start;
  // Inclusive: the byte at this offset is still read.
  std::optional<std::uint64_t> read_offset_end;
  std::vector<CrossParseRequest> crossparse_properties;
  // The feature class's z axis; Any checks nothing.
  ZAxisKind temporal_z_axis = ZAxisKind::Spatial;

  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

}  // namespace oxa::parsers::gocad
