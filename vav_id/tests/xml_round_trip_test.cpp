// One generated mesh written in every VTK XML layout reads into the same
// document; damaged copies of those files fail cleanly or still read.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vav_id/vtk_file.hpp"
#include "vav_id/xml/convert.hpp"
#include "vav_id/xml/reader.hpp"
#include "xml_writer.hpp"

namespace vav_id::testing {
namespace {

using model::Compressor;
using xml::XmlScalarType;

// The text is copied into a byte vector that the source then owns, so the caller's string may go
// away. The made-up name carries the extension of the kind, for example "mesh.vtu", and comes back
// as the document's file_path.
std::expected<model::VtkDocument, VtkError> read_text(MeshKind kind, const std::string& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return import_vtk_source("mesh." + std::string(extension_of(kind)), ByteSource::from_bytes(std::move(bytes)));
}

std::string describe(const VtkError& e) { return display(e); }

// A layout with the name that failure messages print for it.
struct Style {
  std::string name;
  XmlStyle style;
};

// Two layouts, four compressors and two header widths give 16 combinations; four special cases for
// byte order and block size bring the list to 20. The combinations leave byte order and block size
// at their defaults.
std::vector<Style> styles() {
  std::vector<Style> out;
  const std::pair<std::string, Compressor> compressors[] = {
      {"plain", Compressor::None}, {"zlib", Compressor::ZLib}, {"lz4", Compressor::LZ4}, {"xz", Compressor::LZMA}};
  // The first element spells out its pair type because a braced list alone gives the loop nothing
  // to deduce from; the second element then converts to that type.
  for (auto [layout_name, layout] : {std::pair{std::string("binary"), Layout::Binary}, {"appended", Layout::Appended}}) {
    for (const auto& [compressor_name, compressor] : compressors) {
      out.push_back({layout_name + "_" + compressor_name, {layout, compressor, XmlScalarType::UInt32}});
      out.push_back({layout_name + "_" + compressor_name + "_uint64_header",
                     {layout, compressor, XmlScalarType::UInt64}});
    }
  }
  out.push_back({"binary_zlib_big_endian", {Layout::Binary, Compressor::ZLib, XmlScalarType::UInt64,
                                            model::ByteOrder::BigEndian}});
  out.push_back({"appended_plain_big_endian", {Layout::Appended, Compressor::None, XmlScalarType::UInt32,
                                               model::ByteOrder::BigEndian}});
  // Arrays of 96 and 288 bytes fill blocks of 32 bytes exactly.
  out.push_back({"binary_zlib_exact_blocks", {Layout::Binary, Compressor::ZLib, XmlScalarType::UInt32,
                                              model::ByteOrder::LittleEndian, 32}});
  // The largest array of the mesh takes 144 bytes, so with 32768-byte blocks each array is a
  // single partial block whose last-block size is the size of the array.
  out.push_back({"appended_lz4_one_big_block", {Layout::Appended, Compressor::LZ4, XmlScalarType::UInt64,
                                                model::ByteOrder::LittleEndian, 1 << 15}});
  return out;
}

// Shared by the round trip and the damage run, so a kind added here is covered by both.
constexpr MeshKind kKinds[] = {MeshKind::ImageData, MeshKind::StructuredGrid, MeshKind::RectilinearGrid,
                               MeshKind::UnstructuredGrid, MeshKind::PolyData};

TEST(XmlRoundTrip, EveryLayoutReadsIntoTheDocumentOfTheAsciiFile) {
  for (MeshKind kind : kKinds) {
    auto reference = read_text(kind, write_mesh(kind, {}));
    ASSERT_TRUE(reference) << extension_of(kind) << ": " << describe(reference.error());
    // Reading is asserted because the document is dereferenced next; the comparison is only
    // expected, so one differing style does not hide the results of the others.
    for (const Style& s : styles()) {
      auto document = read_text(kind, write_mesh(kind, s.style));
      ASSERT_TRUE(document) << extension_of(kind) << " " << s.name << ": " << describe(document.error());
      // The byte order is the file's own; everything else must agree.
      document->byte_order = reference->byte_order;
      EXPECT_EQ(*document, *reference) << extension_of(kind) << " " << s.name;
    }
  }
}

// An unstructured grid whose lists can stay in the file's text (Base64,
// plain or in compressed blocks, borrowed from the bytes) reads, once they
// are decoded, into the document of the ascii file; the others are
// converted as a whole.
TEST(XmlRoundTrip, StreamedListsRestoreIntoTheDocumentOfTheAsciiFile) {
  auto reference = read_text(MeshKind::UnstructuredGrid, write_mesh(MeshKind::UnstructuredGrid, {}));
  ASSERT_TRUE(reference) << describe(reference.error());
  for (const Style& s : styles()) {
    // The record borrows from this string, so it has to stay alive and unchanged until the lists
    // have been restored below.
    const std::string text = write_mesh(MeshKind::UnstructuredGrid, s.style);
    auto record = xml::read_vtk_file_record_borrowing(as_bytes(text));
    ASSERT_TRUE(record) << s.name;
    auto read = xml::vtk_file_to_document_streaming(std::move(*record));
    ASSERT_TRUE(read) << s.name;
    // Ten of the twenty styles are appended and ten are binary. The expectation depends on the
    // layout alone, so compressor, header width and byte order must make no difference to what is
    // streamed.
    const bool streams = s.style.layout == Layout::Appended;
    EXPECT_EQ(read->streamed.points.has_value(), streams) << s.name;
    EXPECT_EQ(read->streamed.cells.has_value(), streams) << s.name;
    auto& grid = std::get<model::DataSet::UnstructuredGrid>(read->document.data.value);
    auto* in = std::get_if<model::DataSetPiece<model::UnstructuredGridPiece>::Inline>(&grid.pieces.at(0).value);
    ASSERT_NE(in, nullptr);
    // Restoring fills the piece in place and must empty both streamed lists, which the next check
    // confirms. Comparing before this step would set a piece without its points and cells against
    // a complete one.
    ASSERT_TRUE(xml::restore_streamed_lists(*in->piece, read->streamed)) << s.name;
    EXPECT_FALSE(read->streamed.points || read->streamed.cells) << s.name;
    // This route starts from bare bytes and is given no file name, so the path is taken over from
    // the reference, as is the byte order, which belongs to the file and not to the mesh.
    read->document.byte_order = reference->byte_order;
    read->document.file_path = reference->file_path;
    EXPECT_EQ(read->document, *reference) << s.name;
  }
}

TEST(XmlRoundTrip, TheAsciiMeshHoldsWhatWasWritten) {
  auto grid = read_text(MeshKind::UnstructuredGrid, write_mesh(MeshKind::UnstructuredGrid, {}));
  ASSERT_TRUE(grid) << describe(grid.error());
  EXPECT_EQ(grid->file_path, "mesh.vtu");
  EXPECT_EQ(grid->version, model::VtkVersion::xml(1, 0));
  const auto& piece = piece_of<model::DataSet::UnstructuredGrid>(*grid);
  // Twelve points with three coordinates each, stored flat.
  EXPECT_EQ(piece.points.size(), 36u);
  const auto& cells = std::get<model::VertexNumbers::Offsets>(piece.cells.cell_vertices.value);
  // Each offset is the end of a cell in the connectivity: the first hexahedron takes entries 0 to
  // 7, the second 8 to 15.
  EXPECT_EQ(cells.offsets, (std::vector<std::uint64_t>{8, 16}));
  EXPECT_EQ(cells.connectivity.size(), 16u);
  EXPECT_EQ(piece.cells.types, (std::vector{model::CellType::Hexahedron, model::CellType::Hexahedron}));
  // Asserted because the arrays are then reached by index, in the order they were written:
  // temperature, then velocity.
  ASSERT_EQ(piece.data.point.size(), 2u);
  EXPECT_EQ(array_at(piece.data.point, 0).element_type, (model::ElementType{model::ElementType::Scalars{1, {}}}));
  EXPECT_EQ(array_at(piece.data.point, 1).element_type, (model::ElementType{model::ElementType::Vectors{}}));
  // The writer gives point p the value 273.5 + p * 0.125, so point 2 holds 273.5 + 0.25.
  EXPECT_EQ(array_at(piece.data.point, 0).data.as<double>()->at(2), 273.75);
  EXPECT_EQ(array_at(piece.data.cell, 0).data, buffer<std::int32_t>({-100, -99}));

  // A 3 × 2 × 2 image has two cells, and keeps them when it is flat.
  auto image = read_text(MeshKind::ImageData, write_mesh(MeshKind::ImageData, {}));
  ASSERT_TRUE(image) << describe(image.error());
  // The size counts arrays, here cell_id and flag, each with one value per cell.
  EXPECT_EQ(piece_of<model::DataSet::ImageData>(*image).data.cell.size(), 2u);

  auto poly = read_text(MeshKind::PolyData, write_mesh(MeshKind::PolyData, {}));
  ASSERT_TRUE(poly) << describe(poly.error());
  const auto& p = piece_of<model::DataSet::PolyData>(*poly);
  ASSERT_TRUE(p.verts && p.lines && p.polys);
  // The writer declares zero strips and leaves out their element, which must read as an absent
  // list.
  EXPECT_FALSE(p.strips);
  EXPECT_EQ(std::get<model::VertexNumbers::Offsets>(p.polys->value).offsets, (std::vector<std::uint64_t>{4, 8}));
}

// Truncated and byte-flipped copies of every fixture: each either fails with
// an error or reads into a document, within a bounded amount of memory.
[[noreturn]] void read_damaged_files() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers reserve their shadow memory far beyond this cap: under
  // them this checks for crashes, an ordinary build the memory bound.
  const rlimit limit{512u << 20, 512u << 20};
  // The limit of 512 MiB holds for the rest of the process, which is why this function has to run
  // in the child of a death test and not beside the other tests.
  setrlimit(RLIMIT_AS, &limit);
#endif
  // One style per way of storing arrays, with both header widths among them, to keep the number of
  // files down: each style is damaged for each of the five kinds.
  const std::vector<XmlStyle> damaged_styles{
      {},
      {Layout::Binary, Compressor::None},
      {Layout::Binary, Compressor::ZLib},
      {Layout::Appended, Compressor::LZ4, XmlScalarType::UInt64},
      {Layout::Appended, Compressor::LZMA},
      {Layout::Appended, Compressor::None, XmlScalarType::UInt64},
  };
  std::size_t failed = 0, read = 0;
  for (MeshKind kind : kKinds) {
    for (const XmlStyle& style : damaged_styles) {
      const std::string text = write_mesh(kind, style);
      // Spreads the damage over at least 150 places in the file. A text of 6000 bytes gives a step
      // of 40; one shorter than 150 bytes would give 0 and loop forever without the lower bound of
      // 1.
      const std::size_t step = std::max<std::size_t>(1, text.size() / 150);
      // Position 0 makes the first cut an empty file. Each position then costs six reads, one cut
      // and five replacements.
      for (std::size_t at = 0; at < text.size(); at += step) {
        (read_text(kind, text.substr(0, at)) ? read : failed)++;
        // A byte that occurs in neither UTF-8 nor Base64, a digit, the start of a tag, the Base64
        // character for zero, and a blank. Where the replacement equals the byte already there,
        // the file is unchanged and simply reads.
        for (char replacement : {'\xFF', '9', '<', 'A', ' '}) {
          // A fresh copy each time, so that exactly one position is altered.
          std::string flipped = text;
          flipped[at] = replacement;
          (read_text(kind, flipped) ? read : failed)++;
        }
      }
    }
  }
  // Both outcomes must have occurred: if nothing failed, or nothing read, the run did not exercise
  // both paths and exits with 1.
  std::exit(failed > 0 && read > 0 ? 0 : 1);
}

// The suffix DeathTest makes GoogleTest run this suite before the others. A crash or an uncaught
// exception ends the child without exit code 0 and so fails the test.
TEST(XmlRoundTripDeathTest, DamagedFilesFailCleanly) {
  EXPECT_EXIT(read_damaged_files(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vav_id::testing
