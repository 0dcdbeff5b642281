/*
 * Translates between the listing of GDAL features and the header types that parsers return. A
 * requested geometry type becomes the class filter a listing runs with; in the other direction,
 * listed features, their spatial reference and their field descriptors become header entries. The
 * functions share no state, and the listed features are taken by value so that their strings can
 * be moved out.
 */
#include "oxa/parsers/gdal_based/header_entries.hpp"

namespace oxa::parsers::gdal_based {

FeatureClassTarget target_of(GeometryType type) {
  ClassFilter filter = ClassFilter::None;
  switch (type) {
    case GeometryType::Undefined: filter = ClassFilter::Any; break;
    case GeometryType::PointSet: filter = ClassFilter::PointSet; break;
    case GeometryType::MultiLine: filter = ClassFilter::MultiLine; break;
    case GeometryType::Tin: filter = ClassFilter::Tin; break;
    case GeometryType::Profile: filter = ClassFilter::Profile; break;
    // Other types keep the filter None, unlike Undefined, which asks for Any.
    default: break;
  }
  return FeatureClassTarget{filter, std::string(geometry_type_name(type))};
}

GeometryType geometry_type_of(GeometryClass c) {
  switch (c) {
    case GeometryClass::PointSet: return GeometryType::PointSet;
    case GeometryClass::MultiLine: return GeometryType::MultiLine;
    case GeometryClass::Tin: return GeometryType::Tin;
    case GeometryClass::Undefined: break;
  }
  return GeometryType::Undefined;
}

FeatureListSettings list_settings(GeometryType type) {
  FeatureListSettings settings;
  settings.fc_geometry_type = target_of(type);
  return settings;
}

HeaderSrs header_srs(const SrsDetails& srs) {
  HeaderSrs out;
  out.proj = srs.proj4;
  // Without an EPSG code the field stays unset, so only the proj4 text describes the system.
  if (srs.epsg) out.epsg = static_cast<std::int32_t>(*srs.epsg);
  return out;
}

FileHeaderEntry header_entry(ListedFeature listed) {
  FileHeaderEntry entry;
  entry.name = std::move(listed.name);
  entry.attributes.reserve(listed.attributes.size());
  for (auto& a : listed.attributes) {
    // The cast carries the kind's number across, so both enums must keep matching values.
    entry.attributes.push_back(
        parsers::HeaderAttribute{std::move(a.name), std::move(a.value), static_cast<HeaderAttributeKind>(a.kind)});
  }
  if (listed.srs) entry.srs = header_srs(*listed.srs);
  if (listed.colour) entry.color = HeaderColor{listed.colour->a, listed.colour->r, listed.colour->g, listed.colour->b};
  // The profile flag wins over the class: a MultiLine feature with it set is reported as Profile.
  entry.geometry_type = listed.profile ? GeometryType::Profile : geometry_type_of(listed.geometry_class);
  return entry;
}

std::vector<FileHeaderEntry> header_entries(std::vector<ListedFeature> listed) {
  std::vector<FileHeaderEntry> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(header_entry(std::move(l)));
  return out;
}

ParsedPropertyType described_type(AttributeValueKind kind) {
  switch (kind) {
    case AttributeValueKind::Integer: return ParsedPropertyType::Int64;
    case AttributeValueKind::Float: return ParsedPropertyType::Float64;
    case AttributeValueKind::Bool: return ParsedPropertyType::Bool;
    case AttributeValueKind::TimeStamp: return ParsedPropertyType::Timestamp;
    // Color and NotSet also end here as String; column_of_field rejects both before it asks for a
    // type.
    default: return ParsedPropertyType::String;
  }
}

HeaderProperty header_property(const FieldDescriptor& field) {
  return HeaderProperty{field.name, geometry::FeaturePropertyKind::Vertex, described_type(field.kind)};
}

}  // namespace oxa::parsers::gdal_based
