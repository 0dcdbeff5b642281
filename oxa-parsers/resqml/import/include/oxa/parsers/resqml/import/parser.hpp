#pragma once
// The RESQML reader: imports the one representation of a package that the
// parsing options select (by its uuid) as point set, triangulated surface,
// polyline set, elevation grid or voxet.
#include <filesystem>
#include <string>
#include <vector>

#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"
#include "oxa/parsers/resqml/import/package.hpp"

namespace oxa::parsers::resqml {

class ResqmlParser final : public SinkReader {
 public:
  // "Uuid is obligatory for RESQML parser." without a subfeature id; an id
  // that is no UUID text fails with the UUID parser's message.
  static Result<ResqmlParser> from_options(const FileParsingOptions& options);

  ResqmlParser(GeometryType geometry_kind, Uuid subfeature_id)
      : geometry_kind(geometry_kind), subfeature_id(subfeature_id) {}

  // The geometry type of the target feature class; decides only whether an
  // IJK grid becomes a voxet.
  GeometryType geometry_kind = GeometryType::Undefined;
  Uuid subfeature_id;

  // The package's arrays are in "<stem>.h5" beside the package.
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

// The file name of the HDF5 file of a package, relative to the same root:
// "sub/model.epc" gives "sub/model.h5". "Failed to extract file stem" when
// the name has no last component.
Result<std::string> hdf5_file_name(std::string_view package_file);

// Whether an IJK grid may be imported as a voxet (no K gaps, no split nodes
// or faces).
Result<void> check_voxet_compatible(const IjkGridRepresentation& grid, const EpcPackage& objects,
                                    const std::vector<Relationship>& relationships);

// The kind of values of a gathered property.
enum class PropertyValueKind : std::uint8_t { Categorical = 0, Continuous = 1, Discrete = 2 };

// A property object that a representation's relationships name: its kind
// and its record (in the package).
struct RelatedProperty {
  PropertyValueKind value_kind{PropertyValueKind::Continuous};
  const ResqmlObject* property = nullptr;
};

// The properties that `relationships` name and that can be aligned to
// nodes or cells, in relationship order.
std::vector<RelatedProperty> collect_related_properties(const std::vector<Relationship>& relationships,
                                                        const EpcPackage& objects);

// Where a property's values lie: nodes give Vertex, cells and triangles
// Primitive; every other element has no alignment.
Result<geometry::FeaturePropertyKind> element_alignment(const IndexableElement& element);

// One declaration per related property, in the same order: its alignment,
// its title and an empty column of its type.
geometry::GeometryProperties declare_properties(const std::vector<RelatedProperty>& related,
                                                const EpcPackage& objects);

// What a related property declares: its name, its alignment (Vertex for an
// element without one) and its column type.
std::string citation_of_property(const ResqmlObject& property);
geometry::FeaturePropertyKind alignment_of_property(const ResqmlObject& property);
geometry::PropertyType column_type_of(const RelatedProperty& property, const EpcPackage& objects);

}  // namespace oxa::parsers::resqml
