// Reading one object of a project into one geometry.
#include <fmt/format.h>

#include <span>

#include "internal.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/geoh5/geoh5.hpp"
#include "project.hpp"

namespace oxa::parsers::geoh5 {

using geometry::FeaturePropertyKind;
using geometry::PropertyType;
using helper::hdf5::Group;
using helper::hdf5::Handle;
using helper::hdf5::Hdf5Error;
using helper::hdf5::take_error_text;
using namespace detail;

namespace detail {

Result<Project> open_project(const std::filesystem::path& root, const std::string& file_name) {
  auto checked = open_for_library(root, file_name);
  if (!checked) return fail(Geoh5Error::Kind::InvalidPath, checked.error().message());
  if (auto heaps = helper::hdf5::check_structures(checked->fd()); !heaps) return std::unexpected(std::move(heaps.error()));
  auto file = helper::hdf5::File::open_read_only(checked->path());
  if (!file) return fail(Geoh5Error::Kind::InvalidPath, file.error().message());
  return Project{std::move(*checked), std::move(*file)};
}

}  // namespace detail

namespace {

// The columns a parse declares, beside what each one is read from.
struct Declarations {
  std::vector<PropertyDescriptor> descriptors;
  geometry::GeometryProperties columns;
};

// `point_set`: the object has no cells, so every entry holds one value per
// vertex whatever association it names.
Result<Declarations> check_supported_properties(const Group& object, bool point_set) {
  auto entries = list_data_entries(object);
  if (!entries) return std::unexpected(std::move(entries.error()));
  Declarations out;
  for (const Group& entry : *entries) {
    auto descriptor = read_property_descriptor(entry);
    if (!descriptor) return std::unexpected(std::move(descriptor.error()));
    if (!*descriptor) continue;
    PropertyDescriptor& d = **descriptor;
    if (point_set) d.association = FeaturePropertyKind::Vertex;
    std::optional<geometry::BufferedProperty> column;
    switch (d.property_type) {
      case ParsedPropertyType::Int64: column = geometry::BufferedProperty::new_int64(d.name); break;
      case ParsedPropertyType::Float32: column = geometry::BufferedProperty::new_float32(d.name); break;
      case ParsedPropertyType::Float64: column = geometry::BufferedProperty::new_float64(d.name); break;
      case ParsedPropertyType::String: column = geometry::BufferedProperty::new_string(d.name); break;
      default:
        helper::tracing::event_with(helper::tracing::Level::Info, kTarget, [&] {
          return fmt::format("The GeoH5 parser does not support \"{}\" properties yet.",
                             parsed_property_type_name(d.property_type));
        });
        continue;
    }
    out.columns.push_back(geometry::GeometryProperty{d.association, std::move(*column)});
    out.descriptors.push_back(std::move(d));
  }
  return out;
}

template <class T>
std::vector<T> unpack(const std::vector<unsigned char>& bytes, std::uint64_t count) {
  std::vector<T> values(count);
  if (count != 0) std::memcpy(values.data(), bytes.data(), count * sizeof(T));
  return values;
}

Result<std::vector<std::string>> read_strings(const helper::hdf5::Dataset& dataset, H5ValueType type) {
  Handle memory;
  {
    auto guard = lock();
    const Handle stored(H5Dget_type(dataset.id()));
    if (!stored.valid()) return std::unexpected(hdf5_error(Hdf5Error::Kind::Read, take_error_text()));
    memory = memory_type(type, stored.id());
  }
  std::uint64_t count = 0;
  auto bytes = read_whole(dataset, memory.id(), count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::size_t size = memory_size(memory.id());
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) texts.push_back(string_at(memory.id(), bytes->data() + i * size));
  Handle space;
  {
    auto guard = lock();
    space = Handle(H5Dget_space(dataset.id()));
  }
  if (count != 0) reclaim(memory.id(), space.id(), bytes->data());
  return texts;
}

template <class T>
Result<std::vector<T>> read_numbers(const helper::hdf5::Dataset& dataset, hid_t native) {
  Handle memory;
  {
    auto guard = lock();
    memory = Handle(H5Tcopy(native));
  }
  std::uint64_t count = 0;
  auto bytes = read_whole(dataset, memory.id(), count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return unpack<T>(*bytes, count);
}

// Counts of what the values of a property belong to.
struct Counts {
  std::uint64_t vertices = 0;
  std::uint64_t cells = 0;
};

Result<void> check_count(const PropertyDescriptor& d, std::uint64_t values, const Counts& counts) {
  const bool per_vertex = d.association == FeaturePropertyKind::Vertex;
  const std::uint64_t expected = per_vertex ? counts.vertices : counts.cells;
  if (values == expected) return {};
  return fail(Geoh5Error::Kind::ValueCount, fmt::format("\"{}\" holds {} values for {} {}", d.name, values, expected,
                                                        per_vertex ? "vertices" : "cells"));
}

Result<void> push_run(geometry::PartWriter& part, std::size_t index, const geometry::ValueRun& run) {
  auto pushed = part.push_property_values(index, run);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return {};
}

Result<void> read_object_properties(const Group& object, const std::vector<PropertyDescriptor>& descriptors,
                                    geometry::PartWriter& part, const Counts& counts) {
  auto data = object.group("Data");
  if (!data) return std::unexpected(std::move(data.error()));
  for (std::size_t k = 0; k < descriptors.size(); ++k) {
    const PropertyDescriptor& d = descriptors[k];
    auto entry = data->group(d.id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto dataset = entry->dataset("Data");
    if (!dataset) return std::unexpected(std::move(dataset.error()));
    H5ValueType type = H5ValueType::Unsupported;
    {
      auto guard = lock();
      const Handle stored(H5Dget_type(dataset->id()));
      if (!stored.valid()) return std::unexpected(hdf5_error(Hdf5Error::Kind::Read, take_error_text()));
      type = classify_hdf5_value_type(stored.id());
    }
    const bool strings = type == H5ValueType::StringUnicode || type == H5ValueType::StringAscii;
    Result<void> ok;
    switch (d.property_type) {
      case ParsedPropertyType::Int64: {
        auto values = read_integer_property(type, *dataset);
        if (!values) return std::unexpected(std::move(values.error()));
        if (ok = check_count(d, values->size(), counts); ok)
          ok = push_run(part, k, geometry::ValueRun(std::span<const std::int64_t>(*values)));
        break;
      }
      case ParsedPropertyType::Float64: {
        if (type != H5ValueType::F64) return fail(Geoh5Error::Kind::Combination, d.name);
        auto values = read_numbers<double>(*dataset, H5T_NATIVE_DOUBLE);
        if (!values) return std::unexpected(std::move(values.error()));
        if (ok = check_count(d, values->size(), counts); ok)
          ok = push_run(part, k, geometry::ValueRun(std::span<const double>(*values)));
        break;
      }
      case ParsedPropertyType::Float32: {
        if (type != H5ValueType::F32) return fail(Geoh5Error::Kind::Combination, d.name);
        auto values = read_numbers<float>(*dataset, H5T_NATIVE_FLOAT);
        if (!values) return std::unexpected(std::move(values.error()));
        if (ok = check_count(d, values->size(), counts); ok)
          ok = push_run(part, k, geometry::ValueRun(std::span<const float>(*values)));
        break;
      }
      case ParsedPropertyType::String: {
        if (!strings) return fail(Geoh5Error::Kind::Combination, d.name);
        auto texts = read_strings(*dataset, type);
        if (!texts) return std::unexpected(std::move(texts.error()));
        ok = check_count(d, texts->size(), counts);
        for (std::size_t i = 0; ok && i < texts->size(); ++i) {
          auto pushed =
              part.push_property_value(k, geometry::PropertyValue::of<PropertyType::String>(std::move((*texts)[i])))
                  .wait();
          if (!pushed) ok = std::unexpected(std::move(pushed.error()));
        }
        break;
      }
      default: return fail(Geoh5Error::Kind::Combination, d.name);
    }
    if (!ok) return ok;
  }
  return {};
}

// The vertices as points: a one-dimensional compound of x, y and z, each
// converted to a double by member name.
Result<std::vector<geometry::Point>> read_vertices(const Group& object) {
  auto dataset = object.dataset("Vertices");
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  Handle memory;
  {
    auto guard = lock();
    memory = Handle(H5Tcreate(H5T_COMPOUND, 3 * sizeof(double)));
    H5Tinsert(memory.id(), "x", 0, H5T_NATIVE_DOUBLE);
    H5Tinsert(memory.id(), "y", sizeof(double), H5T_NATIVE_DOUBLE);
    H5Tinsert(memory.id(), "z", 2 * sizeof(double), H5T_NATIVE_DOUBLE);
  }
  std::uint64_t count = 0;
  auto bytes = read_whole(*dataset, memory.id(), count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::vector<geometry::Point> points(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    double xyz[3];
    std::memcpy(xyz, bytes->data() + i * sizeof xyz, sizeof xyz);
    points[i] = geometry::Point{xyz[0], xyz[1], xyz[2]};
  }
  return points;
}

// The cells, row by row, as read through HDF5's conversion to signed 64-bit
// integers: a negative entry stays negative and is refused, where a
// conversion to unsigned would have turned it into vertex 0.
struct Cells {
  std::vector<std::int64_t> entries;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
};

Result<Cells> read_cells(const Group& object) {
  auto dataset = object.dataset("Cells");
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  const auto& shape = dataset->shape();
  if (shape.size() != 2)
    return std::unexpected(
        hdf5_error(Hdf5Error::Kind::Shape, fmt::format("Cells of {} dimensions where two are expected", shape.size())));
  if (auto ok = dataset->check_read(sizeof(std::int64_t), std::numeric_limits<std::uint64_t>::max()); !ok)
    return std::unexpected(std::move(ok.error()));
  Cells cells{std::vector<std::int64_t>(dataset->element_count()), shape[0], shape[1]};
  auto guard = lock();
  if (!cells.entries.empty() &&
      H5Dread(dataset->id(), H5T_NATIVE_INT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, cells.entries.data()) < 0)
    return std::unexpected(hdf5_error(Hdf5Error::Kind::Read, take_error_text()));
  return cells;
}

template <class Writer>
Result<std::uint64_t> push_mesh(Writer& mesh, const Group& object, const std::vector<geometry::Point>& vertices,
                                std::size_t corners) {
  if (auto ok = mesh.reserve_vertices(vertices.size()); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<std::uint64_t> ids;
  ids.reserve(vertices.size());
  for (const auto& p : vertices) {
    auto id = mesh.push_vertex(p);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  auto cells = read_cells(object);
  if (!cells) return std::unexpected(std::move(cells.error()));
  for (std::uint64_t r = 0; r < cells->rows; ++r) {
    std::uint64_t v[3] = {0, 0, 0};
    for (std::size_t c = 0; c < corners; ++c) {
      const std::int64_t e = cells->entries[r * cells->columns + c];
      if (e < 0 || static_cast<std::uint64_t>(e) >= ids.size())
        return fail(Geoh5Error::Kind::CellIndex,
                    fmt::format("cell {} refers to vertex {}, but the object has {} vertices", r, e, ids.size()));
      v[c] = ids[static_cast<std::uint64_t>(e)];
    }
    Result<std::uint64_t> pushed;
    if constexpr (std::is_same_v<Writer, geometry::LineMeshWriter>) pushed = mesh.push_segment(v[0], v[1]);
    else pushed = mesh.push_triangle(v[0], v[1], v[2]);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  return cells->rows;
}

}  // namespace

helper::Result<Geoh5Parser> Geoh5Parser::from_options(const FileParsingOptions& options) {
  if (!options.subfeature_id)
    return std::unexpected(helper::Report::msg("No object selected for parsing of Geoh5 archive."));
  return Geoh5Parser(*options.subfeature_id);
}

helper::Result<void> Geoh5Parser::parse(const std::filesystem::path& root, const std::string& file_name,
                                        GeometrySink& sink) const {
  helper::tracing::Span span("parse_file");
  auto project = open_project(root, file_name);
  if (!project) return std::unexpected(std::move(project.error()));
  auto object = project->file.group(object_path_);
  if (!object) return std::unexpected(std::move(object.error()));
  auto name = read_string_attribute(object->id(), "Name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto attributes = read_object_attributes(*object);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  // The kind decides how entries are declared; its failure is reported
  // after the geometry was started, like every failure of the part.
  auto kind = detect_object_geometry_kind(*object);
  auto declared = check_supported_properties(*object, kind && *kind == GeometryType::PointSet);
  if (!declared) return std::unexpected(std::move(declared.error()));

  auto geometry = sink.start_geometry(geometry::GeometryDescription{*name, {}, std::move(*attributes)},
                                      std::move(declared->columns));
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == GeometryType::Undefined) return fail(Geoh5Error::Kind::UnknownGeometry, *name);

  Counts counts;
  geometry::PartWriter* part = nullptr;
  if (*kind == GeometryType::PointSet) {
    auto points = (*geometry)->create_pointset({}, std::nullopt);
    if (!points) return std::unexpected(std::move(points.error()));
    auto vertices = read_vertices(*object);
    if (!vertices) return std::unexpected(std::move(vertices.error()));
    counts.vertices = vertices->size();
    if (auto ok = (*points)->reserve_points(vertices->size()); !ok) return ok;
    for (const auto& p : *vertices) {
      if (auto pushed = (*points)->push_point(p); !pushed) return std::unexpected(std::move(pushed.error()));
    }
    part = *points;
  } else if (*kind == GeometryType::MultiLine) {
    auto lines = (*geometry)->create_multi_line({}, std::nullopt);
    if (!lines) return std::unexpected(std::move(lines.error()));
    auto vertices = read_vertices(*object);
    if (!vertices) return std::unexpected(std::move(vertices.error()));
    counts.vertices = vertices->size();
    auto rows = push_mesh(**lines, *object, *vertices, 2);
    if (!rows) return std::unexpected(std::move(rows.error()));
    counts.cells = *rows;
    part = *lines;
  } else {
    auto tin = (*geometry)->create_tin({}, std::nullopt);
    if (!tin) return std::unexpected(std::move(tin.error()));
    auto vertices = read_vertices(*object);
    if (!vertices) return std::unexpected(std::move(vertices.error()));
    counts.vertices = vertices->size();
    auto rows = push_mesh(**tin, *object, *vertices, 3);
    if (!rows) return std::unexpected(std::move(rows.error()));
    counts.cells = *rows;
    part = *tin;
  }
  return read_object_properties(*object, declared->descriptors, *part, counts);
}

}  // namespace oxa::parsers::geoh5
