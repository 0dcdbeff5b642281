#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/mapped_file.hpp"
#include "oxa/parsers/stl/stl_parser.hpp"

namespace oxa::parsers {
namespace {

namespace tracing = helper::tracing;

}  // namespace

helper::Result<void> StlParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                      GeometrySink& sink) const {
  tracing::Span span("parse_file");
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));

  geometry::GeometryDescription description;
  description.name = file_name;
  description.attributes.emplace_back(geometry::feature_attribute_key::Color{},
                                      geometry::feature_attribute_value::Color{geometry::Color{1.0f, 0.0f, 1.0f, 0.0f}});
  auto collection = sink.start_geometry(std::move(description), {});
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto tin = (*collection)->create_tin({}, std::nullopt);
  if (!tin) return std::unexpected(std::move(tin.error()));

  auto mesh = [&]() -> helper::Result<stl::StlMesh> {
    auto mapped = MappedFile::map(**file);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return stl::read_stl(mapped->text());
  }();
  if (!mesh) return std::unexpected(std::move(mesh.error()));
  file->reset();

  geometry::TinWriter& part = **tin;
  if (auto r = part.reserve_vertices(mesh->vertices.size()); !r) return std::unexpected(std::move(r.error()));
  for (const auto& v : mesh->vertices) {
    auto pushed = part.push_vertex(geometry::Point{v[0], v[1], v[2]});
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  for (const auto& f : mesh->faces) {
    auto pushed = part.push_triangle(f[0], f[1], f[2]);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return {};
}

}  // namespace oxa::parsers
