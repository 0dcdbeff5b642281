// Reading VTK XML elements into records: the messages of every refused
// element, and what the lenient rules accept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"
#include "vav_id/xml/reader.hpp"

namespace vav_id::testing {
namespace {

using namespace xml;

// The argument is a view, and callers such as the list test pass a temporary string that is gone
// before the record is inspected. That works because this reader copies its text; the borrowing
// reader needs a named document that stays alive.
std::expected<VTKFile, DeserializeError> read(std::string_view text) { return read_vtk_file_record(as_bytes(text)); }

// An opening tag that in_root closes. Its type stays UnstructuredGrid even when the body holds
// PolyData or PImageData, and such documents are still accepted, so the attribute need not agree
// with the child element.
constexpr std::string_view kRoot = R"(<VTKFile type="UnstructuredGrid" version="1.0" byte_order="LittleEndian">)";

std::string in_root(std::string_view body) { return std::string(kRoot) + std::string(body) + "</VTKFile>"; }
std::string in_grid(std::string_view body) {
  return in_root("<UnstructuredGrid>" + std::string(body) + "</UnstructuredGrid>");
}
// The attributes are glued straight onto the tag name, so a non-empty string must start with a
// blank, as in ` Extent="0 0 0 0 0 0"`. Without it the element would get another name.
std::string in_piece(std::string_view body, std::string_view attributes = "") {
  return in_grid("<Piece" + std::string(attributes) + ">" + std::string(body) + "</Piece>");
}
std::string in_point_data(std::string_view body) { return in_piece("<PointData>" + std::string(body) + "</PointData>"); }
// Unlike in_piece, this puts the blank before the attributes itself. The element name goes into
// both tags, and an xmlns:xsi declaration handed in with the attributes covers the children in the
// body too.
std::string in_parallel(std::string_view element, std::string_view attributes, std::string_view body) {
  return in_root("<" + std::string(element) + " " + std::string(attributes) + ">" + std::string(body) + "</" +
                 std::string(element) + ">");
}

// The tail of the "unknown variant" message for a child of the root. Messages are compared whole,
// so the order of the names and the backquotes count as much as the names do.
constexpr std::string_view kDataSets =
    "expected one of `ImageData`, `PolyData`, `RectilinearGrid`, `StructuredGrid`, `UnstructuredGrid`, "
    "`PImageData`, `PPolyData`, `PRectilinearGrid`, `PStructuredGrid`, `PUnstructuredGrid`";
// The table turns this into a std::string through data(), which reads up to a terminating null.
// The view must therefore cover a whole literal; a substring would drag the rest of the literal
// into the expected message.
constexpr std::string_view kCells =
    "Cells data arrays must contain three DataArrays named \"connectivity\", \"offsets\" and \"types\"";
constexpr std::string_view kTopo = "Topo data arrays must contain two DataArrays named \"connectivity\" and \"offsets\"";
// The smallest PPoints that is accepted: one typed array. Parallel documents meant to get past the
// check for missing points include it. Rows whose fault turns up earlier, such as a bad
// GhostLevel, can do without.
constexpr std::string_view kPPoints = R"(<PPoints><PDataArray type="Float32"/></PPoints>)";
constexpr std::string_view kArray = R"(<DataArray type="Int32" format="ascii"/>)";

struct Refused {
  // Becomes the last part of the GoogleTest name through the lambda at the end of the table, so it
  // must be unique and made of letters, digits and underscores.
  std::string name;
  std::string document;
  std::string message;
};

std::string message_of(const DeserializeError& e) { return display(e); }

class RefusedElement : public ::testing::TestWithParam<Refused> {};

// The assertion has to come before the access to error(): asking for the error of an expected that
// holds a value is undefined, and ASSERT_FALSE leaves the test at that point. The document is
// printed because the row name alone does not show what was read.
TEST_P(RefusedElement, FailsWithItsMessage) {
  auto record = read(GetParam().document);
  ASSERT_FALSE(record) << GetParam().document;
  EXPECT_EQ(message_of(record.error()), GetParam().message);
}

// Many rows carry more than one fault, and the message shows which is met first. Attributes come
// before children: NumberOfPoints="8.0" is reported, not the second Points. Children are taken in
// document order, so FieldData before the data set is an unknown variant, but after it a duplicate
// `$value`. Missing fields come last, with `@type` ahead of `@format`. Coordinates fill an array
// of three: two entries give "invalid length 2", while a fourth starts the field again and gives
// "duplicate field". Prefixes are dropped before names are compared, so Name and v:Name collide.
INSTANTIATE_TEST_SUITE_P(
    Records, RefusedElement,
    ::testing::Values(
        // The root.
        Refused{"root_without_version", R"(<VTKFile type="X"><UnstructuredGrid><Piece/></UnstructuredGrid></VTKFile>)",
                "missing field `@version`"},
        Refused{"root_without_data_set", in_root(""), "missing field `$value`"},
        Refused{"root_with_two_data_sets", in_root("<PolyData><Piece/></PolyData><PolyData><Piece/></PolyData>"),
                "duplicate field `$value`"},
        Refused{"unknown_element_before_data_set", in_root("<FieldData/><PolyData><Piece/></PolyData>"),
                "unknown variant `FieldData`, " + std::string(kDataSets)},
        Refused{"unknown_element_after_data_set", in_root("<PolyData><Piece/></PolyData><FieldData/>"),
                "duplicate field `$value`"},
        Refused{"text_before_data_set", in_root("words<PolyData><Piece/></PolyData>"),
                "unknown variant `$text`, " + std::string(kDataSets)},
        Refused{"two_appended_blocks", in_root(R"(<PolyData><Piece/></PolyData><AppendedData encoding="base64">_</AppendedData><AppendedData encoding="base64">_</AppendedData>)"),
                "duplicate field `AppendedData`"},
        Refused{"empty_document", "<?xml version=\"1.0\"?><!-- nothing -->", "unexpected `Event::Eof`"},
        Refused{"text_in_front_of_root", "hello<VTKFile/>", "invalid type: string \"hello\", expected struct VTKFile"},
        Refused{"byte_order_in_lower_case",
                R"(<VTKFile type="PolyData" version="1.0" byte_order="littleendian"><PolyData><Piece/></PolyData></VTKFile>)",
                "unknown variant `littleendian`, expected `BigEndian` or `LittleEndian`"},
        Refused{"version_without_minor", R"(<VTKFile version="1" byte_order="BigEndian"/>)",
                "need a major and minor version numbers"},
        Refused{"version_with_empty_minor", R"(<VTKFile version="1." byte_order="BigEndian"/>)",
                "failed to parse version: cannot parse integer from empty string"},
        Refused{"version_with_blank", R"(<VTKFile version=" 1.0" byte_order="BigEndian"/>)",
                "failed to parse version: invalid digit found in string"},
        Refused{"version_too_large", R"(<VTKFile version="4294967296.0" byte_order="BigEndian"/>)",
                "failed to parse version: number too large to fit in target type"},
        // Data-set elements.
        Refused{"extent_of_four", in_root(R"(<StructuredGrid WholeExtent="0 9 0 9"><Piece/></StructuredGrid>)"),
                "invalid length 4, expected a space separated sequence of 6 integers"},
        Refused{"extent_with_letter", in_root(R"(<StructuredGrid WholeExtent="0 9 0 9 0 x"/>)"),
                "failed to parse integer: invalid digit found in string"},
        Refused{"extent_too_large", in_root(R"(<StructuredGrid WholeExtent="0 2147483648 0 0 0 0"/>)"),
                "failed to parse integer: number too large to fit in target type"},
        Refused{"extent_split_by_vertical_tab", in_root("<StructuredGrid WholeExtent=\"0\v9 0 9 0 0 0\"/>"),
                "failed to parse integer: invalid digit found in string"},
        Refused{"origin_of_two", in_root(R"(<ImageData WholeExtent="0 1 0 1 0 1" Origin="0 0" Spacing="1 1 1"/>)"),
                "invalid length 2, expected a space separated sequence of 3 floats"},
        Refused{"origin_with_commas", in_root(R"(<ImageData Origin="0,0,0"/>)"),
                "failed to parse float: invalid float literal"},
        Refused{"image_without_spacing", in_root(R"(<ImageData WholeExtent="0 1 0 1 0 1" Origin="0 0 0"/>)"),
                "missing field `@Spacing`"},
        Refused{"image_without_piece", in_root(R"(<ImageData WholeExtent="0 1 0 1 0 1" Origin="0 0 0" Spacing="1 1 1"/>)"),
                "missing field `Piece`"},
        Refused{"poly_data_without_piece", in_root("<PolyData/>"), "missing field `Piece`"},
        Refused{"parallel_without_ghost_level", in_parallel("PImageData", R"(WholeExtent="0 1 0 1 0 1" Origin="0 0 0" Spacing="1 1 1")", R"(<Piece Source="a.vti"/>)"),
                "missing field `@GhostLevel`"},
        Refused{"negative_ghost_level", in_parallel("PPolyData", R"(GhostLevel="-1")", ""),
                "invalid type: string \"-1\", expected u32"},
        Refused{"parallel_without_points", in_parallel("PUnstructuredGrid", R"(GhostLevel="0")", R"(<Piece Source="a.vtu"/>)"),
                "missing field `PPoints`"},
        Refused{"parallel_without_coordinates", in_parallel("PRectilinearGrid", R"(GhostLevel="0" WholeExtent="0 1 0 1 0 1")", R"(<Piece Source="a.vtr"/>)"),
                "missing field `PCoordinates`"},
        Refused{"two_parallel_coordinates", in_parallel("PRectilinearGrid", R"(GhostLevel="0" WholeExtent="0 1 0 1 0 1")", R"(<PCoordinates><PDataArray type="Float32"/><PDataArray type="Float32"/></PCoordinates>)"),
                "invalid length 2, expected an array of length 3"},
        Refused{"four_parallel_coordinates", in_parallel("PRectilinearGrid", R"(GhostLevel="0" WholeExtent="0 1 0 1 0 1")", R"(<PCoordinates><PDataArray type="Float32"/><PDataArray type="Float32"/><PDataArray type="Float32"/><PDataArray type="Float32"/></PCoordinates>)"),
                "duplicate field `PDataArray`"},
        Refused{"two_parallel_point_arrays", in_parallel("PPolyData", R"(GhostLevel="0")", R"(<PPoints><PDataArray type="Float32"/><PDataArray type="Float32"/></PPoints>)"),
                "duplicate field `PDataArray`"},
        Refused{"empty_parallel_points", in_parallel("PPolyData", R"(GhostLevel="0")", "<PPoints/>"),
                "missing field `PDataArray`"},
        Refused{"second_point_data_after_nil", in_parallel("PStructuredGrid", R"(GhostLevel="0" WholeExtent="0 1 0 1 0 1" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")", R"(<PPointData xsi:nil="true"/><PPointData/>)"),
                "duplicate field `PPointData`"},
        Refused{"parallel_piece_without_source", in_parallel("PPolyData", R"(GhostLevel="0")", std::string(kPPoints) + "<Piece/>"),
                "missing field `@Source`"},
        Refused{"data_array_without_type_in_parallel_data", in_parallel("PPolyData", R"(GhostLevel="0")", "<PPointData><PDataArray Name=\"a\"/></PPointData>"),
                "missing field `@type`"},
        // Pieces and their children.
        Refused{"two_verts", in_piece(std::string(2, ' ') + R"(<Verts><DataArray type="Int32" Name="connectivity" format="ascii"/><DataArray type="Int32" Name="offsets" format="ascii"/></Verts><Verts/>)"),
                "duplicate field `Verts`"},
        Refused{"two_points", in_piece(std::string("<Points>") + kArray.data() + "</Points><Points/>"), "duplicate field `Points`"},
        Refused{"extent_and_prefixed_extent", in_piece("", R"( Extent="0 0 0 0 0 0" x:Extent="0 0 0 0 0 0")"),
                "duplicate field `@Extent`"},
        Refused{"negative_count", in_piece("", R"( NumberOfPoints="-1")"), "invalid type: string \"-1\", expected u32"},
        Refused{"count_too_large", in_piece("", R"( NumberOfCells="4294967296")"),
                "invalid type: string \"4294967296\", expected u32"},
        Refused{"count_error_before_duplicate_child", in_piece("<Points/><Points/>", R"( NumberOfPoints="8.0")"),
                "invalid type: string \"8.0\", expected u32"},
        Refused{"empty_extent", in_piece("", R"( Extent="")"),
                "invalid length 0, expected a space separated sequence of 6 integers"},
        Refused{"empty_points", in_piece("<Points/>"), "missing field `DataArray`"},
        Refused{"points_with_two_arrays", in_piece(std::string("<Points>") + kArray.data() + kArray.data() + "</Points>"),
                "duplicate field `DataArray`"},
        Refused{"two_coordinates", in_piece(std::string("<Coordinates>") + kArray.data() + kArray.data() + "</Coordinates>"),
                "invalid length 2, expected an array of length 3"},
        Refused{"empty_coordinates", in_piece("<Coordinates/>"), "missing field `DataArray`"},
        Refused{"cells_with_attribute", in_piece(R"(<Cells foo="1"/>)"), "unknown field `@foo`, expected `DataArray`"},
        Refused{"cells_with_text", in_piece("<Cells>text</Cells>"), "unknown field `$text`, expected `DataArray`"},
        Refused{"cells_without_types", in_piece(R"(<Cells><DataArray type="Int32" Name="connectivity" format="ascii"/><DataArray type="Int32" Name="offsets" format="ascii"/></Cells>)"),
                kCells.data()},
        Refused{"cells_with_capital_name", in_piece(R"(<Cells><DataArray type="Int32" Name="Connectivity" format="ascii"/></Cells>)"),
                kCells.data()},
        Refused{"verts_with_types", in_piece(R"(<Verts><DataArray type="Int32" Name="connectivity" format="ascii"/><DataArray type="Int32" Name="offsets" format="ascii"/><DataArray type="Int32" Name="types" format="ascii"/></Verts>)"),
                kTopo.data()},
        Refused{"empty_polys", in_piece("<Polys/>"), kTopo.data()},
        // Data arrays.
        Refused{"array_without_type", in_point_data(R"(<DataArray format="ascii"/>)"), "missing field `@type`"},
        Refused{"array_without_type_and_format", in_point_data("<DataArray/>"), "missing field `@type`"},
        Refused{"array_without_format", in_point_data(R"(<DataArray type="Int8"/>)"), "missing field `@format`"},
        Refused{"format_in_capitals", in_point_data(R"(<DataArray type="Int8" format="ASCII"/>)"),
                "unknown variant `ASCII`, expected one of `appended`, `binary`, `ascii`"},
        Refused{"format_with_blank", in_point_data(R"(<DataArray type="Int8" format="binary "/>)"),
                "unknown variant `binary `, expected one of `appended`, `binary`, `ascii`"},
        Refused{"fractional_components", in_point_data(R"(<DataArray type="Int8" format="ascii" NumberOfComponents="3.0"/>)"),
                "invalid type: string \"3.0\", expected u32"},
        Refused{"empty_offset", in_point_data(R"(<DataArray type="Int8" format="appended" offset=""/>)"),
                "invalid type: string \"\", expected u32"},
        Refused{"range_with_blank", in_point_data(R"(<DataArray type="Int8" format="ascii" RangeMin=" 1"/>)"),
                "invalid float literal"},
        Refused{"name_twice_by_prefix", in_point_data(R"(<DataArray type="Int8" format="ascii" Name="a" v:Name="b"/>)"),
                "duplicate field `@Name`"},
        // Appended data.
        Refused{"appended_hex", in_root(R"(<PolyData><Piece/></PolyData><AppendedData encoding="hex">_AAAA</AppendedData>)"),
                "unknown variant `hex`, expected `base64`"},
        Refused{"appended_raw", in_root("<PolyData><Piece/></PolyData><AppendedData encoding=\"raw\">_\x01\x02<\xFF</AppendedData>"),
                "unknown variant `raw`, expected `base64`"},
        Refused{"appended_without_anything", in_root("<PolyData><Piece/></PolyData><AppendedData/>"),
                "missing field `@encoding`"},
        Refused{"appended_with_indentation_only", in_root("<PolyData><Piece/></PolyData><AppendedData encoding=\"base64\">\n  </AppendedData>"),
                "missing field `$value`"},
        Refused{"appended_without_underscore", in_root(R"(<PolyData><Piece/></PolyData><AppendedData encoding="base64">abc_</AppendedData>)"),
                "Missing preceeding underscore"}),
    [](const auto& row) { return row.param.name; });

// Returns a reference into the file, which must outlive it. A record of another kind makes
// std::get throw, and an empty piece list makes at(0) throw, so a wrong document fails the test
// instead of reading stray memory.
const Piece& first_piece(const VTKFile& file) { return std::get<Unstructured>(file.data_set.record).pieces.at(0); }

TEST(XmlRecords, LenientRulesAcceptWhatVtkFilesWrite) {
  // Another root name, foreign attributes, comments and a broken tail.
  auto file = read(R"(<?xml version="1.0"?><!-- c --><Other xmlns="x" type="Unstructured" version="+2.1.7" byte_order="BigEndian" header_type="uint64" compressor="vtkzlibdatacompressor">
      <UnstructuredGrid><Piece NumberOfPoints=" 12 " NumberOfCells="+3" Source="ignored">
        <PointData Scalars=""><DataArray type="float32" format="ascii" RangeMin="1e3" RangeMax="">
          1 2<Child><Deep/></Child>3 4</DataArray><Foo/><DataArray type="UInt16" format="ascii"/></PointData>
        <Cells><DataArray type="UInt8" Name="types" format="ascii"/><DataArray type="Int64" Name="offsets" format="ascii">1</DataArray>
          <DataArray type="Int64" Name="connectivity" format="ascii"/><DataArray type="Int64" Name="offsets" format="ascii">2</DataArray></Cells>
      </Piece></UnstructuredGrid></Other><broken)");
  // Success here also shows that reading stops at the end tag of the root: the `<broken` behind it
  // is not reported. The name Other for the root and the unknown attributes on it are no obstacle
  // either.
  ASSERT_TRUE(file) << message_of(file.error());
  // "Unstructured" is not one of the known names. Unknown type texts fall back to UnstructuredGrid
  // instead of being refused, which is also why type="X" in the table is not what that row
  // complains about.
  EXPECT_EQ(file->data_set_type, DataSetType::UnstructuredGrid);
  // From "+2.1.7" the plus sign is accepted and the third part is dropped, leaving 2.1.
  EXPECT_EQ(file->version, model::VtkVersion::xml(2, 1));
  EXPECT_EQ(file->byte_order, model::ByteOrder::BigEndian);
  // Scalar type names are matched with their case. The lower-case "uint64" matches none and falls
  // back to Float64, as does type="float32" on the first array below. An expectation of Float64
  // can therefore mean an unrecognised name.
  EXPECT_EQ(file->header_type, XmlScalarType::Float64);
  // The same case rule applies to compressors, but the fallback is None: the all-lower-case name
  // is read as no compression, not as an error.
  EXPECT_EQ(file->compressor, model::Compressor::None);
  const Piece& piece = first_piece(*file);
  // Counts are trimmed and may carry a plus sign, so " 12 " gives 12 and "+3" gives 3.
  EXPECT_EQ(piece.number_of_points, 12u);
  EXPECT_EQ(piece.number_of_cells, 3u);
  // An attribute that is present but empty stays distinct from an absent one: the optional holds
  // an empty string.
  EXPECT_EQ(piece.point_data.scalars, std::optional<std::string>(""));
  // The unknown Foo between the two arrays is skipped and does not end the list.
  ASSERT_EQ(piece.point_data.data_array.size(), 2u);
  const DataArray& a = piece.point_data.data_array[0];
  EXPECT_EQ(a.scalar_type, XmlScalarType::Float64);
  EXPECT_EQ(a.range_min, 1000.0);
  // An empty RangeMax counts as no value, whereas a malformed one such as " 1" is refused in the
  // table above.
  EXPECT_FALSE(a.range_max);
  // A child splits the text into separate items and leaves an Element marker in its place; its
  // name and its own children are not kept. Each run of text is trimmed at both ends, so the line
  // break before "1 2" is gone while the blank inside stays.
  EXPECT_EQ(a.data, (std::vector<DataArrayItem>{{DataArrayItem::Text{"1 2"}}, {DataArrayItem::Element{}},
                                                 {DataArrayItem::Text{"3 4"}}}));
  // This array has neither Name, NumberOfComponents nor content, so the checks below pin the
  // defaults: an empty name, one component and no items, rather than one empty text item.
  const DataArray empty = piece.point_data.data_array[1];
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.number_of_components, 1u);
  EXPECT_TRUE(empty.data.empty());
  ASSERT_TRUE(piece.cells);
  // Cell arrays are assigned by their Name, not by position, and a repeated name replaces the
  // earlier array: the text "1" gives way to "2". This differs from repeated elements such as
  // Points, which are refused as duplicates.
  EXPECT_EQ(piece.cells->offsets.data, (std::vector<DataArrayItem>{{DataArrayItem::Text{"2"}}}));
  EXPECT_EQ(piece.cells->types.scalar_type, XmlScalarType::UInt8);
}

TEST(XmlRecords, ListsGatherAcrossOtherChildrenAndNilSkips) {
  // The two Piece elements are split by a PPointData and must still land in one list, in document
  // order. The nil PPointData is skipped with its content, so its Bad child raises nothing. It
  // still counts as an occurrence, though: the table refuses a second PPointData after a nil one.
  auto file = read(in_parallel("PPolyData", R"(GhostLevel=" 2 " xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")",
                               R"(<Piece Source=" a.vtp " Extent="0 1 0 1 0 1 7"/><PPointData xsi:nil="1"><Bad/></PPointData>)"
                               R"(<Piece Source="b.vtp"/>)" + std::string(kPPoints) +
                                   R"(<PCellData Vectors="v"><PDataArray type="Int8" Name="v" NumberOfComponents="3"/><DataArray/><PDataArray type="UInt64"/></PCellData>)"));
  ASSERT_TRUE(file) << message_of(file.error());
  const auto& p = std::get<PUnstructured>(file->data_set.record);
  EXPECT_EQ(p.ghost_level, 2u);
  ASSERT_EQ(p.pieces.size(), 2u);
  // Text attributes keep their blanks, unlike the numeric GhostLevel above, where " 2 " is read as
  // 2.
  EXPECT_EQ(p.pieces[0].source, " a.vtp ");
  // The seventh number is ignored; an extent is refused for having fewer than six.
  EXPECT_EQ(p.pieces[0].extent, (ExtentText{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(p.pieces[1].source, "b.vtp");
  EXPECT_FALSE(p.point_data);
  ASSERT_TRUE(p.cell_data);
  // The plain DataArray between the two PDataArray elements is not gathered, so index 1 is the
  // UInt64 array.
  ASSERT_EQ(p.cell_data->data_array.size(), 2u);
  EXPECT_EQ(p.cell_data->data_array[0].number_of_components, 3u);
  EXPECT_EQ(p.cell_data->data_array[1].scalar_type, XmlScalarType::UInt64);
}

TEST(XmlRecords, AppendedTextIsTakenAfterItsUnderscore) {
  const struct {
    std::string text;
    // Blanks at both ends go first, then exactly one underscore: "\n   __AB" keeps its second one
    // and "_a b" its inner blank. The bytes C2 A0 are a no-break space, which is accepted without
    // an underscore and gives empty data, while plain indentation counts as no value at all in the
    // table.
    std::string data;
  } cases[] = {{"  _abc  ", "abc"}, {"_", ""}, {"\n   __AB", "_AB"}, {"\xC2\xA0", ""}, {"_a b", "a b"}};
  for (const auto& c : cases) {
    // The block stands in front of the data set here, so the order of the root's children is open.
    // The string is a named local because the borrowed record below points into it.
    const std::string text =
        in_root("<AppendedData encoding=\"base64\">" + c.text + "</AppendedData><PolyData><Piece/></PolyData>");
    auto file = read(text);
    ASSERT_TRUE(file) << c.text << ": " << message_of(file.error());
    ASSERT_TRUE(file->appended_data);
    EXPECT_EQ(file->appended_data->data, c.data);
    // The borrowing read gives the same record, its text left in the input.
    auto borrowed = read_vtk_file_record_borrowing(as_bytes(text));
    ASSERT_TRUE(borrowed);
    EXPECT_EQ(*borrowed, *file);
    // Empty data is left out because an empty view need not point into the input, so the address
    // checks would prove nothing.
    if (!c.data.empty()) {
      EXPECT_FALSE(borrowed->appended_data->owned);
      EXPECT_GE(borrowed->appended_data->data.data(), text.data());
      // Adding the length checks that the end of the view, not just its start, lies within the
      // document.
      EXPECT_LE(borrowed->appended_data->data.data() + c.data.size(), text.data() + text.size());
    }
  }
  // An appended block in the document (not cut off) is copied all the same.
  const std::string inside = in_root("<PolyData><Piece/></PolyData><AppendedData encoding=\"base64\">_AB<X/></AppendedData>");
  // This checks that the two readers agree on whether the document is accepted, not which outcome
  // that is.
  EXPECT_EQ(read(inside).has_value(), read_vtk_file_record_borrowing(as_bytes(inside)).has_value());
}

TEST(XmlRecords, ValueReadersFollowTheirNumberRules) {
  EXPECT_EQ(unsigned_field_value(" 12 "), 12u);
  EXPECT_EQ(unsigned_field_value("+007"), 7u);
  // "-0" is refused although its value is zero, so a minus sign is not allowed for any number.
  // 4294967296 is 2^32, one more than u32 holds. The message quotes the text as it was given.
  for (std::string_view bad : {"", "+", "-", "-0", "1.0", "12a", "4294967296", "1 2"})
    EXPECT_EQ(unsigned_field_value(bad).error(), "invalid type: string \"" + std::string(bad) + "\", expected u32");
  EXPECT_EQ(parse_extent("+1 -2 3 4 5 6"), (ExtentText{1, -2, 3, 4, 5, 6}));
  // Runs of blanks, tabs and line breaks separate the numbers. Parsing ends after the sixth, so
  // the trailing "a" is not looked at; the same kind of letter in sixth place is an error in the
  // table.
  EXPECT_EQ(parse_extent("0\t9\n0  9 0 0 a"), (ExtentText{0, 9, 0, 9, 0, 0}));
  EXPECT_EQ(parse_extent("0 1 2 3 4 -2147483649").error(), "failed to parse integer: number too small to fit in target type");
  // A no-break space separates floats too. In the literal, the escape \xA0 ends at the minus sign;
  // a digit right after it would be taken as part of the escape. The fourth word is ignored.
  auto v = parse_vector3("1e3\xC2\xA0-2.5 .5 x");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::array<float, 3>{1000.0f, -2.5f, 0.5f}));
  // 1e39 is beyond the largest float, about 3.4e38, and becomes infinity, whereas integers that do
  // not fit are refused.
  EXPECT_EQ(parse_vector3("1e39 0 0")->at(0), std::numeric_limits<float>::infinity());
  EXPECT_EQ(float_from_attribute_text("-INF")->value(), -std::numeric_limits<double>::infinity());
  // Attribute floats are not trimmed, so "1 " fails although the count reader accepts " 12 ".
  for (std::string_view bad : {"1,5", "+", "0x10", "1 "}) EXPECT_FALSE(float_from_attribute_text(bad)) << bad;
  EXPECT_EQ(parse_version_text("+1.+0"), model::VtkVersion::xml(1, 0));
  EXPECT_EQ(parse_version_text("2.2.7"), model::VtkVersion::xml(2, 2));
  // Without a dot, the major part is still parsed before the absent minor is noticed: "x" reports
  // its digit, while "1" in the table gets as far as the complaint about needing both numbers.
  EXPECT_EQ(parse_version_text("x").error(), "failed to parse version: invalid digit found in string");
  EXPECT_EQ(parse_version_text("1.x").error(), "failed to parse version: invalid digit found in string");
  EXPECT_EQ(parse_version_text(".1").error(), "failed to parse version: cannot parse integer from empty string");
  // The leading blank is not trimmed, so the name does not match and the fallback applies; the
  // expected value is not ImageData.
  EXPECT_EQ(data_set_type_text_match(" ImageData"), DataSetType::UnstructuredGrid);
  EXPECT_EQ(data_set_type_text_match("PImageData"), DataSetType::PImageData);
  EXPECT_EQ(compressor_text_match("vtkLZMADataCompressor"), model::Compressor::LZMA);
  EXPECT_EQ(xml_scalar_type_text_match("UInt16"), XmlScalarType::UInt16);
}

// Long array texts are left in the file's bytes when the reader borrows;
// the records, and the faults of broken documents, are those of the
// reader that copies everything, around whatever surrounds the text.
TEST(XmlRecords, BorrowedArrayTextsReadAsCopiedOnes) {
  // 6 + 6000 + 2 = 6008 characters, long enough for the reader to borrow. The "short text" case
  // shows that four characters are copied instead.
  const std::string values = "AAAAAA" + std::string(6000, 'Q') + "==";
  // Just the opening tag. Each case adds the closing tag itself, since what stands between the
  // text and that tag, or its absence, is what the cases vary.
  const std::string array = R"(<DataArray type="UInt8" Name="v" format="binary">)";
  struct Case {
    std::string name;
    std::string document;
    // Checked only when the document can be read. For broken documents the loop compares the
    // messages and moves on, so the value there has no effect.
    bool borrows;
  };
  // Borrowing needs the text to be one unbroken run of input bytes. A child ends the run and
  // leaves the first item intact, but a comment or CDATA section would join pieces that lie apart,
  // and `&#65;` or a carriage return reads differently from its bytes. The DataArray tags inside a
  // comment, CDATA section and processing instruction are decoys that must not be taken for
  // elements. The second array of "two arrays" is one character longer, so mixing up the two texts
  // would break the comparison.
  const Case cases[] = {
      {"text alone", in_point_data(array + "\n  " + values + "\n</DataArray>"), true},
      {"text before a child", in_point_data(array + values + "<InformationKey name=\"k\"/>tail</DataArray>"), true},
      {"two arrays", in_point_data(array + values + "</DataArray>" + array + values + "A</DataArray>"), true},
      {"behind a byte order mark", "\xEF\xBB\xBF" + in_point_data(array + values + "</DataArray>"), true},
      {"after comments and a CDATA section",
       "<!-- <DataArray> -->" + in_point_data("<![CDATA[<DataArray>]]><?pi <DataArray>?>" + array + values +
                                              "</DataArray>"),
       true},
      {"text before a comment", in_point_data(array + values + "<!-- x -->B</DataArray>"), false},
      {"text before a CDATA section", in_point_data(array + values + "<![CDATA[CD]]></DataArray>"), false},
      {"carriage returns", in_point_data(array + values + "\r\n</DataArray>"), false},
      {"a reference", in_point_data(array + values + "&#65;</DataArray>"), false},
      {"short text", in_point_data(array + "AAAA</DataArray>"), false},
      {"a document type", "<!DOCTYPE VTKFile>" + in_point_data(array + values + "</DataArray>"), false},
      {"XML 1.1", "<?xml version=\"1.1\"?>" + in_point_data(array + values + "</DataArray>"), false},
      {"prefixed element", in_point_data("<v:DataArray xmlns:v=\"u\" type=\"UInt8\" format=\"binary\">" + values +
                                         "</v:DataArray>"),
       false},
      {"broken after the text", in_point_data(array + values + "</DataArray></Oops>"), false},
      {"unclosed element", in_point_data(array + values), false},
      {"invalid UTF-8 behind", in_point_data(array + values + "</DataArray>") + "\xFF", false},
  };
  for (const Case& c : cases) {
    auto copied = read(c.document);
    auto borrowed = read_vtk_file_record_borrowing(as_bytes(c.document));
    // Agreement is asserted first, so that once copied has failed, borrowed is known to hold an
    // error as well.
    ASSERT_EQ(copied.has_value(), borrowed.has_value()) << c.name;
    if (!copied) {
      EXPECT_EQ(message_of(borrowed.error()), message_of(copied.error())) << c.name;
      continue;
    }
    // Equality goes by content, not by where the text is stored; the address check below covers
    // that separately.
    EXPECT_EQ(*borrowed, *copied) << c.name;
    const auto& arrays = std::get<Unstructured>(borrowed->data_set.record).pieces.at(0).point_data.data_array;
    ASSERT_FALSE(arrays.empty()) << c.name;
    // The readable cases start their first array with text, so the first item exists and is a
    // Text; std::get would throw for an Element.
    const auto& text = std::get<DataArrayItem::Text>(arrays.front().data.front().value);
    const auto* bytes = reinterpret_cast<const char*>(c.document.data());
    // A view starting inside the document's bytes was borrowed, and a copied text has storage
    // elsewhere. The document belongs to the cases array, so the addresses stay valid throughout
    // the loop.
    const bool in_file = text.view().data() >= bytes && text.view().data() < bytes + c.document.size();
    EXPECT_EQ(in_file, c.borrows) << c.name;
  }
}

}  // namespace
}  // namespace vav_id::testing
