/*
 * Feeds short legacy VTK texts and byte strings to the parser and compares either the kind of
 * error or the resulting document with what is expected. Each test builds a table of cases and
 * hands it to one runner, which parses the input and then matches the error kind or calls the
 * case's check. Most inputs are a small polydata prefix with the part under test appended, passed
 * through helpers that put the ASCII or BINARY header in front. The tests follow the order of the
 * format, from header and data set to cells, attributes, values and metadata. The tables share
 * only constants, so cases do not depend on one another.
 */
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace vav_id::testing {
namespace {

using model::DataBuffer;
using model::DataSet;
using model::ElementType;
using model::VertexNumbers;
using parser::ParseErrorKind;
using K = ParseErrorKind;

// One row of a table. A generic lambda or an error kind can be written directly in the braces,
// because each converts to just one alternative of the variant.
struct Case {
  const char* name;
  // A std::string rather than a C string, since binary inputs hold zero bytes that would otherwise
  // end the text early.
  std::string input;
  // Either the kind the reader must fail with, or a check of the document.
  std::variant<ParseErrorKind, std::function<void(const model::VtkDocument&)>> expected;
};

// Runs a table in order. The ASSERT macros return from this function, so the first case that
// succeeds or fails against expectation ends its table and the later rows are not tried; a
// mismatch in the error kind is only an EXPECT and lets the loop go on. An ASSERT inside a check
// returns from that check alone.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the case name to failures reported in this pass, including those raised inside the
    // check. Without it a failure would show only the shared line here or in a lambda, not which
    // input caused it.
    SCOPED_TRACE(c.name);
    const Parsed result = parse(c.input);
    if (const auto* kind = std::get_if<ParseErrorKind>(&c.expected)) {
      ASSERT_FALSE(result) << "read a document";
      // Kinds are compared by their names so that a failure prints readable words on both sides.
      EXPECT_EQ(parser::parse_error_kind_name(result.error()), parser::parse_error_kind_name(*kind));
    } else {
      ASSERT_TRUE(result) << "failed with " << parser::parse_error_kind_name(result.error());
      std::get<1>(c.expected)(*result);
    }
  }
}

// Starts at the DATASET line, so a header must come before it. It holds two points and stops where
// cell sections, attribute sections or the end may follow, which lets cases append any of these.
const std::string kPoly = "DATASET POLYDATA\nPOINTS 2 float\n0 0 0 1 1 1\n";
// The same two points as raw big-endian floats: 6 values of 4 bytes, then a line end. Only the
// values differ in form; keywords and counts stay text in binary files.
const std::string kBinPoly = "DATASET POLYDATA\nPOINTS 2 float\n" + big_endian_all<float>(0, 0, 0, 1, 1, 1) + "\n";

auto is_poly = [](const model::VtkDocument& d) { EXPECT_TRUE(std::holds_alternative<DataSet::PolyData>(d.data.value)); };

// Pins how strict the first lines are. Blank space before the version is accepted but a byte-order
// mark is not, keywords match in any case and even without blanks between them, and the version
// needs both numbers. The title may consist of blanks but not be empty, must be UTF-8, and is kept
// byte for byte. Lines end in LF or CRLF; with CR alone the version line never ends, which gives
// Eof, as does extra text after the version or file type.
TEST(LegacyHeader, ReadsVersionTitleAndFileType) {
  run({
      {"blank lines and blanks before the version", "\n\n  \t" + ascii(kPoly), is_poly},
      {"byte-order mark", "\xEF\xBB\xBF" + ascii(kPoly), K::Tag},
      {"words run together", "#vtkDataFileVersion4.2\nt\nASCII\n" + kPoly,
       [](const auto& d) { EXPECT_EQ(d.version, model::VtkVersion::legacy(4, 2)); }},
      {"lower case", "# vtk datafile version 5.1\nt\nascii\n" + kPoly,
       [](const auto& d) {
         EXPECT_EQ(d.version, model::VtkVersion::legacy(5, 1));
         // The byte order is set to big-endian even for an ASCII file, since the legacy format
         // fixes it and has no field for it.
         EXPECT_EQ(d.byte_order, model::ByteOrder::BigEndian);
         // The input comes from memory, so no path may be recorded.
         EXPECT_FALSE(d.file_path);
       }},
      {"version without minor", "# vtk DataFile Version 4\nt\nASCII\n" + kPoly, K::Tag},
      {"text after the version", "# vtk DataFile Version 4.2 x\nt\nASCII\n" + kPoly, K::Eof},
      {"title of blanks kept", "# vtk DataFile Version 4.2\n  \t \nASCII\n" + kPoly,
       [](const auto& d) { EXPECT_EQ(d.title, "  \t "); }},
      {"title kept exactly", "# vtk DataFile Version 4.2\n Borehole 7 \xC3\xA9 \nASCII\n" + kPoly,
       [](const auto& d) { EXPECT_EQ(d.title, " Borehole 7 \xC3\xA9 "); }},
      {"empty title", "# vtk DataFile Version 4.2\n\nASCII\n" + kPoly, K::IsNot},
      {"title not UTF-8", "# vtk DataFile Version 4.2\nab\xFF\nASCII\n" + kPoly, K::MapRes},
      {"lone carriage return in the title", "# vtk DataFile Version 4.2\nab\rcd\nASCII\n" + kPoly, K::Eof},
      {"file ends after the version line", "# vtk DataFile Version 4.2\n", K::IsNot},
      {"unknown file type", "# vtk DataFile Version 4.2\nt\nTEXT\n" + kPoly, K::Tag},
      {"file ends after the file type", ascii(""), K::Tag},
      {"text after the file type", "# vtk DataFile Version 4.2\nt\nASCII x\n" + kPoly, K::Eof},
      {"CRLF line ends", "# vtk DataFile Version 4.2\r\nt\r\nASCII\r\nDATASET POLYDATA\r\nPOINTS 1 float\r\n1 2 3\r\n",
       is_poly},
      {"CR-only line ends", "# vtk DataFile Version 4.2\rt\rASCII\r" + kPoly, K::Eof},
  });
}

// Separates two ways for a word to fail: one cut off by the end of the input, such as
// STRUCTURED_GR, gives Complete, while one that differs, such as TRIANGLES, gives Tag. Text after
// a finished data set is ignored as long as no attribute section has begun; inside a section the
// same kind of text is an error, as the section tests show.
TEST(LegacyBody, ChoosesTheDataSetKind) {
  run({
      {"DATASET at the end", ascii("DATASET"), K::Complete},
      {"kind word cut short", ascii("DATASET STRUCTURED_GR"), K::Complete},
      {"unknown kind word", ascii("DATASET TRIANGLES\n"), K::Tag},
      {"DATASET and kind on separate lines", ascii("DATASET\nPOLYDATA\nPOINTS 1 float\n1 2 3\n"), is_poly},
      {"neither DATASET nor FIELD", ascii("POINTS 1 float\n1 2 3\n"), K::Tag},
      {"text after the data set ignored", ascii(kPoly + "free text 1 2 3\nPOINT_DATA x"), is_poly},
  });
}

// The explicit return type makes this hand out a reference into the document instead of a copy.
// std::get throws if the data set is of another kind, which fails the test.
auto image = [](const model::VtkDocument& d) -> const DataSet::ImageData& {
  return std::get<DataSet::ImageData>(d.data.value);
};

// The three lines may come in any order, but each is needed once. With DIMENSIONS given twice, the
// second one fits neither of the two lines still awaited, so the result is Tag, the same as for a
// missing line. An empty line between them is not skipped either. ASPECT_RATIO is another word for
// SPACING and fills the same field.
TEST(LegacyStructuredPoints, TakesItsThreeLinesInAnyOrder) {
  run({
      {"spacing, dimensions, origin",
       ascii("DATASET STRUCTURED_POINTS\nSPACING 1 2 0.5\nDIMENSIONS 3 4 5\nORIGIN 10 20 30\n"),
       [](const auto& d) {
         const auto& data = image(d);
         EXPECT_EQ(data.extent, (model::Extent{model::Extent::Dimensions{3, 4, 5}}));
         EXPECT_EQ(data.origin, (std::array<float, 3>{10, 20, 30}));
         EXPECT_EQ(data.spacing, (std::array<float, 3>{1, 2, 0.5f}));
         EXPECT_FALSE(data.meta);
         // The piece must cover the same extent as the whole data set.
         EXPECT_EQ(piece_of<DataSet::ImageData>(d).extent, data.extent);
       }},
      {"aspect ratio as spacing", ascii("DATASET STRUCTURED_POINTS\nDIMENSIONS 1 1 1\nASPECT_RATIO 2 2 2\nORIGIN 0 0 0\n"),
       [](const auto& d) {
         EXPECT_EQ(image(d).spacing, (std::array<float, 3>{2, 2, 2}));
         EXPECT_EQ(image(d).origin, (std::array<float, 3>{0, 0, 0}));
       }},
      {"empty line between", ascii("DATASET STRUCTURED_POINTS\nDIMENSIONS 1 1 1\n\nORIGIN 0 0 0\nSPACING 1 1 1\n"),
       K::Tag},
      {"missing line", ascii("DATASET STRUCTURED_POINTS\nDIMENSIONS 1 1 1\nORIGIN 0 0 0\n"), K::Tag},
      {"repeated line", ascii("DATASET STRUCTURED_POINTS\nDIMENSIONS 1 1 1\nDIMENSIONS 1 1 1\nSPACING 1 1 1\n"),
       K::Tag},
      {"negative dimension", ascii("DATASET STRUCTURED_POINTS\nDIMENSIONS 1 -1 1\nORIGIN 0 0 0\nSPACING 1 1 1\n"),
       K::Digit},
      {"origin cut short", ascii("DATASET STRUCTURED_POINTS\nDIMENSIONS 1 1 1\nORIGIN 0 0 "), K::Complete},
  });
}

// Types fail in two ways: int is a known word that points may not use, giving Switch, while real
// is no type word at all, giving Tag. The count on the line fixes the number of values, so 3
// points need 9. With eight present, a following keyword is read as the ninth number and gives
// Digit, while the end of the input gives Complete. One binary point takes 3 * 4 = 12 bytes, so 11
// are too few, and the line end after them may be absent.
TEST(LegacyPoints, AcceptOnlyFloatOrDoubleAndExactCounts) {
  run({
      {"int points", ascii("DATASET POLYDATA\nPOINTS 1 int\n1 2 3\n"), K::Switch},
      {"unknown type word", ascii("DATASET POLYDATA\nPOINTS 1 real\n1 2 3\n"), K::Tag},
      {"double points", ascii("DATASET POLYDATA\nPOINTS 2 double\n1 2 3\n4 5 6\n"),
       [](const auto& d) {
         EXPECT_EQ(piece_of<DataSet::PolyData>(d).points, buffer<double>({1, 2, 3, 4, 5, 6}));
       }},
      {"eight of nine values, then a keyword", ascii("DATASET POLYDATA\nPOINTS 3 float\n1 2 3 4 5 6 7 8\nPOINT_DATA 3\n"),
       K::Digit},
      {"eight of nine values, then the end", ascii("DATASET POLYDATA\nPOINTS 3 float\n1 2 3 4 5 6 7 8\n"), K::Complete},
      {"binary point", binary("DATASET POLYDATA\nPOINTS 1 float\n" + big_endian_all<float>(1, 2, 3) + "\n"),
       [](const auto& d) { EXPECT_EQ(piece_of<DataSet::PolyData>(d).points, buffer<float>({1, 2, 3})); }},
      {"binary point without a line end", binary("DATASET POLYDATA\nPOINTS 1 float\n" + big_endian_all<float>(1, 2, 3)),
       [](const auto& d) { EXPECT_EQ(piece_of<DataSet::PolyData>(d).points, buffer<float>({1, 2, 3})); }},
      {"binary point one byte short",
       binary("DATASET POLYDATA\nPOINTS 1 float\n" + big_endian_all<float>(1, 2, 3).substr(0, 11)), K::Complete},
  });
}

// Expected value for the older cell form: n cells in one flat list, where each cell is its vertex
// count followed by that many indices. Two triangles therefore take 8 numbers, as in 3 0 1 2 3 1 2
// 3.
VertexNumbers legacy(std::uint32_t n, std::vector<std::uint32_t> v) { return {VertexNumbers::Legacy{n, std::move(v)}}; }
// Takes the connectivity first and the offsets second, the reverse of their order in the file.
// Both have the same type, so swapped arguments would still compile.
VertexNumbers offsets(std::vector<std::uint64_t> c, std::vector<std::uint64_t> o) {
  return {VertexNumbers::Offsets{std::move(c), std::move(o)}};
}

// In the offsets form the first number of the section line counts offsets, one more than the
// cells. For "POLYGONS 3 6" the offsets 0 3 6 are stored as 3 6, the end of each of two cells; 0 0
// 2 becomes 0 2, whose first cell is empty. Offsets must start at 0, never decrease and end at the
// connectivity length, or the result is Verify. Only vtktypeint64 selects this form; after another
// type word the older form is tried and stops at OFFSETS with Digit.
TEST(LegacyCells, ReadsBothFormsAndChecksOffsets) {
  // Captured by reference in the checks below, which is sound because run calls them before this
  // test returns.
  const auto poly = [](const model::VtkDocument& d) -> const model::PolyDataPiece& {
    return piece_of<DataSet::PolyData>(d);
  };
  run({
      {"polygons before vertices", ascii(kPoly + "POLYGONS 1 4\n3 0 1 0\nVERTICES 1 2\n1 1\n"),
       [&](const auto& d) {
         EXPECT_EQ(poly(d).polys, legacy(1, {3, 0, 1, 0}));
         EXPECT_EQ(poly(d).verts, legacy(1, {1, 1}));
         EXPECT_FALSE(poly(d).lines);
         EXPECT_FALSE(poly(d).strips);
       }},
      {"two line sections keep the first", ascii(kPoly + "LINES 1 3\n2 0 1\nLINES 1 3\n2 1 0\n"),
       [&](const auto& d) { EXPECT_EQ(poly(d).lines, legacy(1, {2, 0, 1})); }},
      {"no cell sections", ascii(kPoly),
       [&](const auto& d) {
         // A section that is absent stays unset, which is different from one present with no
         // cells: "TRIANGLE_STRIPS 0 0" yields a list of zero cells. Sections may come in any
         // order, and of two with the same keyword the first is kept. Vertex indices are not
         // compared with the number of points; a case below refers to vertex 3 although the prefix
         // has only two points.
         EXPECT_FALSE(poly(d).verts || poly(d).lines || poly(d).polys || poly(d).strips);
       }},
      {"fifth section left over", ascii(kPoly + "LINES 0 0\nPOLYGONS 0 0\nVERTICES 0 0\nTRIANGLE_STRIPS 0 0\nLINES x"),
       [&](const auto& d) { EXPECT_EQ(poly(d).strips, legacy(0, {})); }},
      {"CELLS 2 8", ascii(kPoly + "LINES 2 8\n3 0 1 2 3 1 2 3\n"),
       [&](const auto& d) { EXPECT_EQ(poly(d).lines, legacy(2, {3, 0, 1, 2, 3, 1, 2, 3})); }},
      {"offsets form drops the leading 0",
       ascii(kPoly + "POLYGONS 3 6\nOFFSETS vtktypeint64\n0 3 6\nCONNECTIVITY vtktypeint64\n0 1 0 1 0 1\n"),
       [&](const auto& d) { EXPECT_EQ(poly(d).polys, offsets({0, 1, 0, 1, 0, 1}, {3, 6})); }},
      {"offsets form with an empty cell",
       ascii(kPoly + "LINES 3 2\nOFFSETS vtktypeint64\n0 0 2\nCONNECTIVITY vtktypeint64\n0 1\n"),
       [&](const auto& d) { EXPECT_EQ(poly(d).lines, offsets({0, 1}, {0, 2})); }},
      {"offsets form without cells", ascii(kPoly + "LINES 1 0\nOFFSETS vtktypeint64\n0\nCONNECTIVITY vtktypeint64\n\n"),
       [&](const auto& d) { EXPECT_EQ(poly(d).lines, offsets({}, {})); }},
      {"offsets form with no offsets at all",
       ascii(kPoly + "LINES 0 0\nOFFSETS vtktypeint64\nCONNECTIVITY vtktypeint64\n"),
       [&](const auto& d) { EXPECT_EQ(poly(d).lines, offsets({}, {})); }},
      {"binary offsets form",
       binary(kBinPoly + "LINES 2 2\nOFFSETS vtktypeint64\n" +
              big_endian_all<std::uint64_t>(0, 2) + "\nCONNECTIVITY vtktypeint64\n" +
              big_endian_all<std::uint64_t>(1, 0) + "\n"),
       [&](const auto& d) { EXPECT_EQ(poly(d).lines, offsets({1, 0}, {2})); }},
      {"another offsets type word reads the legacy form",
       ascii(kPoly + "LINES 2 2\nOFFSETS vtktypeint32\n0 2\nCONNECTIVITY vtktypeint32\n0 1\n"), K::Digit},
      {"first offset not 0", ascii(kPoly + "LINES 2 2\nOFFSETS vtktypeint64\n1 2\nCONNECTIVITY vtktypeint64\n0 1\n"),
       K::Verify},
      {"decreasing offsets",
       ascii(kPoly + "LINES 4 2\nOFFSETS vtktypeint64\n0 2 1 2\nCONNECTIVITY vtktypeint64\n0 1\n"), K::Verify},
      {"last offset short of the connectivity",
       ascii(kPoly + "LINES 2 3\nOFFSETS vtktypeint64\n0 2\nCONNECTIVITY vtktypeint64\n0 1 1\n"), K::Verify},
      {"last offset past the connectivity",
       ascii(kPoly + "LINES 2 2\nOFFSETS vtktypeint64\n0 5\nCONNECTIVITY vtktypeint64\n0 1\n"), K::Verify},
      {"connectivity without offsets",
       ascii(kPoly + "LINES 0 2\nOFFSETS vtktypeint64\nCONNECTIVITY vtktypeint64\n0 1\n"), K::Verify},
  });
}

// Text codes must fit a byte, so 256 already fails as a number with Digit, while 15 is read and
// then finds no cell type, giving MapOpt. Binary codes are 32-bit and only the low byte counts:
// 0x105 becomes 5, a triangle. The section cannot be left out, as the last case shows.
TEST(LegacyUnstructuredGrid, ReadsCellsAndCheckedCellTypes) {
  // Ends right after the cells, so that each case supplies its own CELL_TYPES part. In "CELLS 1 4"
  // the 4 counts all numbers of the list, the leading 3 included.
  const std::string grid = "DATASET UNSTRUCTURED_GRID\nPOINTS 3 float\n0 0 0 1 0 0 0 1 0\nCELLS 1 4\n3 0 1 2\n";
  const std::string binary_grid = "DATASET UNSTRUCTURED_GRID\nPOINTS 3 float\n" +
                                  big_endian_all<float>(0, 0, 0, 1, 0, 0, 0, 1, 0) + "\nCELLS 1 4\n" +
                                  big_endian_all<std::uint32_t>(3, 0, 1, 2) + "\n";
  run({
      {"triangle", ascii(grid + "CELL_TYPES 1\n5\n"),
       [](const auto& d) {
         const auto& piece = piece_of<DataSet::UnstructuredGrid>(d);
         EXPECT_EQ(piece.cells.cell_vertices, legacy(1, {3, 0, 1, 2}));
         EXPECT_EQ(piece.cells.types, std::vector<model::CellType>{model::CellType::Triangle});
       }},
      {"invalid code", ascii(grid + "CELL_TYPES 1\n15\n"), K::MapOpt},
      {"code beyond a byte", ascii(grid + "CELL_TYPES 1\n256\n"), K::Digit},
      {"binary code in the low byte", binary(binary_grid + "CELL_TYPES 2\n" + big_endian_all<std::uint32_t>(0x105, 10)),
       [](const auto& d) {
         EXPECT_EQ(piece_of<DataSet::UnstructuredGrid>(d).cells.types,
                   (std::vector<model::CellType>{model::CellType::Triangle, model::CellType::Tetra}));
       }},
      {"binary codes cut short", binary(binary_grid + "CELL_TYPES 2\n" + big_endian_all<std::uint32_t>(5)), K::Complete},
      {"without cell types", ascii(grid), K::Tag},
  });
}

// Covers the two kinds with their own layout: coordinates given per axis, and a file whose body is
// a FIELD in place of a DATASET line.
TEST(LegacyOtherDataSets, ReadRectilinearGridsAndFieldDataSets) {
  run({
      {"metadata between coordinates and point data",
       ascii("DATASET RECTILINEAR_GRID\nDIMENSIONS 2 1 1\nX_COORDINATES 2 float\n0 1\nY_COORDINATES 1 double\n0\n"
             "Z_COORDINATES 1 float\n0\nMETADATA\nINFORMATION 0\n\nPOINT_DATA 2\nSCALARS s float\n1 2\n"),
       [](const auto& d) {
         const auto& piece = piece_of<DataSet::RectilinearGrid>(d);
         EXPECT_EQ(piece.coords.x, buffer<float>({0, 1}));
         // Each axis keeps its own type, so double here may stand beside float for the other two.
         EXPECT_EQ(piece.coords.y, buffer<double>({0}));
         // After the coordinates a METADATA block leaves the attribute section behind it unread:
         // the file still parses, but the point list is empty. Polydata differs, since a block
         // after its points is skipped and reading goes on.
         EXPECT_TRUE(piece.data.point.empty());
       }},
      {"coordinates of int", ascii("DATASET RECTILINEAR_GRID\nDIMENSIONS 1 1 1\nX_COORDINATES 1 int\n0\n"), K::Switch},
      {"field data set", ascii("FIELD block 1\nids 1 2 int\n1 2\nPOINT_DATA 1\nSCALARS a float\n1\n"),
       [](const auto& d) {
         const auto& field = std::get<DataSet::Field>(d.data.value);
         EXPECT_EQ(field.name, "block");
         ASSERT_EQ(field.arrays.size(), 1u);
         // "ids 1 2 int" gives the name, the components, the tuples and the type, so 1 * 2 values
         // follow. The POINT_DATA after the field is left over and does not fail the file.
         EXPECT_EQ(field.arrays[0], (model::FieldArray{"ids", 1, buffer<std::int32_t>({1, 2})}));
       }},
  });
}

// Opens a section of two tuples, so an attribute appended here needs two values per component.
const std::string kSection = kPoly + "POINT_DATA 2\n";
const std::string kBinSection = kBinPoly + "POINT_DATA 2\n";

// The index counts the attributes that were kept, in file order; those that are stepped over take
// no place in the list.
auto point_array = [](const model::VtkDocument& d, std::size_t i = 0) -> const model::AttributeArray& {
  return array_at(piece_of<DataSet::PolyData>(d).data.point, i);
};

// Without a table name this also describes a file that says "LOOKUP_TABLE default", because the
// reader stores no name for that word. The comparison is exact: "Default" is kept as a name,
// although keywords themselves match in any case.
ElementType scalars(std::uint32_t components, std::optional<std::string> table = std::nullopt) {
  return {ElementType::Scalars{components, std::move(table)}};
}

// The component count is optional and is 1 when absent. Blanks after the type are allowed, but a
// blank after a written count gives Eof. The table line must follow at once: after an empty line
// LOOKUP_TABLE is taken for the first value and gives Digit. Integers are checked against their
// type while being read, so 300 as unsigned_char, -2 as unsigned_int and 2147483648 as int all
// fail with Digit as well.
TEST(LegacyAttributes, ReadScalarsAndTheirLookupTableLine) {
  run({
      {"no component count", ascii(kSection + "SCALARS temp float\n1 2\n"),
       [](const auto& d) {
         EXPECT_EQ(point_array(d), (model::AttributeArray{"temp", scalars(1), buffer<float>({1, 2})}));
       }},
      {"three components and the default table", ascii(kSection + "SCALARS c float 3\nLOOKUP_TABLE default\n1 2 3 4 5 6\n"),
       [](const auto& d) {
         EXPECT_EQ(point_array(d), (model::AttributeArray{"c", scalars(3), buffer<float>({1, 2, 3, 4, 5, 6})}));
       }},
      {"table named in another case", ascii(kSection + "SCALARS s int\nLOOKUP_TABLE Default\n1 2\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d).element_type, scalars(1, "Default")); }},
      {"blank after the count", ascii(kSection + "SCALARS s float 1 \n1 2\n"), K::Eof},
      {"blanks without a count", ascii(kSection + "SCALARS s float  \t\n1 2\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d).data, buffer<float>({1, 2})); }},
      {"empty line before the table line", ascii(kSection + "SCALARS s float\n\nLOOKUP_TABLE default\n1 2\n"), K::Digit},
      {"keywords and types in lower case", ascii(kPoly + "point_data 2\nscalars s FLOAT\nlookup_table default\n1 2\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d).data, buffer<float>({1, 2})); }},
      {"no word for unsigned 16-bit", ascii(kSection + "SCALARS s unsigned_short\n1 2\n"), K::Tag},
      {"values over lines and tabs", ascii(kPoly + "POINT_DATA 4\nSCALARS s double\n1 2\n3\t4\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d).data, buffer<double>({1, 2, 3, 4})); }},
      {"signs on int", ascii(kSection + "SCALARS s int\n+7 -8\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d).data, buffer<std::int32_t>({7, -8})); }},
      {"minus on unsigned_int", ascii(kSection + "SCALARS s unsigned_int\n1 -2\n"), K::Digit},
      {"300 as unsigned_char", ascii(kSection + "SCALARS s unsigned_char\n1 300\n"), K::Digit},
      {"int beyond 32 bits", ascii(kSection + "SCALARS s int\n1 2147483648\n"), K::Digit},
      {"long and unsigned_long are 64-bit", ascii(kSection + "SCALARS a long\n-9000000000 1\nSCALARS b unsigned_long\n"
                                                             "18446744073709551615 0\n"),
       [](const auto& d) {
         // Values too large for 32 bits prove the width of long, which differs between platforms
         // in C++ but must be 64 bits here.
         EXPECT_EQ(point_array(d, 0).data, buffer<std::int64_t>({-9000000000, 1}));
         EXPECT_EQ(point_array(d, 1).data, buffer<std::uint64_t>({18446744073709551615u, 0}));
       }},
  });
}

// Syntax and range fail differently. Text that is not a plain decimal number, such as nan, inf,
// 0x10 or a lone point, gives Digit; a well-formed number too large for its type gives MapOpt,
// with 1e39 failing for float though it fits double. Numbers too small become zero. When the input
// ends inside a list, reals give Complete but ints give Digit.
TEST(LegacyValues, ReadRealNumbersByTheirSyntax) {
  // The section asks for four doubles, so each text needs four numbers unless the shortage itself
  // is being tested.
  const auto one = [](const char* text) { return ascii(kPoly + "POINT_DATA 4\nSCALARS s double\n" + text); };
  run({
      {"forms", one("1e5 .5 5. -2.5E-3\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d).data, buffer<double>({100000, 0.5, 5, -0.0025})); }},
      {"plus sign and exponent sign", one("+1 1e+2 1E-1 -0\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d).data, buffer<double>({1, 100, 0.1, -0.0})); }},
      {"exponent without digits", one("1e 2 3 4\n"), K::Digit},
      {"nan", one("nan 1 2 3\n"), K::Digit},
      {"inf", one("1 inf 2 3\n"), K::Digit},
      {"hexadecimal", one("0x10 1 2 3\n"), K::Digit},
      {"a lone point", one(". 1 2 3\n"), K::Digit},
      {"beyond double range", one("1e400 1 2 3\n"), K::MapOpt},
      {"below double range", one("1e-400 -1e-400 0.0000e-999 1\n"),
       [](const auto& d) {
         const auto& values = std::get<std::vector<double>>(point_array(d).data.values);
         EXPECT_EQ(values[0], 0.0);
         // The sign needs its own check because -0.0 == 0.0 holds, so a plain comparison could not
         // tell whether it was lost.
         EXPECT_TRUE(std::signbit(values[1]));
         EXPECT_EQ(values[2], 0.0);
       }},
      {"list cut short by the end", one("1 2 3"), K::Complete},
      {"float beyond float range", ascii(kSection + "SCALARS s float\n1e39 1\n"), K::MapOpt},
      {"int list cut short by the end", ascii(kSection + "SCALARS s int\n1"), K::Digit},
  });
}

// A binary list is measured by its size alone, so the next keyword may follow the last byte
// directly, as in the case with every width. Bits are packed in binary: 10 values take 2 bytes,
// and these are stored as they stand, 0xA5 0x80. In ASCII the same ten bits are ten separate
// numbers and give ten elements, so the length of the buffer depends on the file type.
TEST(LegacyValues, ReadBinaryValuesBigEndian) {
  run({
      {"float and unsigned_int",
       binary(kBinSection + "SCALARS f float\n" + big_endian_all<float>(1, -2) + "\nSCALARS u unsigned_int\n" +
              big_endian_all<std::uint32_t>(256, 1) + "\n"),
       [](const auto& d) {
         EXPECT_EQ(point_array(d, 0).data, buffer<float>({1, -2}));
         // 256 is stored as 00 00 01 00; read in the opposite order it would be 65536, so this
         // value exposes a wrong byte order.
         EXPECT_EQ(point_array(d, 1).data, buffer<std::uint32_t>({256, 1}));
       }},
      {"every width", binary(kBinSection + "SCALARS a char\n" + big_endian_all<std::int8_t>(-1, 2) +
                             "SCALARS b short\n" + big_endian_all<std::int16_t>(-300, 2) + "SCALARS c long\n" +
                             big_endian_all<std::int64_t>(-5000000000, 2) + "SCALARS d double\n" +
                             big_endian_all<double>(0.25, -8) + "SCALARS e vtkIdType\n" +
                             big_endian_all<std::int32_t>(-1, 7)),
       [](const auto& d) {
         EXPECT_EQ(point_array(d, 0).data, buffer<std::int8_t>({-1, 2}));
         EXPECT_EQ(point_array(d, 1).data, buffer<std::int16_t>({-300, 2}));
         EXPECT_EQ(point_array(d, 2).data, buffer<std::int64_t>({-5000000000, 2}));
         EXPECT_EQ(point_array(d, 3).data, buffer<double>({0.25, -8}));
         // vtkIdType is read as 4 bytes, not 8, in binary files and gives 32-bit values.
         EXPECT_EQ(point_array(d, 4).data, buffer<std::int32_t>({-1, 7}));
       }},
      {"one byte short", binary(kBinSection + "SCALARS f float\n" + big_endian_all<float>(1, 2).substr(0, 7)),
       K::Complete},
      {"bit data in binary", binary(kBinPoly + "POINT_DATA 10\nSCALARS b bit\n\xA5\x80\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d).data, buffer<std::uint8_t>({0xA5, 0x80})); }},
      {"bit data in ascii", ascii(kPoly + "POINT_DATA 10\nSCALARS b bit\n1 0 1 0 0 1 0 1 1 0\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d).data, buffer<std::uint8_t>({1, 0, 1, 0, 0, 1, 0, 1, 1, 0})); }},
  });
}

// Covers attributes whose size or type does not come from the section count and a type word alone.
// Colour scalars name no type: they are floats in ASCII and single bytes in binary. A lookup table
// has four values per entry, so 2 entries give 8. A section of zero tuples still yields its array,
// with no values in it.
TEST(LegacyAttributes, ReadColoursTablesVectorsAndFields) {
  run({
      {"colour scalars in ascii", ascii(kSection + "COLOR_SCALARS rgb 3\n0 0.5 1 1 1 0\n"),
       [](const auto& d) {
         EXPECT_EQ(point_array(d), (model::AttributeArray{"rgb", {ElementType::ColorScalars{3}},
                                                          buffer<float>({0, 0.5f, 1, 1, 1, 0})}));
       }},
      {"colour scalars in binary", binary(kBinSection + "COLOR_SCALARS rgb 3\n\x01\x02\x03\x04\x05\xFF"),
       [](const auto& d) { EXPECT_EQ(point_array(d).data, buffer<std::uint8_t>({1, 2, 3, 4, 5, 255})); }},
      {"lookup table of its own size", ascii(kSection + "LOOKUP_TABLE lut 2\n0 0 0 1 1 1 1 1\n"),
       [](const auto& d) {
         EXPECT_EQ(point_array(d), (model::AttributeArray{"lut", {ElementType::LookupTable{}},
                                                          buffer<float>({0, 0, 0, 1, 1, 1, 1, 1})}));
       }},
      {"vectors normals tensors texture coordinates",
       ascii(kPoly + "POINT_DATA 1\nVECTORS v float\n1 2 3\nNORMALS n double\n0 0 1\nTENSORS t float\n"
                     "1 0 0 0 1 0 0 0 1\nTEXTURE_COORDINATES uv 2 float\n0.5 0.25\n"),
       [](const auto& d) {
         EXPECT_EQ(point_array(d, 0), (model::AttributeArray{"v", {ElementType::Vectors{}}, buffer<float>({1, 2, 3})}));
         EXPECT_EQ(point_array(d, 1), (model::AttributeArray{"n", {ElementType::Normals{}}, buffer<double>({0, 0, 1})}));
         EXPECT_EQ(point_array(d, 2).element_type, ElementType{ElementType::Tensors{}});
         // A tensor has 3 * 3 = 9 components, so one tuple gives nine values.
         EXPECT_EQ(point_array(d, 2).data.size(), 9u);
         EXPECT_EQ(point_array(d, 3),
                   (model::AttributeArray{"uv", {ElementType::TextureCoordinates{2}}, buffer<float>({0.5f, 0.25f})}));
       }},
      {"empty section", ascii(kPoly + "POINT_DATA 0\nSCALARS s float\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d).data, buffer<float>({})); }},
      {"field with no arrays and one of two by three",
       ascii(kSection + "FIELD empty 0\nFIELD f 1\npair 2 3 unsigned_char\n1 2 3 4 5 6\n"),
       [](const auto& d) {
         const auto& list = piece_of<DataSet::PolyData>(d).data.point;
         // A field without arrays still takes a place in the list. The array "pair 2 3" holds 2
         // components by 3 tuples, 6 values, although the section has two tuples: arrays in a
         // field carry their own sizes.
         ASSERT_EQ(list.size(), 2u);
         EXPECT_EQ(std::get<model::Attribute::Field>(list[0].value), (model::Attribute::Field{"empty", {}}));
         EXPECT_EQ(std::get<model::Attribute::Field>(list[1].value),
                   (model::Attribute::Field{"f", {{"pair", 2, buffer<std::uint8_t>({1, 2, 3, 4, 5, 6})}}}));
       }},
  });
}

// A cell section may come before or after the point section, but only the first of each is kept. A
// second POINT_DATA ends the reading without an error, so the CELL_DATA behind it is not seen.
// Within a section each attribute must be followed by a known keyword, a new section or the end; a
// misspelt keyword or a surplus third value therefore gives Tag, while trailing blank lines are
// fine.
TEST(LegacyAttributes, KeepSectionsByTheirPlace) {
  // Returns a copy, so anything taken from it must be used within the same expression, as the
  // checks below do.
  const auto sections = [](const model::VtkDocument& d) { return piece_of<DataSet::PolyData>(d).data; };
  run({
      {"cell data before point data", ascii(kPoly + "CELL_DATA 1\nSCALARS c int\n7\nPOINT_DATA 2\nSCALARS p int\n1 2\n"),
       [&](const auto& d) {
         EXPECT_EQ(array_at(sections(d).cell, 0).name, "c");
         EXPECT_EQ(array_at(sections(d).point, 0).name, "p");
       }},
      {"cell, point, cell keeps the first cell section",
       ascii(kPoly + "CELL_DATA 1\nSCALARS c1 int\n7\nPOINT_DATA 2\nSCALARS p int\n1 2\nCELL_DATA 1\nSCALARS c2 int\n8\n"),
       [&](const auto& d) {
         ASSERT_EQ(sections(d).cell.size(), 1u);
         EXPECT_EQ(array_at(sections(d).cell, 0).name, "c1");
       }},
      {"second point section ignored",
       ascii(kSection + "SCALARS a int\n1 2\nPOINT_DATA 2\nSCALARS b int\n3 4\nCELL_DATA 1\nSCALARS c int\n9\n"),
       [&](const auto& d) {
         ASSERT_EQ(sections(d).point.size(), 1u);
         EXPECT_TRUE(sections(d).cell.empty());
       }},
      {"misspelt keyword", ascii(kSection + "SCALARS a int\n1 2\nVECTROS v float\n1 2 3 4 5 6\n"), K::Tag},
      {"misspelt first keyword", ascii(kSection + "SCALERS a int\n1 2\n"), K::Tag},
      {"more values than the section holds", ascii(kSection + "SCALARS a int\n1 2 3\n"), K::Tag},
      {"section ends at the end of the input", ascii(kSection + "SCALARS a int\n1 2\n\n  \n"),
       [&](const auto& d) { EXPECT_EQ(sections(d).point.size(), 1u); }},
  });
}

// Attribute kinds that VTK writes and the model does not keep are stepped
// over by their sizes; the attributes around them are read.
TEST(LegacyAttributes, StepOverIdsAndEdgeFlags) {
  const auto names = [](const model::VtkDocument& d) {
    std::vector<std::string> out;
    for (const auto& a : piece_of<DataSet::PolyData>(d).data.point) out.push_back(std::get<model::AttributeArray>(a.value).name);
    return out;
  };
  // Comparing the values of b as well as the names shows that the skipped attribute was passed
  // over by exactly its size; a step one value too long or short would shift what follows.
  const auto a_and_b = [&](const model::VtkDocument& d) {
    EXPECT_EQ(names(d), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(point_array(d, 1).data, buffer<std::int32_t>({3, 4}));
  };
  const std::string a = "SCALARS a int\n1 2\n", b = "SCALARS b int\n3 4\n";
  const std::string bin_a = "SCALARS a int\n" + big_endian_all<std::int32_t>(1, 2) + "\n";
  const std::string bin_b = "SCALARS b int\n" + big_endian_all<std::int32_t>(3, 4) + "\n";
  // BINARY strings carry their length in front; 0xC0 | n for short ones.
  const std::string two_strings = std::string("\xC3") + "x y" + std::string("\x80\x41", 2) + std::string(65, 's');
  // The string of 65 characters is too long for the one-byte length, whose low six bits reach 63,
  // so it uses two bytes: 0x80 0x41, where the top bits 10 mark the form and the rest is 0x41 =
  // 65. In ASCII each string takes a line, and an empty line counts as a string, so "x%20y" and
  // the empty line after it make up the two required. The zero byte among the edge flags is added
  // separately because a literal appended as a C string would stop there.
  run({
      {"global ids", ascii(kSection + a + "GLOBAL_IDS gid vtkIdType\n10 11\n" + b), a_and_b},
      {"pedigree ids of numbers", ascii(kSection + a + "PEDIGREE_IDS ped long\n5 6\n" + b), a_and_b},
      {"pedigree ids of strings", ascii(kSection + a + "PEDIGREE_IDS ped string\nx%20y\n\n\n" + b), a_and_b},
      {"edge flags", ascii(kSection + a + "EDGE_FLAGS ef unsigned_char\n1 0\n" + b), a_and_b},
      {"64-bit ids", ascii(kSection + a + "GLOBAL_IDS gid vtktypeint64\n10 11\n" + b), a_and_b},
      {"lower case, first in the section", ascii(kSection + "global_ids gid int\n10 11\n" + a + b), a_and_b},
      {"with a METADATA block",
       ascii(kSection + a + "GLOBAL_IDS gid vtkIdType\n10 11\nMETADATA\nINFORMATION 1\nNAME L2_NORM_RANGE LOCATION "
                            "vtkDataArray\nDATA 2 10 11\n\n" + b),
       a_and_b},
      {"all three in cell data",
       ascii(kPoly + "CELL_DATA 1\nGLOBAL_IDS g int\n3\nPEDIGREE_IDS p string\nc\nEDGE_FLAGS e char\n1\n"
                     "SCALARS c int\n7\nPOINT_DATA 2\n" + a + b),
       [&](const auto& d) {
         // The point attributes must still be intact after three skipped ones in the cell section,
         // whose single kept array then has index 0.
         a_and_b(d);
         EXPECT_EQ(array_at(piece_of<DataSet::PolyData>(d).data.cell, 0).name, "c");
       }},
      {"binary global ids", binary(kBinSection + bin_a + "GLOBAL_IDS gid vtkIdType\n" +
                                   big_endian_all<std::int32_t>(10, 11) + "\n" + bin_b),
       a_and_b},
      {"binary pedigree strings", binary(kBinSection + bin_a + "PEDIGREE_IDS ped string\n" + two_strings + "\n" + bin_b),
       a_and_b},
      {"binary edge flags", binary(kBinSection + bin_a + "EDGE_FLAGS ef unsigned_char\n\x01" + std::string(1, '\0') +
                                   "\n" + bin_b),
       a_and_b},
      // Once the keyword is known, a broken attribute fails the file.
      {"ids of an unknown type", ascii(kSection + "GLOBAL_IDS gid unsigned_short\n1 2\n"), K::Tag},
      {"ids cut short", ascii(kSection + "GLOBAL_IDS gid int\n1\n"), K::Digit},
      {"binary ids cut short", binary(kBinSection + "GLOBAL_IDS gid int\n" + big_endian_all<std::int32_t>(1)), K::Complete},
      {"binary string longer than the input", binary(kBinSection + "PEDIGREE_IDS p string\n\xC9xy"), K::Complete},
      {"ascii strings short of the count", ascii(kSection + "PEDIGREE_IDS p string\nx"), K::Complete},
      {"ids without a name", ascii(kSection + "GLOBAL_IDS\n1 2\n"), K::IsNot},
      // A keyword that is none of VTK's stays an error.
      {"unknown keyword after ids", ascii(kSection + "GLOBAL_IDS gid int\n1 2\nGLOBAL_IDZ g int\n1 2\n"), K::Tag},
  });
}

// A block runs to the first empty line, whatever its lines say, and reading resumes with the next
// keyword. The input may also end right after a line end, but a last line without one gives CrLf,
// as does a carriage return not followed by a line feed.
TEST(LegacyMetadata, SkipsBlocksUpToAnEmptyLine) {
  run({
      {"block after an attribute",
       ascii(kSection + "SCALARS a int\n1 2\nMETADATA\nINFORMATION 1\nNAME x LOCATION y\n\nSCALARS b int\n3 4\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d, 1).name, "b"); }},
      {"block after points", ascii("DATASET POLYDATA\nPOINTS 1 float\n1 2 3\nMETADATA\nINFORMATION 0\n\nLINES 0 0\n"),
       [](const auto& d) { EXPECT_EQ(piece_of<DataSet::PolyData>(d).lines, legacy(0, {})); }},
      {"last line without a line end", ascii(kSection + "SCALARS a int\n1 2\nMETADATA\nINFORMATION 0"), K::CrLf},
      {"last line end is the last byte", ascii(kSection + "SCALARS a int\n1 2\nMETADATA\nINFORMATION 0\n"),
       [](const auto& d) { EXPECT_EQ(point_array(d).name, "a"); }},
      {"lone carriage return", ascii(kSection + "SCALARS a int\n1 2\nMETADATA\nINFO\r0\n\n"), K::CrLf},
      {"binary list followed by a line end and a keyword",
       binary(kBinSection + "SCALARS a int\n" + big_endian_all<std::int32_t>(1, 2) + "\nSCALARS b int\n" +
              big_endian_all<std::int32_t>(3, 4)),
       [](const auto& d) { EXPECT_EQ(point_array(d, 1).data, buffer<std::int32_t>({3, 4})); }},
  });
}

}  // namespace
}  // namespace vav_id::testing
