#pragma once
// The access layer shared by the GDAL-based readers: from an open dataset to
// its layers, walks over features, feature names and lookups by name, the
// geometry class of a feature, spatial references as PROJ.4 text with an
// EPSG code, and header listings of a layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "oxa/geometry/color.hpp"
#include "oxa/helper/gdal/gdal.hpp"
#include "oxa/parsers/gdal_based/attributes.hpp"

namespace oxa::parsers::gdal_based {

namespace gdal = helper::gdal;

// The kinds of geometry a GDAL feature can give, named as the geometry types
// of the same name.
enum class GeometryClass : std::uint8_t { Undefined, PointSet, MultiLine, Tin };
std::string_view class_name(GeometryClass c);

// Which geometry classes a feature class takes.
enum class ClassFilter : std::uint8_t {
  Any,        // an undefined feature class takes everything
  PointSet,
  MultiLine,
  Tin,
  Profile,    // takes lines (and polygons), listed as profiles
  None,       // grids, volumes, ...: nothing a GDAL feature gives
};

// The geometry type of the target feature class: the filter it sets and the
// name its messages show ("Undefined", "PointSet", "Voxet", ...).
struct FeatureClassTarget {
  ClassFilter filter{ClassFilter::Any};
  std::string name{"Undefined"};
};

// What a listing or a name lookup is told by its caller.
struct FeatureListSettings {
  std::optional<std::string> name_attribute;
  std::optional<std::string> colour_attribute;
  std::optional<std::string> date_attribute;
  FeatureClassTarget fc_geometry_type;
};

// A spatial reference as PROJ.4 text with its EPSG code when it has one.
struct SrsDetails {
  std::string proj4;
  std::optional<std::uint32_t> epsg;
  friend bool operator==(const SrsDetails&, const SrsDetails&) = default;
};

// One feature of a header listing.
struct ListedFeature {
  std::string name;
  std::vector<HeaderAttribute> attributes;
  std::optional<SrsDetails> srs;
  std::optional<geometry::Color> colour;
  GeometryClass geometry_class{GeometryClass::Undefined};
  bool profile = false;  // a line listed for a profile feature class
};

// The wanted name when one is given, else the name of the first layer
// ("Empty GDAL dataset." without one).
Result<std::string> model_name_or_layer_name(const std::optional<std::string>& wanted, const gdal::Dataset& dataset);

// With a name attribute: the field of that name, compared lower-cased.
// Without: a field whose lower-cased name starts with "name", or starts with
// "feature" and contains "name".
bool is_name_field(std::string_view field_name, const std::optional<std::string>& name_attribute);

// Makes feature names unique within one walk (or one dataset, when a walk
// over several layers shares it). A repeated name gets "_1", "_2", ...; a
// suffixed name that is taken already is passed over, and every name handed
// out is registered, so no two features ever share a name.
class NameRegister {
 public:
  std::string unique(std::string name);

 private:
  // 64-bit FNV-1a: feature names are short and this is cheap.
  struct Fnv1a {
    std::size_t operator()(std::string_view s) const noexcept;
  };
  std::unordered_map<std::string, std::uint64_t, Fnv1a, std::equal_to<>> counts_;
};

// The name of a feature at `index` of its walk: the text of its first name
// field made unique, else the base name, "_shape_" and the index (made
// unique as well).
std::string feature_name(const std::vector<ReadableField>& fields, std::string_view base_name, std::uint64_t index,
                         const std::optional<std::string>& name_attribute, NameRegister& names);

// The feature named `wanted` (the first feature when nothing is wanted), or
// an empty Feature. Walks the whole layer, naming every feature through the
// register in walk order.
gdal::Feature find_named_feature(const gdal::Layer& layer, const std::optional<std::string>& wanted,
                                 std::string_view base_name, const std::optional<std::string>& name_attribute);
// The same with a register that the caller keeps across layers.
gdal::Feature find_named_feature(const gdal::Layer& layer, const std::optional<std::string>& wanted,
                                 std::string_view base_name, const std::optional<std::string>& name_attribute,
                                 NameRegister& names);

GeometryClass geometry_class_of_type(OGRwkbGeometryType type);
// "Failed to get geometry" for a feature without geometry.
Result<GeometryClass> geometry_class_of_feature(OGRFeatureH feature);

Result<SrsDetails> srs_proj4_and_epsg(gdal::SpatialRefView srs);

// Lists the features of a layer that fit the settings. `fallback` is the
// dataset-level reference the caller found (cloned and identified), used when
// the layer has none that GDAL identifies.
Result<std::vector<ListedFeature>> list_features_in_layer(const gdal::Layer& layer,
                                                          const FeatureListSettings& settings,
                                                          std::string_view base_name,
                                                          gdal::SpatialRefView fallback);
// The same with a register shared across the layers of one dataset.
Result<std::vector<ListedFeature>> list_features_in_layer(const gdal::Layer& layer,
                                                          const FeatureListSettings& settings,
                                                          std::string_view base_name,
                                                          gdal::SpatialRefView fallback, NameRegister& names);

// The file name's last component without the text from its last "." on.
std::string file_stem(std::string_view file_name);

}  // namespace oxa::parsers::gdal_based
