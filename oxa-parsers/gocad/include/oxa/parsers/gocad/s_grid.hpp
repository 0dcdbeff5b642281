#pragma once
// SGrids: structured grids whose node positions lie in a points file, with
// node flags, region flags, split nodes, split faces and grid properties.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "oxa/geometry/collection.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/gocad/stream.hpp"
#include "oxa/parsers/gocad/syntax.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::gocad {

// A FACE_SET or SIDED_FACE_SET block copied out of the read buffer, with the
// number of (cell, face) pairs its data text was checked to hold.
struct FaceSet {
  std::string name;
  std::int64_t declared_length{};
  bool sided = false;
  std::string data;
  std::uint64_t pairs = 0;
};

// The first value of the first POINTS_FILE line among `records`.
helper::Result<std::string> points_file_path(std::span<const GocadRecord> records);

// Parses the (cell, face) pairs of a face set's data text and pushes them,
// in text order, into the set's split face of `grid`.
helper::Result<void> read_split_faces(const FaceSet& face_set, geometry::SGridWriter& grid);

// Reads one SGrid object: its header records from `buffer` and `reader`
// (which hold the object after its start line), then its companion files.
helper::Result<void> read_s_grid(ObjectReader& reader, ObjectBuffer& buffer, std::span<const CrossParseRequest> requests,
                                 ZAxisKind z_axis, const std::filesystem::path& root, GeometrySink& sink);

}  // namespace oxa::parsers::gocad
