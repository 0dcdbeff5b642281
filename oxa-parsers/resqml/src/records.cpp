/*
 * Turns the text of one XML document into the record type the caller names, by handing it to
 * detail::read_part. The template body lives here rather than with its callers, so the list of
 * explicit instantiations below decides which records other source files can read. A type left out
 * of the list still compiles at the call but fails to link.
 */
#include "oxa/parsers/resqml/records.hpp"

#include "element_readers.hpp"

namespace oxa::parsers::resqml {

template <class T>
Result<T> read_record(std::string_view document) {
  return detail::read_part<T>(document);
}

// The macro takes one argument, and angle brackets do not shield a comma from the preprocessor:
// Dataset<double> passes whole, but a type with two template arguments would need an alias.
#define OXA_RECORD(T) template Result<T> read_record<T>(std::string_view);
OXA_RECORD(Citation)
OXA_RECORD(DataObjectReference)
OXA_RECORD(Hdf5Dataset)
OXA_RECORD(DoubleHdf5Array)
OXA_RECORD(Point3dHdf5Array)
OXA_RECORD(Point3d)
OXA_RECORD(Offset)
OXA_RECORD(IntegerLatticeArrayIntermediate)
OXA_RECORD(ClosedPolylines)
OXA_RECORD(Dataset<std::int64_t>)
OXA_RECORD(Dataset<double>)
OXA_RECORD(Dataset<bool>)
OXA_RECORD(PointDataset)
OXA_RECORD(SupportingGeometry)
OXA_RECORD(ParametricLineArray)
OXA_RECORD(PointGeometry)
OXA_RECORD(Geometry)
OXA_RECORD(NodePatch)
OXA_RECORD(Grid2dPatch)
OXA_RECORD(LinePatch)
OXA_RECORD(TrianglePatch)
OXA_RECORD(ElementIndices)
OXA_RECORD(SubRepresentationPatch)
OXA_RECORD(PatchOfValues<double>)
OXA_RECORD(PatchOfValues<std::int64_t>)
OXA_RECORD(IjkGridGeometry)
OXA_RECORD(KGaps)
OXA_RECORD(ColumnLayerSplitCoordinateLines)
OXA_RECORD(ResqmlJaggedArray)
OXA_RECORD(ProjectedCrsEpsgCode)
OXA_RECORD(LocalDepth3dCRS)
OXA_RECORD(LocalTime3dCRS)
OXA_RECORD(TectonicBoundaryFeature)
OXA_RECORD(GeneticBoundaryFeature)
OXA_RECORD(OrganizationFeature)
OXA_RECORD(FaultInterpretation)
OXA_RECORD(HorizonInterpretation)
OXA_RECORD(EarthModelInterpretation)
OXA_RECORD(EpcExternalPartReference)
OXA_RECORD(PropertyKindDesc)
OXA_RECORD(TriangulatedPrecursor)
OXA_RECORD(Grid2dRepresentation)
OXA_RECORD(PointSetRepresentation)
OXA_RECORD(PolylineSetRepresentation)
OXA_RECORD(StringLookup)
OXA_RECORD(StringLookupTable)
OXA_RECORD(IjkGridRepresentation)
OXA_RECORD(GridConnectionSetRepresentation)
OXA_RECORD(SubRepresentation)
OXA_RECORD(PropertyKind)
OXA_RECORD(ContinuousProperty)
OXA_RECORD(DiscreteProperty)
OXA_RECORD(CategorialProperty)
OXA_RECORD(Override)
OXA_RECORD(Types)
OXA_RECORD(Relationship)
OXA_RECORD(Relationships)
#undef OXA_RECORD

}  // namespace oxa::parsers::resqml
