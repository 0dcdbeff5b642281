#pragma once
// The representations of a package listed as subfeatures, each with its
// kind, citation attributes, property descriptions and SRS.
#include <filesystem>
#include <string_view>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/resqml/records.hpp"

namespace oxa::parsers::resqml {

// One entry per point set, polyline set, triangulated set, 2D grid and IJK
// grid (a voxet when `requested` is Voxet and the grid may be one, else an
// s-grid when its pillar geometry is defined, else none), in no defined
// order. The subfeature id is in `object_path`.
Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root, std::string_view file,
                                                  GeometryType requested);

// An RFC 3339 date-time ("2021-03-04T05:06:07Z", "2021-03-04 05:06:07.5+01:00") as UTC.
Result<geometry::UtcDateTime> parse_rfc3339(std::string_view text);

}  // namespace oxa::parsers::resqml
