/*
 * Turns the fields of a GDAL feature into attribute values in two steps. Reading copies each field
 * out of GDAL into a ReadableField, so later code works on plain C++ values; conversion then maps
 * that value to an attribute value, with the field's name deciding whether text is a colour.
 * Feature lists and header listings share both steps, but header listings also take a kind for
 * each field, worked out beforehand from the layer's definition and matched by field index. A
 * field that cannot be read is skipped, while one that is read but cannot be converted gives an
 * error that the caller either drops or passes on.
 */
#include "oxa/parsers/gdal_based/attributes.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "oxa/geometry/color.hpp"
#include "oxa/helper/floats.hpp"
#include "oxa/helper/gdal/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/gdal_based/dates.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace fav = geometry::feature_attribute_value;
using geometry::FeatureAttributeKey;
using geometry::FeatureAttributeValue;
using geometry::UtcDateTime;
using helper::gdal::lossy_utf8;

// The enabled check and the emit must use the same target, otherwise the check would not speak for
// the event it guards.
constexpr std::string_view kTarget = "oxa_parsers::gdal_based";

// Checks the day against the real length of the month: 29 February passes for 2024 and fails for
// 2021.
bool valid_date(std::int32_t year, unsigned month, unsigned day) {
  return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}}.ok();
}

// Gives nothing when GDAL has no date for the field or its parts are out of range. Without
// `with_time` only the date is checked, and the time and zone are ignored.
std::optional<FieldValue> read_date_time(OGRFeatureH f, int i, bool with_time) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, tz = 0;
  float second = 0;
  if (!OGR_F_GetFieldAsDateTimeEx(f, i, &year, &month, &day, &hour, &minute, &second, &tz)) return std::nullopt;
  // The signed values are tested before the casts, because a negative number would turn into a
  // large unsigned one.
  if (month < 1 || day < 1 || !valid_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) {
    return std::nullopt;
  }
  if (!with_time) return FieldDate{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
  std::int32_t offset = 0;
  // GDAL counts zones in quarter hours around 100, which is UTC: 108 gives (108 - 100) * 15 = 120
  // minutes east. An unknown zone (0) keeps offset 0 and so is read as UTC. Flag 1 comes out as
  // -99 * 15 = -1485, which the range check below refuses.
  if (tz != 0 && tz != 100) offset = (tz - 100) * 15;
  // Local time (flag 1) and offsets of a day or more name no instant.
  if (offset <= -24 * 60 || offset >= 24 * 60) return std::nullopt;
  // The negated comparison also refuses NaN, which a plain `second < 0` would let through. Seconds
  // run up to just below 61, so a leap second is kept.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || !(second >= 0.0f) || second >= 61.0f) return std::nullopt;
  const auto whole = static_cast<unsigned>(second);
  // Rounding can reach 1000: 12.9996 s leaves a fraction of 0.9996, which rounds to 1000 ms. It is
  // capped at 999 rather than carried into the seconds, the minutes and possibly the date.
  auto millis = static_cast<std::uint32_t>(std::lround((second - static_cast<float>(whole)) * 1000.0f));
  if (millis > 999) millis = 999;
  return FieldDateTime{year, static_cast<unsigned>(month), static_cast<unsigned>(day), static_cast<unsigned>(hour),
                       static_cast<unsigned>(minute), whole, millis, offset};
}

// Puts commas between the items without blanks or quotes, so {1, 2, 3} gives "1,2,3" and an empty
// list gives an empty text.
template <class T>
std::string join_list(const std::vector<T>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    if constexpr (std::is_same_v<T, double>) out += helper::display_f64(items[i]);
    else if constexpr (std::is_same_v<T, std::string>) out += items[i];
    else out += fmt::format("{}", items[i]);
  }
  return out;
}

// Builds the text of the trace event only; attribute values do not pass through here. A null field
// reads "name: None".
void append_field_debug(std::string& out, const ReadableField& field) {
  out += field.name;
  out += ": ";
  if (!field.value) {
    out += "None";
    return;
  }
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // The branches are chosen at compile time by the variant's type, and the last one takes
        // the integers. A date-time two hours east reads "2021-03-04T12:30:00.000 +120min", with
        // the time as written and not shifted to UTC.
        if constexpr (std::is_same_v<T, FieldDate>) out += fmt::format("{:04}-{:02}-{:02}", v.year, v.month, v.day);
        else if constexpr (std::is_same_v<T, FieldDateTime>)
          out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03} {:+}min", v.year, v.month, v.day, v.hour,
                             v.minute, v.second, v.millis, v.offset_minutes);
        else if constexpr (std::is_same_v<T, double>) out += helper::debug_f64(v);
        else if constexpr (std::is_same_v<T, std::string>) out += fmt::format("\"{}\"", v);
        else if constexpr (std::is_same_v<T, std::vector<double>> || std::is_same_v<T, std::vector<std::string>> ||
                           std::is_same_v<T, std::vector<std::int32_t>> || std::is_same_v<T, std::vector<std::int64_t>>) {
          out += '[';
          out += join_list(v);
          out += ']';
        }
        else out += fmt::format("{}", v);
      },
      *field.value);
}

}  // namespace

std::string_view kind_name(AttributeValueKind kind) {
  switch (kind) {
    case AttributeValueKind::NotSet: return "NotSet";
    case AttributeValueKind::Integer: return "Integer";
    case AttributeValueKind::Float: return "Float";
    case AttributeValueKind::String: return "String";
    case AttributeValueKind::Bool: return "Bool";
    case AttributeValueKind::Color: return "Color";
    case AttributeValueKind::TimeStamp: return "TimeStamp";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

std::vector<ReadableField> read_feature_fields(OGRFeatureH f) {
  std::vector<ReadableField> fields;
  read_feature_fields_into(f, fields);
  return fields;
}

// `used` counts the accepted fields and also marks the slot to fill next. A refused field leaves
// `used` alone, so the next one overwrites its slot: with fields 0, 1 and 2 and field 1 refused,
// slots 0 and 1 hold fields 0 and 2. The final resize cuts off a refused last field and leftovers
// from a feature with more fields.
void read_feature_fields_into(OGRFeatureH f, std::vector<ReadableField>& fields) {
  const int count = OGR_F_GetFieldCount(f);
  std::size_t used = 0;
  for (int i = 0; i < count; ++i) {
    OGRFieldDefnH defn = OGR_F_GetFieldDefnRef(f, i);
    if (!defn) continue;
    if (used == fields.size()) fields.emplace_back();
    ReadableField& field = fields[used];
    field.name = lossy_utf8(OGR_Fld_GetNameRef(defn));
    if (read_feature_field(f, i, defn, field)) ++used;
  }
  fields.resize(used);
}

bool read_feature_field(OGRFeatureH f, int i, OGRFieldDefnH defn, ReadableField& field) {
  // The slot may still hold the value of an earlier feature, and a null field returns without
  // setting one, so it is cleared first.
  field.value.reset();
  field.index = i;
  const OGRFieldType type = OGR_Fld_GetType(defn);
  // A null field of a readable type still counts as read and keeps its place without a value. The
  // types listed here must stay the same as those handled below, or a field would come and go
  // depending on whether it is null.
  if (OGR_F_IsFieldNull(f, i)) {
    switch (type) {
      case OFTInteger: case OFTInteger64: case OFTReal: case OFTString: case OFTIntegerList:
      case OFTInteger64List: case OFTRealList: case OFTStringList: case OFTDate: case OFTDateTime: return true;
      default: return false;
    }
  }
  switch (type) {
    case OFTInteger: field.value = static_cast<std::int32_t>(OGR_F_GetFieldAsInteger(f, i)); return true;
    case OFTInteger64: field.value = static_cast<std::int64_t>(OGR_F_GetFieldAsInteger64(f, i)); return true;
    case OFTReal: field.value = OGR_F_GetFieldAsDouble(f, i); return true;
    case OFTString: {
      const char* text = OGR_F_GetFieldAsString(f, i);
      if (text) field.value = lossy_utf8(text);
      return true;
    }
    case OFTIntegerList: {
      int n = 0;
      const int* items = OGR_F_GetFieldAsIntegerList(f, i, &n);
      // GDAL owns the array, so the items are copied out. A null pointer counts as no items
      // whatever `n` says, which gives an empty list and not a null value.
      field.value = std::vector<std::int32_t>(items, items + (items ? n : 0));
      return true;
    }
    case OFTInteger64List: {
      int n = 0;
      const GIntBig* items = OGR_F_GetFieldAsInteger64List(f, i, &n);
      field.value = std::vector<std::int64_t>(items, items + (items ? n : 0));
      return true;
    }
    case OFTRealList: {
      int n = 0;
      const double* items = OGR_F_GetFieldAsDoubleList(f, i, &n);
      field.value = std::vector<double>(items, items + (items ? n : 0));
      return true;
    }
    case OFTStringList: {
      std::vector<std::string> items;
      if (char** list = OGR_F_GetFieldAsStringList(f, i)) {
        // GDAL ends a string list with a null pointer, so no count is needed.
        for (char** p = list; *p; ++p) items.push_back(lossy_utf8(*p));
      }
      field.value = std::move(items);
      return true;
    }
    case OFTDate:
    case OFTDateTime: {
      auto value = read_date_time(f, i, type == OFTDateTime);
      // Unlike a null date, a date that is present but unusable makes the whole field be passed
      // over.
      if (!value) return false;
      field.value = std::move(*value);
      return true;
    }
    default: return false;  // wide texts, binary, time of day
  }
}

AttributeValueKind property_kind_of_field(OGRFieldDefnH field) {
  switch (OGR_Fld_GetType(field)) {
    case OFTInteger:
    case OFTInteger64: return AttributeValueKind::Integer;
    case OFTReal: return AttributeValueKind::Float;
    case OFTString: {
      const char* name = OGR_Fld_GetNameRef(field);
      // Only a text field can be of kind Color; a "colorval" field of a number type keeps its
      // number kind.
      return name && std::string_view(name) == kColourField ? AttributeValueKind::Color : AttributeValueKind::String;
    }
    // Lists count as text because their values are converted to one comma-separated string.
    case OFTIntegerList:
    case OFTInteger64List:
    case OFTRealList:
    case OFTStringList:
    case OFTWideString:
    case OFTWideStringList: return AttributeValueKind::String;
    case OFTDate:
    case OFTDateTime: return AttributeValueKind::TimeStamp;
    default: return AttributeValueKind::NotSet;
  }
}

// Keeps an entry for unread fields too (NotSet), so that a position in the result equals the
// field's index; collect_header_attributes relies on this.
std::vector<AttributeValueKind> collect_field_kinds(OGRFeatureDefnH definition) {
  const int count = OGR_FD_GetFieldCount(definition);
  std::vector<AttributeValueKind> kinds;
  kinds.reserve(static_cast<std::size_t>(count < 0 ? 0 : count));
  for (int i = 0; i < count; ++i) kinds.push_back(property_kind_of_field(OGR_FD_GetFieldDefn(definition, i)));
  return kinds;
}

// `colour_field` matters only for null and for text. Numbers, dates and lists convert the same way
// with or without it.
Result<FeatureAttributeValue> attribute_value_from_field_value(const std::optional<FieldValue>& value,
                                                               bool colour_field) {
  if (!value) {
    if (colour_field) return FeatureAttributeValue(fav::Color{geometry::Color{1.0f, 0.8f, 0.8f, 0.8f}});
    return FeatureAttributeValue();
  }
  return std::visit(
      [&](const auto& v) -> Result<FeatureAttributeValue> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return fav::Integer{static_cast<std::int64_t>(v)};
        } else if constexpr (std::is_same_v<T, double>) {
          return fav::Float{v};
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!colour_field) return fav::String{v};
          auto rgb = geometry::parse_hex_color(v);
          // The one conversion that can fail: colour text that does not parse hands its error to
          // the caller.
          if (!rgb) return std::unexpected(std::move(rgb.error()));
          return fav::Color{geometry::Color::from_rgb8((*rgb)[0], (*rgb)[1], (*rgb)[2])};
        } else if constexpr (std::is_same_v<T, FieldDate>) {
          return fav::TimeStamp{UtcDateTime::from_civil(v.year, v.month, v.day)};
        } else if constexpr (std::is_same_v<T, FieldDateTime>) {
          // Milliseconds become nanoseconds; 999 * 1'000'000 still fits in 32 bits.
          UtcDateTime t = UtcDateTime::from_civil(v.year, v.month, v.day, v.hour, v.minute, v.second,
                                                  v.millis * 1'000'000u);
          // The civil time was taken as if it were UTC, so the offset east of UTC is subtracted:
          // 12:30 at +120 minutes loses 7200 seconds and becomes 10:30 UTC.
          t.seconds -= static_cast<std::int64_t>(v.offset_minutes) * 60;
          return fav::TimeStamp{t};
        } else {
          return fav::String{join_list(v)};
        }
      },
      *value);
}

bool field_tracing_enabled() { return helper::tracing::enabled(helper::tracing::Level::Debug, kTarget); }

void trace_field(const ReadableField& field) {
  // The check comes first so that no text is built when nobody listens.
  if (field_tracing_enabled()) {
    std::string n;
    append_field_debug(n, field);
    helper::tracing::emit(helper::tracing::Level::Debug, kTarget, "From gdal", {{"n", std::move(n)}});
  }
}

// Traces the field before converting it, so a value that then fails still shows up in the debug
// log. A colour field gets the dedicated colour key instead of one made from its name.
Result<geometry::FeatureAttribute> feature_attribute_from_field(const ReadableField& field) {
  trace_field(field);
  const bool colour = field.name == kColourField;
  auto value = attribute_value_from_field_value(field.value, colour);
  if (!value) return std::unexpected(std::move(value.error()));
  FeatureAttributeKey key = colour ? FeatureAttributeKey(geometry::feature_attribute_key::Color{})
                                   : FeatureAttributeKey::from_attribute_name(field.name);
  return geometry::FeatureAttribute{std::move(key), std::move(*value)};
}

geometry::FeatureAttributeList collect_feature_attributes(OGRFeatureH feature) {
  geometry::FeatureAttributeList out;
  for (const auto& field : read_feature_fields(feature)) {
    // A failure costs only this field, and its report is dropped.
    if (auto attribute = feature_attribute_from_field(field)) out.push_back(std::move(*attribute));
  }
  return out;
}

Result<geometry::FeatureAttributeList> try_collect_feature_attributes(OGRFeatureH feature) {
  geometry::FeatureAttributeList out;
  for (const auto& field : read_feature_fields(feature)) {
    auto attribute = feature_attribute_from_field(field);
    // Attributes gathered before the failure are discarded, so the caller gets a full list or an
    // error.
    if (!attribute) return std::unexpected(std::move(attribute.error()));
    out.push_back(std::move(*attribute));
  }
  return out;
}

// The date attribute is tried only when the converted value is text: a null value or a real GDAL
// date under that name passes through unchanged. Text such as "04.03.2021 12:30:00" becomes a time
// stamp, and the kind changes with it from String to TimeStamp.
Result<HeaderAttribute> convert_field_with_date(const ReadableField& field, AttributeValueKind kind,
                                                const std::optional<std::string>& date_attribute) {
  auto value = attribute_value_from_field_value(field.value, field.name == kColourField);
  if (!value) return std::unexpected(std::move(value.error()));
  if (const auto* text = value->as<fav::String>(); text && date_attribute && field.name == *date_attribute) {
    auto stamp = parse_day_first(text->value);
    if (!stamp) return std::unexpected(Report::msg(fmt::format("error while parsing timestamp: {}",
                                                               reason_text(stamp.error()))));
    return HeaderAttribute{field.name, fav::TimeStamp{*stamp}, AttributeValueKind::TimeStamp};
  }
  // The value overrules the given kind, so a colour is listed as Color even when the caller had
  // only NotSet for the field.
  if (value->as<fav::Color>()) kind = AttributeValueKind::Color;
  return HeaderAttribute{field.name, std::move(*value), kind};
}

Result<std::vector<HeaderAttribute>> collect_header_attributes(OGRFeatureH feature,
                                                               const std::vector<AttributeValueKind>& kinds,
                                                               const std::optional<std::string>& date_attribute) {
  std::vector<HeaderAttribute> out;
  for (const auto& field : read_feature_fields(feature)) {
    const auto index = static_cast<std::size_t>(field.index);
    // Looked up by the field's own index and not by its place in the list, because passed-over
    // fields leave gaps. An index beyond `kinds` gives NotSet.
    const AttributeValueKind kind = index < kinds.size() ? kinds[index] : AttributeValueKind::NotSet;
    auto attribute = convert_field_with_date(field, kind, date_attribute);
    if (!attribute) return std::unexpected(std::move(attribute.error()));
    out.push_back(std::move(*attribute));
  }
  return out;
}

std::optional<FieldDescriptor> attribute_descriptor_from_field(OGRFieldDefnH field) {
  const AttributeValueKind kind = property_kind_of_field(field);
  if (kind == AttributeValueKind::NotSet || kind == AttributeValueKind::Color) return std::nullopt;
  return FieldDescriptor{lossy_utf8(OGR_Fld_GetNameRef(field)), kind};
}

// Left-out fields close up, so a position in the result is not a field index, unlike in
// collect_field_kinds.
std::vector<FieldDescriptor> collect_field_descriptors(OGRFeatureDefnH definition) {
  std::vector<FieldDescriptor> out;
  const int count = OGR_FD_GetFieldCount(definition);
  for (int i = 0; i < count; ++i) {
    if (auto d = attribute_descriptor_from_field(OGR_FD_GetFieldDefn(definition, i))) out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace oxa::parsers::gdal_based
