/*
 * Builds the messages that open and close the upload of one geometry, plus the helpers that
 * translate metadata into their protobuf form. start_part draws a new id and has make_header turn
 * the context, metadata and property declarations into a header item; queue_header sends it, and
 * geometry_end later names the same id to close the geometry. Nothing here keeps state between
 * calls, so the id in PartStart is what ties the header to the data and end items. Attributes pass
 * through the optional mapping on their way into the header, and those the mapping doesn't cover
 * are left out.
 */
#include "oxa/network/sending_geometry/impl_sender/upload/create.hpp"

#include "oxa/helper/tracing.hpp"
#include "oxa/network/codec.hpp"
#include "oxa/network/convert_helper.hpp"
#include "oxa/network/sending_geometry/upload_error.hpp"

namespace oxa::network::sending_geometry {
namespace {

namespace tracing = helper::tracing;
constexpr std::string_view kCreateTarget = "oxa_network::sending_geometry::impl_sender::upload::create";
constexpr std::string_view kUploadTarget = "oxa_network::sending_geometry::impl_sender::upload";

std::string debug_attributes(const geometry::FeatureAttributeList& list) {
  std::string out;
  geometry::append_debug(out, list);
  return out;
}

// Renders the mapping for debug traces only. No mapping gives "None", an empty one gives "{}", and
// an entry with id 3 and no subfeature kind reads "(key, None): 3" inside the braces.
std::string debug_mapping(const std::optional<AttributeMapping>& mapping) {
  if (!mapping) return "None";
  std::string out = "{";
  bool first = true;
  for (const auto& e : *mapping) {
    if (!first) out += ", ";
    first = false;
    out += "(";
    geometry::append_debug(out, e.key);
    out += ", ";
    out += e.subfeature_kind ? "Some(\"" + *e.subfeature_kind + "\")" : std::string("None");
    out += "): " + std::to_string(e.feature_attribute_id);
  }
  return out + "}";
}

}  // namespace

// Translates the geometry type into the wire enum used in the header. The 64-bit integer types map
// to the wire names without a width, Int and VecInt, while the float types keep theirs.
proto::PropertyDataType property_data_type(geometry::PropertyType type) {
  using P = geometry::PropertyType;
  switch (type) {
    case P::Int64: return proto::PropertyDataType_Int;
    case P::Float64: return proto::PropertyDataType_Float64;
    case P::Float32: return proto::PropertyDataType_Float32;
    case P::Bool: return proto::PropertyDataType_Bool;
    case P::String: return proto::PropertyDataType_String;
    case P::VecInt64: return proto::PropertyDataType_VecInt;
    case P::VecFloat64: return proto::PropertyDataType_VecFloat64;
    case P::VecFloat32: return proto::PropertyDataType_VecFloat32;
    case P::VecBool: return proto::PropertyDataType_VecBool;
    case P::Timestamp: return proto::PropertyDataType_Timestamp;
  }
  // Gives the function a return on every path; only a value that matches none of the cases gets
  // here.
  return proto::PropertyDataType_Int;
}

// Returns the text of the first subfeature kind attribute that holds a string. A matching key with
// another kind of value doesn't end the search, and nullopt means no such string was found.
std::optional<std::string> find_subfeature_kind(const geometry::FeatureAttributeList& attributes) {
  for (const auto& [key, value] : attributes) {
    if (!key.as<geometry::feature_attribute_key::SubfeatureKind>()) continue;
    if (const auto* text = value.as<geometry::feature_attribute_value::String>()) return text->value;
  }
  return std::nullopt;
}

// Converts one attribute and gives it the id the server-side header should carry. An empty result
// means a mapping exists but has no entry for this attribute, and make_header then drops it.
std::optional<proto::FeatureAttribute> map_feature_attribute(const geometry::FeatureAttribute& attribute,
                                                             const std::optional<AttributeMapping>& mapping,
                                                             const std::optional<std::string>& subfeature_kind) {
  // Without any mapping the attribute is still sent, with -1 in place of a mapped id. This differs
  // from an empty mapping, which matches nothing and so drops every attribute.
  if (!mapping) {
    proto::FeatureAttribute out = feature_attributes_to_messages(std::nullopt, attribute);
    out.set_id(-1);
    return out;
  }
  std::optional<proto::FeatureAttribute> result;
  for (const AttributeMappingEntry& e : *mapping) {
    // Both parts must agree, and an absent kind equals only an absent kind. With an entry for key
    // K, kind "a" and id 7, K gets 7 when the geometry's kind is "a", but gets nothing when the
    // geometry has no kind. The first match wins, so the order of entries matters if two are
    // equal.
    if (e.key == attribute.first && e.subfeature_kind == subfeature_kind) {
      result = feature_attributes_to_messages(std::nullopt, attribute);
      result->set_id(e.feature_attribute_id);
      break;
    }
  }
  // The level is checked first so that the debug strings are built only when they will be emitted.
  if (tracing::enabled(tracing::Level::Debug, kUploadTarget)) {
    std::string pair = "(";
    geometry::append_debug(pair, attribute.first);
    pair += ", ";
    geometry::append_debug(pair, attribute.second);
    pair += ")";
    tracing::emit(tracing::Level::Debug, kUploadTarget, "Map attributes",
                  {{"pair", pair},
                   {"subgeometry_kind", subfeature_kind ? "Some(\"" + *subfeature_kind + "\")" : "None"},
                   {"res", result ? "Some(" + diagnostic_text(*result) + ")" : "None"}});
  }
  return result;
}

// Fills the header item but doesn't send it. The by-value arguments are consumed: name, srs,
// attributes and grid extras are moved out of them, so anything that still needs those fields must
// read them earlier.
UploadItem make_header(HeaderContext context, GeometryMetadata metadata, std::int32_t feature_type,
                       const std::vector<PropertyDeclaration>& declarations,
                       std::optional<proto::GridExtras> grid_extras, const GeometryId& id,
                       const std::optional<GeometryId>& belongs_to) {
  tracing::Span span(tracing::Level::Info, kCreateTarget, "make_header");
  // The kind is looked up over the whole attribute list before the loop, because it takes part in
  // matching each attribute, including those listed ahead of it.
  const std::optional<std::string> subfeature_kind = find_subfeature_kind(metadata.attributes);
  if (tracing::enabled(tracing::Level::Debug, kCreateTarget)) {
    tracing::emit(tracing::Level::Debug, kCreateTarget, "Metadata mapping",
                  {{"mapping", debug_mapping(context.attribute_mapping)},
                   {"metadata", debug_attributes(metadata.attributes)}});
  }
  proto::CreateFeatureItem item;
  proto::Header& header = *item.mutable_header();
  header.set_name(std::move(context.name));
  *header.mutable_origin() = point_to_proto(metadata.origin);
  header.set_feature_type(static_cast<proto::FeatureType>(feature_type));
  for (const auto& attribute : metadata.attributes) {
    if (auto mapped = map_feature_attribute(attribute, context.attribute_mapping, subfeature_kind))
      *header.add_feature_attribute_values() = std::move(*mapped);
  }
  // These attributes come ready-made with the context, so they skip the mapping and keep the ids
  // they already have. They follow the mapped ones in the same repeated field.
  for (auto& attribute : context.feature_attributes) *header.add_feature_attribute_values() = std::move(attribute);
  header.set_feature_class_id(context.feature_class_id);
  if (context.srs) *header.mutable_srs() = std::move(*context.srs);
  header.set_coordinatesystem(context.coordinatesystem);
  for (const PropertyDeclaration& d : declarations) {
    // A declaration without an id gets no entry in the header. initialize_property_buffers skips
    // the same ones when it numbers its buffers, so a buffer's index equals its position in this
    // list; change both together or neither.
    if (!d.feature_property_id) continue;
    proto::PropertyHeader& p = *header.add_properties();
    p.set_name(d.property.name());
    p.set_tpe(property_data_type(d.property.property_type()));
    // Only two kinds go on the wire, and whatever isn't Vertex is sent as Primitive.
    p.set_kind(d.kind == geometry::FeaturePropertyKind::Vertex ? proto::Vertex : proto::Primitive);
    p.set_feature_property_id(static_cast<std::uint64_t>(*d.feature_property_id));
  }
  if (grid_extras) *header.mutable_grid_extras() = std::move(*grid_extras);
  header.set_id(id_string(id));
  header.set_commit_id(context.commit_id);
  header.set_temporal_z_axis(metadata.temporal_z_axis);
  if (belongs_to) header.set_belongstocollection(id_string(*belongs_to));
  if (tracing::enabled(tracing::Level::Debug, kCreateTarget)) {
    tracing::emit(tracing::Level::Debug, kCreateTarget, "Construct Create geometry header",
                  {{"header", diagnostic_text(header)}});
  }
  return item;
}

// Pairs a new id with the header that carries it. Nothing is sent yet: the caller queues the
// header and then uses the returned id for everything that follows. If no id can be made, the
// error is returned before any header is built.
helper::Result<PartStart> start_part(HeaderContext context, GeometryMetadata metadata, std::int32_t feature_type,
                                     const std::vector<PropertyDeclaration>& declarations,
                                     std::optional<proto::GridExtras> grid_extras,
                                     const std::optional<GeometryId>& belongs_to) {
  auto id = new_uuid_v4();
  if (!id) return std::unexpected(std::move(id.error()));
  UploadItem header = make_header(std::move(context), std::move(metadata), feature_type, declarations,
                                  std::move(grid_extras), *id, belongs_to);
  return PartStart{std::move(header), *id};
}

// Sends the header through the sink. A failed send is reported as ChannelShouldBeOpen, which sets
// it apart from the errors that data and end items use in the grid sender.
helper::Result<void> queue_header(UploadHandle& sink, UploadItem header) {
  if (!send_item(sink, std::move(header))) return std::unexpected(upload_error(UploadError::Kind::ChannelShouldBeOpen));
  return {};
}

UploadItem geometry_end(const GeometryId& id) {
  proto::CreateFeatureItem item;
  item.mutable_geometry_end()->set_geometry_id(id_string(id));
  return item;
}

// Copies only the layout: element size, regions, offset and bit length. The flag bytes held in the
// same struct are not included; for grids they travel separately through RegionFlagStream.
proto::RegionFlagsHeader region_flags_header(const geometry::RegionFlags& flags) {
  proto::RegionFlagsHeader out;
  out.set_flag_esize(flags.flag_esize);
  for (const auto& r : flags.regions) {
    proto::Region& region = *out.add_regions();
    region.set_region_name(r.region_name);
    region.set_position(r.position);
  }
  out.set_flag_offset(flags.flag_offset);
  out.set_flag_bit_length(flags.flag_bit_length);
  return out;
}

}  // namespace oxa::network::sending_geometry
