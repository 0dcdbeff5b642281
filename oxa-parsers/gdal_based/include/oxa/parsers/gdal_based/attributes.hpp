#pragma once
// GDAL field values as feature attributes: reading a feature's fields,
// classifying field definitions, colours from "colorval", dates, and the
// property descriptions of per-point fields.
#include <gdal.h>
#include <ogr_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oxa/geometry/attributes.hpp"
#include "oxa/helper/report.hpp"

namespace oxa::parsers::gdal_based {

using helper::Report;
using helper::Result;

// The field that holds a feature's colour as "#RRGGBB"; matched byte for byte.
inline constexpr std::string_view kColourField = "colorval";

// The kind of a field definition, numbered like the variants of
// FeatureAttributeValue.
enum class AttributeValueKind : std::uint8_t {
  NotSet = 0,  // a field this program does not read
  Integer = 1,
  Float = 2,
  String = 3,
  Bool = 4,
  Color = 5,
  TimeStamp = 6,
};
std::string_view kind_name(AttributeValueKind kind);

struct FieldDate {
  std::int32_t year{};
  unsigned month{}, day{};
  friend bool operator==(const FieldDate&, const FieldDate&) = default;
};
// A date and time as written, with its zone offset in minutes east of UTC.
struct FieldDateTime {
  std::int32_t year{};
  unsigned month{}, day{}, hour{}, minute{};
  unsigned second{};
  std::uint32_t millis{};
  std::int32_t offset_minutes{};
  friend bool operator==(const FieldDateTime&, const FieldDateTime&) = default;
};

// One field value as GDAL gives it.
using FieldValue = std::variant<std::int32_t, std::int64_t, double, std::string, std::vector<std::int32_t>,
                                std::vector<std::int64_t>, std::vector<double>, std::vector<std::string>, FieldDate,
                                FieldDateTime>;

// A field that could be read: its name, its value (nothing for null) and its
// index in the feature's definition.
struct ReadableField {
  std::string name;
  std::optional<FieldValue> value;
  int index{};
};

// The readable fields of a feature in field order. Fields of other types
// (wide texts, binary, time of day), date-times in local time or with an
// offset of a day or more, and fields GDAL fails to give are passed over.
std::vector<ReadableField> read_feature_fields(OGRFeatureH feature);
// The same into a list kept across features, reusing its storage.
void read_feature_fields_into(OGRFeatureH feature, std::vector<ReadableField>& fields);
// One field of a feature into `field`, with the name already converted by
// the caller; false when the field is passed over as above.
bool read_feature_field(OGRFeatureH feature, int index, OGRFieldDefnH definition, ReadableField& field);
// The debug event "From gdal" with the field's name and value.
void trace_field(const ReadableField& field);
// Whether `trace_field` emits anything, so hot loops can skip building fields.
bool field_tracing_enabled();

AttributeValueKind property_kind_of_field(OGRFieldDefnH field);
std::vector<AttributeValueKind> collect_field_kinds(OGRFeatureDefnH definition);

// A null colour field is light grey; its text must be "#RRGGBB".
Result<geometry::FeatureAttributeValue> attribute_value_from_field_value(const std::optional<FieldValue>& value,
                                                                         bool colour_field);

Result<geometry::FeatureAttribute> feature_attribute_from_field(const ReadableField& field);
// Leaves out every field that fails to convert.
geometry::FeatureAttributeList collect_feature_attributes(OGRFeatureH feature);
// Fails with the first field that fails to convert.
Result<geometry::FeatureAttributeList> try_collect_feature_attributes(OGRFeatureH feature);

// The attribute of a header listing: field name, value and kind.
struct HeaderAttribute {
  std::string name;
  geometry::FeatureAttributeValue value;
  AttributeValueKind kind{AttributeValueKind::NotSet};
  friend bool operator==(const HeaderAttribute&, const HeaderAttribute&) = default;
};

// Reads the date attribute's text as a day-first time stamp.
Result<HeaderAttribute> convert_field_with_date(const ReadableField& field, AttributeValueKind kind,
                                                const std::optional<std::string>& date_attribute);
// `kinds` are those of the layer's field definitions, by index.
Result<std::vector<HeaderAttribute>> collect_header_attributes(OGRFeatureH feature,
                                                               const std::vector<AttributeValueKind>& kinds,
                                                               const std::optional<std::string>& date_attribute);

// A per-point field of a header listing: its name and its kind, one of
// Integer, Float, String, Bool and TimeStamp (described as the property types
// Int64, Float64, String, Bool and Timestamp).
struct FieldDescriptor {
  std::string name;
  AttributeValueKind kind{};
  friend bool operator==(const FieldDescriptor&, const FieldDescriptor&) = default;
};

// Nothing for fields of kind NotSet or Color.
std::optional<FieldDescriptor> attribute_descriptor_from_field(OGRFieldDefnH field);
std::vector<FieldDescriptor> collect_field_descriptors(OGRFeatureDefnH definition);

}  // namespace oxa::parsers::gdal_based
