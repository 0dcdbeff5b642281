/*
 * Builds one profile from several inputs: a position line seen from above and the parts that are
 * laid along it. ProfileParser::parse reads the line first, starts the output, reads the part
 * files, places their geometries through PartPlacer and writes the line itself last. Paper-space
 * parts use x as distance along the line and y as depth; other parts are snapped to the line by
 * their map position. While placing, the index of the source item is noted for each output item,
 * and copy_accepted_properties then carries the property values over. make_profile_parser sets up
 * the readers and settings from the options.
 */
#include "oxa/parsers/profile_parser/profile_parser.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/helper/floats.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/profile_parser/position_line.hpp"

namespace oxa::parsers::profile_parser {
namespace {

namespace tracing = helper::tracing;
using geometry::BoundingBox;
using geometry::FeatureAttributeList;
using geometry::FeaturePropertyKind;
using geometry::GeometryProperties;
using geometry::Point;
using geometry::Segment;
using LineMesh = geometry::BufferedMesh<Segment>;

constexpr std::string_view kTarget = "oxa_parsers::profile_parser";
constexpr std::string_view kPointsNotMatching = "Points and properties not matching for profile part import";
constexpr std::string_view kPrimitivesNotMatching = "Primitives and properties not matching for profile part import";

// The position line as the placing needs it. The windows point into
// `segments`, so the record is not copied or moved once built.
struct PositionLine {
  // Ends with the zero-length closing entry, so it holds one entry more than `windows`.
  std::vector<PositionLineSegment> segments;
  std::vector<PositionWindow> windows;
  double length = 0.0;
  // The box that real-world parts are compared with or stretched onto.
  BoundingBox box;
};

// Gives the lowest corner and the extent along each axis. Points (2, 1, 0) and (5, 9, 4) give the
// corner (2, 1, 0) with extents 3, 8 and 4. No points give a default box.
BoundingBox box_of(std::span<const Point> points) {
  const auto extent = geometry::min_max_of_points(points.data(), points.size());
  if (!extent) return BoundingBox{};
  const auto& [lo, hi] = *extent;
  return BoundingBox{lo, {hi.x - lo.x, 0, 0}, {0, hi.y - lo.y, 0}, {0, 0, hi.z - lo.z}};
}

// The largest paper x over every paper-space part of the profile, point
// sets and line strings alike; values that are not numbers do not count.
// One value for the whole profile keeps the horizons of a section aligned:
// scaling each part by its own extent would stretch them differently.
double largest_paper_x(std::span<const geometry::SubdividedGeometry> files,
                       std::span<const ProfileSubParser> subs) {
  // Stays at minus infinity when there is no paper-space point, and line_gating_for then leaves
  // the scale at 1.
  double largest = -std::numeric_limits<double>::infinity();
  const auto take = [&](const Point& p) {
    if (p.x > largest) largest = p.x;
  };
  for (std::size_t f = 0; f < files.size(); ++f) {
    // `files` and `subs` run in parallel: entry f of one was read by entry f of the other.
    if (subs[f].coordinate_space != CoordinateSpace::Paper2d) continue;
    for (const geometry::GeometryPart& part : files[f].parts) {
      if (const auto* points = part.get<geometry::BufferedPointSet>()) {
        for (const Point& p : points->points) take(p);
      } else if (const auto* mesh = part.get<LineMesh>()) {
        // Only the vertices the line strings use; a bad index is refused
        // when the part is placed.
        const auto& vertices = mesh->vertices.vec();
        for (const Segment& s : mesh->primitives) {
          const auto [a, b] = s.vertices;
          if (a < vertices.size()) take(vertices[a]);
          if (b < vertices.size()) take(vertices[b]);
        }
      }
    }
  }
  return largest;
}

// A coordinate that is not a finite number would be placed and uploaded as
// it stands and make the feature's bounding box infinite.
helper::Result<void> require_finite(std::span<const Point> points, const std::string& file_name) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      return fail_msg(fmt::format("`{}`: vertex {} has a coordinate that is not a finite number: ({}, {}, {})",
                                  file_name, i, helper::display_f64(p.x), helper::display_f64(p.y),
                                  helper::display_f64(p.z)));
    }
  }
  return {};
}

// Looks at point sets and line meshes, including vertices that no segment uses. Other kinds of
// geometry pass here and are refused when parse comes to place them.
helper::Result<void> require_finite(const geometry::SubdividedGeometry& file, const std::string& file_name) {
  for (const geometry::GeometryPart& part : file.parts) {
    if (const auto* points = part.get<geometry::BufferedPointSet>()) {
      if (auto ok = require_finite(points->points, file_name); !ok) return ok;
    } else if (const auto* mesh = part.get<LineMesh>()) {
      if (auto ok = require_finite(mesh->vertices.vec(), file_name); !ok) return ok;
    }
  }
  return {};
}

// A new empty column for every input property, same order, name, type and kind.
GeometryProperties empty_like(const GeometryProperties& properties) {
  // The order must match the input, because copy_accepted_properties uses the input's column
  // number to address the output column.
  GeometryProperties out;
  out.reserve(properties.size());
  for (const auto& p : properties) {
    out.push_back({p.kind, geometry::BufferedProperty::new_of_type(p.property)});
  }
  return out;
}

// Works on a copy, so the attributes of the input part stay as they were read.
FeatureAttributeList part_attributes(const FeatureAttributeList& attributes, const std::string& kind) {
  FeatureAttributeList out = attributes;
  set_subfeature_kind_attribute(out, kind);
  return out;
}

// Copies property values into the output part: for every output item, the
// value of the input item it was made from. Vertex properties follow
// `vertex_sources`, primitive properties `primitive_sources`.
helper::Result<void> copy_accepted_properties(geometry::PartWriter& out, const GeometryProperties& in,
                                              std::span<const std::uint64_t> vertex_sources,
                                              std::span<const std::uint64_t> primitive_sources) {
  // Goes column by column and pushes values in the order of the sources, so value n belongs to
  // output item n. Sources 0, 0, 2 copy row 0 twice and then row 2, which is how items split at a
  // corner keep their value.
  for (std::size_t j = 0; j < in.size(); ++j) {
    const bool per_vertex = in[j].kind == FeaturePropertyKind::Vertex;
    const auto sources = per_vertex ? vertex_sources : primitive_sources;
    const geometry::BufferedProperty& column = in[j].property;
    for (const std::uint64_t source : sources) {
      // Checks just the rows that are needed. A column that is too short for a used item is an
      // error; surplus rows at its end are ignored.
      if (source >= column.len()) {
        return fail_msg(std::string(per_vertex ? kPointsNotMatching : kPrimitivesNotMatching));
      }
      auto pushed = out.push_property_value(j, column.get_value(source)).wait();
      if (!pushed) return std::unexpected(std::move(pushed.error()));
    }
  }
  return {};
}

// Places one part at a time into the output collection. It holds references to the parser, the
// line and the gating, so those must outlive it. The methods are const but share the `placed_`
// buffer, so one placer must not be used from two threads at once.
class PartPlacer {
 public:
  PartPlacer(const ProfileParser& parser, const PositionLine& line, const LineGating& paper_gating)
      : parser_(parser), line_(line), paper_gating_(paper_gating) {}

  // Writes one output point set for the input set. Points that the gating drops leave no trace,
  // neither a point nor a property row; a point that it refuses ends the whole parse.
  helper::Result<void> point_set(geometry::GeometryCollection& out, const geometry::BufferedPointSet& part,
                                 const ProfileSubParser& sub) const {
    const auto& points = part.points;
    if (points.empty()) {
      tracing::emit(tracing::Level::Info, kTarget, "Skipping empty pointset");
      return {};
    }
    const BoundingBox part_box = box_of(points);
    auto created = out.create_pointset(part_attributes(part.header.attributes, sub.subfeature_kind),
                                       empty_like(part.header.properties));
    if (!created) return std::unexpected(std::move(created.error()));
    geometry::PointSetWriter& writer = **created;
    // Indices of the input points that were written, in output order.
    std::vector<std::uint64_t> accepted;
    accepted.reserve(points.size());
    const double z_scale = parser_.exaggeration;

    if (sub.coordinate_space == CoordinateSpace::Paper2d) {
      for (std::size_t i = 0; i < points.size(); ++i) {
        auto mapped = map_profile_length(paper_gating_, points[i].x);
        if (!mapped) return std::unexpected(std::move(mapped.error()));
        // Under Cutoff a point past the end of the line is skipped before its index is noted, so
        // its property values are skipped as well.
        if (!*mapped) continue;
        const auto located = locate_distance(line_.windows, **mapped);
        // Gating sets limits at the far end alone, so a negative distance gets this far and is
        // refused here.
        if (!located) return fail_msg("There should be a segment");
        // Paper y is the depth, and it takes the exaggeration; the place along the line does not.
        OXA_TRY(writer.push_point({located->point.x, located->point.y, points[i].y * z_scale}));
        accepted.push_back(i);
      }
    } else {
      // Worked out once from the box of the whole set, so its points share one scale and shift.
      auto transform = profile_box_transform(parser_.gating.kind, parser_.gating.margin, line_.segments, line_.box,
                                             part_box);
      if (!transform) return std::unexpected(std::move(transform.error()));
      for (std::size_t i = 0; i < points.size(); ++i) {
        auto snapped = snap_point_to_position_line(*transform, points[i], line_.segments);
        if (!snapped) return std::unexpected(std::move(snapped.error()));
        if (!*snapped) continue;
        OXA_TRY(writer.push_point({(*snapped)->x, (*snapped)->y, (*snapped)->z * z_scale}));
        accepted.push_back(i);
      }
    }
    // A point is both vertex and primitive here, so the same list serves both kinds of property.
    return copy_accepted_properties(writer, part.header.properties, accepted, accepted);
  }

  // Splits the mesh into line strings, places them one after another into a single output mesh and
  // copies the properties at the end, when the source lists are complete.
  helper::Result<void> multi_line(geometry::GeometryCollection& out, const LineMesh& part,
                                  const ProfileSubParser& sub) const {
    const auto& vertices = part.vertices.vec();
    if (vertices.empty()) {
      tracing::emit(tracing::Level::Info, kTarget, "Skipping empty multiline");
      return {};
    }
    const BoundingBox part_box = box_of(vertices);
    // Refuses segments that name missing vertices.
    OXA_TRY(geometry::multiline_to_linestrings(part));
    // Must come after the check above, since these indices are used below to read `vertices`
    // without a range check.
    const std::vector<std::vector<std::uint64_t>> lines = linestring_vertices(part);

    auto created = out.create_multi_line(part_attributes(part.header.attributes, sub.subfeature_kind),
                                         empty_like(part.header.properties));
    if (!created) return std::unexpected(std::move(created.error()));
    geometry::LineMeshWriter& writer = **created;
    // Which input vertex or segment each output vertex or segment was made
    // from; the properties follow them. Counting by the vertex a segment
    // names keeps lines that revisit a vertex (closed rings) right.
    std::vector<std::uint64_t> vertex_sources;
    std::vector<std::uint64_t> segment_sources;
    std::vector<Point> q;
    // Number of the input segment at which the current line string starts. Line strings of 3 and 4
    // vertices hold 2 and 3 segments, so they start at 0 and 2. This holds because the lines are
    // cut from the segments in their stored order.
    std::uint64_t segment_base = 0;

    for (const auto& line : lines) {
      q.clear();
      for (const std::uint64_t v : line) q.push_back(vertices[v]);
      if (sub.coordinate_space == CoordinateSpace::Paper2d) {
        OXA_TRY(paper_line(writer, line, q, segment_base, vertex_sources, segment_sources));
      } else {
        // Uses the box of the whole part, not that of this line string, so the line strings of a
        // part keep their places relative to each other.
        auto transform = profile_box_transform(parser_.gating.kind, parser_.gating.margin, line_.segments,
                                               line_.box, part_box);
        if (!transform) return std::unexpected(std::move(transform.error()));
        OXA_TRY(real_world_line(writer, *transform, line, q, segment_base, vertex_sources, segment_sources));
      }
      segment_base += line.size() - 1;
    }
    return copy_accepted_properties(writer, part.header.properties, vertex_sources, segment_sources);
  }

 private:
  // The vertex indices of each line string, split by the same rule as
  // multiline_to_linestrings.
  static std::vector<std::vector<std::uint64_t>> linestring_vertices(const LineMesh& mesh) {
    std::vector<std::vector<std::uint64_t>> lines;
    std::optional<std::uint64_t> previous_end;
    for (const Segment& s : mesh.primitives) {
      const auto [a, b] = s.vertices;
      // The first segment opens a line because there is no previous end yet, so lines.back() below
      // has an entry to work on.
      if (!previous_end || *previous_end != a) lines.push_back({a});
      lines.back().push_back(b);
      previous_end = b;
    }
    return lines;
  }

  // Places a line string pair by pair. A pair that passes corners of the position line comes back
  // with extra points, so one input segment can turn into several output segments. The last point
  // and vertex carry over from pair to pair, which joins the pieces into one line.
  helper::Result<void> paper_line(geometry::LineMeshWriter& writer, std::span<const std::uint64_t> line,
                                  std::span<const Point> q, std::uint64_t segment_base,
                                  std::vector<std::uint64_t>& vertex_sources,
                                  std::vector<std::uint64_t>& segment_sources) const {
    std::optional<Point> previous_point;
    std::optional<std::uint64_t> previous_vertex;
    std::vector<Point>& pts = placed_;
    for (std::size_t k = 0; k + 1 < q.size(); ++k) {
      // The x values are distances along the line and the y values depths. Exaggeration is applied
      // later, when the vertex is written, so the comparison of repeated points works on plain
      // depths.
      auto placed = project_point_to_position_line_into(pts, line_.segments, q[k].x, q[k].y, q[k + 1].x, q[k + 1].y,
                                                        line_.windows, paper_gating_);
      if (!placed) return std::unexpected(std::move(placed.error()));
      for (std::size_t n = 0; n < pts.size(); ++n) {
        const Point& p = pts[n];
        // Drops the start of each pair, which repeats the end of the pair before.
        if (previous_point && *previous_point == p) continue;
        previous_point = p;
        auto vertex = writer.push_vertex({p.x, p.y, p.z * parser_.exaggeration});
        if (!vertex) return std::unexpected(std::move(vertex.error()));
        // The last point of a pair comes from the pair's second vertex; the start and the corners
        // between take the first one. A pair that passes one corner gives three points with
        // sources line[k], line[k], line[k + 1]. If the pair shrank to a single point, that point
        // counts as the last.
        vertex_sources.push_back(n + 1 == pts.size() ? line[k + 1] : line[k]);
        if (previous_vertex) {
          OXA_TRY(writer.push_segment(*previous_vertex, *vertex));
          // The pieces of a split segment share the property values of input segment k. The first
          // point of the line string has nothing before it and so adds no segment.
          segment_sources.push_back(segment_base + k);
        }
        previous_vertex = *vertex;
      }
    }
    return {};
  }

  // Snaps the vertices one by one and joins the accepted ones. Unlike paper_line it adds no
  // corners of the position line between them.
  helper::Result<void> real_world_line(geometry::LineMeshWriter& writer, const ProfileBoxTransform& transform,
                                       std::span<const std::uint64_t> line, std::span<const Point> q,
                                       std::uint64_t segment_base, std::vector<std::uint64_t>& vertex_sources,
                                       std::vector<std::uint64_t>& segment_sources) const {
    std::optional<Point> previous_point;
    struct Made {
      std::uint64_t vertex;
      std::size_t from;
    };
    // The last vertex written and the input position it came from.
    std::optional<Made> previous;
    for (std::size_t i = 0; i < q.size(); ++i) {
      // Compares input points before snapping, so a vertex that repeats the one before it is
      // passed over even when that one was dropped by the gating.
      if (previous_point && *previous_point == q[i]) continue;
      previous_point = q[i];
      auto snapped = snap_point_to_position_line(transform, q[i], line_.segments);
      if (!snapped) return std::unexpected(std::move(snapped.error()));
      // Just Cutoff gives an empty result. `previous` stays as it was, so the next accepted vertex
      // is joined to the last one before the gap.
      if (!*snapped) continue;
      const Point& s = **snapped;
      auto vertex = writer.push_vertex({s.x, s.y, s.z * parser_.exaggeration});
      if (!vertex) return std::unexpected(std::move(vertex.error()));
      vertex_sources.push_back(line[i]);
      if (previous) {
        OXA_TRY(writer.push_segment(previous->vertex, *vertex));
        // Takes the values of the input segment that left the previous accepted vertex. If vertex
        // 1 of 0, 1, 2 is dropped, the one new segment from 0 to 2 gets the values of segment 0.
        segment_sources.push_back(segment_base + previous->from);
      }
      previous = Made{*vertex, i};
    }
    return {};
  }

  const ProfileParser& parser_;
  const PositionLine& line_;
  const LineGating& paper_gating_;
  // The points of one placed pair, reused from pair to pair.
  mutable std::vector<Point> placed_;
};

}  // namespace

// Overwrites the value of the first subfeature kind entry in place, which keeps the order of the
// attributes, or appends an entry if there is none.
void set_subfeature_kind_attribute(FeatureAttributeList& attributes, std::string kind) {
  for (auto& [key, value] : attributes) {
    if (key.as<geometry::feature_attribute_key::SubfeatureKind>()) {
      value = geometry::feature_attribute_value::String{std::move(kind)};
      return;
    }
  }
  attributes.emplace_back(geometry::feature_attribute_key::SubfeatureKind{},
                          geometry::feature_attribute_value::String{std::move(kind)});
}

// Sets just the model name. The caller still has to supply position_line_parser, without which
// parse fails.
ProfileParser ProfileParser::create(std::string model_name) {
  ProfileParser parser;
  parser.model_name = std::move(model_name);
  return parser;
}

// `file_name` names the file of the position line; the part files are named in sub_parsers. Errors
// in the position line are found before the sink is started, while errors in the parts come after
// that and leave a started geometry behind in the sink.
helper::Result<void> ProfileParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                          GeometrySink& sink) const {
  if (!position_line_parser) return fail_msg("The profile parser has no position-line reader");

  // 1. The position line.
  auto line_file = position_line_parser->parse_file(root, file_name).wait();
  if (!line_file) return std::unexpected(std::move(line_file.error()));
  const std::string too_few = fmt::format("Did not receive {} geometries in the position line file", position_line_idx);
  // The index counts from zero over the parts of the position line file, whatever their kind, so
  // it must be below the number of parts.
  if (position_line_idx >= line_file->parts.size()) return fail_msg(too_few);
  const LineMesh* line_mesh = line_file->parts[position_line_idx].get<LineMesh>();
  if (!line_mesh) return fail_msg("Expected a line as position line geometry");
  auto line_strings = geometry::multiline_to_linestrings(*line_mesh);
  if (!line_strings) return std::unexpected(std::move(line_strings.error()));
  // Distances are measured along one running length, which a line in several pieces does not have.
  if (line_strings->size() != 1) return fail_msg("Expect a single continuous position line");
  // Has to come before the lengths are added up, since one NaN coordinate would spoil the running
  // length from there on.
  OXA_TRY(require_finite(line_mesh->vertices.vec(), file_name));

  PositionLine line;
  line.box = BoundingBox::from_points(*line_mesh);
  // The order matters: the windows point into the finished segment list, and the length is read
  // from its closing entry.
  line.segments = position_line_segments(line_strings->front());
  line.windows = position_windows(line.segments);
  line.length = position_line_length(line.segments);

  // 2. The output.
  auto started = sink.start_profile(geometry::GeometryDescription{model_name, Point{}, {}}, GeometryProperties{});
  if (!started) return std::unexpected(std::move(started.error()));
  // Parts and position line go into this one collection, in the order in which they are created
  // below.
  geometry::GeometryCollection& out = **started;

  // 3. The parts. All part files are read first: the paper-space scaling
  // depends on all of them.
  std::vector<geometry::SubdividedGeometry> files;
  files.reserve(sub_parsers.size());
  for (const ProfileSubParser& sub : sub_parsers) {
    auto parsed = sub.parser->parse_file(root, sub.file_name).wait();
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    OXA_TRY(require_finite(*parsed, sub.file_name));
    // Keeps files[f] and sub_parsers[f] together, which the scaling and the loop below rely on.
    files.push_back(std::move(*parsed));
  }
  // One gating for the paper-space parts of the whole profile. With a position line of 500 and a
  // largest paper x of 1000, the scaling gatings halve each paper distance.
  const LineGating paper_gating = line_gating_for(gating, line.length, largest_paper_x(files, sub_parsers));
  const PartPlacer placer(*this, line, paper_gating);
  for (std::size_t f = 0; f < files.size(); ++f) {
    const ProfileSubParser& sub = sub_parsers[f];
    for (const geometry::GeometryPart& part : files[f].parts) {
      if (const auto* points = part.get<geometry::BufferedPointSet>()) {
        OXA_TRY(placer.point_set(out, *points, sub));
      } else if (const auto* mesh = part.get<LineMesh>()) {
        OXA_TRY(placer.multi_line(out, *mesh, sub));
      } else {
        // An unknown kind stops the parse, so a part is not left out silently.
        return fail_msg("Got a unsupported geometry kind for profile subfeatures");
      }
    }
  }

  // 4. The position line itself, unchanged.
  auto created = out.create_multi_line(part_attributes(line_mesh->header.attributes, position_line_subfeature_kind),
                                       GeometryProperties{});
  if (!created) return std::unexpected(std::move(created.error()));
  geometry::LineMeshWriter& writer = **created;
  // Vertices are written first and in their old order, so the indices in the segments still fit.
  // No exaggeration is applied here, and the property columns of the line are not carried over,
  // since the mesh was created without any.
  for (const Point& p : line_mesh->vertices) OXA_TRY(writer.push_vertex(p));
  for (const Segment& s : line_mesh->primitives) OXA_TRY(writer.push_primitive(s));
  return {};
}

// Checks the options and turns them into a parser with its readers. The settings need one entry
// whose subfeature kind is that of the position line; the others become parts in the order in
// which they are listed.
helper::Result<std::unique_ptr<ProfileParser>> make_profile_parser(const FileParsingOptions& options,
                                                                   ZAxisKind z_axis,
                                                                   const BufferedParserFactory& factory) {
  if (!options.model_name) return fail_msg("No model name set");
  auto parser = std::make_unique<ProfileParser>(ProfileParser::create(*options.model_name));
  // Without a setting the gating scales to fit but refuses parts that exceed the default margin.
  parser->gating = options.geological_profile_gating.value_or(ProfileGating::scale_with_margin(kDefaultGatingMargin));
  parser->exaggeration = options.geological_profile_exaggeration.value_or(1.0);
  // The factor multiplies the depths of the placed parts, so 0 would flatten the profile and a
  // negative value would turn it upside down.
  if (!std::isfinite(parser->exaggeration) || !(parser->exaggeration > 0.0)) {
    return fail_msg(fmt::format("The profile exaggeration must be a finite number above 0, got {}",
                                helper::debug_f64(parser->exaggeration)));
  }
  parser->position_line_idx = options.geological_profile_position_line_idx.value_or(0);
  parser->position_line_subfeature_kind = options.geological_profile_position_line_subfeature_kind.value_or(
      std::string(kDefaultPositionLineSubfeatureKind));

  const auto& settings = options.geological_profile_subparser_settings;
  const auto line_setting = std::find_if(settings.begin(), settings.end(), [&](const ProfileParserSetting& s) {
    return s.subfeature_kind == parser->position_line_subfeature_kind;
  });
  // This is the kind after defaults, so settings that name no position line kind need an entry
  // with the default one.
  if (line_setting == settings.end()) {
    return fail_msg(
        fmt::format("No parser setup for the position line kind `{}` found", parser->position_line_subfeature_kind));
  }
  // Takes just the reader and its settings from this entry. Its file name is not used, because
  // parse is given the file of the position line.
  auto line_reader = factory(line_setting->parser, line_setting->parser_settings, z_axis);
  if (!line_reader) return std::unexpected(std::move(line_reader.error()));
  parser->position_line_parser = std::move(*line_reader);

  for (const ProfileParserSetting& setting : settings) {
    // Skips by kind, not by position, so a further entry with the position line's kind does not
    // become a part either.
    if (setting.subfeature_kind == parser->position_line_subfeature_kind) continue;
    auto reader = factory(setting.parser, setting.parser_settings, z_axis);
    if (!reader) return std::unexpected(std::move(reader.error()));
    parser->sub_parsers.push_back(
        ProfileSubParser{setting.subfeature_kind, setting.file_name, std::move(*reader), setting.coordinate_space});
  }
  return parser;
}

}  // namespace oxa::parsers::profile_parser
