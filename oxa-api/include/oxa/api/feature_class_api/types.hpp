/*
 * Holds feature classes, their attributes, properties and sub-features as plain structs, and
 * declares the conversions between these and the protobuf messages. Data read from the server goes
 * through the from_proto functions, which take raw enum numbers or whole messages and build the
 * structs from the inside out: columns and table into a constraint, a constraint into an
 * attribute, attributes into a class. The sending side is narrower: only the attribute-creation
 * types and two of the enumerations have a to_proto form. A helper::Result marks a conversion that
 * can refuse its input; the others report an unrecognised number only through an Unknown value.
 */
#pragma once
// Feature classes and their descriptions as the application keeps them, the
// enumerations they carry, and the description of an attribute to create.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/api/user_api.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/network/feature_description.hpp"
#include "oxa/network/messages.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::api {

namespace proto = oxa::network::proto;

using network::FeatureLockState;
using network::FeatureType;
using network::feature_lock_state_from_proto;
using network::feature_type_from_proto;
using parsers::PropertyDataType;

// The default of the fields of this type is Int, not Unknown, so a description whose datatype was
// never set looks like a genuine integer attribute.
enum class AttributeDataType : std::uint8_t {
  Int = 0,
  Float = 1,
  Bool = 2,
  String = 3,
  Color = 4,
  Constrained = 5,
  TimeStamp = 6,
  Unknown = 7,
};
// "Int", "Float", "Bool", "String", "Color", "Constrained", "TimeStamp", "Unknown".
std::string_view display_name(AttributeDataType type);

// Distinct from geometry::FeaturePropertyKind, which the header descriptions use; inside oxa::api
// the unqualified name means this one.
enum class FeaturePropertyKind : std::uint8_t { Vertex = 0, Primitive = 1, Unknown = 2 };

// NoInfo is an ordinary value and the default, while Unknown stands for a number that was not
// recognised and cannot be sent back.
enum class AdditionalConstrainedInfo : std::uint8_t {
  NoInfo = 0,
  ColorR = 1,
  ColorG = 2,
  ColorB = 3,
  ColorA = 4,
  ColorHex = 5,
  Unknown = 6,
};
std::string_view display_name(AdditionalConstrainedInfo info);

// The wire tag Default (0) is deprecated and refused.
enum class FeatureClassTag : std::uint8_t { TexturedGeometry = 0, ShpCollection = 1, Unknown = 2 };

// Equality covers the id as well, so two columns alike in name and type but with different ids are
// unequal.
struct ConstraintColumn {
  std::string column_name;
  std::int64_t id = 0;
  bool is_nullable = false;
  AdditionalConstrainedInfo info = AdditionalConstrainedInfo::NoInfo;
  AttributeDataType datatype = AttributeDataType::Int;
  friend bool operator==(const ConstraintColumn&, const ConstraintColumn&) = default;
};

struct ConstraintTable {
  std::string table_name;
  std::string schema_name;
  std::string key_column_name;
  std::int32_t database_id = 0;
  AttributeDataType key_datatype = AttributeDataType::Int;
  friend bool operator==(const ConstraintTable&, const ConstraintTable&) = default;
};

struct ConstraintDescription {
  std::vector<ConstraintColumn> columns;
  ConstraintTable table;
  friend bool operator==(const ConstraintDescription&, const ConstraintDescription&) = default;
};

struct AttributeDescription {
  std::string name;
  std::optional<ConstraintDescription> constraint;
  // An ordering of 0 is a set value: testing the optional is true for 0 and false only for
  // nullopt, and nullopt does not compare equal to 0.
  std::optional<std::int32_t> ordering;
  std::int64_t id = 0;
  AttributeDataType datatype = AttributeDataType::Int;
  friend bool operator==(const AttributeDescription&, const AttributeDescription&) = default;
};

struct PropertyDescription {
  std::string name;
  std::int64_t id = 0;
  // Unsigned and 0 until set, so subtracting 1 from an unset dimension wraps around to the largest
  // 64-bit value.
  std::uint64_t dimension = 0;
  FeaturePropertyKind kind = FeaturePropertyKind::Vertex;
  PropertyDataType datatype = PropertyDataType::Int;
  friend bool operator==(const PropertyDescription&, const PropertyDescription&) = default;
};

struct SubFeature {
  std::string name;
  bool is_required = false;
  bool is_position_line = false;
  bool allow_image = false;
  // Starts as PointSet, whereas HeaderEntry starts as Unknown; a forgotten assignment here passes
  // for a real type.
  FeatureType feature_type = FeatureType::PointSet;
  friend bool operator==(const SubFeature&, const SubFeature&) = default;
};

struct SubFeatureAttributes {
  std::string sub_feature_kind;
  std::vector<AttributeDescription> descriptions;
  friend bool operator==(const SubFeatureAttributes&, const SubFeatureAttributes&) = default;
};

struct SubFeatureProperties {
  std::string sub_feature_kind;
  std::vector<PropertyDescription> descriptions;
  friend bool operator==(const SubFeatureProperties&, const SubFeatureProperties&) = default;
};

// Has no operator==: srs is a protobuf message, which defines none, so a defaulted comparison
// would be deleted.
struct FeatureClass {
  std::string name;
  UserAccount owner;
  proto::SrsDefinition srs;
  std::vector<AttributeDescription> attribute_descriptions;
  std::vector<PropertyDescription> property_descriptions;
  std::vector<FeatureClassTag> tags;
  // A list of groups, not a map: finding a kind takes a scan, and the type itself does not rule
  // out two groups of the same kind.
  std::vector<SubFeatureAttributes> sub_feature_attribute_descriptions;
  std::vector<SubFeature> subfeatures;
  std::vector<SubFeatureProperties> sub_feature_property_descriptions;
  std::int64_t id = 0;
  std::int32_t coordinatesystem = 0;
  bool is_protected = false;
  FeatureType feature_type = FeatureType::PointSet;
};

// FeatureClass without its four attribute and property description lists; code that needs
// attribute or property ids has to obtain the full class.
struct FeatureClassSummary {
  std::string name;
  UserAccount owner;
  proto::SrsDefinition srs;
  std::vector<FeatureClassTag> tags;
  std::vector<SubFeature> subfeatures;
  std::int64_t id = 0;
  std::int32_t coordinatesystem = 0;
  bool is_protected = false;
  FeatureType feature_type = FeatureType::PointSet;
};

struct FeatureClassWithCount {
  FeatureClassSummary feature_class;
  std::int64_t feature_count = 0;
};

// An attribute to be created on a feature class.
struct NewConstraintColumn {
  std::string column_name;
  AdditionalConstrainedInfo info = AdditionalConstrainedInfo::NoInfo;
};

// Combines the fields of ConstraintTable with the columns in one struct. Its columns carry only
// name and info, so building one from a ConstraintDescription drops each column's id, nullability
// and datatype.
struct NewConstraintDescription {
  std::string table_name;
  std::string schema_name;
  std::string key_column_name;
  std::int32_t database_id = 0;
  AttributeDataType key_datatype = AttributeDataType::Int;
  std::vector<NewConstraintColumn> columns;
};

struct NewAttributeDescription {
  std::string name;
  std::optional<NewConstraintDescription> constraint;
  // The kind is named on each attribute here, whereas the read side groups attributes by kind in
  // SubFeatureAttributes.
  std::optional<std::string> sub_feature_kind;
  // Sent as the description's ordering; the profile upload puts the position
  // of the attribute's sub-feature kind here.
  std::optional<std::int32_t> ordering;
  // Must not be Unknown when the description is sent, as that value has no wire number.
  AttributeDataType datatype = AttributeDataType::Int;
};

// From the wire: unknown numbers give Unknown after a warning event.
PropertyDataType property_data_type_from_proto(std::int32_t wire);
// The original number is lost once it becomes Unknown, so such a value cannot make the round trip:
// attribute_data_type_to_proto answers it with an error. Callers that must reject unrecognised
// types have to test for Unknown themselves.
AttributeDataType attribute_data_type_from_proto(std::int32_t wire);
FeaturePropertyKind feature_property_kind_from_proto(std::int32_t wire);
AdditionalConstrainedInfo additional_constrained_info_from_proto(std::int32_t wire);
// Refuses the deprecated Default (0); other unknown numbers give Unknown.
helper::Result<FeatureClassTag> feature_class_tag_from_proto(std::int32_t wire);

// To the wire: Unknown has no number ("Sending a Unknown value is not supported").
helper::Result<proto::AttributeDataType> attribute_data_type_to_proto(AttributeDataType type);
helper::Result<proto::AdditionalConstrainedInfo> additional_constrained_info_to_proto(AdditionalConstrainedInfo info);

// Require the table.
helper::Result<ConstraintDescription> table_description_from_proto(proto::ConstraintData data);
helper::Result<AttributeDescription> attribute_description_from_proto(proto::FeatureAttributeDescription description);
// Returns a plain value with no way to report an error, so check kind and datatype for Unknown
// before relying on them.
PropertyDescription property_description_from_proto(proto::FeaturePropertyDescription description);
SubFeature sub_feature_from_proto(proto::SubFeatureDefinition definition);

// Require the owner and the SRS.
helper::Result<FeatureClass> feature_class_description_from_proto(proto::FeatureClassDescription description);
helper::Result<FeatureClassSummary> simple_feature_class_from_proto(proto::SimpleFeatureClassDescription description);
// Requires the description.
helper::Result<FeatureClassWithCount> feature_class_with_count_from_proto(
    proto::SimpleFeatureClassDescriptionWithFeatureCount item);

// Takes the description by value: move it in to avoid copying its strings and constraint columns,
// and do not rely on its contents afterwards.
helper::Result<proto::NewFeatureAttributeDescription> feature_attribute_description_to_proto(
    NewAttributeDescription description);

}  // namespace oxa::api
