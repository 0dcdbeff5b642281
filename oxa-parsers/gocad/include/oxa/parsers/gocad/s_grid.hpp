#pragma once
// SGrids: structured grids whose node positions lie in a points file, with
// node flags, region flags, split nodes, split faces and grid properties.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "oxa/geometry/s_grid_records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/gocad/stream.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::gocad {

// A FACE_SET or SIDED_FACE_SET block with its (cell, face) pairs parsed.
struct FaceSet {
  std::string name;
  std::int64_t declared_length{};
  bool sided = false;
  std::vector<std::pair<std::uint64_t, geometry::SplitFace>> cells;
};

// The pairs of a face set's data text: a cell index and a face token each.
helper::Result<FaceSet> parse_face_set(const record::SplitFace& face);

// Reads one SGrid object: its header records from `buffer` and `reader`
// (which hold the object after its start line), then its companion files.
helper::Result<void> read_s_grid(ObjectReader& reader, ObjectBuffer& buffer, std::span<const CrossParseRequest> requests,
                                 ZAxisKind z_axis, const std::filesystem::path& root, GeometrySink& sink);

}  // namespace oxa::parsers::gocad
