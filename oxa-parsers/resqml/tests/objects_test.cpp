// The data objects of a package: one part of every object type, and the
// edge cases of citations, references, coordinate systems, features,
// representations, lookup tables, grids and properties.
#include "fixtures.hpp"

namespace oxa::parsers::resqml {
namespace {

using namespace testing_support;

// Builds RESQML documents from strings and checks what the readers make of them. Small builders
// return one element or a run of elements, part() wraps such a run in a root element, and
// object_parts() collects one whole document per object type with the record it should read into.
// The tests feed these documents to the readers, sometimes cut, damaged or reordered, and compare
// the records. A table of named cases covers single edge conditions and their exact messages. The
// tests share no changing state, but several pick documents from object_parts() by position, so
// its order matters.
constexpr std::string_view kNamespaces =
    "xmlns:resqml2=\"http://www.energistics.org/energyml/data/resqmlv2\" "
    "xmlns:eml=\"http://www.energistics.org/energyml/data/commonv2\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" schemaVersion=\"2.0\"";

// A root element with the usual attributes and the given content.
std::string part(std::string_view root, std::string_view content, std::string_view uuid = kUuid) {
  // The root name is written three times, in the opening tag, in xsi:type and in the closing tag,
  // so they agree. The content goes in unescaped, which lets a case pass in stray text or odd
  // elements, but a caller with a plain "<" or "&" must escape it first.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><resqml2:" + std::string(root) + " " +
         std::string(kNamespaces) + " xsi:type=\"resqml2:" + std::string(root) + "\" uuid=\"" +
         std::string(uuid) + "\">" + std::string(content) + "</resqml2:" + std::string(root) + ">";
}

// Holds the fields of a depth system but no ProjectedCrs, so that callers can append a good one, a
// bad one or none. Each value that RecordsHoldWhatTheirPartsSay checks comes from here: XOffset
// 1000.5 must read as 1000.5, ArealRotation 30 as 30, and the text "true" as a boolean.
std::string depth_crs_content() {
  return citation() +
         "<resqml2:XOffset>1000.5</resqml2:XOffset><resqml2:YOffset>2000</resqml2:YOffset>"
         "<resqml2:ZOffset>0</resqml2:ZOffset>"
         "<resqml2:ArealRotation uom=\"dega\">30</resqml2:ArealRotation>"
         "<resqml2:ProjectedAxisOrder>easting northing</resqml2:ProjectedAxisOrder>"
         "<resqml2:ProjectedUom>m</resqml2:ProjectedUom><resqml2:VerticalUom>m</resqml2:VerticalUom>"
         "<resqml2:VerticalCrs xsi:type=\"eml:VerticalUnknownCrs\"><eml:Unknown>x</eml:Unknown>"
         "</resqml2:VerticalCrs><resqml2:ZIncreasingDownward>true</resqml2:ZIncreasingDownward>";
}
// The code is taken as text rather than as a number so that values outside the range of the field
// can be written too, such as 70000 for a u16 that ends at 65535.
std::string epsg(std::string_view code) {
  return "<resqml2:ProjectedCrs xsi:type=\"eml:ProjectedCrsEpsgCode\"><eml:EpsgCode>" +
         std::string(code) + "</eml:EpsgCode></resqml2:ProjectedCrs>";
}
// Unlike the depth content, this one includes its ProjectedCrs, and keeps it as the last element.
// The case TimeCrsWithoutProjectedCrs cuts the text where that element starts, so a field moved
// behind it would be cut off as well and could change which message comes back.
std::string time_crs_content() {
  return citation() +
         "<resqml2:ArealRotation uom=\"dega\">0</resqml2:ArealRotation>"
         "<resqml2:ProjectedAxisOrder>easting northing</resqml2:ProjectedAxisOrder>"
         "<resqml2:ProjectedUom>m</resqml2:ProjectedUom><resqml2:VerticalUom>m</resqml2:VerticalUom>"
         "<resqml2:ZIncreasingDownward>false</resqml2:ZIncreasingDownward>"
         "<resqml2:TimeUom>ms</resqml2:TimeUom>" + epsg("23031");
}

// One complete patch of four nodes. The case PointSetTwoPatches appends it twice to show that a
// second patch is refused, even though both are equal.
std::string node_patch() {
  return "<resqml2:NodePatch><resqml2:PatchIndex>0</resqml2:PatchIndex>"
         "<resqml2:Count>4</resqml2:Count>" + geometry() + "</resqml2:NodePatch>";
}
// A lattice of 3 by 2 nodes whose heights come from an HDF5 array. The first offset steps along
// (1, 0, 0) with spacing 25 repeated 2 times and the second along (0, 1, 0) with spacing 25 once.
// Each repeat count is one below its axis count, because 3 nodes have 2 gaps between them and 2
// nodes have 1. Change the counts together.
std::string grid2d_patch() {
  return "<resqml2:Grid2dPatch><resqml2:PatchIndex>0</resqml2:PatchIndex>"
         "<resqml2:FastestAxisCount>3</resqml2:FastestAxisCount>"
         "<resqml2:SlowestAxisCount>2</resqml2:SlowestAxisCount>"
         "<resqml2:Geometry xsi:type=\"resqml2:PointGeometry\">" + ref("LocalCrs") +
         "<resqml2:Points xsi:type=\"resqml2:Point3dZValueArray\">"
         "<resqml2:SupportingGeometry xsi:type=\"resqml2:Point3dLatticeArray\">"
         "<resqml2:Origin><resqml2:Coordinate1>0</resqml2:Coordinate1>"
         "<resqml2:Coordinate2>0</resqml2:Coordinate2><resqml2:Coordinate3>0</resqml2:Coordinate3>"
         "</resqml2:Origin>"
         "<resqml2:Offset><resqml2:Offset><resqml2:Coordinate1>1</resqml2:Coordinate1>"
         "<resqml2:Coordinate2>0</resqml2:Coordinate2><resqml2:Coordinate3>0</resqml2:Coordinate3>"
         "</resqml2:Offset>" + constant_array("resqml2:Spacing", "25", "2") + "</resqml2:Offset>"
         "<resqml2:Offset><resqml2:Offset><resqml2:Coordinate1>0</resqml2:Coordinate1>"
         "<resqml2:Coordinate2>1</resqml2:Coordinate2><resqml2:Coordinate3>0</resqml2:Coordinate3>"
         "</resqml2:Offset>" + constant_array("resqml2:Spacing", "25", "1") + "</resqml2:Offset>"
         "</resqml2:SupportingGeometry>" + hdf_array("resqml2:ZValues") +
         "</resqml2:Points></resqml2:Geometry></resqml2:Grid2dPatch>";
}
// The closed flags are a constant array of false repeated 2 times, which makes two open polylines,
// while the node counts come from an HDF5 array. The patch thus mixes both array forms in one
// element.
std::string line_patch() {
  return "<resqml2:LinePatch><resqml2:PatchIndex>0</resqml2:PatchIndex>"
         "<resqml2:ClosedPolylines xsi:type=\"resqml2:BooleanConstantArray\">"
         "<resqml2:Value>false</resqml2:Value><resqml2:Count>2</resqml2:Count></resqml2:ClosedPolylines>" +
         hdf_array("resqml2:NodeCountPerPolyline", "resqml2:IntegerHdf5Array") + geometry() +
         "</resqml2:LinePatch>";
}
// Count is the number of triangles and NodeCount the number of nodes. They differ, 2 against 4, so
// a reader that swapped them would fail the check on node_count.
std::string triangle_patch() {
  return "<resqml2:TrianglePatch><resqml2:PatchIndex>0</resqml2:PatchIndex>"
         "<resqml2:Count>2</resqml2:Count><resqml2:NodeCount>4</resqml2:NodeCount>" +
         hdf_array("resqml2:Triangles", "resqml2:IntegerHdf5Array") + geometry() +
         "</resqml2:TrianglePatch>";
}
// Fills the optional parts PillarGeometryIsDefined and SplitCoordinateLines, and leaves out
// CellGeometryIsDefined, which must then read as nullopt. ColumnsPerSplitCoordinateLine is a
// jagged array: one flat array of elements and one of cumulative lengths that marks where each row
// ends.
std::string ijk_geometry() {
  return "<resqml2:Geometry xsi:type=\"resqml2:IjkGridGeometry\">" + ref("LocalCrs") +
         points() + "<resqml2:GridIsRighthanded>false</resqml2:GridIsRighthanded>"
         "<resqml2:PillarShape>vertical</resqml2:PillarShape>"
         "<resqml2:KDirection>down</resqml2:KDirection>" +
         hdf_array("resqml2:PillarGeometryIsDefined", "resqml2:BooleanHdf5Array") +
         "<resqml2:SplitCoordinateLines><resqml2:Count>2</resqml2:Count>" +
         hdf_array("resqml2:PillarIndices", "resqml2:IntegerHdf5Array") +
         "<resqml2:ColumnsPerSplitCoordinateLine>" +
         hdf_array("resqml2:Elements", "resqml2:IntegerHdf5Array") +
         hdf_array("resqml2:CumulativeLength", "resqml2:IntegerHdf5Array") +
         "</resqml2:ColumnsPerSplitCoordinateLine></resqml2:SplitCoordinateLines>"
         "</resqml2:Geometry>";
}
// The three sizes are different on purpose of the checks: with 2, 3 and 4, a mix-up between Ni, Nj
// and Nk shows in the record. The extra text lands after the geometry and inside the root, which
// is where callers add a KGaps element.
std::string ijk_content(std::string_view extra = "") {
  return citation() + ref("resqml2:RepresentedInterpretation") +
         "<resqml2:Ni>2</resqml2:Ni><resqml2:Nj>3</resqml2:Nj><resqml2:Nk>4</resqml2:Nk>" +
         ijk_geometry() + std::string(extra);
}
// The parameters cover what differs between the property types in these tests: the element the
// values sit on and the type of the value array. Some cases edit the result by searching for the
// exact texts ">1<", "cells</resqml2:IndexableElement>" or the whole Kind element, so a change of
// wording here must be carried over to them.
std::string property_content(std::string_view element = "cells",
                             std::string_view values_type = "resqml2:DoubleHdf5Array") {
  return citation() + "<resqml2:Count>1</resqml2:Count><resqml2:IndexableElement>" +
         std::string(element) + "</resqml2:IndexableElement>" + ref("resqml2:SupportingRepresentation") +
         "<resqml2:PropertyKind xsi:type=\"resqml2:StandardPropertyKind\">"
         "<resqml2:Kind>porosity</resqml2:Kind></resqml2:PropertyKind>"
         "<resqml2:PatchOfValues><resqml2:RepresentationPatchIndex>0</resqml2:RepresentationPatchIndex>" +
         hdf_array("resqml2:Values", values_type) + "</resqml2:PatchOfValues>";
}
// An entry and the text inside it are both called Value, one nested in the other, so the reader
// has to tell them apart by depth. The key is text, which allows forms such as "+7", "007" or
// "1e3" that an integer parameter could not carry.
std::string lookup_entry(std::string_view key, std::string_view value) {
  return "<resqml2:Value><resqml2:Key>" + std::string(key) + "</resqml2:Key><resqml2:Value>" +
         std::string(value) + "</resqml2:Value></resqml2:Value>";
}

// Ties a document to the type name that read_data_object is given. That name carries the prefix
// "obj_", while the root element inside the document does not.
struct ObjectPart {
  std::string object_type;
  std::string document;
  std::size_t kind;  // index of the record in DataObject
};

// Each entry stands at the position that equals its kind, from 0 for the IJK grid to 20 for the
// external part reference. Tests rely on this when they write object_parts()[12] for the depth
// system or [17] for the fault. A new type therefore goes at the index of its record in
// DataObject, and the positions used in the tests must move with it. The vector is built anew on
// each call, so a test may change its copy freely.
std::vector<ObjectPart> object_parts() {
  return {
      {"obj_IjkGridRepresentation", part("IjkGridRepresentation", ijk_content(
           "<resqml2:KGaps><resqml2:Count>1</resqml2:Count>" +
           constant_array("resqml2:GapAfterLayer", "true", "3") + "</resqml2:KGaps>")), 0},
      {"obj_GridConnectionSetRepresentation",
       part("GridConnectionSetRepresentation",
            citation() + ref("resqml2:RepresentedInterpretation") + "<resqml2:Count>2</resqml2:Count>" +
                hdf_array("resqml2:CellIndexPairs", "resqml2:IntegerHdf5Array") +
                hdf_array("resqml2:LocalFacePerCellIndexPairs", "resqml2:IntegerHdf5Array") +
                ref("resqml2:Grid")),
       1},
      {"obj_SubRepresentation",
       part("SubRepresentation",
            citation() + ref("resqml2:SupportingRepresentation") +
                "<resqml2:SubRepresentationPatch><resqml2:PatchIndex>0</resqml2:PatchIndex>"
                "<resqml2:Count>5</resqml2:Count><resqml2:ElementIndices>"
                "<resqml2:IndexableElement>pillars</resqml2:IndexableElement>" +
                hdf_array("resqml2:Indices", "resqml2:IntegerHdf5Array") +
                "</resqml2:ElementIndices></resqml2:SubRepresentationPatch>"),
       2},
      {"obj_TriangulatedSetRepresentation",
       part("TriangulatedSetRepresentation",
            citation() + ref("resqml2:RepresentedInterpretation") +
                "<resqml2:SurfaceRole>map</resqml2:SurfaceRole>" + triangle_patch()),
       3},
      {"obj_Grid2dRepresentation", part("Grid2dRepresentation", citation() + grid2d_patch()), 4},
      {"obj_PointSetRepresentation", part("PointSetRepresentation", citation() + node_patch()), 5},
      {"obj_PolylineSetRepresentation",
       part("PolylineSetRepresentation",
            citation() + "<resqml2:LineRole>fault center line</resqml2:LineRole>" + line_patch()),
       6},
      {"obj_ContinuousProperty", part("ContinuousProperty", property_content()), 7},
      {"obj_DiscreteProperty",
       part("DiscreteProperty", property_content("nodes", "resqml2:IntegerHdf5Array")), 8},
      {"obj_CategoricalProperty",
       part("CategoricalProperty",
            property_content("cells", "resqml2:IntegerHdf5Array") + ref("resqml2:Lookup")),
       9},
      {"obj_PropertyKind",
       part("PropertyKind", citation() + "<resqml2:NamingSystem>x</resqml2:NamingSystem>"), 10},
      {"obj_StringTableLookup",
       part("StringTableLookup", citation() + lookup_entry("0", "sand") + lookup_entry("1", "shale")),
       11},
      {"obj_LocalDepth3dCrs", part("LocalDepth3dCrs", depth_crs_content() + epsg("23031")), 12},
      {"obj_LocalTime3dCrs", part("LocalTime3dCrs", time_crs_content()), 13},
      {"obj_TectonicBoundaryFeature",
       part("TectonicBoundaryFeature",
            citation() + "<resqml2:TectonicBoundaryKind>fault</resqml2:TectonicBoundaryKind>"),
       14},
      {"obj_GeneticBoundaryFeature",
       part("GeneticBoundaryFeature",
            citation() + "<resqml2:GeneticBoundaryKind>horizon</resqml2:GeneticBoundaryKind>"),
       15},
      {"obj_OrganizationFeature",
       part("OrganizationFeature",
            citation() + "<resqml2:OrganizationKind>earth model</resqml2:OrganizationKind>"),
       16},
      {"obj_FaultInterpretation",
       part("FaultInterpretation",
            citation() + "<resqml2:Domain>depth</resqml2:Domain>" + ref("resqml2:InterpretedFeature")),
       17},
      {"obj_HorizonInterpretation",
       part("HorizonInterpretation",
            citation() + "<resqml2:Domain>time</resqml2:Domain>" + ref("resqml2:InterpretedFeature")),
       18},
      {"obj_EarthModelInterpretation",
       part("EarthModelInterpretation",
            citation() + "<resqml2:Domain>mixed</resqml2:Domain>" + ref("resqml2:InterpretedFeature")),
       19},
      {"obj_EpcExternalPartReference",
       part("EpcExternalPartReference", citation() + "<eml:MimeType>application/x-hdf5</eml:MimeType>"),
       20},
  };
}

// A line break and indentation between every two elements.
std::string pretty(std::string_view doc) {
  // Works on characters and knows nothing of XML. That is enough here, as the documents have no
  // comments or CDATA sections in which "><" could occur as text.
  std::string out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    out += doc[i];
    // Only a ">" directly followed by "<" gets a break, so "<a><b>x</b></a>" gains one after "<a>"
    // and one after "</b>", while the text x stays as it is. The size test comes before the look
    // at the next character, which keeps the last ">" from reading past the end of the view.
    if (doc[i] == '>' && i + 1 < doc.size() && doc[i + 1] == '<') out += "\n    ";
  }
  return out;
}

// Removes the first occurrence. If the text does not occur, find returns npos and replace throws
// std::out_of_range, so a case whose search text no longer fits its document stops with an error
// instead of quietly testing the unchanged document.
std::string without(std::string text, std::string_view part_text) {
  return text.replace(text.find(part_text), part_text.size(), "");
}

// Swaps the first occurrence and, like without(), throws when there is none. The search text
// should include the brackets around a value: ">1<" hits the element whose whole text is 1, where
// a bare "1" could match a digit in the citation before it.
std::string replaced(std::string text, std::string_view part_text, std::string_view by) {
  return text.replace(text.find(part_text), part_text.size(), by);
}

// Written without namespace prefixes, unlike the entry in object_parts(). Both spellings are
// expected to name the same fields.
std::string sub_patch() {
  return "<SubRepresentationPatch><PatchIndex>0</PatchIndex><Count>1</Count><ElementIndices>"
         "<IndexableElement>pillars</IndexableElement>" + constant_array("Indices") +
         "</ElementIndices></SubRepresentationPatch>";
}

// Compares two readings of the same document, so white space between elements must leave no trace
// in any record. This matters most for records that keep their children as a list, where an indent
// could otherwise turn up as a text child.
TEST(Objects, EveryObjectTypeReadsIntoItsRecordPrettyOrOnOneLine) {
  for (const auto& [type, doc, kind] : object_parts()) {
    auto one_line = read_data_object(type, doc);
    ASSERT_TRUE(one_line) << type << ": " << one_line.error().message();
    ASSERT_TRUE(one_line->has_value()) << type;
    // The index of the active alternative shows which record was built. Comparing the contents
    // alone could not reveal that a type name was sent to the wrong reader.
    EXPECT_EQ((*one_line)->index(), kind) << type;
    std::string indented = pretty(doc);
    // Makes sure that pretty() inserted something. If it returned the text unchanged, the
    // comparison below would hold without testing anything.
    ASSERT_NE(indented, doc);
    auto pretty_read = read_data_object(type, indented);
    ASSERT_TRUE(pretty_read) << type << ": " << pretty_read.error().message() << "\n" << indented;
    // Two dereferences are needed: the first opens the result of the read, the second the optional
    // inside it, which is empty for an unknown type.
    EXPECT_EQ(**pretty_read, **one_line) << type;
  }
  // An unknown type is no error but an empty optional. The document is not XML at all, so the call
  // can succeed only if the type name is looked at before any parsing starts.
  auto unknown = read_data_object("obj_WellboreFeature", "not even XML");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

// Every shortened copy of a good part fails with a message, and so does a
// copy with any one byte turned into a "<"; none may crash or read.
TEST(Objects, DamagedPartsFailCleanly) {
  for (const auto& [type, doc, kind] : object_parts()) {
    // The lengths run from 0, the empty document, to one byte short of the whole, where just the
    // last ">" is gone. The full length is left out because it reads. The work grows with the
    // square of the document size, so keep the documents in object_parts() small.
    for (std::size_t n = 0; n < doc.size(); ++n) {
      auto r = read_data_object(type, std::string_view(doc).substr(0, n));
      // An ASSERT ends the test at the first cut that reads by mistake, and the length in the
      // output tells where to look.
      ASSERT_FALSE(r) << type << " cut at " << n;
      EXPECT_FALSE(r.error().message().empty());
    }
    // Takes offsets 0, 7, 14 and so on, which samples tags, attributes and text in turn without
    // parsing one copy for each byte.
    for (std::size_t at = 0; at < doc.size(); at += 7) {
      std::string damaged = doc;
      damaged[at] = '<';
      auto r = read_data_object(type, damaged);
      // Success is allowed here. At offset 0 the document already starts with "<", so that copy is
      // still the good document and reads. What is checked is that a copy which does fail says
      // why, and that the reader returns at all.
      if (!r) {
        EXPECT_FALSE(r.error().message().empty());
      }
    }
  }
}

TEST(Objects, RecordsHoldWhatTheirPartsSay) {
  // Calls the reader for this one type directly, where the tests above go through
  // read_data_object. The result is the record itself, with no optional and no variant around it.
  auto grid = read_ijk_grid_representation(object_parts()[0].document);
  ASSERT_TRUE(grid) << grid.error().message();
  EXPECT_EQ(grid->citation.title, "Horizon A");
  EXPECT_EQ(grid->uuid.to_string(), kUuid);
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
  // inside the angle brackets and braces. The same is done for the other braced values below.
  EXPECT_EQ((std::array<std::uint64_t, 3>{grid->ni, grid->nj, grid->nk}),
            (std::array<std::uint64_t, 3>{2, 3, 4}));
  EXPECT_EQ(grid->geometry.k_direction, KDirection::Down);
  EXPECT_EQ(grid->geometry.grid_is_righthanded, false);
  EXPECT_EQ(grid->geometry.pillar_shape, "vertical");
  ASSERT_TRUE(grid->geometry.pillar_geometry_is_defined);
  // The xsi:type of the element is kept as written, prefix included, next to the array content
  // itself.
  EXPECT_EQ(grid->geometry.pillar_geometry_is_defined->tpe, "resqml2:BooleanHdf5Array");
  // The geometry has no such element, and an absent array must read as nullopt rather than as an
  // empty array.
  EXPECT_EQ(grid->geometry.cell_geometry_is_defined, std::nullopt);
  ASSERT_TRUE(grid->geometry.split_coordinate_lines);
  EXPECT_EQ(grid->geometry.split_coordinate_lines->count, 2u);
  ASSERT_TRUE(grid->k_gaps);
  // Here std::get also checks the form of the array: it throws if the content was read as anything
  // but a constant array of booleans. Value "true" and count "3" become {true, 3}.
  EXPECT_EQ(std::get<ConstantArray<bool>>(grid->k_gaps->gap_after_layer.content),
            (ConstantArray<bool>{true, 3}));
  // Two variants are opened in turn: the points must be plain coordinates and not a lattice or
  // height form, and their content must be a reference into an HDF5 file. Just the path is read,
  // so the test needs no such file.
  const auto& coords = std::get<CoordinateArray>(grid->geometry.points).coordinates;
  EXPECT_EQ(std::get<Hdf5Dataset>(coords.content).path_in_hdf_file, "/RESQML/a");

  auto crs = read_local_depth_3d_crs(object_parts()[12].document);
  ASSERT_TRUE(crs) << crs.error().message();
  EXPECT_EQ(crs->x_offset, 1000.5);
  EXPECT_EQ(crs->areal_rotation, 30);
  EXPECT_EQ(crs->projected_axis_order, "easting northing");
  EXPECT_TRUE(crs->z_increasing_downward);
  // The code 23031 arrives as a number and fits the u16 of the field.
  EXPECT_EQ(crs->projected_crs, (ProjectedCrsEpsgCode{23031}));

  auto table = read_string_lookup_table(object_parts()[11].document);
  ASSERT_TRUE(table);
  // Entries keep the order of the document, and the keys are integers rather than text.
  EXPECT_EQ(table->value, (std::vector<StringLookup>{{0, "sand"}, {1, "shale"}}));

  auto categorical = read_categorial_property(object_parts()[9].document);
  ASSERT_TRUE(categorical);
  EXPECT_EQ(categorical->indexable_element.kind, IndexableElement::Kind::Cells);
  EXPECT_EQ(categorical->property_kind.kind, "porosity");
  EXPECT_EQ(categorical->patch_of_values.representation_patch_index, 0u);
  // The word "ref" is the title that the ref() fixture writes, so this shows that Lookup was read
  // as a full reference.
  EXPECT_EQ(categorical->lookup.title, "ref");

  auto fault = read_fault_interpretation(object_parts()[17].document);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->domain, "depth");
  EXPECT_EQ(fault->interpreted_feature.uuid.to_string(), kUuid);

  auto set = read_triangulated_precursor(object_parts()[3].document);
  ASSERT_TRUE(set);
  // This record keeps its children as a list of variants in document order instead of as named
  // fields. The document has four: the citation, the interpretation, the surface role and one
  // patch. The middle two become markers, which note that the element was there; the case
  // TriangulatedMarkersAreNotRead shows that their content is not examined.
  ASSERT_EQ(set->children.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<Citation>(set->children[0]));
  EXPECT_TRUE(std::holds_alternative<RepresentedInterpretationMarker>(set->children[1]));
  EXPECT_TRUE(std::holds_alternative<SurfaceRoleMarker>(set->children[2]));
  // The node count is 4 and the triangle count of the same patch 2, so the value proves which of
  // the two elements was taken.
  EXPECT_EQ(std::get<TrianglePatch>(set->children[3]).node_count, 4u);
}

TEST(Objects, ChildrenInAnyOrderGiveTheSameRecord) {
  auto in_order = read_fault_interpretation(part(
      "FaultInterpretation", citation() + "<Domain>depth</Domain>" + ref("InterpretedFeature")));
  // Besides the reversed order there is an extra element with a child of its own. It must be
  // skipped whole and leave the record equal to the one without it.
  auto reversed = read_fault_interpretation(part(
      "FaultInterpretation",
      ref("InterpretedFeature") + "<Other><x/></Other><Domain>depth</Domain>" + citation()));
  ASSERT_TRUE(in_order && reversed);
  EXPECT_EQ(*in_order, *reversed);

  // The root is called Grid and the child names have no prefix, yet the record must equal the one
  // from the full document. The reader thus goes by the local names of the children and does not
  // insist on the name of the root.
  auto grid = read_ijk_grid_representation(part(
      "Grid", ijk_geometry() + "<Nk>4</Nk><Nj>3</Nj>" + ref("RepresentedInterpretation") +
                  "<Ni>2</Ni>" + citation()));
  auto expected = read_ijk_grid_representation(object_parts()[0].document);
  ASSERT_TRUE(grid && expected);
  // The reordered document has no KGaps, while the one from object_parts() does. Clearing the
  // field removes that one intended difference before the comparison.
  expected->k_gaps.reset();
  EXPECT_EQ(*grid, *expected);

  auto plain = read_record<Citation>(citation());
  // Title, Originator and Creation repeat the values that citation() writes and must be changed
  // along with it. Format, Description and Editor are extra, and the equality below shows that
  // they do not enter the record.
  auto with_more = read_record<Citation>(
      "<Citation><Format>f</Format><Title>Horizon A</Title><Description>d</Description>"
      "<Originator>geo</Originator><Editor>e</Editor><Creation>2020-01-02T03:04:05Z</Creation>"
      "</Citation>");
  EXPECT_EQ(plain.value(), with_more.value());
}

// Has the same form as error_of<T>, so it can stand in the same column of the case table. A
// successful read gives an empty string and a failed one its message. The two can be told apart as
// long as errors have a message, which DamagedPartsFailCleanly checks.
std::string read_fault(std::string_view doc) {
  auto r = read_fault_interpretation(doc);
  return r ? "" : r.error().message();
}
// Each case holds a name, a function that reads a text and returns its error, the document and the
// expected message. An empty message stands for a successful read. GoogleTest builds test names
// from what case_name returns, so these must be unique and made of letters, digits and
// underscores.
class ObjectEdges : public testing::TestWithParam<Case> {};
// The cases show two ways to treat unknown children. Most records skip them with all they contain:
// an Extra element around a Count of "x" does no harm. The triangulated set is strict, and refuses
// an unknown element, a stray word or a name in the wrong case, listing the names it accepts.
// Blank text alone does not count as a child there, hence the message about `$value`.
TEST_P(ObjectEdges, ReadOrFailWithTheirMessage) { expect_case(GetParam()); }

// A base for cases that use the fields as they are or add a ProjectedCrs. Depth systems read
// without one, or with one marked xsi:nil, whose content is then not looked at: the EpsgCode "x"
// inside passes. Time systems need the element and fail without it. They also have no use for
// offsets, so a YOffset of "x" passes there.
const std::string kCrsFields9 = depth_crs_content();

// Where a document has several faults, the expected message follows the order of reading.
// Duplicates and bad values are met while children are read, so they win over absent fields: two
// Domains without an InterpretedFeature report the duplicate. Absent fields are looked for
// afterwards, and the first one is named: a grid with neither Nj nor Geometry reports Nj.
// Attributes and elements are separate, so a uuid written as an element still leaves `@uuid`
// unfilled. Prefixes do not count, so Title and eml:Title are duplicates. New cases with more than
// one fault should respect this order.
INSTANTIATE_TEST_SUITE_P(
    Objects, ObjectEdges,
    testing::Values(
        // Citations and references.
        Case{"CitationCreationNotADate", &error_of<Citation>,
             "<Citation><Title>t</Title><Originator>o</Originator><Creation>yesterday</Creation></Citation>",
             ""},
        Case{"CitationWithoutOriginator", &error_of<Citation>,
             "<Citation><Title>t</Title><Creation>c</Creation></Citation>",
             "missing field `Originator`"},
        Case{"CitationTitleTwice", &error_of<Citation>,
             "<Citation><Title>t</Title><eml:Title>t</eml:Title></Citation>",
             "duplicate field `Title`"},
        Case{"TextInsteadOfCitation", &error_of<Citation>, "citation",
             "invalid type: string \"citation\", expected struct Citation"},
        Case{"ReferenceWithoutAnything", &error_of<DataObjectReference>, "<Ref/>",
             "missing field `ContentType`"},
        Case{"ReferenceWithoutUuid", &error_of<DataObjectReference>,
             "<Ref><ContentType>c</ContentType><Title>t</Title></Ref>", "missing field `UUID`"},
        Case{"ReferenceBadUuid", &error_of<DataObjectReference>,
             "<Ref><ContentType>c</ContentType><Title>t</Title>"
             "<UUID>2f8b1a6c-0d3e-4c7a-9b21-5e6f7a8b9c0x</UUID></Ref>",
             "UUID parsing failed: invalid character: found `x` at 35"},
        Case{"TextInsteadOfReference", &error_of<DataObjectReference>, "r",
             "invalid type: string \"r\", expected struct DataObjectReference"},
        // Coordinate reference systems.
        Case{"DepthCrsWithoutProjectedCrs", &error_of<LocalDepth3dCRS>,
             part("LocalDepth3dCrs", kCrsFields9), ""},
        Case{"DepthCrsMissingOffsetAndUom", &error_of<LocalDepth3dCRS>,
             "<Crs uuid=\"" + std::string(kUuid) + "\"><YOffset>0</YOffset><ZOffset>0</ZOffset>"
             "<ArealRotation>0</ArealRotation><ProjectedAxisOrder>a</ProjectedAxisOrder>"
             "<ProjectedUom>m</ProjectedUom><ZIncreasingDownward>1</ZIncreasingDownward></Crs>",
             "missing field `XOffset`"},
        Case{"DepthCrsEpsgTooLarge", &error_of<LocalDepth3dCRS>,
             part("LocalDepth3dCrs", kCrsFields9 + epsg("70000")),
             "invalid type: string \"70000\", expected u16"},
        Case{"DepthCrsZIncreasingYes", &error_of<LocalDepth3dCRS>,
             part("LocalDepth3dCrs", replaced(depth_crs_content(), ">true<", ">yes<")),
             "invalid type: string \"yes\", expected a boolean"},
        Case{"DepthCrsNilProjectedCrs", &error_of<LocalDepth3dCRS>,
             part("LocalDepth3dCrs",
                  kCrsFields9 + "<ProjectedCrs xsi:nil=\"true\"><EpsgCode>x</EpsgCode></ProjectedCrs>"),
             ""},
        Case{"TimeCrsWithoutProjectedCrs", &error_of<LocalTime3dCRS>,
             part("LocalTime3dCrs",
                  time_crs_content().substr(0, time_crs_content().find("<resqml2:ProjectedCrs"))),
             "missing field `ProjectedCrs`"},
        Case{"TimeCrsWithOffsets", &error_of<LocalTime3dCRS>,
             part("LocalTime3dCrs",
                  "<XOffset>1</XOffset><YOffset>x</YOffset><ZOffset/>" + time_crs_content()),
             ""},
        Case{"TimeCrsDuplicateTimeUom", &error_of<LocalTime3dCRS>,
             part("LocalTime3dCrs", time_crs_content() + "<TimeUom>s</TimeUom>"),
             "duplicate field `TimeUom`"},
        // Features and interpretations.
        Case{"InterpretationWithNothing", &read_fault, part("FaultInterpretation", citation()),
             "missing field `Domain`"},
        Case{"InterpretationWithoutUuid", &read_fault, "<FaultInterpretation/>",
             "missing field `@uuid`"},
        Case{"InterpretationWithoutFeature", &read_fault,
             part("FaultInterpretation", "<Domain>depth</Domain>"),
             "missing field `InterpretedFeature`"},
        Case{"DomainAsAttribute", &read_fault,
             "<FaultInterpretation uuid=\"" + std::string(kUuid) + "\" Domain=\"depth\">" +
                 ref("InterpretedFeature") + "</FaultInterpretation>",
             "missing field `Domain`"},
        Case{"UuidAsElement", &read_fault,
             "<FaultInterpretation><uuid>" + std::string(kUuid) + "</uuid><Domain>d</Domain>" +
                 ref("InterpretedFeature") + "</FaultInterpretation>",
             "missing field `@uuid`"},
        Case{"DomainInSmallLetters", &read_fault,
             part("FaultInterpretation", "<domain>d</domain>" + ref("InterpretedFeature")),
             "missing field `Domain`"},
        Case{"DomainTwiceEvenIfEqual", &read_fault,
             part("FaultInterpretation", "<Domain>d</Domain><Domain>d</Domain>"),
             "duplicate field `Domain`"},
        Case{"FeatureTwice", &read_fault,
             part("FaultInterpretation",
                  "<Domain>d</Domain>" + ref("InterpretedFeature") + ref("InterpretedFeature")),
             "duplicate field `InterpretedFeature`"},
        Case{"EmptyDomain", &read_fault,
             part("FaultInterpretation", "<Domain/>" + ref("InterpretedFeature")), ""},
        Case{"BadUuid", &read_fault, part("FaultInterpretation", "", "not-a-uuid"),
             "UUID parsing failed: invalid length: expected 32, 36, 38 (in braces) or 45 (as a "
             "URN) characters, found 10"},
        Case{"TectonicWithGeneticKind", &error_of<TectonicBoundaryFeature>,
             part("TectonicBoundaryFeature", "<GeneticBoundaryKind>horizon</GeneticBoundaryKind>"),
             "missing field `TectonicBoundaryKind`"},
        Case{"GeneticWithTectonicKind", &error_of<GeneticBoundaryFeature>,
             part("GeneticBoundaryFeature", "<TectonicBoundaryKind>fault</TectonicBoundaryKind>"),
             "missing field `GeneticBoundaryKind`"},
        Case{"TectonicKindTwice", &error_of<TectonicBoundaryFeature>,
             part("TectonicBoundaryFeature",
                  "<TectonicBoundaryKind>a</TectonicBoundaryKind><TectonicBoundaryKind/>"),
             "duplicate field `TectonicBoundaryKind`"},
        Case{"OrganizationNeedsOnlyItsUuid", &error_of<OrganizationFeature>,
             "<O uuid=\"" + std::string(kUuid) + "\"><Anything><Deep/></Anything></O>", ""},
        Case{"ExternalPartNeedsOnlyItsUuid", &error_of<EpcExternalPartReference>,
             "<E eml:uuid=\"" + std::string(kUuid) + "\"/>", ""},
        Case{"PropertyKindPartWithoutUuid", &error_of<PropertyKindDesc>, "<P><Citation/></P>",
             "missing field `@uuid`"},
        // Surfaces, point sets and polylines.
        Case{"TriangulatedWithOtherChild", &error_of<TriangulatedPrecursor>,
             part("TriangulatedSetRepresentation", citation() + "<ExtraMetadata/>"),
             "unknown variant `ExtraMetadata`, expected one of `Citation`, "
             "`RepresentedInterpretation`, `SurfaceRole`, `TrianglePatch`"},
        Case{"TriangulatedWithWord", &error_of<TriangulatedPrecursor>,
             part("TriangulatedSetRepresentation", citation() + " word "),
             "unknown variant `$text`, expected one of `Citation`, `RepresentedInterpretation`, "
             "`SurfaceRole`, `TrianglePatch`"},
        Case{"TriangulatedCaseMatters", &error_of<TriangulatedPrecursor>,
             part("TriangulatedSetRepresentation", "<trianglepatch/>"),
             "unknown variant `trianglepatch`, expected one of `Citation`, "
             "`RepresentedInterpretation`, `SurfaceRole`, `TrianglePatch`"},
        Case{"TriangulatedOnlyUuid", &error_of<TriangulatedPrecursor>,
             part("TriangulatedSetRepresentation", "\n  \n"), "missing field `$value`"},
        Case{"TriangulatedWithoutUuid", &error_of<TriangulatedPrecursor>,
             "<T>" + citation() + "</T>", "missing field `@uuid`"},
        Case{"TriangulatedUuidTwice", &error_of<TriangulatedPrecursor>,
             "<T uuid=\"" + std::string(kUuid) + "\" eml:uuid=\"" + std::string(kUuid) + "\">" +
                 citation() + "</T>",
             "duplicate field `@uuid`"},
        Case{"TriangulatedMarkersAreNotRead", &error_of<TriangulatedPrecursor>,
             part("TriangulatedSetRepresentation",
                  "<RepresentedInterpretation><Title>no uuid</Title><RepresentedInterpretation/>"
                  "</RepresentedInterpretation><SurfaceRole>pick</SurfaceRole>"),
             ""},
        Case{"TriangulatedTwoCitations", &error_of<TriangulatedPrecursor>,
             part("TriangulatedSetRepresentation", citation() + citation()), ""},
        Case{"TrianglePatchWithoutCountAndGeometry", &error_of<TriangulatedPrecursor>,
             part("TriangulatedSetRepresentation",
                  "<TrianglePatch><PatchIndex>0</PatchIndex><NodeCount>1</NodeCount></TrianglePatch>"),
             "missing field `Count`"},
        Case{"PointSetOtherChildIgnored", &error_of<PointSetRepresentation>,
             part("PointSetRepresentation", "<ExtraMetadata>x</ExtraMetadata>" + citation() + node_patch()),
             ""},
        Case{"PointSetTwoPatches", &error_of<PointSetRepresentation>,
             part("PointSetRepresentation", citation() + node_patch() + node_patch()),
             "duplicate field `NodePatch`"},
        Case{"PolylineSetTwoPatches", &error_of<PolylineSetRepresentation>,
             part("PolylineSetRepresentation", citation() + line_patch() + line_patch()),
             "duplicate field `LinePatch`"},
        Case{"Grid2dTwoPatches", &error_of<Grid2dRepresentation>,
             part("Grid2dRepresentation", citation() + grid2d_patch() + grid2d_patch()),
             "duplicate field `Grid2dPatch`"},
        Case{"Grid2dWithoutCitation", &error_of<Grid2dRepresentation>,
             "<G>" + grid2d_patch() + "</G>", "missing field `Citation`"},
        Case{"Grid2dWithoutUuid", &error_of<Grid2dRepresentation>,
             "<G>" + citation() + grid2d_patch() + "</G>", "missing field `@uuid`"},
        Case{"Grid2dWithoutPatch", &error_of<Grid2dRepresentation>,
             part("Grid2dRepresentation", citation()), "missing field `Grid2dPatch`"},
        Case{"PointSetRepresentedInterpretationTwice", &error_of<PointSetRepresentation>,
             part("PointSetRepresentation", citation() + ref("RepresentedInterpretation") +
                                               ref("eml:RepresentedInterpretation") + node_patch()),
             "duplicate field `RepresentedInterpretation`"},
        Case{"TextInsteadOfPointSet", &error_of<PointSetRepresentation>, "points",
             "invalid type: string \"points\", expected struct PointSetRepresentation"},
        // String lookup tables.
        Case{"LookupWithoutEntries", &error_of<StringLookupTable>,
             part("StringTableLookup", citation()), "missing field `Value`"},
        Case{"LookupWithoutUuid", &error_of<StringLookupTable>, "<T/>", "missing field `@uuid`"},
        Case{"LookupEntryWithoutValue", &error_of<StringLookupTable>,
             part("StringTableLookup", "<Value><Key>1</Key></Value>"), "missing field `Value`"},
        Case{"LookupEntryWithoutKey", &error_of<StringLookupTable>,
             part("StringTableLookup", "<Value><Value>a</Value></Value>"), "missing field `Key`"},
        Case{"LookupEntryOnlyText", &error_of<StringLookupTable>,
             part("StringTableLookup", "<Value>sand</Value>"), "missing field `Key`"},
        Case{"LookupKeyTwice", &error_of<StringLookupTable>,
             part("StringTableLookup", "<Value><Key>1</Key><Key>1</Key></Value>"),
             "duplicate field `Key`"},
        Case{"LookupKeyExponent", &error_of<StringLookupTable>,
             part("StringTableLookup", lookup_entry("1e3", "a")),
             "invalid type: string \"1e3\", expected i64"},
        Case{"LookupKeyEmpty", &error_of<StringLookupTable>,
             part("StringTableLookup", "<Value><Key/><Value>a</Value></Value>"),
             "invalid type: string \"\", expected i64"},
        // IJK grids, grid connection sets and sub-representations.
        Case{"IjkMinimal", &error_of<IjkGridRepresentation>,
             part("IjkGridRepresentation",
                  citation() + "<Ni>1</Ni><Nj>0</Nj><Nk>0</Nk>" + ijk_geometry()),
             ""},
        Case{"IjkWithoutNj", &error_of<IjkGridRepresentation>,
             part("IjkGridRepresentation", citation() + "<Ni>1</Ni><Nk>1</Nk>" + ijk_geometry()),
             "missing field `Nj`"},
        Case{"IjkWithoutNjAndGeometry", &error_of<IjkGridRepresentation>,
             part("IjkGridRepresentation", citation() + "<Ni>1</Ni><Nk>1</Nk>"),
             "missing field `Nj`"},
        Case{"IjkNiAsAttribute", &error_of<IjkGridRepresentation>,
             "<G uuid=\"" + std::string(kUuid) + "\" Ni=\"2\">" + citation() +
                 "<Nj>1</Nj><Nk>1</Nk>" + ijk_geometry() + "</G>",
             "missing field `Ni`"},
        Case{"IjkUuidAsElement", &error_of<IjkGridRepresentation>,
             "<G><uuid>" + std::string(kUuid) + "</uuid>" + citation() +
                 "<Ni>1</Ni><Nj>1</Nj><Nk>1</Nk>" + ijk_geometry() + "</G>",
             "missing field `@uuid`"},
        Case{"IjkNiNegative", &error_of<IjkGridRepresentation>,
             part("IjkGridRepresentation", citation() + "<Ni>-1</Ni>"),
             "invalid type: string \"-1\", expected u64"},
        Case{"IjkNilKGaps", &error_of<IjkGridRepresentation>,
             part("IjkGridRepresentation", ijk_content("<KGaps xsi:nil=\"true\"><Count>x</Count></KGaps>")),
             ""},
        Case{"GridConnectionSetWithoutInterpretation", &error_of<GridConnectionSetRepresentation>,
             part("GridConnectionSetRepresentation",
                  "<Count>1</Count>" + constant_array("CellIndexPairs") + ref("Grid")),
             "missing field `RepresentedInterpretation`"},
        Case{"GridConnectionSetWithoutLocalFaces", &error_of<GridConnectionSetRepresentation>,
             part("GridConnectionSetRepresentation",
                  citation() + ref("RepresentedInterpretation") + "<Count>1</Count>" +
                      constant_array("CellIndexPairs") + ref("Grid")),
             ""},
        Case{"GridConnectionSetTwoGrids", &error_of<GridConnectionSetRepresentation>,
             part("GridConnectionSetRepresentation", ref("Grid") + ref("Grid")),
             "duplicate field `Grid`"},
        Case{"GridConnectionSetArrayOfNoForm", &error_of<GridConnectionSetRepresentation>,
             part("GridConnectionSetRepresentation",
                  ref("RepresentedInterpretation") + "<Count>1</Count>"
                  "<CellIndexPairs xsi:type=\"resqml2:IntegerHdf5Array\"/>"),
             "Unknown dataset structure"},
        Case{"SubRepresentationTwoPatches", &error_of<SubRepresentation>,
             part("SubRepresentation", citation() + sub_patch() + "<SubRepresentationPatch/>"),
             "duplicate field `SubRepresentationPatch`"},
        Case{"SubRepresentationWithoutSupport", &error_of<SubRepresentation>,
             part("SubRepresentation", citation()), "missing field `SupportingRepresentation`"},
        // Properties.
        Case{"CategoricalWithoutLookup", &error_of<CategorialProperty>,
             part("CategoricalProperty", property_content("cells", "resqml2:IntegerHdf5Array")),
             "missing field `Lookup`"},
        Case{"ContinuousWithLookup", &error_of<ContinuousProperty>,
             part("ContinuousProperty", property_content() + ref("Lookup")), ""},
        Case{"TwoPatchesOfValues", &error_of<ContinuousProperty>,
             part("ContinuousProperty", property_content() + "<PatchOfValues/>"),
             "duplicate field `PatchOfValues`"},
        Case{"CountWithPlus", &error_of<DiscreteProperty>,
             part("DiscreteProperty",
                  replaced(property_content("cells", "resqml2:IntegerHdf5Array"), ">1<", ">+12<")),
             ""},
        Case{"CountNegative", &error_of<DiscreteProperty>,
             part("DiscreteProperty", "<Count>-12</Count>"),
             "invalid type: string \"-12\", expected u64"},
        Case{"CountWithPoint", &error_of<DiscreteProperty>,
             part("DiscreteProperty", "<Count>1.0</Count>"),
             "invalid type: string \"1.0\", expected u64"},
        Case{"PropertyWithoutCitationAndCount", &error_of<ContinuousProperty>,
             part("ContinuousProperty", "<IndexableElement>cells</IndexableElement>"),
             "missing field `Citation`"},
        Case{"UnknownChildWithChildrenSkipped", &error_of<ContinuousProperty>,
             part("ContinuousProperty", "<Extra><Count>x</Count><PatchOfValues/></Extra>" +
                                            property_content()),
             ""},
        Case{"EmptyPropertyKind", &error_of<ContinuousProperty>,
             part("ContinuousProperty",
                  without(property_content(), "<resqml2:Kind>porosity</resqml2:Kind>")),
             ""},
        Case{"PropertyKindWithOnlyLocalKind", &error_of<PropertyKind>,
             "<PropertyKind>" + ref("LocalPropertyKind") + "</PropertyKind>", ""}),
    case_name);

// Known texts map to a named kind, and anything else reads without error and is kept in Other. The
// match is exact: "Cells" and " cells" are both unknown, since neither case nor white space is
// evened out.
TEST(Objects, IndexableElementsKeepUnknownTexts) {
  struct ElementCase {
    std::string text;
    std::string debug_text;
  };
  // Not all names follow the text: "interval edges" in the plural gives IntervalEdge in the
  // singular. The empty text is a value like any other and ends up as Other with an empty string.
  for (const auto& [text, debug_text] :
       {ElementCase{"cells", "Cells"}, ElementCase{"Cells", "Other(\"Cells\")"},
        ElementCase{"interval edges", "IntervalEdge"}, ElementCase{"pillars", "Pillars"},
        ElementCase{"triangles", "Triangles"}, ElementCase{"nodes", "Nodes"},
        ElementCase{"", "Other(\"\")"}, ElementCase{" cells", "Other(\" cells\")"},
        ElementCase{"faces", "Other(\"faces\")"}}) {
    std::string content = property_content();
    // The search includes the closing tag, so it finds the text of this element and not the word
    // "cells" somewhere else in the content.
    auto at = content.find("cells</resqml2:IndexableElement>");
    // The 5 is the length of "cells", so just the word is replaced and the closing tag stays. If
    // the default element of property_content() changed, at would be npos and replace would throw.
    content.replace(at, 5, text);
    auto p = read_continuous_property(part("ContinuousProperty", content));
    ASSERT_TRUE(p) << text << ": " << p.error().message();
    EXPECT_EQ(debug(p->indexable_element), debug_text);
  }
}

TEST(Objects, ValuesOfNoteAreKeptAsWritten) {
  // White space is treated by the type of the field. Numbers and booleans are read without the
  // blanks around them, so " 1.5 " gives 1.5 and a 0 between line breaks gives false. Text fields
  // keep theirs, as the checks on the axis order and the time unit show. The part also has no
  // citation and still reads.
  auto crs = read_local_time_3d_crs(part(
      "LocalTime3dCrs", "<ProjectedCrs xsi:type=\"eml:ProjectedUnknownCrs\"><Unknown/></ProjectedCrs>"
                        "<ArealRotation uom=\"rad\"> 1.5 </ArealRotation><ProjectedAxisOrder> e n "
                        "</ProjectedAxisOrder><ProjectedUom>m</ProjectedUom><VerticalUom>ft</VerticalUom>"
                        "<ZIncreasingDownward>\n0\n</ZIncreasingDownward><TimeUom> ms</TimeUom>"));
  ASSERT_TRUE(crs) << crs.error().message();
  // A time system must have a ProjectedCrs, but the element need not contain an EPSG code. One of
  // an unknown kind therefore reads, with the code left empty.
  EXPECT_EQ(crs->projected_crs.epsg_code, std::nullopt);
  EXPECT_EQ(crs->areal_rotation, 1.5);
  EXPECT_EQ(crs->projected_axis_order, " e n ");
  EXPECT_EQ(crs->time_uom, " ms");
  EXPECT_FALSE(crs->z_increasing_downward);

  // The entries are separated by a comment and a citation, and one has a prefix on its outer Value
  // but not on its children. They must still be collected into one list. The last key is the
  // lowest number that an i64 can hold, so it tests the edge of the range.
  auto table = read_string_lookup_table(
      part("T", "<resqml2:Value><Key>\n 7 \n</Key><Value> sand </Value></resqml2:Value><!-- c -->" + citation() +
                    lookup_entry("+7", "") + lookup_entry("-3", "x") + lookup_entry("007", "y") +
                    lookup_entry("-9223372036854775808", "z")));
  ASSERT_TRUE(table) << table.error().message();
  // A blank-padded 7, "+7" and "007" all become the key 7. The table keeps all three entries in
  // document order and does not merge equal keys, so code that looks up a key must decide which
  // entry it wants. The values keep their blanks, and an empty one stays an empty string.
  EXPECT_EQ(table->value, (std::vector<StringLookup>{{7, " sand "},
                                                     {7, ""},
                                                     {-3, "x"},
                                                     {7, "y"},
                                                     {INT64_MIN, "z"}}));

  auto lines = read_polyline_set_representation(
      part("PolylineSetRepresentation", citation() + "<LineRole/>" + line_patch()));
  ASSERT_TRUE(lines);
  // An element that is present but empty gives an empty string, while one that is not there at all
  // gives nullopt, as the next line shows. The two must stay distinct.
  EXPECT_EQ(lines->line_role, "");
  EXPECT_EQ(lines->represented_interpretation, std::nullopt);

  // An interpretation marked xsi:nil counts as absent. Without that rule the empty element would
  // fail as a reference, because it has no ContentType.
  auto points = read_point_set_representation(part(
      "PointSetRepresentation",
      citation() + "<RepresentedInterpretation xsi:nil=\"true\"/>" + node_patch()));
  ASSERT_TRUE(points);
  EXPECT_EQ(points->represented_interpretation, std::nullopt);

  // The UUID is written in capitals here, and its text form must still equal kUuid. The empty
  // VersionString must be kept as an empty string.
  auto reference = read_record<DataObjectReference>(
      "<R><ContentType>c</ContentType><Title>t</Title><UUID>2F8B1A6C-0D3E-4C7A-9B21-5E6F7A8B9C0D</UUID>"
      "<VersionString/></R>");
  ASSERT_TRUE(reference);
  EXPECT_EQ(reference->version_string, "");
  EXPECT_EQ(reference->uuid.to_string(), kUuid);
  // This variable hides the helper function without() for the rest of the test. The reference has
  // no VersionString, the counterpart to the empty one above, and must give nullopt.
  auto without = read_record<DataObjectReference>(
      "<R><ContentType>c</ContentType><Title>t</Title><UUID>" + std::string(kUuid) + "</UUID></R>");
  EXPECT_EQ(without->version_string, std::nullopt);

  // A property kind with no children is valid and equals a default-built record. The xsi:type
  // attribute leaves no trace in it, which is why the comparison can use an empty PropertyKind.
  auto kind = read_record<PropertyKind>("<PropertyKind xsi:type=\"x\"/>");
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, PropertyKind{});
}

}  // namespace
}  // namespace oxa::parsers::resqml
