/*
 * Turns the models of an OBJ file into TIN parts written to a sink, and lists the same models as
 * header entries. Both paths go through load_file, so they see the same names and triangles. The
 * import walks the models twice: the first pass checks coordinates and finds out whether texture
 * columns are needed, since these must be declared when the geometry is started; the second writes
 * the parts. Only the header path looks at the materials, so it can fail on one where the import
 * succeeds.
 */
#include "oxa/parsers/obj/obj_parser.hpp"

#include <cmath>

#include <fmt/format.h>

#include "oxa/helper/floats.hpp"

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/mapped_file.hpp"

namespace oxa::parsers {
namespace {

namespace tracing = helper::tracing;
using obj_loader::ObjLoadError;

// Reorders the axes first and adds the shift last, so the shift is given in target axes. A Y-up,
// right-handed (1, 2, 3) becomes (1, -3, 2), and a shift of (10, 20, 30) then gives (11, 17, 32).
// Every up axis other than Z is treated as Y.
geometry::Point transform(const ObjParser& p, const double* v) {
  const double x = v[0], y = v[1], z = v[2];
  geometry::Point out{x, y, z};
  if (p.up_axis == UpAxis::Z) {
    // Subtracting from 0.0 turns a zero into plain 0, where a unary minus would give -0.
    if (p.coordinate_orientation == CoordinateOrientation::LeftHanded) out.y = 0.0 - y;
  } else if (p.coordinate_orientation == CoordinateOrientation::RightHanded) {
    out.y = 0.0 - z;
    out.z = y;
  } else {
    out.y = z;
    out.z = y;
  }
  out.x += p.shift[0];
  out.y += p.shift[1];
  out.z += p.shift[2];
  return out;
}

// One model as one TIN part: triangles, then vertices, then one tex_u and
// tex_v item per vertex when the geometry has those columns.
helper::Result<void> push_model(const ObjParser& parser, const obj_loader::ObjMesh& mesh, bool columns,
                                geometry::GeometryCollection& collection) {
  auto tin = collection.create_tin({}, std::nullopt);
  if (!tin) return std::unexpected(std::move(tin.error()));
  geometry::TinWriter& part = **tin;
  // Triangles are pushed before the vertices they index. Testing i + 2 keeps an empty index list
  // from underflowing and leaves out an incomplete last group: 7 indices give two triangles.
  for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
    auto r = part.push_triangle(mesh.indices[i], mesh.indices[i + 1], mesh.indices[i + 2]);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  const std::size_t vertex_count = mesh.positions.size() / 3;
  if (auto r = part.reserve_vertices(vertex_count); !r) return std::unexpected(std::move(r.error()));
  for (std::size_t i = 0; i < vertex_count; ++i) {
    auto r = part.push_vertex(transform(parser, &mesh.positions[3 * i]));
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (!columns) return {};
  // Vertices without a texture coordinate get missing values, so the
  // columns stay aligned with the vertices.
  std::vector<double> u(vertex_count), v(vertex_count);
  std::vector<std::uint8_t> absent(vertex_count, 0);
  // Two cursors merge the lists in one walk: tex_coords holds pairs for textured vertices only,
  // and untextured_vertices must be ascending for its cursor to keep up. With four vertices,
  // untextured {0, 2, 3} and one pair, vertex 1 gets pair 0.
  std::size_t pair = 0;
  std::size_t untextured = 0;
  const std::size_t pairs = mesh.tex_coords.size() / 2;
  for (std::size_t i = 0; i < vertex_count; ++i) {
    if (untextured < mesh.untextured_vertices.size() && mesh.untextured_vertices[untextured] == i) {
      ++untextured;
      absent[i] = 1;
    } else if (pair < pairs) {
      u[i] = mesh.tex_coords[2 * pair];
      v[i] = mesh.tex_coords[2 * pair + 1];
      ++pair;
    } else {
      // Vertices left over once the pairs run out are marked missing too, so a mesh with no
      // texture coordinates gets columns of missing values.
      absent[i] = 1;
    }
  }
  // Columns 0 and 1 are tex_u and tex_v by the order in which parse declares them.
  if (auto r = part.push_property_values(0, geometry::ValueRun(std::span<const double>(u), absent)); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = part.push_property_values(1, geometry::ValueRun(std::span<const double>(v), absent)); !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

// A coordinate that is not a finite number would be uploaded as it stands
// and make the feature's bounding box infinite.
helper::Result<void> require_finite(const ObjParser& parser, const obj_loader::ObjModel& model,
                                    const std::string& file_name) {
  const std::size_t vertex_count = model.mesh.positions.size() / 3;
  for (std::size_t i = 0; i < vertex_count; ++i) {
    // The check works on the transformed point, so a shift that overflows or is itself not finite
    // is caught as well. The reported index counts from 0 within the model, not along the file's
    // vertex lines.
    const geometry::Point p = transform(parser, &model.mesh.positions[3 * i]);
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      return fail_msg(fmt::format("`{}`: vertex {} of model \"{}\" has a coordinate that is not a finite number: "
                                  "({}, {}, {})",
                                  file_name, i, model.name, helper::display_f64(p.x), helper::display_f64(p.y),
                                  helper::display_f64(p.z)));
    }
  }
  return {};
}

}  // namespace

namespace obj {

// The folder stays in the name, so an unnamed model of "sub/box.obj" becomes "sub/box_0". The
// suffix test is case-sensitive and repeats: "a.obj.obj" gives "a", while "A.OBJ" is kept whole.
obj_loader::ObjLoadOptions load_options(std::string_view file_name) {
  while (file_name.ends_with(".obj")) file_name.remove_suffix(4);
  obj_loader::ObjLoadOptions options;
  options.unnamed_prefix = std::string(file_name);
  // push_model copies the indices unchanged and in threes, so one index must serve positions and
  // texture coordinates alike, and larger faces have to arrive already split.
  options.unified_indices = true;
  options.triangulate_faces = true;
  options.skip_points = false;
  options.skip_lines = false;
  return options;
}

helper::Result<std::expected<obj_loader::ObjLoad, ObjLoadError>> load_file(const std::filesystem::path& root,
                                                                          std::string_view file_name) {
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  auto mapped = MappedFile::map(**file);
  // A file that opens but cannot be mapped counts as a loader error, so it comes back in the inner
  // result, unlike a failed open.
  if (!mapped) return std::expected<obj_loader::ObjLoad, ObjLoadError>(std::unexpected(ObjLoadError::ReadError));
  // A library name is taken relative to the OBJ file's own folder, and the
  // root-folder check keeps it inside the root.
  const std::filesystem::path folder = std::filesystem::path(file_name).parent_path();
  obj_loader::LibraryFetcher fetch = [&](std::string_view name) -> std::expected<std::string, ObjLoadError> {
    auto library = open_file_in_root(root, (folder / std::filesystem::path(name)).string());
    // Every failed open, whether the library is absent or outside the root, gets this one code,
    // which parse_header accepts as a model without materials.
    if (!library) return std::unexpected(ObjLoadError::OpenFileFailed);
    auto library_bytes = MappedFile::map(**library);
    if (!library_bytes) return std::unexpected(ObjLoadError::ReadError);
    // The copy comes before the intact check, so the check covers the reading; the copy also
    // outlives the mapping, which ends with this lambda.
    std::string text(library_bytes->text());
    if (!library_bytes->intact()) return std::unexpected(ObjLoadError::ReadError);
    return text;
  };
  return mapped->checked(helper::Result<std::expected<obj_loader::ObjLoad, ObjLoadError>>(
      obj_loader::load_obj(mapped->text(), load_options(file_name), fetch)));
}

}  // namespace obj

helper::Result<void> ObjParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                      GeometrySink& sink) const {
  tracing::Span span(tracing::Level::Info, "oxa_parsers::obj", "parse_file");
  auto loaded = obj::load_file(root, file_name);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded)
    return fail(parser_error::InvalidGeometry{"OBJ", std::string(obj_loader::to_string(loaded->error()))});
  std::vector<obj_loader::ObjModel>& models = (*loaded)->models;

  auto selected = [&](const obj_loader::ObjModel& m) { return !model_name || m.name == *model_name; };
  // First pass: nothing reaches the sink until every selected model has finite coordinates and the
  // need for columns is known. Unselected models are skipped before both checks.
  bool columns = false;
  for (const auto& m : models) {
    if (!selected(m)) continue;
    if (!m.mesh.tex_coords.empty()) columns = true;
    if (auto finite = require_finite(*this, m, file_name); !finite) return finite;
  }
  geometry::GeometryProperties properties;
  if (columns) {
    properties.push_back({geometry::FeaturePropertyKind::Vertex, geometry::BufferedProperty::new_float64("tex_u")});
    properties.push_back({geometry::FeaturePropertyKind::Vertex, geometry::BufferedProperty::new_float64("tex_v")});
  }
  geometry::GeometryDescription description;
  description.name = "Tin-Metadata";
  description.attributes.emplace_back(geometry::feature_attribute_key::Color{},
                                      geometry::feature_attribute_value::Color{geometry::Color{1.0f, 0.0f, 1.0f, 0.0f}});
  auto collection = sink.start_geometry(std::move(description), std::move(properties));
  if (!collection) return std::unexpected(std::move(collection.error()));

  bool imported = false;
  for (auto& model : models) {
    if (!selected(model)) {
      model.mesh = {};
      continue;
    }
    // Names need not be unique: every model that matches is written as a part of its own.
    imported = true;
    if (auto r = push_model(*this, model.mesh, columns, **collection); !r) return r;
    model.mesh = {};
  }
  if (model_name && !imported)
    return fail_msg(fmt::format("Desired model is \"{}\", but it was not found in the file.", *model_name));
  return {};
}

namespace obj {

helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          std::string_view file_name, GeometryType requested) {
  // Types other than Tin and Undefined have nothing to list, but the file is still opened so that
  // a missing one is reported.
  if (requested != GeometryType::Tin && requested != GeometryType::Undefined) {
    if (auto file = open_file_in_root(root, file_name); !file) return std::unexpected(std::move(file.error()));
    return std::vector<FileHeaderEntry>{};
  }
  auto loaded = load_file(root, file_name);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(helper::Report::from(loaded->error()));
  // An OBJ is often shared without its library; the model is then listed
  // without materials, as the import reads it. A library that is there but
  // broken is still reported.
  static const std::vector<obj_loader::ObjMaterial> kNoMaterials;
  const auto& loaded_materials = (*loaded)->materials;
  if (!loaded_materials && loaded_materials.error() != ObjLoadError::OpenFileFailed)
    return std::unexpected(helper::Report::from(loaded_materials.error()));
  const std::vector<obj_loader::ObjMaterial>* materials = loaded_materials ? &*loaded_materials : &kNoMaterials;
  const std::filesystem::path folder = std::filesystem::path(file_name).parent_path();

  const bool tin = requested == GeometryType::Tin;
  std::vector<FileHeaderEntry> entries;
  for (const auto& model : (*loaded)->models) {
    FileHeaderEntry entry;
    entry.name = model.name;
    if (!model.mesh.tex_coords.empty()) {
      entry.properties.push_back({"tex_u", geometry::FeaturePropertyKind::Vertex, ParsedPropertyType::Float64});
      entry.properties.push_back({"tex_v", geometry::FeaturePropertyKind::Vertex, ParsedPropertyType::Float64});
    }
    entry.geometry_type = GeometryType::Tin;
    const auto index = model.mesh.material_index;
    if (index && *index < materials->size()) {
      const obj_loader::ObjMaterial& m = (*materials)[*index];
      // Tin takes the diffuse colour and Undefined the ambient one, though the entry is typed Tin
      // either way. One used material without that colour fails the whole header, not just its
      // entry.
      const auto& rgb = tin ? m.diffuse : m.ambient;
      if (!rgb)
        return std::unexpected(helper::Report::msg(tin ? "TIN with missing diffuse color."
                                                       : "Point or line with missing ambient color."));
      // Opacity comes first, and is 1.0 when the material gives no dissolve: Kd 1 0 0 with d 0.5
      // gives {0.5, 1, 0, 0}.
      entry.color = HeaderColor{static_cast<float>(m.dissolve.value_or(1.0)), static_cast<float>((*rgb)[0]),
                                static_cast<float>((*rgb)[1]), static_cast<float>((*rgb)[2])};
      const std::pair<const char*, const std::optional<std::string>*> kinds[] = {
          {tin ? "diffuse" : "ambient", tin ? &m.diffuse_texture : &m.ambient_texture},
          {tin ? "ambient" : "diffuse", tin ? &m.ambient_texture : &m.diffuse_texture},
          {"specular", &m.specular_texture},
          {"normal", &m.normal_texture},
          {"shininess", &m.shininess_texture},
          {"dissolve", &m.dissolve_texture},
      };
      // Texture names are relative to the library that names them, which
      // itself is relative to the OBJ file.
      const std::filesystem::path library_folder = folder / std::filesystem::path(m.library).parent_path();
      for (const auto& [kind, texture] : kinds) {
        if (!*texture) continue;
        // Folding the dots as text lets "models/lib" and "../tex.png" become "models/tex.png"
        // before the root check sees the path.
        const std::filesystem::path name = (library_folder / std::filesystem::path(**texture)).lexically_normal();
        // The file is opened only to learn whether it can be; a texture that cannot is left out
        // without an error.
        if (!open_file_in_root(root, name.string())) continue;
        entry.textures.emplace_back(kind, path_text(root / name));
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace obj

}  // namespace oxa::parsers
