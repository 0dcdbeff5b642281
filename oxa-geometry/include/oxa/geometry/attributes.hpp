#pragma once
// Feature attributes: the keys under which the server knows a feature's
// attributes, their values, and the ordered key/value list that every
// geometry header carries.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oxa/geometry/color.hpp"

namespace oxa::geometry {

// A UTC instant with nanosecond precision: whole seconds since
// 1970-01-01T00:00:00 (negative before) plus a fraction in [0, 1e9) ns.
// Other representations convert through unix_millis / from_unix_millis.
struct UtcDateTime {
  std::int64_t seconds{};
  std::uint32_t nanos{};
  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;

  // Splits milliseconds so that the fraction is never negative.
  static UtcDateTime from_unix_millis(std::int64_t millis);
  // Whole milliseconds, taken downward.
  std::int64_t unix_millis() const;
  // A proleptic Gregorian date and time of day; fields are not range-checked.
  static UtcDateTime from_civil(std::int32_t year, unsigned month, unsigned day, unsigned hour = 0,
                                unsigned minute = 0, unsigned second = 0, std::uint32_t nanos = 0);
};

// "2020-01-02 00:00:00.5 UTC" style, with 0, 3, 6 or 9 fractional digits.
void append_display(std::string& out, const UtcDateTime& t);
// "2020-01-02T00:00:00.500Z" style.
void append_debug(std::string& out, const UtcDateTime& t);

namespace segy_attribute_key {
struct SampleInterval { friend bool operator==(SampleInterval, SampleInterval) = default; };
struct MaxTraceLength { friend bool operator==(MaxTraceLength, MaxTraceLength) = default; };
struct TextHeader { friend bool operator==(TextHeader, TextHeader) = default; };
struct BinaryHeader { friend bool operator==(BinaryHeader, BinaryHeader) = default; };
struct VolumeLabel { friend bool operator==(VolumeLabel, VolumeLabel) = default; };
struct SegySettings { friend bool operator==(SegySettings, SegySettings) = default; };
struct ExtraTextHeader {
  std::uint16_t n{};
  friend bool operator==(ExtraTextHeader, ExtraTextHeader) = default;
};
}  // namespace segy_attribute_key

// The attribute of a SEG-Y file that a `Segy` key names.
class SegyAttributeKey {
 public:
  using Variant = std::variant<segy_attribute_key::SampleInterval, segy_attribute_key::MaxTraceLength,
                               segy_attribute_key::TextHeader, segy_attribute_key::BinaryHeader,
                               segy_attribute_key::VolumeLabel, segy_attribute_key::SegySettings,
                               segy_attribute_key::ExtraTextHeader>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  SegyAttributeKey(V v) : value_(std::move(v)) {}  // NOLINT: variants convert implicitly

  const Variant& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  template <class V>
  const V* as() const { return std::get_if<V>(&value_); }
  friend bool operator==(const SegyAttributeKey&, const SegyAttributeKey&) = default;

 private:
  Variant value_;
};

namespace feature_attribute_key {
struct Color { friend bool operator==(Color, Color) = default; };
struct ConstrainedColor { friend bool operator==(ConstrainedColor, ConstrainedColor) = default; };
struct Id { friend bool operator==(Id, Id) = default; };
struct Oname { friend bool operator==(Oname, Oname) = default; };
struct CapturedVersion { friend bool operator==(CapturedVersion, CapturedVersion) = default; };
struct SubfeatureKind { friend bool operator==(SubfeatureKind, SubfeatureKind) = default; };
struct SubfeatureImageMetadata {
  friend bool operator==(SubfeatureImageMetadata, SubfeatureImageMetadata) = default;
};
struct Segy {
  SegyAttributeKey key;
  friend bool operator==(const Segy&, const Segy&) = default;
};
struct ShapeStyle { friend bool operator==(ShapeStyle, ShapeStyle) = default; };
struct ShapeType { friend bool operator==(ShapeType, ShapeType) = default; };
// "m_replace_download" / "m_additional_download", then "_" and the suffix when present.
struct AdditionalDownload {
  bool replace{};
  std::optional<std::string> suffix;
  friend bool operator==(const AdditionalDownload&, const AdditionalDownload&) = default;
};
struct RelativeSurfaceSectionHeight {
  friend bool operator==(RelativeSurfaceSectionHeight, RelativeSurfaceSectionHeight) = default;
};
struct WebPopTilingLimit { friend bool operator==(WebPopTilingLimit, WebPopTilingLimit) = default; };
// Any other name; compared byte for byte.
struct Custom {
  std::string name;
  friend bool operator==(const Custom&, const Custom&) = default;
};
}  // namespace feature_attribute_key

class FeatureAttributeKey {
 public:
  // In the order of their numbers (0 to 13).
  using Variant = std::variant<
      feature_attribute_key::Color, feature_attribute_key::ConstrainedColor, feature_attribute_key::Id,
      feature_attribute_key::Oname, feature_attribute_key::CapturedVersion, feature_attribute_key::SubfeatureKind,
      feature_attribute_key::SubfeatureImageMetadata, feature_attribute_key::Segy, feature_attribute_key::ShapeStyle,
      feature_attribute_key::ShapeType, feature_attribute_key::AdditionalDownload,
      feature_attribute_key::RelativeSurfaceSectionHeight, feature_attribute_key::WebPopTilingLimit,
      feature_attribute_key::Custom>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  FeatureAttributeKey(V v) : value_(std::move(v)) {}  // NOLINT: variants convert implicitly
  // A SEG-Y key directly: FeatureAttributeKey{segy_attribute_key::TextHeader{}}.
  FeatureAttributeKey(SegyAttributeKey k) : value_(feature_attribute_key::Segy{std::move(k)}) {}  // NOLINT

  const Variant& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  template <class V>
  const V* as() const { return std::get_if<V>(&value_); }
  friend bool operator==(const FeatureAttributeKey&, const FeatureAttributeKey&) = default;

  // The name under which the server knows the attribute (the key's display form).
  std::string to_attribute_name() const;
  void append_attribute_name(std::string& out) const;
  // Never fails: an unknown name becomes Custom with a copy of the text.
  static FeatureAttributeKey from_attribute_name(std::string_view name);

 private:
  Variant value_;
};

inline std::string display(const FeatureAttributeKey& k) { return k.to_attribute_name(); }

namespace feature_attribute_value {
// Declared without a value.
struct NotSet { friend bool operator==(NotSet, NotSet) = default; };
struct Integer {
  std::int64_t value{};
  friend bool operator==(Integer, Integer) = default;
};
struct Float {
  double value{};
  friend bool operator==(Float, Float) = default;
};
struct String {
  std::string value;
  friend bool operator==(const String&, const String&) = default;
};
struct Bool {
  bool value{};
  friend bool operator==(Bool, Bool) = default;
};
struct Color {
  geometry::Color value;
  friend bool operator==(const Color&, const Color&) = default;
};
struct TimeStamp {
  UtcDateTime value;
  friend bool operator==(const TimeStamp&, const TimeStamp&) = default;
};
}  // namespace feature_attribute_value

class FeatureAttributeValue {
 public:
  // In the order of their numbers (0 to 6).
  using Variant = std::variant<feature_attribute_value::NotSet, feature_attribute_value::Integer,
                               feature_attribute_value::Float, feature_attribute_value::String,
                               feature_attribute_value::Bool, feature_attribute_value::Color,
                               feature_attribute_value::TimeStamp>;

  FeatureAttributeValue() = default;  // NotSet
  template <class V>
    requires std::is_constructible_v<Variant, V>
  FeatureAttributeValue(V v) : value_(std::move(v)) {}  // NOLINT: variants convert implicitly

  const Variant& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  template <class V>
  const V* as() const { return std::get_if<V>(&value_); }
  bool is_not_set() const { return index() == 0; }
  // Same variant and equal payloads (a Float NaN is unequal to itself).
  friend bool operator==(const FeatureAttributeValue&, const FeatureAttributeValue&) = default;

 private:
  Variant value_;
};

// The display text: empty for NotSet, "3" for Float 3.0, "r/g/b/a" for a
// colour, "timestamp: 2020-01-02 00:00:00 UTCs" for a date-time.
std::string display_attribute_value(const FeatureAttributeValue& v);
void append_attribute_value(std::string& out, const FeatureAttributeValue& v);
inline std::string display(const FeatureAttributeValue& v) { return display_attribute_value(v); }

using FeatureAttribute = std::pair<FeatureAttributeKey, FeatureAttributeValue>;
// Ordered pairs; keys are not kept unique by the list itself. Copies are deep.
using FeatureAttributeList = std::vector<FeatureAttribute>;

// A deep copy of a borrowed sequence of pairs.
FeatureAttributeList copy_attribute_list(std::span<const FeatureAttribute> pairs);

// Merges `source` into `target`: a key already in the target keeps its value
// unless that value is NotSet, which the source value then fills; other pairs
// are appended in source order. Pairs appended during the merge take part in
// later lookups.
FeatureAttributeList merge_attribute_maps(FeatureAttributeList source, FeatureAttributeList target);

// Debug forms: `Segy(ExtraTextHeader(3))`, `AdditionalDownload { replace: true,
// suffix: Some("a") }`, `Custom("x")`, `Integer(5)`, `NotSet`,
// `[(Color, Integer(1)), (Oname, String("a"))]`.
void append_debug(std::string& out, const SegyAttributeKey& k);
void append_debug(std::string& out, const FeatureAttributeKey& k);
void append_debug(std::string& out, const FeatureAttributeValue& v);
void append_debug(std::string& out, const FeatureAttributeList& list);

}  // namespace oxa::geometry
