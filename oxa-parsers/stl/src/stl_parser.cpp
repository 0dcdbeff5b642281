/*
 * Turns one STL file into a single TIN in the sink. The whole file is first decoded into a mesh in
 * memory and its coordinates checked; only then does the geometry start, with all vertices written
 * before the triangles that refer to them. Each step hands its error straight back, so a file that
 * cannot be read or decoded never starts a geometry.
 */
#include <cmath>

#include <fmt/format.h>

#include "oxa/helper/floats.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/mapped_file.hpp"
#include "oxa/parsers/stl/stl_parser.hpp"

namespace oxa::parsers {
namespace {

namespace tracing = helper::tracing;

// Binary facets carry raw floats and ASCII ones may spell nan or inf; such a
// coordinate would reach the server as it stands and make the feature's
// bounding box infinite. Refused before the geometry starts.
helper::Result<void> require_finite(const stl::StlMesh& mesh, const std::string& file_name) {
  // Stops at the first bad vertex. The number in the message counts distinct vertices in order of
  // first use, not corners in the file.
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    const auto& v = mesh.vertices[i];
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) {
      return fail_msg(fmt::format("`{}`: vertex {} has a coordinate that is not a finite number: ({}, {}, {})",
                                  file_name, i, helper::display_f64(v[0]), helper::display_f64(v[1]),
                                  helper::display_f64(v[2])));
    }
  }
  return {};
}

}  // namespace

helper::Result<void> StlParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                      GeometrySink& sink) const {
  tracing::Span span(tracing::Level::Info, "oxa_parsers::stl", "parse_file");
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));

  // The mapping lives only inside this lambda. The mesh owns copies of all its numbers, so it
  // stays valid once the mapping is gone.
  auto mesh = [&]() -> helper::Result<stl::StlMesh> {
    auto mapped = MappedFile::map(**file);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return mapped->checked(stl::read_stl(mapped->text()));
  }();
  if (!mesh) return std::unexpected(std::move(mesh.error()));
  // Nothing below reads the file again, so it is let go before the writing starts.
  file->reset();
  if (auto finite = require_finite(*mesh, file_name); !finite) return std::unexpected(std::move(finite.error()));

  geometry::GeometryDescription description;
  description.name = file_name;
  description.attributes.emplace_back(geometry::feature_attribute_key::Color{},
                                      geometry::feature_attribute_value::Color{geometry::Color{1.0f, 0.0f, 1.0f, 0.0f}});
  auto collection = sink.start_geometry(std::move(description), {});
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto tin = (*collection)->create_tin({}, std::nullopt);
  if (!tin) return std::unexpected(std::move(tin.error()));

  geometry::TinWriter& part = **tin;
  if (auto r = part.reserve_vertices(mesh->vertices.size()); !r) return std::unexpected(std::move(r.error()));
  for (const auto& v : mesh->vertices) {
    auto pushed = part.push_vertex(geometry::Point{v[0], v[1], v[2]});
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  // Faces hold positions in mesh->vertices, which match the TIN's numbers because the loop above
  // pushed the vertices in that same order. A triangle that names one vertex twice is passed on as
  // it stands.
  for (const auto& f : mesh->faces) {
    auto pushed = part.push_triangle(f[0], f[1], f[2]);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return {};
}

}  // namespace oxa::parsers
