// Listing the objects of a project as header entries.
#include <fmt/format.h>

#include "internal.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/geoh5/geoh5.hpp"
#include "project.hpp"

namespace oxa::parsers::geoh5 {

using helper::hdf5::Group;

namespace {

// Builds one entry from the object's attributes and the descriptors of its data entries; the
// values of its properties are not read. The first part that cannot be read fails the whole entry.
Result<FileHeaderEntry> header_entry(const Group& object, const std::string& group_id, GeometryType kind) {
  auto name = read_string_attribute(object.id(), "Name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto id = read_string_attribute(object.id(), "ID");
  if (!id) return std::unexpected(std::move(id.error()));
  // Filled by read_object_attributes with the data entries it opened, so the loop over properties
  // below need not list and open them again.
  std::vector<Group> entries;
  auto attributes = read_object_attributes(object, entries);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  FileHeaderEntry entry;
  entry.name = std::move(*name);
  for (auto& [key, value] : *attributes) {
    // A value of unsupported type has no kind the caller could match an
    // attribute with; the header dispatcher refuses such an entry whole.
    if (value.is_not_set()) continue;
    // The kind is the index of the alternative the value holds, so HeaderAttributeKind has to
    // number its members in the order of those alternatives.
    const auto kind_of_value = static_cast<HeaderAttributeKind>(value.index());
    entry.attributes.push_back(HeaderAttribute{key.to_attribute_name(), std::move(value), kind_of_value});
  }
  for (const Group& data : entries) {
    auto descriptor = read_property_descriptor(data);
    if (!descriptor) return std::unexpected(std::move(descriptor.error()));
    // A successful result without a descriptor means the entry is not to be listed; it is passed
    // over, not treated as an error.
    if (!*descriptor) continue;
    // A point set has no cells: the import keeps every entry per vertex.
    const auto association =
        kind == GeometryType::PointSet ? geometry::FeaturePropertyKind::Vertex : (*descriptor)->association;
    entry.properties.push_back(HeaderProperty{(*descriptor)->name, association, (*descriptor)->property_type});
  }
  // The path is put together from the ID attributes, not from the link names walked to get here,
  // so it leads back to the object only where the links are named by those IDs.
  entry.object_path = "/GEOSCIENCE/Groups/" + group_id + "/Objects/" + *id;
  entry.geometry_type = kind;
  return entry;
}

}  // namespace

// Visits every object of every group. An object of another kind is skipped, but the first error
// ends the listing and the entries gathered so far are dropped.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& folder,
                                                          const std::string& file_name, GeometryType requested) {
  helper::tracing::Span span(helper::tracing::Level::Info, kTarget, "parse_header");
  auto project = detail::open_project(folder, file_name);
  if (!project) return std::unexpected(std::move(project.error()));
  auto geoscience = project->file.group("/GEOSCIENCE");
  if (!geoscience) return std::unexpected(std::move(geoscience.error()));
  auto groups = geoscience->group("Groups");
  if (!groups) return std::unexpected(std::move(groups.error()));
  auto group_names = groups->member_groups();
  if (!group_names) return std::unexpected(std::move(group_names.error()));
  std::vector<FileHeaderEntry> out;
  for (const auto& group_name : *group_names) {
    auto group = groups->group(group_name);
    if (!group) return std::unexpected(std::move(group.error()));
    // Read before the objects because each entry's path needs it; a group without an ID therefore
    // fails the listing even when it holds no object.
    auto group_id = read_string_attribute(group->id(), "ID");
    if (!group_id) return std::unexpected(std::move(group_id.error()));
    auto objects = group->group("Objects");
    if (!objects) return std::unexpected(std::move(objects.error()));
    auto object_names = objects->member_groups();
    if (!object_names) return std::unexpected(std::move(object_names.error()));
    for (const auto& object_name : *object_names) {
      auto object = objects->group(object_name);
      if (!object) return std::unexpected(std::move(object.error()));
      auto kind = detect_object_geometry_kind(*object);
      if (!kind) return std::unexpected(std::move(kind.error()));
      // Tested before header_entry, so the attributes and data entries of an object nobody asked
      // for are not read and cannot fail the listing.
      if (!is_kind_compatible(requested, *kind)) {
        helper::tracing::event_with(helper::tracing::Level::Debug, kTarget, [&] {
          return fmt::format("Incorrect geometry type (expected: {}, got: {})", geometry_type_name(requested),
                             geometry_type_name(*kind));
        });
        continue;
      }
      auto entry = header_entry(*object, *group_id, *kind);
      if (!entry) return std::unexpected(std::move(entry.error()));
      out.push_back(std::move(*entry));
    }
  }
  return out;
}

}  // namespace oxa::parsers::geoh5
