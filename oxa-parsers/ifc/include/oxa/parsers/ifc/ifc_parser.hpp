#pragma once
// The IFC reader (format IFC): an IFC 4 file as TIN parts (triangulated face
// sets and closed shells of its shape representations) or as multi-line parts
// (its curve sets, else its alignments). Coordinates are scaled to metres by
// the project's length unit; tessellations and shells of building element
// proxies are placed by the proxy's full placement.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/ifc/entities.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::ifc {

class IfcParser final : public SinkReader {
 public:
  IfcParser() = default;
  IfcParser(IfcPeuckerParams params, GeometryType requested) : peucker_params(params), requested_type(requested) {}

  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;

  IfcPeuckerParams peucker_params;
  GeometryType requested_type{GeometryType::Undefined};
};

// The parse routine over text already in memory; `file_name` names the file
// in messages.
helper::Result<void> parse_text(const IfcParser& parser, std::string_view text, const std::string& file_name,
                                GeometrySink& sink);

// The file's one geometry as a header entry, or none when it offers nothing
// for the requested type.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          const std::string& file_name, GeometryType requested);
helper::Result<std::vector<FileHeaderEntry>> parse_header_text(std::string_view text, const std::string& file_name,
                                                               GeometryType requested);

// The length and plane-angle factors of a unit assignment.
helper::Result<std::pair<double, double>> find_units(const RefList& units, const IfcEntityIndex& index);

// "EPSG:<code>" gives the code; anything else none.
std::optional<std::uint32_t> parse_epsg_code(std::string_view name);

// A rigid placement: the image of p is origin + p.x * x + p.y * y + p.z * z.
struct Placement {
  geometry::Point origin{0.0, 0.0, 0.0};
  std::array<double, 3> x{1.0, 0.0, 0.0};
  std::array<double, 3> y{0.0, 1.0, 0.0};
  std::array<double, 3> z{0.0, 0.0, 1.0};
  geometry::Point apply(const geometry::Point& p) const;
};

// The full placement of a product: its local placement composed with the
// placements it is relative to, axes included. A broken chain ends where it
// breaks; a chain that comes back to a placement it has passed is cut
// before it, so that a placement relative to itself is its own.
Placement object_placement(const IfcEntityIndex& index, Ref placement);

// Alignment discretisation.
struct HorizontalSegment {
  bool arc = false;
  geometry::Point start;
  double start_direction{};
  double segment_length{};
  double radius{};
  bool is_ccw{};
};
struct VerticalSegment {
  bool arc = false;
  double start_dist_along{};
  double horizontal_length{};
  double start_height{};
  double start_gradient{};
  double radius{};
  bool is_convex{};
};
struct AlignmentPolyline {
  std::vector<geometry::Point> vertices;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;
};
// Arcs are sampled at most this many times each.
inline constexpr std::int64_t kMaxArcSamples = 1'000'000;
std::vector<geometry::Point> discretise_horizontal_segments(const std::vector<HorizontalSegment>& segments,
                                                            double step, double total_length,
                                                            const IfcPeuckerParams& params);
std::vector<geometry::Point> discretise_vertical_segments(const std::vector<VerticalSegment>& segments,
                                                          double total_length, const IfcPeuckerParams& params);
// Whether every sample of a vertical arc lies on its circle; an arc whose
// horizontal length reaches past the circle has no height there.
bool vertical_arc_stays_on_circle(const VerticalSegment& segment);
AlignmentPolyline build_alignment_polyline(const std::vector<HorizontalSegment>& horizontal,
                                           const std::vector<VerticalSegment>& vertical,
                                           const IfcPeuckerParams& params);

}  // namespace oxa::parsers::ifc
