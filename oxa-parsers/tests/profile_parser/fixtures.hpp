/*
 * Builds small geometries in memory and feeds them to a ProfileParser through fake readers that
 * open no file. A test describes parts as PartInput values, sub and parser_with wrap them in
 * FakeReader objects, and parse runs the parser and waits for its result. The geometry is built
 * anew inside each read, so one parser can be run repeatedly. line_part, float_column and
 * int_column then take the result apart for comparison.
 */
#pragma once
// Hand-built input geometry and fake sub-readers for the profile parser tests.
#include <functional>
#include <memory>
#include <stdexcept>
#include <variant>

#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/parsers/profile_parser/profile_parser.hpp"

namespace oxa::parsers::profile_parser::fixtures {

namespace fak = geometry::feature_attribute_key;
namespace fav = geometry::feature_attribute_value;
using geometry::BufferedMesh;
using geometry::BufferedPointSet;
using geometry::BufferedProperty;
using geometry::FeatureAttributeList;
using geometry::GeometryProperties;
using geometry::GeometryProperty;
using geometry::Point;
using geometry::PropertyType;
using geometry::PropertyValue;
using geometry::Segment;
using geometry::SubdividedGeometry;
using K = geometry::FeaturePropertyKind;
using LineMesh = BufferedMesh<Segment>;

// ---------------------------------------------------------------------------
// Hand-built input geometry

struct LineInput {
  std::vector<Point> vertices;
  std::vector<Segment> segments;
  FeatureAttributeList attributes;
  // One value per vertex ("depth") and per segment ("zone").
  std::vector<double> vertex_values;
  // Either value list may stay empty, which leaves its column out of the part. build does not
  // compare lengths, so a filled list needs one value per vertex or segment.
  std::vector<std::int64_t> segment_values;
};

struct PointsInput {
  std::vector<Point> points;
  FeatureAttributeList attributes;
  std::vector<double> values;  // one per point ("depth")
};

// Stands for a part that is neither a line nor a point set; build gives it a single vertex and no
// triangle.
struct TinInput {};

using PartInput = std::variant<LineInput, PointsInput, TinInput>;

inline SubdividedGeometry build(const std::vector<PartInput>& parts) {
  auto g = geometry::start_buffered_geometry(geometry::GeometryDescription{"file", {}, {}}, {});
  for (const auto& part : parts) {
    if (const auto* line = std::get_if<LineInput>(&part)) {
      GeometryProperties props;
      if (!line->vertex_values.empty()) props.push_back({K::Vertex, BufferedProperty::new_float64("depth")});
      if (!line->segment_values.empty()) props.push_back({K::Primitive, BufferedProperty::new_int64("zone")});
      auto* w = *g.create_multi_line(line->attributes, std::move(props));
      for (const auto& p : line->vertices) (void)w->push_vertex(p);
      for (const auto& s : line->segments) (void)w->push_primitive(s);
      // Columns are addressed by their position in props. With both lists filled, depth is column
      // 0 and zone is column 1; with only segment values, zone is column 0, which is why j moves
      // on only after depth was written.
      std::size_t j = 0;
      if (!line->vertex_values.empty()) {
        for (double v : line->vertex_values) (void)w->push_property_value(j, PropertyValue::of<PropertyType::Float64>(v)).wait();
        ++j;
      }
      for (std::int64_t v : line->segment_values) (void)w->push_property_value(j, PropertyValue::of<PropertyType::Int64>(v)).wait();
    } else if (const auto* points = std::get_if<PointsInput>(&part)) {
      GeometryProperties props;
      if (!points->values.empty()) props.push_back({K::Vertex, BufferedProperty::new_float64("depth")});
      auto* w = *g.create_pointset(points->attributes, std::move(props));
      for (const auto& p : points->points) (void)w->push_point(p);
      for (double v : points->values) (void)w->push_property_value(0, PropertyValue::of<PropertyType::Float64>(v)).wait();
    } else {
      auto* w = *g.create_tin({}, GeometryProperties{});
      (void)w->push_vertex({0, 0, 0});
    }
  }
  return g;
}

// A reader that hands out a fresh copy of hand-built geometry and records
// what it was asked for.
class FakeReader final : public BufferedParser {
 public:
  using Make = std::function<helper::Result<SubdividedGeometry>()>;
  struct Calls {
    std::vector<std::pair<std::filesystem::path, std::string>> files;
  };

  FakeReader(Make make, std::shared_ptr<Calls> calls) : make_(std::move(make)), calls_(std::move(calls)) {}

  ParseOperation<SubdividedGeometry> parse_file(std::filesystem::path root, std::string file_name) const override {
    // The request is recorded when the operation's body runs, not when parse_file is called. The
    // body holds this, so the reader must outlive the operation, while root and file_name are
    // copied in.
    return ParseOperation<SubdividedGeometry>([this, root, file_name]() {
      calls_->files.emplace_back(root, file_name);
      return make_();
    });
  }

 private:
  Make make_;
  std::shared_ptr<Calls> calls_;
};

inline std::unique_ptr<BufferedParser> reader_of(std::vector<PartInput> parts,
                                          std::shared_ptr<FakeReader::Calls> calls = std::make_shared<FakeReader::Calls>()) {
  // parts is captured by value and build runs on each read. A test that wants to see the requests
  // passes its own calls object and keeps a copy of the pointer; the default log is dropped with
  // the reader.
  return std::make_unique<FakeReader>([parts] { return helper::Result<SubdividedGeometry>(build(parts)); },
                                      std::move(calls));
}

inline FeatureAttributeList kind_attribute(const std::string& kind) {
  return {{fak::SubfeatureKind{}, fav::String{kind}}};
}

// (0,0) - (10,0) - (10,10): length 20.
inline LineInput corner_line() {
  return LineInput{{{0, 0, 5}, {10, 0, 5}, {10, 10, 5}}, {{{0, 1}}, {{1, 2}}}, {}, {}, {}};
}

inline ProfileParser parser_with(std::vector<ProfileSubParser> subs, LineInput line = corner_line()) {
  ProfileParser parser = ProfileParser::create("P1");
  parser.position_line_parser = reader_of({line});
  parser.sub_parsers = std::move(subs);
  return parser;
}

inline ProfileSubParser sub(std::string kind, std::vector<PartInput> parts, CoordinateSpace space = CoordinateSpace::Paper2d) {
  return ProfileSubParser{std::move(kind), "part.shp", reader_of(std::move(parts)), space};
}

inline helper::Result<SubdividedGeometry> parse(const ProfileParser& parser) {
  // The fake readers only record these paths, so the files need not exist. Waiting here keeps
  // parser alive for the whole read, which the fake readers need because their operations point
  // back to them.
  return parser.parse_file("/profiles", "line.shp").wait();
}

inline const LineMesh& line_part(const SubdividedGeometry& g, std::size_t i) {
  const LineMesh* mesh = g.parts.at(i).get<LineMesh>();
  // Throwing fails the one test, where using a null pointer would crash the whole run. The
  // returned reference points into g, so g must outlive it.
  if (!mesh) throw std::runtime_error("not a multi-line part");
  return *mesh;
}

inline std::vector<double> float_column(const geometry::GeometryHeader& header, std::size_t j) {
  std::vector<double> out;
  const auto& column = header.properties.at(j).property;
  // One dereference is for the type match and one for the value, so the column must be Float64
  // with a value in each row.
  for (std::size_t i = 0; i < column.len(); ++i) out.push_back(**column.get_value(i).get_if<PropertyType::Float64>());
  return out;
}

inline std::vector<std::int64_t> int_column(const geometry::GeometryHeader& header, std::size_t j) {
  std::vector<std::int64_t> out;
  const auto& column = header.properties.at(j).property;
  for (std::size_t i = 0; i < column.len(); ++i) out.push_back(**column.get_value(i).get_if<PropertyType::Int64>());
  return out;
}

inline std::vector<Segment> segs(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> list) {
  std::vector<Segment> out;
  for (auto [a, b] : list) out.push_back(Segment{{a, b}});
  return out;
}

}  // namespace oxa::parsers::profile_parser::fixtures
