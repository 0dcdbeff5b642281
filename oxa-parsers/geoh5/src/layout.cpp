// Walking a project: object kinds, data entries and object attributes.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::parsers::geoh5 {

using helper::hdf5::Group;
using helper::hdf5::Handle;
using helper::hdf5::Hdf5Error;
using helper::hdf5::take_error_text;
using namespace detail;

// Separates content the reader declines to follow from content that is merely absent. Callers have
// to pass these errors on, since taking one for a missing dataset would quietly change the result.
// A report with no Hdf5Error behind it is not a refusal.
bool is_refusal(const helper::Report& report) {
  const auto* e = report.cause_as<Hdf5Error>();
  return e && (e->kind == Hdf5Error::Kind::ExternalLink || e->kind == Hdf5Error::Kind::ExternalStorage ||
               e->kind == Hdf5Error::Kind::Virtual || e->kind == Hdf5Error::Kind::Chunk);
}

// Decides whether a failed open may count as "not there". Only an answer of 0 from H5Lexists does:
// a positive one means the link exists but did not open, a negative one that the lookup itself
// failed, and both fail the read.
bool fails_the_read(const Group& group, const std::string& name, const helper::Report& report) {
  if (is_refusal(report)) return true;
  auto guard = lock();
  const htri_t there = H5Lexists(group.id(), name.c_str(), H5P_DEFAULT);
  // The caller returns the report it already has, so what a failed lookup left on the HDF5 error
  // stack is dropped.
  H5Eclear2(H5E_DEFAULT);
  return there != 0;
}

Result<GeometryType> detect_object_geometry_kind(const Group& object) {
  auto kind = detect_object_kind(object);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return kind->type;
}

namespace detail {

// The kind follows from the datasets alone: vertices without cells make a point set, and the
// second dimension of the cells settles the rest. A shape of [500, 3] gives a Tin, while [500, 4]
// or [1500] gives Undefined. Undefined is a successful result, and the caller decides whether it
// is an error.
Result<ObjectKind> detect_object_kind(const Group& object) {
  auto vertices = object.dataset("Vertices");
  if (!vertices) {
    if (fails_the_read(object, "Vertices", vertices.error())) return std::unexpected(std::move(vertices.error()));
    helper::tracing::event_with(helper::tracing::Level::Info, kHelperTarget,
                                [&] { return "Vertices not found in object: \"" + object.path() + "\"."; });
    return ObjectKind{GeometryType::Undefined, std::nullopt, std::nullopt};
  }
  auto cells = object.dataset("Cells");
  std::vector<std::uint64_t> shape;
  if (cells) {
    shape = cells->shape();
  } else {
    if (is_refusal(cells.error())) return std::unexpected(std::move(cells.error()));
    // Only a missing Cells makes a point set; a Cells that opens but whose
    // shape cannot be taken is a damaged mesh, which must not pass as points.
    const auto* e = cells.error().cause_as<Hdf5Error>();
    if (e && e->kind == Hdf5Error::Kind::OpenDataset) {
      // An open error does not prove that the dataset is absent, so the link is looked up before
      // the object may pass as points.
      if (fails_the_read(object, "Cells", cells.error())) return std::unexpected(std::move(cells.error()));
      return ObjectKind{GeometryType::PointSet, std::move(*vertices), std::nullopt};
    }
  }
  // After any other error on the cells the shape is still empty, so neither test holds and the
  // object ends as Undefined. A shape of two dimensions also implies that `*cells` was opened.
  if (shape.size() == 2 && shape[1] == 2) return ObjectKind{GeometryType::MultiLine, std::move(*vertices), std::move(*cells)};
  if (shape.size() == 2 && shape[1] == 3) return ObjectKind{GeometryType::Tin, std::move(*vertices), std::move(*cells)};
  helper::tracing::event_with(helper::tracing::Level::Info, kHelperTarget, [&] {
    return fmt::format("Unsupported geometry type (Cell shape = [{}])", fmt::join(shape, ", "));
  });
  return ObjectKind{GeometryType::Undefined, std::nullopt, std::nullopt};
}

}  // namespace detail

// Opens every group under Data, in the order member_groups gives. An object without a Data group
// is an error, not an object with no entries.
Result<std::vector<Group>> list_data_entries(const Group& object) {
  auto data = object.group("Data");
  if (!data) return std::unexpected(std::move(data.error()));
  auto names = data->member_groups();
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<Group> entries;
  entries.reserve(names->size());
  for (const auto& name : *names) {
    auto entry = data->group(name);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<geometry::FeatureAttributeList> read_object_attributes(const Group& object) {
  std::vector<Group> entries;
  return read_object_attributes(object, entries);
}

// Gathers attributes from two places: those on the object itself and the data entries associated
// with "Object". All data entries are left in `entries`, whatever their association.
Result<geometry::FeatureAttributeList> read_object_attributes(const Group& object, std::vector<Group>& entries) {
  auto names = object.attribute_names();
  if (!names) return std::unexpected(std::move(names.error()));
  auto listed = list_data_entries(object);
  if (!listed) return std::unexpected(std::move(listed.error()));
  entries = std::move(*listed);
  // The object-level entries are read first, as they fail the whole list.
  geometry::FeatureAttributeList from_entries;
  for (const Group& entry : entries) {
    auto association = read_string_attribute(entry.id(), "Association");
    if (!association) return std::unexpected(std::move(association.error()));
    if (*association != "Object") continue;
    auto dataset = entry.dataset("Data");
    if (!dataset) {
      // A dataset that is truly absent only leaves this entry out; one that is there but does not
      // open fails the list.
      if (fails_the_read(entry, "Data", dataset.error())) return std::unexpected(std::move(dataset.error()));
      continue;
    }
    Container container{Handle(), false};
    H5ValueType type = H5ValueType::Unsupported;
    {
      auto guard = lock();
      const Handle stored(H5Dget_type(dataset->id()));
      if (!stored.valid()) {
        H5Eclear2(H5E_DEFAULT);
        continue;
      }
      type = classify_hdf5_value_type(stored.id());
      // The container's handle closes the id it is given while `dataset` still holds the same one,
      // so a second reference is needed for each to release its own.
      H5Iinc_ref(dataset->id());
      container.id = Handle(dataset->id());
    }
    auto name = read_string_attribute(entry.id(), "Name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto value = decode_attribute_container(type, std::move(container));
    if (!value) return std::unexpected(std::move(value.error()));
    // An entry that decodes to nothing keeps its name with a default value instead of vanishing
    // from the list.
    from_entries.emplace_back(geometry::FeatureAttributeKey::from_attribute_name(*name),
                              value->value_or(geometry::FeatureAttributeValue{}));
  }
  geometry::FeatureAttributeList attributes;
  attributes.reserve(names->size() + from_entries.size());
  for (const auto& name : *names) {
    auto pair = read_attribute_value(object, name);
    if (!pair) return std::unexpected(std::move(pair.error()));
    if (*pair) attributes.push_back(std::move(**pair));
  }
  // The object's own attributes come first although they were read last. The two lists are joined,
  // not merged, so a name found in both appears twice.
  for (auto& pair : from_entries) attributes.push_back(std::move(pair));
  return attributes;
}

namespace detail {

Result<std::vector<unsigned char>> read_whole(const helper::hdf5::Dataset& dataset, hid_t memory,
                                               std::uint64_t& count) {
  if (dataset.shape().size() != 1)
    return std::unexpected(hdf5_error(
        Hdf5Error::Kind::Shape, fmt::format("a dataset of {} dimensions where one is expected", dataset.shape().size())));
  const std::size_t size = memory_size(memory);
  // Has to come before the buffer is made, so that the element count is checked against the file
  // before memory is taken for it.
  if (auto ok = dataset.check_read(size, std::numeric_limits<std::uint64_t>::max()); !ok)
    return std::unexpected(std::move(ok.error()));
  count = dataset.element_count();
  std::vector<unsigned char> bytes(count * size);
  auto guard = lock();
  // An empty dataset is not read, as the buffer may then have no address. For variable-length
  // strings the bytes are pointers to memory HDF5 allocated, which the caller has to reclaim.
  if (count != 0 && H5Dread(dataset.id(), memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()) < 0)
    return std::unexpected(hdf5_error(Hdf5Error::Kind::Read, take_error_text()));
  return bytes;
}

}  // namespace detail

}  // namespace oxa::parsers::geoh5
