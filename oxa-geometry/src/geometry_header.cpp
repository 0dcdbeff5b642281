/*
 * Builds the header that a geometry carries from several kinds of input description, and writes
 * property values into it by index. The four makers fill the same fields and differ in where the
 * z-axis flag comes from. Descriptions are taken by value and emptied by moves, while the part
 * view is only read, so its name and attributes are copied.
 */
#include "oxa/geometry/geometry_header.hpp"

#include "oxa/geometry/error.hpp"

namespace oxa::geometry {

// Clones one by one in order, so an index into the source names the same property in the result.
GeometryProperties clone_properties(const GeometryProperties& properties) {
  GeometryProperties copies;
  copies.reserve(properties.size());
  for (const GeometryProperty& p : properties) copies.push_back(p.clone());
  return copies;
}

// A bad index is reported inside the returned PushOperation, so callers have one place to look for
// failure.
PushOperation push_header_property(GeometryHeader& header, std::size_t index, PropertyValue value) {
  if (index >= header.properties.size()) {
    return PushOperation::failed(GeometryError(geometry_error::PropertyNotFound{}).into_report());
  }
  return Property::push_value(header.properties[index].property, std::move(value));
}

// The index is tested before the run is touched, so a bad index stores nothing.
Result<std::uint64_t> push_header_property_values(GeometryHeader& header, std::size_t index, const ValueRun& run) {
  if (index >= header.properties.size()) return fail(geometry_error::PropertyNotFound{});
  return header.properties[index].property.push_run(run);
}

GeometryHeader make_geometry_header(GeometryDescription description, GeometryProperties properties) {
  return GeometryHeader{std::move(description.name), std::move(properties), std::move(description.attributes),
                        description.origin, false};
}

GeometryHeader make_grid_geometry_header(GridDescription description, GeometryProperties properties) {
  return GeometryHeader{std::move(description.name), std::move(properties), std::move(description.attributes),
                        description.origin, description.temporal_z_axis};
}

// Any z_axis_kind except 0 sets the flag.
GeometryHeader make_segy_geometry_header(SegyDescription description, GeometryProperties properties) {
  return GeometryHeader{std::move(description.name), std::move(properties), std::move(description.attributes),
                        description.origin, description.z_axis_kind != 0};
}

GeometryHeader make_sgrid_geometry_header(const GocadPartView& part, GeometryProperties properties) {
  return GeometryHeader{std::string(part.name), std::move(properties), copy_attribute_list(part.attributes),
                        part.origin, part.time_axis};
}

}  // namespace oxa::geometry
