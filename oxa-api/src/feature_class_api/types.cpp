/*
 * Converts feature class descriptions from wire messages to API types, and new attribute
 * descriptions back to the wire. On the way in, an enum number this client doesn't know becomes
 * Unknown, while a missing required submessage or a deprecated tag fails the whole description. On
 * the way out, Unknown is refused, because the number it came from is lost. The converters own
 * their messages and move strings and lists out of them, so each such field can be taken only
 * once.
 */
#include "oxa/api/feature_class_api/types.hpp"

#include <utility>

#include "oxa/api/utils.hpp"

namespace oxa::api {
namespace {

// The text names the condition that should have held, such as "owner field is set", rather than
// the fault.
helper::Report missing(const char* expectation) { return helper::Report::from(ConversionError::missing(expectation)); }

// Converts every element in order; the first failure fails the list.
template <class Out, class In, class Convert>
helper::Result<std::vector<Out>> convert_all(google::protobuf::RepeatedPtrField<In>& in, Convert convert) {
  std::vector<Out> out;
  out.reserve(std::size_t(in.size()));
  for (auto& item : in) {
    // Elements are moved out one by one, so after a failure the earlier ones in the message are
    // already spent and the message can't be converted again.
    auto converted = convert(std::move(item));
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

// Counterpart of convert_all for converters that can't fail: it gives one output per element, in
// order.
template <class Out, class In, class Convert>
std::vector<Out> map_all(google::protobuf::RepeatedPtrField<In>& in, Convert convert) {
  std::vector<Out> out;
  out.reserve(std::size_t(in.size()));
  for (auto& item : in) out.push_back(convert(std::move(item)));
  return out;
}

// An unknown tag keeps its place as Unknown, but a deprecated one fails the list: {3, 9} gives
// TexturedGeometry and Unknown, while {3, 0} gives an error.
helper::Result<std::vector<FeatureClassTag>> tags_from_proto(const google::protobuf::RepeatedField<int>& wire) {
  std::vector<FeatureClassTag> out;
  out.reserve(std::size_t(wire.size()));
  for (int tag : wire) {
    auto converted = feature_class_tag_from_proto(tag);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(*converted);
  }
  return out;
}

// Can't fail, since unknown numbers in info and datatype turn into Unknown; that is why the column
// list can go through map_all.
ConstraintColumn column_from_proto(proto::ConstraintAttributeDescription column) {
  ConstraintColumn out;
  out.column_name = std::move(*column.mutable_column_name());
  out.id = column.id();
  out.is_nullable = column.is_nullable();
  out.info = additional_constrained_info_from_proto(column.info());
  out.datatype = attribute_data_type_from_proto(column.datatype());
  return out;
}

// One attribute that can't be converted fails the whole sub-feature, and through convert_all the
// feature class that holds it.
helper::Result<SubFeatureAttributes> sub_feature_attributes_from_proto(proto::SubFeatureAttributeDescription in) {
  auto list = convert_all<AttributeDescription>(*in.mutable_feature_attribute_descriptions(),
                                                attribute_description_from_proto);
  if (!list) return std::unexpected(std::move(list.error()));
  return SubFeatureAttributes{std::move(*in.mutable_sub_feature_kind()), std::move(*list)};
}

SubFeatureProperties sub_feature_properties_from_proto(proto::SubFeaturePropertyDescription in) {
  return {std::move(*in.mutable_sub_feature_kind()),
          map_all<PropertyDescription>(*in.mutable_feature_property_descriptions(), property_description_from_proto)};
}

}  // namespace

// The switch has no default, so a compiler can point out an enumerator added without a name. The
// return after it catches values outside the enum. attribute_data_type_to_proto puts this name
// into its error.
std::string_view display_name(AttributeDataType type) {
  switch (type) {
    case AttributeDataType::Int: return "Int";
    case AttributeDataType::Float: return "Float";
    case AttributeDataType::Bool: return "Bool";
    case AttributeDataType::String: return "String";
    case AttributeDataType::Color: return "Color";
    case AttributeDataType::Constrained: return "Constrained";
    case AttributeDataType::TimeStamp: return "TimeStamp";
    case AttributeDataType::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string_view display_name(AdditionalConstrainedInfo info) {
  switch (info) {
    case AdditionalConstrainedInfo::NoInfo: return "NoInfo";
    case AdditionalConstrainedInfo::ColorR: return "ColorR";
    case AdditionalConstrainedInfo::ColorG: return "ColorG";
    case AdditionalConstrainedInfo::ColorB: return "ColorB";
    case AdditionalConstrainedInfo::ColorA: return "ColorA";
    case AdditionalConstrainedInfo::ColorHex: return "ColorHex";
    case AdditionalConstrainedInfo::Unknown: return "Unknown";
  }
  return "Unknown";
}

// Spelled out number by number, so unlike the casts below it doesn't depend on how the enum is
// numbered. Mind the floats: 1 is the 64-bit type and 4 the 32-bit one.
PropertyDataType property_data_type_from_proto(std::int32_t wire) {
  switch (wire) {
    case 0: return PropertyDataType::Int;
    case 1: return PropertyDataType::Float64;
    case 2: return PropertyDataType::Bool;
    case 3: return PropertyDataType::String;
    case 4: return PropertyDataType::Float32;
    case 5: return PropertyDataType::VecInt;
    case 6: return PropertyDataType::VecFloat64;
    case 7: return PropertyDataType::VecBool;
    case 8: return PropertyDataType::VecFloat32;
    case 9: return PropertyDataType::Timestamp;
    default: warn_unknown_variant(kTypesTarget, "PropertyDataType", wire); return PropertyDataType::Unknown;
  }
}

// The cast needs the enumerators numbered 0 to 6 exactly as on the wire, so reordering them would
// silently change the meaning of received data. A new wire value also needs a wider range here: 6
// is cast, while 7 and -1 become Unknown.
AttributeDataType attribute_data_type_from_proto(std::int32_t wire) {
  if (wire >= 0 && wire <= 6) return static_cast<AttributeDataType>(wire);
  warn_unknown_variant(kTypesTarget, "AttributeDataType", wire);
  return AttributeDataType::Unknown;
}

FeaturePropertyKind feature_property_kind_from_proto(std::int32_t wire) {
  if (wire == 0 || wire == 1) return static_cast<FeaturePropertyKind>(wire);
  warn_unknown_variant(kTypesTarget, "FeaturePropertyKind", wire);
  return FeaturePropertyKind::Unknown;
}

// Numbered as on the wire from 0 to 5, under the same condition as AttributeDataType; 6 already
// counts as unknown.
AdditionalConstrainedInfo additional_constrained_info_from_proto(std::int32_t wire) {
  if (wire >= 0 && wire <= 5) return static_cast<AdditionalConstrainedInfo>(wire);
  warn_unknown_variant(kTypesTarget, "AdditionalConstrainedInfo", wire);
  return AdditionalConstrainedInfo::Unknown;
}

// Has three outcomes where the other enums have two: 3 and 5 are known, 0 is an error, and any
// other number is logged and becomes Unknown. Callers must therefore be ready for a failure that
// comes from a single tag.
helper::Result<FeatureClassTag> feature_class_tag_from_proto(std::int32_t wire) {
  switch (wire) {
    case 0:
      return std::unexpected(helper::Report::from(
          ConversionError{ConversionError::Kind::Deprecated, "Tag Default has been deprecated"}));
    case 3: return FeatureClassTag::TexturedGeometry;
    case 5: return FeatureClassTag::ShpCollection;
    default:
      // Asking first saves building the text and the field list when nobody listens for warnings.
      if (helper::tracing::enabled(helper::tracing::Level::Warn, kTypesTarget))
        helper::tracing::emit(helper::tracing::Level::Warn, kTypesTarget, "Received unknown feature class tag",
                              {{"value", std::to_string(wire)}});
      return FeatureClassTag::Unknown;
  }
}

// Undoes attribute_data_type_from_proto for the known types and relies on the same shared
// numbering. Unknown has to be stopped before the cast, which would otherwise send a number
// without an agreed meaning.
helper::Result<proto::AttributeDataType> attribute_data_type_to_proto(AttributeDataType type) {
  if (type == AttributeDataType::Unknown)
    return std::unexpected(helper::Report::from(ConversionError::not_sendable(display_name(type))));
  return static_cast<proto::AttributeDataType>(type);
}

helper::Result<proto::AdditionalConstrainedInfo> additional_constrained_info_to_proto(AdditionalConstrainedInfo info) {
  if (info == AdditionalConstrainedInfo::Unknown)
    return std::unexpected(helper::Report::from(ConversionError::not_sendable(display_name(info))));
  return static_cast<proto::AdditionalConstrainedInfo>(info);
}

helper::Result<ConstraintDescription> table_description_from_proto(proto::ConstraintData data) {
  ConstraintDescription out;
  out.columns = map_all<ConstraintColumn>(*data.mutable_fields(), column_from_proto);
  // Must come before mutable_table(), which would create an empty table when none was sent and so
  // hide the absence.
  if (!data.has_table()) return std::unexpected(missing("table field is set"));
  auto& table = *data.mutable_table();
  out.table.table_name = std::move(*table.mutable_table_name());
  out.table.schema_name = std::move(*table.mutable_schema_name());
  out.table.key_column_name = std::move(*table.mutable_key_column_name());
  out.table.database_id = table.database_id();
  out.table.key_datatype = attribute_data_type_from_proto(table.key_datatype());
  return out;
}

// Constraint and ordering are optional, and their absence leaves the output's fields as
// constructed. A constraint that is present must be complete, though: constrained data without a
// table fails the attribute instead of being dropped.
helper::Result<AttributeDescription> attribute_description_from_proto(proto::FeatureAttributeDescription description) {
  AttributeDescription out;
  out.name = std::move(*description.mutable_name());
  out.datatype = attribute_data_type_from_proto(description.type());
  if (description.has_constrained_data()) {
    auto constraint = table_description_from_proto(std::move(*description.mutable_constrained_data()));
    if (!constraint) return std::unexpected(std::move(constraint.error()));
    out.constraint = std::move(*constraint);
  }
  // The presence check keeps an attribute without an ordering apart from one whose ordering is 0.
  if (description.has_ordering()) out.ordering = description.ordering();
  out.id = description.id();
  return out;
}

// Can't fail: unknown kinds and types become Unknown, and the dimension is passed on as received,
// without a range check.
PropertyDescription property_description_from_proto(proto::FeaturePropertyDescription description) {
  PropertyDescription out;
  out.name = std::move(*description.mutable_name());
  out.id = description.id();
  out.dimension = description.dimension();
  out.kind = feature_property_kind_from_proto(description.kind());
  out.datatype = property_data_type_from_proto(description.type());
  return out;
}

// Presence isn't checked here, so a field that wasn't sent arrives as its protobuf default.
SubFeature sub_feature_from_proto(proto::SubFeatureDefinition definition) {
  SubFeature out;
  out.name = std::move(*definition.mutable_name());
  out.is_required = definition.is_required();
  out.is_position_line = definition.is_position_line();
  out.allow_image = definition.allow_image();
  out.feature_type = feature_type_from_proto(definition.feature_type());
  return out;
}

// Owner and srs are required and checked before the lists, so an incomplete message fails before
// the longer conversions start. Attributes, tags and sub-feature attributes can each fail the
// whole class, while properties and subfeatures can't. No partly filled FeatureClass is ever
// returned.
helper::Result<FeatureClass> feature_class_description_from_proto(proto::FeatureClassDescription description) {
  FeatureClass out;
  out.feature_type = feature_type_from_proto(description.type());
  if (!description.has_owner()) return std::unexpected(missing("owner field is set"));
  out.owner = user_from_proto(std::move(*description.mutable_owner()));
  if (!description.has_srs()) return std::unexpected(missing("srs field is set"));
  out.srs = std::move(*description.mutable_srs());

  auto attributes = convert_all<AttributeDescription>(*description.mutable_feature_attribute_descriptions(),
                                                      attribute_description_from_proto);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  out.attribute_descriptions = std::move(*attributes);
  out.property_descriptions =
      map_all<PropertyDescription>(*description.mutable_feature_property_descriptions(), property_description_from_proto);
  // Tags are plain integers, so they are read in place where the message lists around them are
  // moved out.
  auto tags = tags_from_proto(description.tags());
  if (!tags) return std::unexpected(std::move(tags.error()));
  out.tags = std::move(*tags);
  auto sub_attributes = convert_all<SubFeatureAttributes>(*description.mutable_sub_feature_attribute_descriptions(),
                                                          sub_feature_attributes_from_proto);
  if (!sub_attributes) return std::unexpected(std::move(sub_attributes.error()));
  out.sub_feature_attribute_descriptions = std::move(*sub_attributes);
  out.subfeatures = map_all<SubFeature>(*description.mutable_subfeatures(), sub_feature_from_proto);
  out.sub_feature_property_descriptions = map_all<SubFeatureProperties>(
      *description.mutable_sub_feature_property_descriptions(), sub_feature_properties_from_proto);

  out.name = std::move(*description.mutable_name());
  out.id = description.id();
  out.coordinatesystem = description.coordinatesystem();
  out.is_protected = description.is_protected();
  return out;
}

// Follows the same rules for owner, srs and tags as the full description, but carries no attribute
// or property lists. A change to those shared rules has to be made in both functions.
helper::Result<FeatureClassSummary> simple_feature_class_from_proto(proto::SimpleFeatureClassDescription description) {
  FeatureClassSummary out;
  out.feature_type = feature_type_from_proto(description.type());
  if (!description.has_owner()) return std::unexpected(missing("owner field is set"));
  out.owner = user_from_proto(std::move(*description.mutable_owner()));
  if (!description.has_srs()) return std::unexpected(missing("srs field is set"));
  out.srs = std::move(*description.mutable_srs());
  auto tags = tags_from_proto(description.tags());
  if (!tags) return std::unexpected(std::move(tags.error()));
  out.tags = std::move(*tags);
  out.subfeatures = map_all<SubFeature>(*description.mutable_subfeatures(), sub_feature_from_proto);
  out.name = std::move(*description.mutable_name());
  out.id = description.id();
  out.coordinatesystem = description.coordinatesystem();
  out.is_protected = description.is_protected();
  return out;
}

helper::Result<FeatureClassWithCount> feature_class_with_count_from_proto(
    proto::SimpleFeatureClassDescriptionWithFeatureCount item) {
  if (!item.has_feature_class_description())
    return std::unexpected(missing("feature_class_description field is set"));
  // Only the nested description is moved out here; the count lies beside it in item and can still
  // be read below.
  auto summary = simple_feature_class_from_proto(std::move(*item.mutable_feature_class_description()));
  if (!summary) return std::unexpected(std::move(summary.error()));
  return FeatureClassWithCount{std::move(*summary), item.feature_count()};
}

// An Unknown data type, key type or column info at any depth refuses the whole attribute, and the
// half-built message is discarded with the return. The argument is consumed, so a caller who wants
// to try again needs its own copy.
helper::Result<proto::NewFeatureAttributeDescription> feature_attribute_description_to_proto(
    NewAttributeDescription description) {
  proto::NewFeatureAttributeDescription out;
  auto type = attribute_data_type_to_proto(description.datatype);
  if (!type) return std::unexpected(std::move(type.error()));
  out.set_type(*type);
  if (description.constraint) {
    auto& constraint = *description.constraint;
    auto* data = out.mutable_constrained_data();
    // Converted before the table is filled, so a key type that can't be sent stops the work before
    // any string is moved.
    auto key_type = attribute_data_type_to_proto(constraint.key_datatype);
    if (!key_type) return std::unexpected(std::move(key_type.error()));
    auto* table = data->mutable_table();
    table->set_table_name(std::move(constraint.table_name));
    table->set_schema_name(std::move(constraint.schema_name));
    table->set_key_column_name(std::move(constraint.key_column_name));
    table->set_database_id(constraint.database_id);
    table->set_key_datatype(*key_type);
    for (auto& column : constraint.columns) {
      auto info = additional_constrained_info_to_proto(column.info);
      if (!info) return std::unexpected(std::move(info.error()));
      // The field is added only after its info converted. Just the column's name and info are set,
      // not the id, nullability and data type that column_from_proto reads from received columns.
      auto* field = data->add_fields();
      field->set_column_name(std::move(column.column_name));
      field->set_info(*info);
    }
  }
  out.set_name(std::move(description.name));
  // An absent sub-feature kind or ordering is left unset instead of being sent as an empty string
  // or 0.
  if (description.sub_feature_kind) out.set_sub_feature_kind(std::move(*description.sub_feature_kind));
  if (description.ordering) out.set_ordering(*description.ordering);
  return out;
}

}  // namespace oxa::api
