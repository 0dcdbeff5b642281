#pragma once
// Voxets (also flat ones with a single node along one axis) and GSurf
// elevation grids: the geometry comes from the header's axis lines, the
// values from the property, height and region-flag files it names.
#include <array>
#include <filesystem>
#include <span>

#include "oxa/geometry/grids.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/gocad/syntax.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::gocad {

// The grid a voxet or GSurf header describes.
struct VoxetGeometry {
  geometry::GridBound bound;
  geometry::GridOrientation orientation;  // steps, z scaled
  geometry::Point origin;                 // z scaled
  double raw_w_z{};                       // z of the completed W axis before scaling
};

// Replaces the axis of a single-node dimension by the unit normal of the
// other two, scaled by the smaller of their steps.
helper::Result<std::array<geometry::Vec3, 3>> complete_voxet_axes(const std::array<double, 3>& counts,
                                                                  const std::array<double, 3>& steps,
                                                                  const geometry::Vec3& u, const geometry::Vec3& v,
                                                                  const geometry::Vec3& w);

// The axis lines of a Voxet or GSurf header; `z_factor` as the header set it.
helper::Result<VoxetGeometry> voxet_geometry(std::span<const GocadRecord> records, GocadObjectType type,
                                             double z_factor);

// A height of a GSurf file: absent when it is the no-data value (compared
// as 32-bit floats), else oriented by the W axis and the z factor.
std::optional<double> gsurf_height(float value, double no_data, double z_factor, double raw_w_z);

// Reads one Voxet or GSurf object whose header records are given.
helper::Result<void> read_voxet(std::span<const GocadRecord> records, std::span<const CrossParseRequest> requests,
                                ZAxisKind z_axis, const std::filesystem::path& root, GocadObjectType type,
                                GeometrySink& sink);

}  // namespace oxa::parsers::gocad
