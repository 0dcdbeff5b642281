/*
 * Walks the features of an OGR layer, either to list them with class, attributes, colour and
 * spatial reference, or to find one by its name. Both walks name features through feature_name and
 * a NameRegister, so a listed name leads back to the same feature only if the layers, base name,
 * name attribute and starting register agree. Listing then drops features by geometry class and
 * converts the fields of those it keeps. The helpers below classify OGR type codes, read PROJ.4
 * text and EPSG codes, and cut a file name down to the base for generated names.
 */
#include "oxa/parsers/gdal_based/common.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "oxa/helper/gdal/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/helper/unicode.hpp"
#include "oxa/parsers/scanners.hpp"

namespace oxa::parsers::gdal_based {
namespace {

namespace tracing = helper::tracing;
namespace fav = geometry::feature_attribute_value;
using helper::gdal::lossy_utf8;

constexpr std::string_view kCommonTarget = "oxa_parsers::gdal_based::common";

// The first readable field that holds the feature name.
const ReadableField* first_name_field(const std::vector<ReadableField>& fields,
                                      const std::optional<std::string>& name_attribute) {
  for (const auto& field : fields) {
    // The first match wins even if its value is unset or not text; feature_name then generates a
    // name instead of trying a later field.
    if (is_name_field(field.name, name_attribute)) return &field;
  }
  return nullptr;
}

// A colour attribute "#rrggbb". The digits go through the one colour reader
// of the parsers; upper-case digits, which people commonly type into
// attribute tables, are read like lower-case ones instead of failing the
// whole listing.
Result<geometry::Color> parse_colour_attribute(std::string_view digits) {
  std::string lowered(digits);
  for (char& c : lowered) {
    // Only A to F are changed; other characters pass through for the colour reader to judge.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  auto rgb = parse_hex_colour_xml(std::move(lowered));
  if (!rgb) return std::unexpected(std::move(rgb.error()));
  // The six digits give three components; the first component of Color is not in the text and is
  // set to 1.
  return geometry::Color{1.0f, (*rgb)[0], (*rgb)[1], (*rgb)[2]};
}

// Profile accepts the same class as MultiLine; list_layer tells the two apart by the profile flag
// it sets on the entry.
bool fits(ClassFilter filter, GeometryClass c) {
  switch (filter) {
    case ClassFilter::Any: return true;
    case ClassFilter::PointSet: return c == GeometryClass::PointSet;
    case ClassFilter::MultiLine: return c == GeometryClass::MultiLine;
    case ClassFilter::Tin: return c == GeometryClass::Tin;
    case ClassFilter::Profile: return c == GeometryClass::MultiLine;
    case ClassFilter::None: return false;
  }
  return false;
}

// Lists one layer in a single pass. A feature without a usable geometry is passed over, while a
// field, colour or spatial reference that cannot be converted ends the whole listing with an
// error.
Result<std::vector<ListedFeature>> list_layer(const gdal::Layer& layer, const FeatureListSettings& settings,
                                              std::string_view base_name, gdal::SpatialRefView fallback,
                                              NameRegister& names) {
  std::optional<gdal::OwnedSpatialRef> own = gdal::clone_identified(layer.spatial_ref());
  // The layer's own reference wins over the fallback. The view points into own, which therefore
  // has to live as long as srs is used.
  const gdal::SpatialRefView srs = own ? own->view() : fallback;
  std::optional<SrsDetails> srs_details;  // worked out at the first listed feature

  const std::vector<AttributeValueKind> kinds = collect_field_kinds(layer.definition());
  std::vector<ListedFeature> out;
  // The count comes from the file (a GeoPackage keeps it in a table), so it
  // only sizes the first allocation and never beyond a modest bound.
  constexpr std::int64_t kMaxReserved = 4096;
  // A hint of zero or less reserves nothing, and one of 1,000,000 reserves 4096 entries; the
  // vector grows from there.
  const std::int64_t hint = layer.feature_count(false);
  if (hint > 0) out.reserve(static_cast<std::size_t>(std::min(hint, kMaxReserved)));

  gdal::WalkGuard walk(layer);
  for (std::uint64_t index = 0;; ++index) {
    gdal::Feature feature = layer.next_feature();
    if (!feature) break;
    const std::vector<ReadableField> fields = read_feature_fields(feature.get());
    // Every feature is named, also those the filter passes over, so that the
    // names match those of find_named_feature.
    std::string name = feature_name(fields, base_name, index, settings.name_attribute, names);

    auto cls = geometry_class_of_feature(feature.get());
    tracing::event_with(tracing::Level::Debug, kCommonTarget, [&] {
      return fmt::format("Layer {}: {}", index, cls ? std::string(class_name(*cls)) : cls.error().message());
    });
    // A feature dropped here keeps its name in the register: if a dropped feature was "A", the
    // next "A" is listed as "A_1".
    if (!cls || *cls == GeometryClass::Undefined || !fits(settings.fc_geometry_type.filter, *cls)) continue;

    ListedFeature entry;
    entry.name = std::move(name);
    entry.geometry_class = *cls;
    entry.profile = settings.fc_geometry_type.filter == ClassFilter::Profile && *cls == GeometryClass::MultiLine;

    std::vector<HeaderAttribute> attributes;
    attributes.reserve(fields.size());
    for (const auto& field : fields) {
      // Kinds are looked up by the field's own index, not by its place in the list of readable
      // fields. An index outside the kinds gives NotSet instead of a read past the end.
      const auto i = static_cast<std::size_t>(field.index);
      auto attribute = convert_field_with_date(field, i < kinds.size() ? kinds[i] : AttributeValueKind::NotSet,
                                               settings.date_attribute);
      if (!attribute) return std::unexpected(std::move(attribute.error()));
      attributes.push_back(std::move(*attribute));
    }
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      if (attributes[i].name != kColourField) continue;
      // The value is moved out first because the last attribute then takes its slot. This changes
      // the order: a, colour, b, c becomes a, c, b. The attribute leaves the list even when its
      // value is not a colour.
      geometry::FeatureAttributeValue value = std::move(attributes[i].value);
      attributes[i] = std::move(attributes.back());
      attributes.pop_back();
      if (const auto* colour = value.as<fav::Color>()) entry.colour = colour->value;
      break;
    }
    entry.attributes = std::move(attributes);

    if (srs) {
      // Worked out once per layer and copied into each entry, so a layer with no listed feature
      // cannot fail here.
      if (!srs_details) {
        auto details = srs_proj4_and_epsg(srs);
        if (!details) return std::unexpected(std::move(details.error()));
        srs_details = std::move(*details);
      }
      entry.srs = srs_details;
    }

    if (settings.colour_attribute) {
      for (const auto& field : fields) {
        if (field.name != *settings.colour_attribute) continue;
        if (field.value) {
          if (const auto* text = std::get_if<std::string>(&*field.value)) {
            // Any text in the chosen attribute discards the colour found above, even text that is
            // not of the form "#rrggbb": "red" leaves the entry without a colour. An unset or
            // non-text value keeps the earlier colour.
            entry.colour.reset();
            if (helper::gdal::count_scalars(*text) == 7 && text->starts_with('#')) {
              auto colour = parse_colour_attribute(std::string_view(*text).substr(1));
              if (!colour) return std::unexpected(std::move(colour.error()));
              entry.colour = *colour;
            }
          }
        }
        // Only the first field of that name counts.
        break;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

std::string_view class_name(GeometryClass c) {
  switch (c) {
    case GeometryClass::Undefined: return "Undefined";
    case GeometryClass::PointSet: return "PointSet";
    case GeometryClass::MultiLine: return "MultiLine";
    case GeometryClass::Tin: return "Tin";
  }
  return "";
}

// A wanted name is returned without looking at the dataset; otherwise the first layer gives its
// name, and a dataset without one is an error.
Result<std::string> model_name_or_layer_name(const std::optional<std::string>& wanted, const gdal::Dataset& dataset) {
  if (wanted) return *wanted;
  auto layer = dataset.layer(0);
  if (!layer) return std::unexpected(Report::msg("Empty GDAL dataset."));
  return layer->name();
}

// Case is ignored throughout. A given attribute must match in full and switches the guesses off.
// Without one, "NAME_1" and "Feature_Name" match, while "surname" and "feature_id" do not.
bool is_name_field(std::string_view field_name, const std::optional<std::string>& name_attribute) {
  const std::string lower = helper::unicode_lower(field_name);
  if (name_attribute) return lower == helper::unicode_lower(*name_attribute);
  if (lower.starts_with("name")) return true;
  return lower.starts_with("feature") && lower.find("name") != std::string::npos;
}

std::size_t NameRegister::Fnv1a::operator()(std::string_view s) const noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : s) {
    // The cast keeps bytes from 0x80 up from being sign-extended, which would flip the upper bits
    // of the hash where char is signed.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h);
}

// Returns the name itself the first time and a suffixed one afterwards. The map holds each name
// handed out with the last suffix tried for it, so later duplicates carry on from there. After
// "A_1" and "A", another "A" finds "A_1" taken and becomes "A_2".
std::string NameRegister::unique(std::string name) {
  auto [it, fresh] = counts_.try_emplace(name, 0);
  if (fresh) return name;
  // Iterators die when the map grows below; references to entries do not.
  std::uint64_t& count = it->second;
  // Suffixes already taken (a name that was itself "A_1") are skipped.
  for (;;) {
    const std::uint64_t n = ++count;
    std::string candidate = fmt::format("{}_{}", name, n);
    if (counts_.try_emplace(candidate, 0).second) return candidate;
  }
}

// Registers the name it returns, so it must be called exactly once per feature and in layer order.
// A missing, unset or non-text name field gives a generated name: base "roads" and index 3 make
// "roads_shape_3".
std::string feature_name(const std::vector<ReadableField>& fields, std::string_view base_name, std::uint64_t index,
                         const std::optional<std::string>& name_attribute, NameRegister& names) {
  if (const ReadableField* field = first_name_field(fields, name_attribute); field && field->value) {
    if (const auto* text = std::get_if<std::string>(&*field->value)) return names.unique(*text);
  }
  return names.unique(fmt::format("{}_shape_{}", base_name, index));
}

// Starts with an empty register, so it matches the names of a listing that began with this layer.
gdal::Feature find_named_feature(const gdal::Layer& layer, const std::optional<std::string>& wanted,
                                 std::string_view base_name, const std::optional<std::string>& name_attribute) {
  NameRegister names;
  return find_named_feature(layer, wanted, base_name, name_attribute, names);
}

gdal::Feature find_named_feature(const gdal::Layer& layer, const std::optional<std::string>& wanted,
                                 std::string_view base_name, const std::optional<std::string>& name_attribute,
                                 NameRegister& names) {
  (void)layer.feature_count(false);
  gdal::WalkGuard walk(layer);
  // With no wanted name the first feature is taken and nothing is registered.
  if (!wanted) return layer.next_feature();
  for (std::uint64_t index = 0;; ++index) {
    gdal::Feature feature = layer.next_feature();
    // An empty feature tells the caller that the layer has no match; the names passed on the way
    // stay in the register for the next layer.
    if (!feature) return feature;
    // The unique name is compared, so "A_1" can find the second feature whose field says "A".
    if (feature_name(read_feature_fields(feature.get()), base_name, index, name_attribute, names) == *wanted) {
      return feature;
    }
  }
}

// OGR marks a third dimension in two ways: the top bit for 2.5D types, and thousands for the ISO
// forms. Points and lines are accepted with the top bit but not as 1000-based Z codes, surfaces
// the other way round. So 0x80000002 is a MultiLine and 1002 is Undefined, while 1016 is a Tin and
// 0x80000010 is Undefined.
GeometryClass geometry_class_of_type(OGRwkbGeometryType type) {
  const auto code = static_cast<std::uint32_t>(type);
  std::uint32_t base = code;
  bool z25 = false;
  if (code & 0x80000000u) {
    z25 = true;
    base = code & 0x7FFFFFFFu;
  }
  std::uint32_t iso = 0;  // 0 flat, 1 Z, 2 M, 3 ZM
  if (!z25 && base >= 1000 && base < 4000) {
    iso = base / 1000;
    base %= 1000;
  }
  const bool line_or_point_form = iso != 1;  // flat, 2.5D, M, ZM
  const bool surface_form = !z25;            // flat, Z, M, ZM
  // Polygons and multi-polygons (3 and 6) count as lines, since their rings are read as point
  // lists. A code of 4000 or more was not reduced above and ends up Undefined.
  switch (base) {
    case 1:
    case 4: return line_or_point_form ? GeometryClass::PointSet : GeometryClass::Undefined;
    case 2:
    case 3:
    case 5:
    case 6: return line_or_point_form ? GeometryClass::MultiLine : GeometryClass::Undefined;
    case 12:
    case 14:
    case 15:
    case 16:
    case 17: return surface_form ? GeometryClass::Tin : GeometryClass::Undefined;
    default: return GeometryClass::Undefined;
  }
}

// Asks the geometry itself rather than the layer's declared type. The geometry still belongs to
// the feature and must not be freed here.
Result<GeometryClass> geometry_class_of_feature(OGRFeatureH feature) {
  OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
  if (!geometry) return std::unexpected(Report::msg("Failed to get geometry"));
  return geometry_class_of_type(OGR_G_GetGeometryType(geometry));
}

Result<SrsDetails> srs_proj4_and_epsg(gdal::SpatialRefView srs) {
  char* text = nullptr;
  const OGRErr err = OSRExportToProj4(srs.handle, &text);
  if (err != OGRERR_NONE) {
    // The text is allocated by GDAL, so it has to be released with CPLFree on the failing path as
    // well as after the copy below.
    CPLFree(text);
    return std::unexpected(gdal::failure_error("OSRExportToProj4", err));
  }
  SrsDetails details{lossy_utf8(text), std::nullopt};
  CPLFree(text);

  std::optional<std::int32_t> code;
  if (const char* c = OSRGetAuthorityCode(srs.handle, nullptr)) {
    std::string_view s(c);
    // from_chars takes no leading plus sign, so "+4326" is read as 4326 only once it is removed.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The number must fill the whole text: "4326a" gives no code.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) code = value;
  }
  const char* authority = OSRGetAuthorityName(srs.handle, nullptr);
  // A code from another authority, or one that is not a number, leaves epsg unset without an
  // error; only an EPSG code of zero is refused.
  if (code && authority && std::string_view(authority) == "EPSG") {
    if (*code == 0) {
      return std::unexpected(
          Report::msg(fmt::format("Zero value for EPSG code is not valid. (Proj: {})", details.proj4)));
    }
    details.epsg = static_cast<std::uint32_t>(*code);
  }
  return details;
}

// Names are unique within this one layer; pass a register to the other overload to keep them
// unique across several.
Result<std::vector<ListedFeature>> list_features_in_layer(const gdal::Layer& layer,
                                                          const FeatureListSettings& settings,
                                                          std::string_view base_name, gdal::SpatialRefView fallback) {
  NameRegister names;
  return list_features_in_layer(layer, settings, base_name, fallback, names);
}

Result<std::vector<ListedFeature>> list_features_in_layer(const gdal::Layer& layer,
                                                          const FeatureListSettings& settings,
                                                          std::string_view base_name, gdal::SpatialRefView fallback,
                                                          NameRegister& names) {
  tracing::Span span(tracing::Level::Info, kCommonTarget, "list_features_in_layer");
  auto listed = list_layer(layer, settings, base_name, fallback, names);
  if (!listed) {
    // The failure is logged here and still returned to the caller.
    tracing::emit(tracing::Level::Error, kCommonTarget, "", {{"error", listed.error().message()}});
  }
  return listed;
}

// Drops the folders and the last extension: "a/b.tar.gz" gives "b.tar". An empty name, "/", "."
// and ".." give an empty stem.
std::string file_stem(std::string_view file_name) {
  while (file_name.size() > 1 && file_name.back() == '/') file_name.remove_suffix(1);
  const auto slash = file_name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return {};
  const auto dot = last.rfind('.');
  // A leading dot does not start an extension, so ".gpkg" stays whole.
  if (dot != std::string_view::npos && dot != 0) last = last.substr(0, dot);
  return lossy_utf8(last);
}

}  // namespace oxa::parsers::gdal_based
