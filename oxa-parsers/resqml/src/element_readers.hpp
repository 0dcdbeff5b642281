/*
 * Binds each record type to the function that reads it from an element and to the name used for it
 * in messages. The macro list declares both for one type per line, and the source files define the
 * readers. Control starts in read_part, which hands the root reader to read_document; the readers
 * then descend through nested, which calls read_element again for the child's type. A new record
 * therefore needs a line in the list and a definition of its read_element.
 */
#pragma once
// The reader of every record from its element, and the name that the
// invalid-type message gives for it.
#include <string_view>

#include "oxa/parsers/resqml/records.hpp"
#include "record_reader.hpp"

namespace oxa::parsers::resqml::detail {

// Placeholder for types without an entry in the list below. It still compiles, so a forgotten
// entry shows up only as "struct ?" in a message.
template <class T>
inline constexpr std::string_view struct_name = "struct ?";

// Declared without a body on purpose of use: each record supplies its own specialization, and a
// type that has none fails at link time instead of being read by some generic rule.
template <class T>
Read<T> read_element(xml::Element element);

// An explicit specialization must be declared before its first use, or the compiler would
// instantiate the primary template. Declaring them all here lets any reader nest any record
// regardless of which source file defines it. The type argument must not contain a bare comma,
// since the preprocessor would split it.
#define OXA_RESQML_RECORD(T, NAME)                              \
  template <>                                                   \
  inline constexpr std::string_view struct_name<T> = NAME;      \
  template <>                                                   \
  Read<T> read_element<T>(xml::Element element);

// The message name need not equal the C++ type: the three Dataset types share "struct
// DatasetHelper", and PointDataset appears as "struct PointDatasetProxy".
OXA_RESQML_RECORD(Citation, "struct Citation")
OXA_RESQML_RECORD(DataObjectReference, "struct DataObjectReference")
OXA_RESQML_RECORD(Hdf5Dataset, "struct Hdf5Dataset")
OXA_RESQML_RECORD(DoubleHdf5Array, "struct DoubleHdf5Array")
OXA_RESQML_RECORD(Point3dHdf5Array, "struct Point3dHdf5Array")
OXA_RESQML_RECORD(Point3d, "struct Point3d")
OXA_RESQML_RECORD(Offset, "struct Offset")
OXA_RESQML_RECORD(IntegerLatticeArrayIntermediate, "struct IntegerLatticeArrayIntermediate")
OXA_RESQML_RECORD(ClosedPolylines, "struct ClosedPolylines")
OXA_RESQML_RECORD(Dataset<std::int64_t>, "struct DatasetHelper")
OXA_RESQML_RECORD(Dataset<double>, "struct DatasetHelper")
OXA_RESQML_RECORD(Dataset<bool>, "struct DatasetHelper")
OXA_RESQML_RECORD(PointDataset, "struct PointDatasetProxy")
OXA_RESQML_RECORD(SupportingGeometry, "struct SupportingGeometry")
OXA_RESQML_RECORD(ParametricLineArray, "struct ParametricLineArray")
OXA_RESQML_RECORD(PointGeometry, "struct PointGeometry")
OXA_RESQML_RECORD(Geometry, "struct Geometry")
OXA_RESQML_RECORD(NodePatch, "struct NodePatch")
OXA_RESQML_RECORD(Grid2dPatch, "struct Grid2dPatch")
OXA_RESQML_RECORD(LinePatch, "struct LinePatch")
OXA_RESQML_RECORD(TrianglePatch, "struct TrianglePatch")
OXA_RESQML_RECORD(ElementIndices, "struct ElementIndices")
OXA_RESQML_RECORD(SubRepresentationPatch, "struct SubRepresentationPatch")
OXA_RESQML_RECORD(PatchOfValues<double>, "struct PatchOfValues")
OXA_RESQML_RECORD(PatchOfValues<std::int64_t>, "struct PatchOfValues")
OXA_RESQML_RECORD(IjkGridGeometry, "struct IjkGridGeometry")
OXA_RESQML_RECORD(KGaps, "struct KGaps")
OXA_RESQML_RECORD(ColumnLayerSplitCoordinateLines, "struct ColumnLayerSplitCoordinateLines")
OXA_RESQML_RECORD(ResqmlJaggedArray, "struct ResqmlJaggedArray")
OXA_RESQML_RECORD(ProjectedCrsEpsgCode, "struct ProjectedCrsEpsgCode")
OXA_RESQML_RECORD(LocalDepth3dCRS, "struct LocalDepth3dCRS")
OXA_RESQML_RECORD(LocalTime3dCRS, "struct LocalTime3dCRS")
OXA_RESQML_RECORD(TectonicBoundaryFeature, "struct TectonicBoundaryFeature")
OXA_RESQML_RECORD(GeneticBoundaryFeature, "struct GeneticBoundaryFeature")
OXA_RESQML_RECORD(OrganizationFeature, "struct OrganizationFeature")
OXA_RESQML_RECORD(FaultInterpretation, "struct FaultInterpretation")
OXA_RESQML_RECORD(HorizonInterpretation, "struct HorizonInterpretation")
OXA_RESQML_RECORD(EarthModelInterpretation, "struct EarthModelInterpretation")
OXA_RESQML_RECORD(EpcExternalPartReference, "struct EpcExternalPartReference")
OXA_RESQML_RECORD(PropertyKindDesc, "struct PropertyKindDesc")
OXA_RESQML_RECORD(TriangulatedPrecursor, "struct TriangulatedPrecursor")
OXA_RESQML_RECORD(Grid2dRepresentation, "struct Grid2dRepresentation")
OXA_RESQML_RECORD(PointSetRepresentation, "struct PointSetRepresentation")
OXA_RESQML_RECORD(PolylineSetRepresentation, "struct PolylineSetRepresentation")
OXA_RESQML_RECORD(StringLookup, "struct StringLookup")
OXA_RESQML_RECORD(StringLookupTable, "struct StringLookupTable")
OXA_RESQML_RECORD(IjkGridRepresentation, "struct IjkGridRepresentation")
OXA_RESQML_RECORD(GridConnectionSetRepresentation, "struct GridConnectionSetRepresentation")
OXA_RESQML_RECORD(SubRepresentation, "struct SubRepresentation")
OXA_RESQML_RECORD(PropertyKind, "struct PropertyKind")
OXA_RESQML_RECORD(ContinuousProperty, "struct ContinuousProperty")
OXA_RESQML_RECORD(DiscreteProperty, "struct DiscreteProperty")
OXA_RESQML_RECORD(CategorialProperty, "struct CategorialProperty")
OXA_RESQML_RECORD(Override, "struct Override")
OXA_RESQML_RECORD(Types, "struct Types")
OXA_RESQML_RECORD(Relationship, "struct Relationship")
OXA_RESQML_RECORD(Relationships, "struct Relationships")

#undef OXA_RESQML_RECORD

// A record-valued field: the child element read as T.
template <class T>
Read<T> nested(const Item& item) {
  // An item without an element carries an attribute value, which cannot hold a record. The
  // attribute's text goes into the error, so display gives, for example: invalid type: string "x",
  // expected struct Citation.
  if (!item.element)
    return fail(ReadError::Kind::InvalidType, std::string(item.attribute),
                std::string(struct_name<T>));
  return read_element<T>(*item.element);
}

// Starts a read at the document root. The reader is passed as a function pointer, so read_document
// needs no knowledge of the macro list.
template <class T>
Result<T> read_part(std::string_view document) {
  return read_document<T>(document, struct_name<T>, &read_element<T>);
}

}  // namespace oxa::parsers::resqml::detail
