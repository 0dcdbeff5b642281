// The geometry and array records: patches, point geometries, IJK grid
// geometry, array elements, lattices and point datasets.
#include "fixtures.hpp"

namespace oxa::parsers::resqml {
namespace {

using namespace testing_support;

// Coordinates are passed as text and the element name is free, because the same three children
// make up an Origin and also the direction inside an Offset.
std::string p3(std::string_view name, std::string_view x = "0", std::string_view y = "0",
               std::string_view z = "0") {
  return element(name, "<Coordinate1>" + std::string(x) + "</Coordinate1><Coordinate2>" +
                           std::string(y) + "</Coordinate2><Coordinate3>" + std::string(z) +
                           "</Coordinate3>");
}
// One direction of a point lattice. The outer Offset holds an inner Offset, which is a point, and
// a Spacing; the two share a name but not a shape. Just the first coordinate varies, so step("1")
// is the direction (1, 0, 0) with the spacing 2.5 repeated 3 times.
std::string step(std::string_view x) {
  return "<Offset>" + p3("Offset", x) + constant_array("Spacing", "2.5", "3") + "</Offset>";
}
// One entry of an integer lattice. It uses the same tag as step() but holds Value and Count
// directly. Both are text so that cases can pass what a number type could not hold, such as "1.0"
// or 18446744073709551616.
std::string lattice_offset(std::string_view value, std::string_view count) {
  return "<Offset><Value>" + std::string(value) + "</Value><Count>" + std::string(count) +
         "</Count></Offset>";
}
// The other kind of entry an integer lattice accepts. Text again, so that "-1" can be tried as
// well as 18446744073709551615, the largest value that reads.
std::string start(std::string_view value) {
  return "<StartValue>" + std::string(value) + "</StartValue>";
}
// The content goes in unchanged, so a test can mix entries in any order, add white space between
// them, or put in bare text or an unknown child to provoke a failure.
std::string node_indices(std::string_view content) {
  return element("NodeIndicesOnSupportingRepresentation", content,
                 "xsi:type=\"resqml2:IntegerLatticeArray\"");
}
// Carries no type attribute: the children alone decide whether it is read as a point lattice or as
// node indices into another representation.
std::string supporting(std::string_view content) {
  return element("SupportingGeometry", content);
}
// A ParametricLines element with the children the reader asks for. The knot count is the one part
// that varies; "-2" must read, so the count is signed, unlike the counts of patches and arrays.
// ControlPointParameters and ControlPoints have no type of their own here, while the arrays inside
// them do.
std::string parametric_lines(std::string_view knot_count = "4") {
  return "<ParametricLines>" +
         element("ControlPointParameters", hdf_array("Values")) +
         element("ControlPoints", hdf_array("Coordinates")) + "<KnotCount>" +
         std::string(knot_count) + "</KnotCount>" +
         hdf_array("LineKindIndices", "resqml2:IntegerHdf5Array") + "</ParametricLines>";
}
// Declares the xsi prefix on the root element, so that children can use xsi:type and xsi:nil.
// Points itself gets no type, which leaves the choice of form to its children.
std::string pts(std::string_view content) { return element("Points", content, kXsi); }

// Gives just the PatchIndex; cases write the counts themselves, so that each can leave one out.
// The index is text, which lets " 7 " be accepted and "7.0" or "-1" be refused.
std::string patch_fields(std::string_view index = "0") {
  return "<PatchIndex>" + std::string(index) + "</PatchIndex>";
}

// Holds no state. The record type is hidden behind the function pointer in Case, so one
// parameterised test can cover many record types. GoogleTest takes the test name from case_name,
// so names must be unique within the suite and contain only letters, digits and underscores.
class GeometryEdges : public testing::TestWithParam<Case> {};
// An empty expected message means that the document must read. Otherwise the text is compared
// whole, which also fixes which of several faults is reported. A malformed value wins over fields
// still missing: a NodePatch with just the index "1.0" complains of the number. A repeated field
// is refused before its content is read, so a second Geometry holding "3" is a duplicate and not a
// bad geometry.
TEST_P(GeometryEdges, ReadOrFailWithTheirMessage) { expect_case(GetParam()); }

// Used between the geometry and the index in NodePatchInAnyOrder, to show that children may come
// in any order.
const std::string kNodes = "<Count>5</Count>";

// Several cases guard the order of work inside a reader. When two fields are missing, the reader
// names the one it checks first: an IJK geometry lacking both Points and LocalCrs reports Points.
// Children of a point dataset are read in full before a form is chosen, so a broken Coordinates or
// ParametricLines fails even where another form would win. A supporting geometry that fits no form
// is reported before a missing ZValues. Keep such cases when changing a reader, since their
// documents hold more than one fault on purpose.
INSTANTIATE_TEST_SUITE_P(
    Geometry, GeometryEdges,
    testing::Values(
        // Node, 2D grid and line patches with their point geometries.
        Case{"NodePatchInAnyOrder", &error_of<NodePatch>,
             "<NodePatch>" + geometry() + kNodes + patch_fields() + "</NodePatch>", ""},
        Case{"Grid2dPatchPrefixed", &error_of<Grid2dPatch>,
             "<resqml2:Grid2dPatch xsi:type=\"resqml2:Grid2dPatch\"><resqml2:PatchIndex>0"
             "</resqml2:PatchIndex><resqml2:FastestAxisCount>2</resqml2:FastestAxisCount>"
             "<resqml2:SlowestAxisCount>2</resqml2:SlowestAxisCount>" + geometry("resqml2:Geometry") +
                 "</resqml2:Grid2dPatch>",
             ""},
        Case{"Grid2dPatchWithoutFastestAndGeometry", &error_of<Grid2dPatch>,
             "<Grid2dPatch>" + patch_fields() + "<SlowestAxisCount>2</SlowestAxisCount></Grid2dPatch>",
             "missing field `FastestAxisCount`"},
        Case{"Grid2dPatchWithoutSlowest", &error_of<Grid2dPatch>,
             "<Grid2dPatch>" + patch_fields() + "<FastestAxisCount>2</FastestAxisCount>" + geometry() +
                 "</Grid2dPatch>",
             "missing field `SlowestAxisCount`"},
        Case{"LinePatchWithoutClosedPolylines", &error_of<LinePatch>,
             "<LinePatch>" + patch_fields() + geometry() + "</LinePatch>",
             "missing field `ClosedPolylines`"},
        Case{"LinePatchNodeCountsOfNoForm", &error_of<LinePatch>,
             "<LinePatch>" + patch_fields() +
                 "<ClosedPolylines><Value>0</Value><Count>1</Count></ClosedPolylines>"
                 "<NodeCountPerPolyline xsi:type=\"resqml2:IntegerHdf5Array\"/>" + geometry() +
                 "</LinePatch>",
             "Unknown dataset structure"},
        Case{"EmptyPointGeometry", &error_of<PointGeometry>, "<Geometry/>",
             "missing field `LocalCrs`"},
        Case{"GeometryWithoutPoints", &error_of<Geometry>, "<Geometry>" + ref("LocalCrs") + "</Geometry>",
             "missing field `Points`"},
        Case{"GeometryWithEmptyPoints", &error_of<Geometry>,
             "<Geometry>" + ref("LocalCrs") + "<Points/></Geometry>",
             "Expect supporting_geometry to be set if no coordinates are provided for a point "
             "geometry"},
        Case{"SecondGeometryWhateverItHolds", &error_of<NodePatch>,
             "<NodePatch>" + geometry() + "<Geometry>3</Geometry></NodePatch>",
             "duplicate field `Geometry`"},
        Case{"PatchIndexWithPoint", &error_of<NodePatch>, "<NodePatch>" + patch_fields("1.0") + "</NodePatch>",
             "invalid type: string \"1.0\", expected u64"},
        Case{"TextInsteadOfPatch", &error_of<NodePatch>, "patch",
             "invalid type: string \"patch\", expected struct NodePatch"},
        // Triangle patches.
        Case{"TrianglePatchExtraAttributeAndChild", &error_of<TrianglePatch>,
             "<TrianglePatch xsi:type=\"resqml2:TrianglePatch\" Count=\"9\">" + patch_fields(" 7 ") +
                 "<Count>+7</Count><NodeCount>3</NodeCount><Extra><PatchIndex>x</PatchIndex></Extra>" +
                 constant_array("Triangles") + geometry() + "</TrianglePatch>",
             ""},
        Case{"TrianglePatchTwoGeometries", &error_of<TrianglePatch>,
             "<TrianglePatch>" + geometry() + "<Geometry><Broken/></Geometry></TrianglePatch>",
             "duplicate field `Geometry`"},
        Case{"TrianglePatchIndexNegative", &error_of<TrianglePatch>,
             "<TrianglePatch>" + patch_fields("-1") + "</TrianglePatch>",
             "invalid type: string \"-1\", expected u64"},
        Case{"TrianglePatchIndexEmpty", &error_of<TrianglePatch>, "<TrianglePatch><PatchIndex/></TrianglePatch>",
             "invalid type: string \"\", expected u64"},
        Case{"TrianglePatchIndexDecimal", &error_of<TrianglePatch>,
             "<TrianglePatch>" + patch_fields("7.0") + "</TrianglePatch>",
             "invalid type: string \"7.0\", expected u64"},
        Case{"TrianglePatchWithoutTriangles", &error_of<TrianglePatch>,
             "<TrianglePatch>" + patch_fields() + "<Count>1</Count><NodeCount>3</NodeCount>" + geometry() +
                 "</TrianglePatch>",
             "missing field `Triangles`"},
        // Sub-representation patches, element indices and values.
        Case{"SubPatchTwoElementIndices", &error_of<SubRepresentationPatch>,
             "<P><ElementIndices><IndexableElement>cells</IndexableElement>" + constant_array("Indices") +
                 "</ElementIndices><ElementIndices/></P>",
             "duplicate field `ElementIndices`"},
        Case{"SubPatchWithoutCountAndIndices", &error_of<SubRepresentationPatch>,
             "<P>" + patch_fields() + "</P>", "missing field `Count`"},
        Case{"ElementIndicesEmpty", &error_of<ElementIndices>, "<ElementIndices/>",
             "missing field `IndexableElement`"},
        Case{"ElementIndicesWithoutIndices", &error_of<ElementIndices>,
             "<E a=\"1\"><IndexableElement>faces</IndexableElement><Other/></E>",
             "missing field `Indices`"},
        Case{"PatchOfValuesWithoutValues", &error_of<PatchOfValues<double>>,
             "<PatchOfValues><RepresentationPatchIndex>0</RepresentationPatchIndex></PatchOfValues>",
             "missing field `Values`"},
        Case{"PatchOfValuesFloatsInIntegerForm", &error_of<PatchOfValues<std::int64_t>>,
             "<PatchOfValues>" + constant_array("Values", "2.5", "3") + "</PatchOfValues>",
             "invalid type: string \"2.5\", expected i64"},
        Case{"PatchOfValuesFloatForm", &error_of<PatchOfValues<double>>,
             "<PatchOfValues x=\"y\"><Extra/>" + constant_array("Values", "2.5", "3") + "</PatchOfValues>",
             ""},
        // IJK grid geometry.
        Case{"IjkGeometryMinimal", &error_of<IjkGridGeometry>,
             "<Geometry><KDirection>up</KDirection>" + ref("LocalCrs") + pts(hdf_array("Coordinates")) +
                 "</Geometry>",
             ""},
        Case{"KDirectionCapital", &error_of<IjkGridGeometry>,
             "<Geometry><KDirection>Up</KDirection></Geometry>", "Unsupported K-Direction: Up"},
        Case{"KDirectionNotMonotonic", &error_of<IjkGridGeometry>,
             "<Geometry><KDirection>not monotonic</KDirection></Geometry>",
             "Unsupported K-Direction: not monotonic"},
        Case{"KDirectionEmpty", &error_of<IjkGridGeometry>, "<Geometry><KDirection/></Geometry>",
             "Unsupported K-Direction: "},
        Case{"KDirectionTwice", &error_of<IjkGridGeometry>,
             "<Geometry><KDirection>down</KDirection><KDirection>sideways</KDirection></Geometry>",
             "duplicate field `KDirection`"},
        Case{"IjkGeometryWithoutKDirection", &error_of<IjkGridGeometry>, "<Geometry/>",
             "missing field `KDirection`"},
        Case{"IjkGeometryWithoutPointsAndCrs", &error_of<IjkGridGeometry>,
             "<Geometry><KDirection>down</KDirection></Geometry>", "missing field `Points`"},
        Case{"RighthandedNotABoolean", &error_of<IjkGridGeometry>,
             "<Geometry><GridIsRighthanded>yes</GridIsRighthanded></Geometry>",
             "invalid type: string \"yes\", expected a boolean"},
        Case{"EmptyPillarFlags", &error_of<IjkGridGeometry>,
             "<Geometry><PillarGeometryIsDefined/></Geometry>", "missing field `@type`"},
        Case{"EmptyKGaps", &error_of<KGaps>, "<KGaps/>", "missing field `Count`"},
        Case{"KGapsWithoutLayers", &error_of<KGaps>, "<KGaps><Count>1</Count></KGaps>",
             "missing field `GapAfterLayer`"},
        Case{"EmptySplitLines", &error_of<ColumnLayerSplitCoordinateLines>, "<SplitCoordinateLines/>",
             "missing field `Count`"},
        Case{"SplitLinesCountBesideThreeIndices", &error_of<ColumnLayerSplitCoordinateLines>,
             "<SplitCoordinateLines a=\"b\"><Count>+5</Count>" + constant_array("PillarIndices", "1", "3") +
                 "<ColumnsPerSplitCoordinateLine>" + constant_array("Elements") +
                 constant_array("CumulativeLength") + "</ColumnsPerSplitCoordinateLine>"
                 "<Extra/></SplitCoordinateLines>",
             ""},
        Case{"SplitLinesNegativeCount", &error_of<ColumnLayerSplitCoordinateLines>,
             "<SplitCoordinateLines><Count>-5</Count></SplitCoordinateLines>",
             "invalid type: string \"-5\", expected u64"},
        Case{"SplitLinesWithoutColumns", &error_of<ColumnLayerSplitCoordinateLines>,
             "<SplitCoordinateLines><Count>5</Count>" + constant_array("PillarIndices") +
                 "</SplitCoordinateLines>",
             "missing field `ColumnsPerSplitCoordinateLine`"},
        Case{"JaggedWithoutElements", &error_of<ResqmlJaggedArray>,
             "<ColumnsPerSplitCoordinateLine>" + constant_array("CumulativeLength") +
                 "</ColumnsPerSplitCoordinateLine>",
             "missing field `Elements`"},
        // Array elements.
        Case{"ValuesWinOverEverything", &error_of<Dataset<double>>,
             element("A", "<PathInHdfFile>/x</PathInHdfFile><Value>1</Value><Count>2</Count>" + hdf_values(),
                     "xsi:type=\"resqml2:DoubleHdf5Array\""),
             ""},
        Case{"PathWithoutProxyIsNoConstant", &error_of<Dataset<double>>,
             element("A", "<PathInHdfFile>/x</PathInHdfFile><Value>1</Value><Count>2</Count>",
                     "xsi:type=\"t\""),
             "Unknown dataset structure"},
        Case{"OnlyType", &error_of<Dataset<double>>, "<A xsi:type=\"t\"/>", "Unknown dataset structure"},
        Case{"OnlyProxy", &error_of<Dataset<double>>, element("A", ref("HdfProxy"), "type=\"t\""),
             "Unknown dataset structure"},
        Case{"ValueWithoutCount", &error_of<Dataset<double>>,
             element("A", "<Value>1</Value>", "type=\"t\""), "Unknown dataset structure"},
        Case{"CountWithoutValue", &error_of<Dataset<double>>,
             element("A", "<Count>1</Count>", "type=\"t\""), "Unknown dataset structure"},
        Case{"NoTypeAttribute", &error_of<Dataset<double>>, element("A", hdf_values()),
             "missing field `@type`"},
        Case{"TwoTypeAttributes", &error_of<Dataset<double>>,
             element("A", hdf_values(), "type=\"a\" xsi:type=\"b\""), "duplicate field `@type`"},
        Case{"EmptyValuesChild", &error_of<Dataset<double>>, element("A", "<Values/>", "type=\"t\""),
             "missing field `PathInHdfFile`"},
        Case{"ValuesChildWithoutProxy", &error_of<Dataset<double>>,
             element("A", "<Values><PathInHdfFile>/p</PathInHdfFile></Values>", "type=\"t\""),
             "missing field `HdfProxy`"},
        Case{"NilValuesChildIsAbsent", &error_of<Dataset<double>>,
             element("A", "<Values xsi:nil=\"true\"/><Value>1</Value><Count>1</Count>",
                     std::string(kXsi) + " type=\"t\""),
             ""},
        Case{"HdfDatasetWithExtras", &error_of<Hdf5Dataset>,
             element("Values", "<PathInHdfFile>/p</PathInHdfFile><Extra/>" + ref("HdfProxy"),
                     "xsi:type=\"resqml2:Hdf5Dataset\""),
             ""},
        Case{"HdfDatasetProxyTwice", &error_of<Hdf5Dataset>,
             element("Values", ref("HdfProxy") + ref("HdfProxy")), "duplicate field `HdfProxy`"},
        Case{"HdfProxyWithoutTitle", &error_of<Hdf5Dataset>,
             element("Values", "<PathInHdfFile>/p</PathInHdfFile><HdfProxy><ContentType>c</ContentType>"
                               "</HdfProxy>"),
             "missing field `Title`"},
        Case{"NegativeCount", &error_of<Dataset<std::int64_t>>,
             element("A", "<Value>1</Value><Count>-1</Count>", "type=\"t\""),
             "invalid type: string \"-1\", expected u64"},
        Case{"BooleanValueYes", &error_of<Dataset<bool>>,
             element("A", "<Value>yes</Value><Count>1</Count>", "type=\"t\""),
             "invalid type: string \"yes\", expected a boolean"},
        Case{"NullValueTwice", &error_of<Dataset<std::int64_t>>,
             element("A", "<NullValue>1</NullValue><NullValue>2</NullValue>", "type=\"t\""),
             "duplicate field `NullValue`"},
        Case{"DoubleArrayWithoutValues", &error_of<DoubleHdf5Array>, "<Parameters/>",
             "missing field `Values`"},
        Case{"DoubleArrayValuesWithoutType", &error_of<DoubleHdf5Array>,
             element("Parameters", element("Values", hdf_values()), "xsi:type=\"resqml2:DoubleHdf5Array\""),
             "missing field `@type`"},
        Case{"DoubleArrayTwoValues", &error_of<DoubleHdf5Array>,
             element("Parameters", hdf_array("Values") + "<Values/>"), "duplicate field `Values`"},
        Case{"PointArrayWithoutCoordinates", &error_of<Point3dHdf5Array>, "<ControlPoints/>",
             "missing field `Coordinates`"},
        Case{"PointArrayCoordinatesWithoutType", &error_of<Point3dHdf5Array>,
             element("ControlPoints", element("Coordinates", hdf_values())), "missing field `@type`"},
        Case{"PointArrayTwoCoordinates", &error_of<Point3dHdf5Array>,
             element("ControlPoints", hdf_array("Coordinates") + "<Coordinates/>"),
             "duplicate field `Coordinates`"},
        // Points, offsets, integer lattices and closed polylines.
        Case{"PointInAnyOrderWithExtra", &error_of<Point3d>,
             "<P><Coordinate3>3</Coordinate3><Extra/><Coordinate1>1</Coordinate1>"
             "<Coordinate2>2</Coordinate2></P>",
             ""},
        Case{"PointWithOnlyFirst", &error_of<Point3d>, "<P><Coordinate1>1</Coordinate1></P>",
             "missing field `Coordinate2`"},
        Case{"PointCoordinateTwice", &error_of<Point3d>,
             "<P><Coordinate1>1</Coordinate1><Coordinate1>1</Coordinate1></P>",
             "duplicate field `Coordinate1`"},
        Case{"EmptyOrigin", &error_of<PointDataset>, pts("<Origin/>" + step("1")),
             "missing field `Coordinate1`"},
        Case{"OffsetSpacingFirst", &error_of<Offset>,
             "<Offset>" + constant_array("Spacing") + p3("Offset") + "</Offset>", ""},
        Case{"OffsetEmpty", &error_of<Offset>, "<Offset/>", "missing field `Offset`"},
        Case{"OffsetWithoutSpacing", &error_of<Offset>, "<Offset>" + p3("Offset") + "</Offset>",
             "missing field `Spacing`"},
        Case{"OffsetSpacingOfNoForm", &error_of<Offset>,
             "<Offset>" + p3("Offset") + "<Spacing type=\"t\"/></Offset>", "Unknown dataset structure"},
        Case{"LatticeUnknownChild", &error_of<IntegerLatticeArrayIntermediate>,
             node_indices(start("0") + "<Foo/>"),
             "unknown variant `Foo`, expected `Offset` or `StartValue`"},
        Case{"LatticeEmpty", &error_of<IntegerLatticeArrayIntermediate>, node_indices(" \n "),
             "missing field `$value`"},
        Case{"LatticeText", &error_of<IntegerLatticeArrayIntermediate>, node_indices("5"),
             "unknown variant `$text`, expected `Offset` or `StartValue`"},
        Case{"LatticeTextAfterChild", &error_of<IntegerLatticeArrayIntermediate>,
             node_indices(start("0") + "5"),
             "unknown variant `$text`, expected `Offset` or `StartValue`"},
        Case{"LatticeStartNegative", &error_of<IntegerLatticeArrayIntermediate>,
             node_indices(start("-1")), "invalid type: string \"-1\", expected usize"},
        Case{"LatticeValueDecimal", &error_of<IntegerLatticeArrayIntermediate>,
             node_indices(lattice_offset("1.0", "1")), "invalid type: string \"1.0\", expected usize"},
        Case{"LatticeCountTooLarge", &error_of<IntegerLatticeArrayIntermediate>,
             node_indices(lattice_offset("1", "18446744073709551616")),
             "invalid type: string \"18446744073709551616\", expected usize"},
        Case{"LatticeLargest", &error_of<IntegerLatticeArrayIntermediate>,
             node_indices(start("18446744073709551615")), ""},
        Case{"LatticeOffsetWithoutCount", &error_of<IntegerLatticeArrayIntermediate>,
             node_indices("<Offset><Value>1</Value></Offset>"), "missing field `Count`"},
        Case{"ClosedPolylinesWithValues", &error_of<ClosedPolylines>,
             "<ClosedPolylines>" + hdf_values() + "</ClosedPolylines>", "missing field `Value`"},
        Case{"ClosedPolylinesValueTwice", &error_of<ClosedPolylines>,
             "<C><Value>1</Value><Value>1</Value></C>", "duplicate field `Value`"},
        // Point datasets.
        Case{"LatticeWinsAndCoordinatesAreStillRead", &error_of<PointDataset>,
             pts(p3("Origin") + step("1") + step("2") + "<Coordinates/>"), "missing field `@type`"},
        Case{"EmptyPoints", &error_of<PointDataset>, pts(""),
             "Expect supporting_geometry to be set if no coordinates are provided for a point "
             "geometry"},
        Case{"OnlyOrigin", &error_of<PointDataset>, pts(p3("Origin")),
             "Expect supporting_geometry to be set if no coordinates are provided for a point "
             "geometry"},
        Case{"OnlyOffsets", &error_of<PointDataset>, pts(step("1") + step("2")),
             "Expect supporting_geometry to be set if no coordinates are provided for a point "
             "geometry"},
        Case{"ParametersWithoutLines", &error_of<PointDataset>,
             pts(element("Parameters", hdf_array("Values")) + supporting(p3("Origin") + step("1")) +
                 hdf_array("ZValues")),
             "Expect parametric_lines to be set when parameters are provided for a point geometry"},
        Case{"SupportingGeometryWithEverything", &error_of<PointDataset>,
             pts(supporting(p3("Origin") + step("1") + node_indices(start("0"))) + hdf_array("ZValues")),
             "Invalid supporting geometries in Grid2DRepresentation"},
        Case{"SupportingGeometryOnlyOrigin", &error_of<PointDataset>,
             pts(supporting(p3("Origin")) + hdf_array("ZValues")),
             "Invalid supporting geometries in Grid2DRepresentation"},
        Case{"SupportingGeometryEmpty", &error_of<PointDataset>,
             pts("<SupportingGeometry/>" + hdf_array("ZValues")),
             "Invalid supporting geometries in Grid2DRepresentation"},
        Case{"NodeIndicesWithOneOffset", &error_of<PointDataset>,
             pts(supporting(node_indices(start("0") + lattice_offset("1", "9")) +
                            ref("SupportingRepresentation")) +
                 hdf_array("ZValues")),
             "Must have at least 2 offsets to make an array."},
        Case{"NodeIndicesWithoutStart", &error_of<PointDataset>,
             pts(supporting(node_indices(lattice_offset("1", "9") + lattice_offset("10", "4")) +
                            ref("SupportingRepresentation")) +
                 hdf_array("ZValues")),
             "No offset found"},
        Case{"NodeIndicesWithoutRepresentation", &error_of<PointDataset>,
             pts(supporting(node_indices(lattice_offset("1", "9")))),
             "Expect `SupportingRepresentation` field to exist"},
        Case{"SupportingGeometryFaultBeforeZValues", &error_of<PointDataset>,
             pts(supporting(p3("Origin"))), "Invalid supporting geometries in Grid2DRepresentation"},
        Case{"SupportingGeometryWithoutZValues", &error_of<PointDataset>,
             pts(supporting(p3("Origin") + step("1") + ref("SupportingRepresentation"))),
             "Expect z_values to be set if no coordinates are provided for a point geometry"},
        Case{"TwoCoordinates", &error_of<PointDataset>,
             pts(hdf_array("Coordinates") + hdf_array("Coordinates")), "duplicate field `Coordinates`"},
        Case{"LinesWithoutKnotCountAreReadEvenIfDropped", &error_of<PointDataset>,
             pts(hdf_array("Coordinates") + "<ParametricLines>" +
                 element("ControlPointParameters", hdf_array("Values")) +
                 element("ControlPoints", hdf_array("Coordinates")) +
                 hdf_array("LineKindIndices", "resqml2:IntegerHdf5Array") + "</ParametricLines>"),
             "missing field `KnotCount`"},
        Case{"NegativeKnotCount", &error_of<ParametricLineArray>, parametric_lines("-2"), ""}),
    case_name);

// Follows the choice of form from the strongest to the weakest: an origin with offsets, then
// Coordinates, then Parameters with their lines, then ZValues over a supporting geometry. Each
// document holds children that belong to another form or are not needed, so a change in precedence
// shows up as a different variant alternative.
TEST(Geometry, PointDatasetsTakeTheFormOfTheirChildren) {
  // Three things compete here: the type attribute names a coordinate array, a Coordinates child is
  // present, and an origin comes with two offsets. The lattice must win. The offsets stand on
  // either side of Coordinates, so the reader has to collect repeated children that are not
  // adjacent.
  auto lattice = read_record<PointDataset>(element(
      "Points", p3("Origin", "1", "2", "3") + step("1") + hdf_array("Coordinates") + step("2"),
      std::string(kXsi) + " xsi:type=\"resqml2:Point3dHdf5Array\""));
  // The assertion ends the test on failure, which keeps the lines below from dereferencing a
  // result that holds an error.
  ASSERT_TRUE(lattice) << lattice.error().message();
  // std::get throws when the variant holds another form, and GoogleTest reports that as a failure,
  // so this line also checks which form was chosen.
  const auto& l = std::get<Point3dLatticeArray>(*lattice);
  // Three different values make a swap of coordinates visible, which the default zeros would hide.
  EXPECT_EQ(l.origin, (Point3d{1, 2, 3}));
  // Must be an assertion and not an expectation, because offsets[1] is read next.
  ASSERT_EQ(l.offsets.size(), 2u);
  // The XML type says IntegerConstantArray, yet 2.5 must survive: the number type asked for by the
  // record decides how Value is read, not the type attribute.
  EXPECT_EQ(std::get<ConstantArray<double>>(l.offsets[1].spacing.content),
            (ConstantArray<double>{2.5, 3}));

  // An origin without offsets does not make a lattice. It is passed over and the coordinates are
  // used; with no Coordinates either, the OnlyOrigin case fails.
  auto coordinates = read_record<PointDataset>(pts(p3("Origin") + hdf_array("Coordinates")));
  ASSERT_TRUE(coordinates);
  EXPECT_TRUE(std::holds_alternative<CoordinateArray>(*coordinates));

  // Parameters without ParametricLines are an error in the ParametersWithoutLines case. Here
  // Coordinates settles the form first, so the missing lines are never asked for.
  auto coordinates_over_parameters = read_record<PointDataset>(
      pts(element("Parameters", hdf_array("Values")) + hdf_array("Coordinates")));
  ASSERT_TRUE(coordinates_over_parameters);
  EXPECT_TRUE(std::holds_alternative<CoordinateArray>(*coordinates_over_parameters));

  // ZValues is present as well, but with no Coordinates the parameters and their lines come first.
  auto parametric = read_record<PointDataset>(
      pts(element("Parameters", hdf_array("Values")) + parametric_lines() + hdf_array("ZValues")));
  ASSERT_TRUE(parametric) << parametric.error().message();
  // The 4 is the default of parametric_lines(), written there as text.
  EXPECT_EQ(std::get<ParametricArray>(*parametric).parametric_lines.knot_count, 4);

  // With neither coordinates nor parameters, ZValues needs a supporting geometry to lie on. An
  // origin with offsets gives a lattice, and the SupportingRepresentation beside it does not
  // change that. Adding node indices to a lattice would be refused, as
  // SupportingGeometryWithEverything shows.
  auto over_lattice = read_record<PointDataset>(
      pts(supporting(p3("Origin") + step("1") + step("2") + ref("SupportingRepresentation")) +
          hdf_array("ZValues")));
  ASSERT_TRUE(over_lattice) << over_lattice.error().message();
  const auto& z = std::get<ZValueArray>(*over_lattice);
  // Two variants are opened in turn: the dataset must be a ZValueArray and its supporting geometry
  // a point lattice.
  EXPECT_EQ(std::get<Point3dLatticeArray>(z.supporting_geometry).offsets.size(), 2u);

  // The second kind of supporting geometry: node indices plus the representation they point into.
  // The entries alternate between offsets and start values, and there are two of each, so the test
  // shows both how they are sorted apart and which start is kept. Two offsets are the least that
  // is accepted; NodeIndicesWithOneOffset fails with one.
  auto over_nodes = read_record<PointDataset>(
      pts(supporting(node_indices(lattice_offset("1", "9") + start("5") + lattice_offset("10", "4") +
                                  start("7")) +
                     ref("SupportingRepresentation")) +
          hdf_array("ZValues")));
  ASSERT_TRUE(over_nodes) << over_nodes.error().message();
  const auto& nodes = std::get<NodeIndexLattice>(std::get<ZValueArray>(*over_nodes).supporting_geometry);
  // The first start value in document order wins; the later 7 is dropped without an error. With no
  // start value at all the read fails.
  EXPECT_EQ(nodes.start_value, 5u);
  // Offsets keep their document order although a start value stood between them: value 1 with
  // count 9, then value 10 with count 4.
  EXPECT_EQ(nodes.offsets, (std::vector<IntegerOffset>{{1, 9}, {10, 4}}));
  // The title comes from the ref() helper and shows that the reference itself was carried over,
  // not merely found to be present.
  EXPECT_EQ(nodes.supporting_representation.title, "ref");
}

// Checks the step before the one above. The intermediate record keeps offsets and start values in
// one list and passes no judgement on their number or order; that happens when a point dataset
// turns the list into a NodeIndexLattice.
TEST(Geometry, IntegerLatticesKeepTheirEntriesInOrder) {
  // White space between children must be skipped, although other text there is refused as the
  // variant `$text`. The StartValue also has a namespace prefix, which must not affect the match,
  // and spaces around its number, which must be trimmed.
  auto lattice = read_record<IntegerLatticeArrayIntermediate>(node_indices(
      lattice_offset("1", "9") + "\n  " + "<resqml2:StartValue> 0 </resqml2:StartValue>" +
      lattice_offset("10", "4") + start("3")));
  ASSERT_TRUE(lattice) << lattice.error().message();
  // Both start values are still present here, 0 and 3, each at its own place among the offsets.
  EXPECT_EQ(lattice->entries, (std::vector<IntegerConstantArrayEnum>{
                                  IntegerOffset{1, 9}, StartValue{0}, IntegerOffset{10, 4}, StartValue{3}}));
  // One entry is enough for this record, while an element without entries fails with a missing
  // `$value`. The demand for two offsets belongs to the later step.
  auto single = read_record<IntegerLatticeArrayIntermediate>(node_indices(start("2")));
  ASSERT_TRUE(single);
  EXPECT_EQ(single->entries.size(), 1u);
}

// An array element may describe its data in three ways, tried in this order: a Values child, a
// path with a proxy directly in the element, and a Value with a Count. The type attribute has to
// be present but does not select the form.
TEST(Geometry, ArrayElementsBecomeDatasets) {
  // The paths differ so that the winner can be told apart: "/used" sits in the Values child,
  // "/ignored" directly in the element. Without the Values child this document would fail, since a
  // path that lacks its proxy also rules out the constant form, as PathWithoutProxyIsNoConstant
  // shows.
  auto from_values = read_record<Dataset<double>>(element(
      "A", "<PathInHdfFile>/ignored</PathInHdfFile><Value>1</Value><Count>2</Count>" + hdf_values("/used"),
      "xsi:type=\"resqml2:DoubleHdf5Array\""));
  ASSERT_TRUE(from_values);
  EXPECT_EQ(std::get<Hdf5Dataset>(from_values->content).path_in_hdf_file, "/used");

  // No Values child here, so the path and proxy placed directly in the element form the HDF5
  // dataset.
  auto from_path = read_record<Dataset<std::int64_t>>(element(
      "A", "<PathInHdfFile>/p</PathInHdfFile>" + ref("HdfProxy") + "<NullValue>-1</NullValue>",
      "xsi:type=\"resqml2:IntegerHdf5Array\""));
  ASSERT_TRUE(from_path);
  EXPECT_EQ(std::get<Hdf5Dataset>(from_path->content).path_in_hdf_file, "/p");
  // NullValue is kept beside the content and takes the sign of the element type, so -1 reads for a
  // 64-bit integer.
  EXPECT_EQ(from_path->null_value, -1);

  // A proxy without a path is the reverse of the earlier case and does not stand in the way of the
  // constant form. The Count of 0 checks that an empty array is a valid constant and is not
  // mistaken for a missing count.
  auto constant = read_record<Dataset<std::int64_t>>(
      element("A", ref("HdfProxy") + "<Value>4</Value><Count>0</Count><NullValue>9</NullValue>",
              "xsi:type=\"resqml2:IntegerHdf5Array\""));
  ASSERT_TRUE(constant) << constant.error().message();
  EXPECT_EQ(std::get<ConstantArray<std::int64_t>>(constant->content), (ConstantArray<std::int64_t>{4, 0}));
  EXPECT_EQ(constant->null_value, 9);
  // The type is stored as written, even though this content is a constant and not an HDF5 array.
  EXPECT_EQ(constant->tpe, "resqml2:IntegerHdf5Array");

  // The two documents differ in nothing but the prefix inside the type attribute, resqml2 against
  // resqml.
  auto flags = read_record<Dataset<bool>>(
      element("A", hdf_values(), "xsi:type=\"resqml2:BooleanHdf5Array\""));
  auto other_prefix = read_record<Dataset<bool>>(
      element("A", hdf_values(), "xsi:type=\"resqml:BooleanHdf5Array\""));
  ASSERT_TRUE(flags && other_prefix);
  EXPECT_EQ(flags->tpe, "resqml2:BooleanHdf5Array");
  // Equality compares the type text as written, so equal arrays under different prefixes count as
  // different. Code that compares datasets has to allow for this.
  EXPECT_NE(*flags, *other_prefix);

  // One document is read twice, and the template argument alone decides whether the text "3"
  // becomes 3.0 or the integer 3. This works because 3 fits both; "2.5" fails in the integer form,
  // as PatchOfValuesFloatsInIntegerForm shows.
  auto values_both_ways = element("PatchOfValues", constant_array("Values", "3", "2"));
  EXPECT_EQ(std::get<ConstantArray<double>>(read_record<PatchOfValues<double>>(values_both_ways)->values.content).value, 3.0);
  EXPECT_EQ(std::get<ConstantArray<std::int64_t>>(
                read_record<PatchOfValues<std::int64_t>>(values_both_ways)->values.content).value, 3);
}

// Optional children are held as std::optional, so a caller can tell a flag that was not given from
// one given as false. Turning them into plain values with a default would lose that difference.
TEST(Geometry, IjkGeometryKeepsUnsetApartFromFalse) {
  // Holds the three children that an IJK geometry cannot do without, KDirection, LocalCrs and
  // Points, plus one optional text and one child marked nil.
  auto g = read_record<IjkGridGeometry>(
      element("Geometry", "<KDirection>up</KDirection>" + ref("LocalCrs") + pts(hdf_array("Coordinates")) +
                              "<PillarShape>twisted</PillarShape>"
                              "<SplitCoordinateLines xsi:nil=\"true\"/>",
              kXsi));
  ASSERT_TRUE(g) << g.error().message();
  // The direction is matched by exact spelling: "up" reads, while "Up" is refused in the
  // KDirectionCapital case.
  EXPECT_EQ(g->k_direction, KDirection::Up);
  // The element is absent, so the result is empty and not false.
  EXPECT_EQ(g->grid_is_righthanded, std::nullopt);
  // Kept as free text, unlike KDirection, which is turned into an enum value.
  EXPECT_EQ(g->pillar_shape, "twisted");
  // A nil element counts as absent. Without xsi:nil the same empty element would be read as a
  // record and fail with a missing `Count`, as EmptySplitLines shows.
  EXPECT_EQ(g->split_coordinate_lines, std::nullopt);
  EXPECT_EQ(g->pillar_geometry_is_defined, std::nullopt);

  // "faces" is not among the names the reader knows. It must still read, so that a document with
  // another kind of element is not refused as a whole.
  auto patch = read_record<ElementIndices>(
      "<E><IndexableElement>faces</IndexableElement>" + constant_array("Indices") + "</E>");
  ASSERT_TRUE(patch);
  // The unknown word is preserved and shown in quotes, which sets it apart from the known kinds,
  // printed as bare names.
  EXPECT_EQ(debug(patch->indexable_element), "Other(\"faces\")");
}

}  // namespace
}  // namespace oxa::parsers::resqml
