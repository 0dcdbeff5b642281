// The front end (extensions, root types, open failures) and piece loading,
// with piece files kept inside their parallel file's folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"
#include "vav_id/pieces.hpp"
#include "vav_id/vtk_file.hpp"
#include "xml_writer.hpp"

namespace vav_id::testing {
namespace {

namespace fs = std::filesystem;
using model::ModelError;

// A scratch directory that lives as long as the object. Process id and counter make up its name,
// so several can exist at once, in one test or in test processes running side by side.
class Folder {
 public:
  Folder() : path_(fs::temp_directory_path() / ("vav_id_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    // Clears what an earlier process with the same id may have left behind, so each test starts
    // from an empty folder.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Creates the parent folders, so a name such as "sub/piece_0.vtu" works. An existing file is
  // overwritten. The stream is a temporary that closes at the end of its statement, so the file is
  // complete when the path is returned.
  fs::path write(const fs::path& name, std::string_view text) const {
    const fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Sources go into the attribute exactly as given, without escaping, so that tests can pass
// backslashes or an empty name. None of the named files has to exist.
std::string parallel_grid(std::initializer_list<std::string_view> sources) {
  std::string out = R"(<VTKFile type="PUnstructuredGrid" version="1.0" byte_order="LittleEndian"><PUnstructuredGrid GhostLevel="0">)"
                    R"(<PPoints><PDataArray type="Float32" NumberOfComponents="3"/></PPoints>)";
  for (std::string_view s : sources) out += "<Piece Source=\"" + std::string(s) + "\"/>";
  return out + "</PUnstructuredGrid></VTKFile>";
}

std::string text(const VtkError& e) { return display(e); }
std::string text(const ModelError& e) { return display(e); }

TEST(VtkFile, ExtensionsPickTheReader) {
  // Only the part after the last dot counts, and a trailing slash is ignored. A name ending in a
  // dot has an empty extension, which is not the same as having none.
  EXPECT_EQ(file_extension("dir/archive.tar.vtu"), "vtu");
  EXPECT_EQ(file_extension("model."), "");
  EXPECT_EQ(file_extension("dir/model.vtp/"), "vtp");
  // An extension that is not well-formed UTF-8 is none: overlong forms, surrogates, past U+10FFFF.
  for (std::string_view none : {"model", ".vtk", "dir/..", "/", "dir.vtk/model", "C:", "a/\xFF.\xFE", "a.vt\xC0\xAF",
                                "a.vt\xE0\x80\xAF", "a.vt\xED\xA0\x80", "a.vt\xF4\x90\x80\x80", "a.vt\xE2\x82"})
    EXPECT_FALSE(file_extension(none)) << ::testing::PrintToString(none);
  // Well-formed UTF-8 beyond ASCII is kept as it is.
  EXPECT_EQ(file_extension("a.v\xC3\xA9"), "v\xC3\xA9");
  EXPECT_EQ(xml_file_type_from_extension("pvts"), (XmlFileType{XmlDataSetKind::StructuredGrid, XmlForm::Parallel}));
  // The lookup is case-sensitive, and "vtk" has no parallel form.
  EXPECT_FALSE(xml_file_type_from_extension("VTU"));
  EXPECT_FALSE(xml_file_type_from_extension("pvtk"));

  // "model." is an unknown extension with an empty name, while "model" and names with ill-formed
  // UTF-8 count as having none. A missing file is reported as an IO error for .vtk but inside an
  // XML error for .vtu.
  const struct {
    std::string path;
    std::string error;
  } refused[] = {
      {"model.VTK", "Unknown file extension: \"VTK\""},
      {"model", "Missing file extension"},
      {"model.", "Unknown file extension: \"\""},
      {"model.vt\xED\xA0\x80", "Missing file extension"},
      {"model.vt\xE0\x80\xAF", "Missing file extension"},
      {"model.v\xC3\xA9", "Unknown file extension: \"v\xC3\xA9\""},
      {"missing.vtk", "IO error: No such file or directory (os error 2)"},
      {"missing.vtu", "XML error: I/O error: IoError { kind: NotFound, code: 2, message: \"No such file or directory\" }"},
  };
  // Stays empty, so the extension messages also show that the extension is judged before the file
  // is opened.
  Folder folder;
  for (const auto& r : refused) {
    auto got = import_vtk_file(folder.path() / r.path);
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(text(got.error()), r.error) << r.path;
  }
}

TEST(VtkFile, RootTypeMustAgreeWithTheExtension) {
  Folder folder;
  const std::string serial = write_mesh(MeshKind::UnstructuredGrid, {});
  // Writes the body under the given name and imports it, so the same text can be tried with
  // different extensions.
  auto read = [&](std::string_view name, std::string_view body) { return import_vtk_file(folder.write(name, body)); };

  auto good = read("archive.tar.vtu", serial);
  ASSERT_TRUE(good) << text(good.error());
  // The path is kept as it was passed in, not reduced to the file name.
  EXPECT_EQ(good->file_path, (folder.path() / "archive.tar.vtu").native());
  EXPECT_EQ(text(read("as_parallel.pvtu", serial).error()),
            "XML error: The extension of the VTK file doesn't match the type specified in the VTKFile tag");
  EXPECT_EQ(text(read("parallel.vtu", parallel_grid({"a.vtu"})).error()),
            "XML error: The extension of the VTK file doesn't match the type specified in the VTKFile tag");
  // The import succeeds although a.vtu doesn't exist: piece files aren't opened at this stage.
  EXPECT_TRUE(read("parallel.pvtu", parallel_grid({"a.vtu"})));
  // A misspelt type reads as an unstructured grid.
  std::string misspelt = serial;
  // 23 is the length of the text searched for, quotes included. The closing tag and the element
  // inside stay as they were.
  misspelt.replace(misspelt.find("type=\"UnstructuredGrid\""), 23, "type=\"Unstructured\"");
  EXPECT_TRUE(read("misspelt.vtu", misspelt));
  // The fallback to an unstructured grid applies before the comparison with the extension, so .vts
  // is refused.
  EXPECT_EQ(text(read("misspelt.vts", misspelt).error()),
            "XML error: The extension of the VTK file doesn't match the type specified in the VTKFile tag");
  std::string wrong_element = write_mesh(MeshKind::ImageData, {});
  // The root type now agrees with .vts while the element inside is still ImageData. The failure
  // therefore comes from a later check and has a different message from the ones above.
  wrong_element.replace(wrong_element.find("type=\"ImageData\""), 16, "type=\"StructuredGrid\"");
  EXPECT_EQ(text(read("wrong.vts", wrong_element).error()), "XML error: Validation error: DataSetMismatch");

  // The open-file entry reads any type and keeps no path.
  auto any = parse_xml_file(ByteSource::from_bytes(std::vector<std::uint8_t>(serial.begin(), serial.end())));
  ASSERT_TRUE(any);
  EXPECT_FALSE(any->file_path);
  // Input that ends inside a tag must come back as an XML error value.
  auto broken = parse_xml_file(ByteSource::from_bytes({'<', 'a'}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(std::holds_alternative<VtkError::XML>(broken.error().value));
}

TEST(PieceLoading, ReadsTheFirstPieceBesideItsParallelFile) {
  Folder folder;
  folder.write("sub/piece_0.vtu", write_mesh(MeshKind::UnstructuredGrid, {Layout::Appended, model::Compressor::ZLib}));
  // The backslash in the first source must be taken as a folder separator to reach
  // sub/piece_0.vtu. The second source names a file that is never written.
  const fs::path parallel = folder.write("model.pvtu", parallel_grid({"sub\\piece_0.vtu", "piece_1_missing.vtu"}));
  auto document = import_vtk_file(parallel);
  ASSERT_TRUE(document) << text(document.error());
  auto& data_set = std::get<model::DataSet::UnstructuredGrid>(document->data.value);
  // Both pieces are listed, the missing one too; it fails only when it is loaded, further down.
  ASSERT_EQ(data_set.pieces.size(), 2u);

  auto piece = model::load_piece_data(data_set.pieces[0], parallel);
  ASSERT_TRUE(piece) << text(piece.error());
  auto expected = import_vtk_file(folder.path() / "sub/piece_0.vtu");
  ASSERT_TRUE(expected);
  // Loading through the parallel file must give the same piece as importing the piece file
  // directly.
  EXPECT_EQ(*piece, piece_of<model::DataSet::UnstructuredGrid>(*expected));

  auto missing = model::load_piece_data(data_set.pieces[1], parallel);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(text(missing.error()).starts_with("VTK IO error: XML(IO(IoError { kind: NotFound")) << text(missing.error());

  // The first piece of the data set, and an inline piece that is copied.
  auto first = model::piece_data_from_data_set<model::UnstructuredGridPiece>(document->data, parallel);
  ASSERT_TRUE(first);
  auto inline_piece = model::DataSetPiece<model::UnstructuredGridPiece>::inline_piece(*first);
  // An inline piece needs no parallel path, hence std::nullopt. Emptying the points of the result
  // must leave the original alone, which the comparison with `first` checks.
  auto copy = model::load_piece_data(inline_piece, std::nullopt);
  ASSERT_TRUE(copy);
  copy->points = buffer<float>({});
  EXPECT_EQ(*inline_piece.inline_data(), *first);

  // A caller-supplied opener decides where pieces come from.
  const std::string mesh = write_mesh(MeshKind::UnstructuredGrid, {});
  // Ignores the folder and returns the mesh for whatever name is asked. The source borrows the
  // bytes, so `mesh` has to stay alive while pieces are loaded.
  model::PieceOpener from_memory = [&](const std::optional<fs::path>&, std::string_view name) {
    return std::expected<model::OpenedPiece, VtkError>(
        model::OpenedPiece{ByteSource::borrow(as_bytes(mesh)), fs::path(std::string(name))});
  };
  // This piece failed to load above because its file is missing; with the opener it loads, so the
  // disk isn't consulted for it.
  EXPECT_TRUE(model::load_piece_data(data_set.pieces[1], parallel, from_memory));
}

// Each refused source must give the same error kind, PermissionDenied, whether it leaves the
// folder by path, by absolute name or through a link, is empty, or names a parallel file.
TEST(PieceLoading, RefusesPiecesOutsideTheFolderAndParallelPieces) {
  // Both folders lie side by side in the temporary directory, so "../" and the other folder's name
  // lead to a file that really exists. A refusal there can't be mistaken for a missing file.
  Folder outer;
  Folder folder;
  outer.write("secret.vtu", write_mesh(MeshKind::UnstructuredGrid, {}));
  folder.write("inside.vtu", write_mesh(MeshKind::UnstructuredGrid, {}));
  // The links lie inside the folder and their names look harmless; only resolving them shows that
  // the target is elsewhere.
  fs::create_symlink(outer.path() / "secret.vtu", folder.path() / "link.vtu");
  fs::create_directory_symlink(outer.path(), folder.path() / "linked_dir");
  const std::string escaping[] = {
      "../" + outer.path().filename().native() + "/secret.vtu",
      "sub/../../" + outer.path().filename().native() + "/secret.vtu",
      (outer.path() / "secret.vtu").native(),
      "\\\\server\\share\\secret.vtu",
      "C:\\secret.vtu",
      "link.vtu",
      "linked_dir/secret.vtu",
      "",
      "model.pvtu",
      "other.pvtu",
  };
  folder.write("other.pvtu", parallel_grid({"inside.vtu"}));
  for (const std::string& source : escaping) {
    // Rewritten on each pass with a single source. For "model.pvtu" the file names itself as its
    // piece.
    const fs::path parallel = folder.write("model.pvtu", parallel_grid({source}));
    auto document = import_vtk_file(parallel);
    // Reading the parallel file succeeds for every source; the refusal has to come from loading
    // the piece.
    ASSERT_TRUE(document) << source;
    auto piece = model::piece_data_from_data_set<model::UnstructuredGridPiece>(std::move(document->data), parallel);
    ASSERT_FALSE(piece) << source;
    // The error is nested: a model error wraps a VTK error, which wraps the IO error whose kind is
    // compared.
    const auto* vtk = std::get_if<ModelError::Vtk>(&piece.error().value);
    ASSERT_NE(vtk, nullptr) << source;
    const auto* io = std::get_if<VtkError::IO>(&vtk->payload->value);
    ASSERT_NE(io, nullptr) << source << ": " << text(piece.error());
    EXPECT_EQ(io->payload.kind(), IoErrorKind::PermissionDenied) << source;
  }
  // The counterpart to the loop: a plain file in the same folder still loads, with a leading "./"
  // in its name.
  const fs::path parallel = folder.write("model.pvtu", parallel_grid({"./inside.vtu"}));
  auto document = import_vtk_file(parallel);
  ASSERT_TRUE(document);
  EXPECT_TRUE(model::piece_data_from_data_set<model::UnstructuredGridPiece>(std::move(document->data), parallel));
}

TEST(PieceLoading, KindAndPresenceOfThePiece) {
  Folder folder;
  folder.write("poly.vtp", write_mesh(MeshKind::PolyData, {}));
  const fs::path parallel = folder.write("model.pvtu", parallel_grid({"poly.vtp"}));
  auto document = import_vtk_file(parallel);
  ASSERT_TRUE(document);
  // The requested kind agrees with the data set, but the file behind the piece holds poly data, so
  // the mismatch appears only after loading it.
  auto mismatch = model::piece_data_from_data_set<model::UnstructuredGridPiece>(document->data, parallel);
  EXPECT_EQ(text(mismatch.error()), "Piece type doesn't match data set type");
  // Here the requested kind fits the piece file but not the data set, and that is refused with the
  // same message.
  auto wrong_kind = model::piece_data_from_data_set<model::PolyDataPiece>(document->data, parallel);
  EXPECT_EQ(text(wrong_kind.error()), "Piece type doesn't match data set type");
  // The right kind without any pieces has a message of its own, and no path is needed to reach it.
  auto empty = model::piece_data_from_data_set<model::UnstructuredGridPiece>(
      model::DataSet{model::DataSet::UnstructuredGrid{}}, std::nullopt);
  EXPECT_EQ(text(empty.error()), "Missing piece data");
  // A field matches no piece type, so it is reported as a mismatch and not as a missing piece.
  auto field = model::piece_data_from_data_set<model::ImageDataPiece>(model::DataSet{model::DataSet::Field{}}, std::nullopt);
  EXPECT_EQ(text(field.error()), "Piece type doesn't match data set type");
}

}  // namespace
}  // namespace vav_id::testing

namespace vav_id::testing {
namespace {

// Files written by VTK's own XML writers in every layout and compressor read
// into the document of the ascii file. A full last block is among them.
TEST(VtkFile, ReadsWhatVtkWrites) {
  // The install script installs python3-vtk9: a machine without it fails here.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import vtk' >/dev/null 2>&1"), 0) << "python3-vtk9 is not installed";
  Folder folder;
  // The script's path comes from the build as a string macro, and the folder is its only argument.
  // It must leave one file per name, layout and compressor there, named as the loops below put
  // them together.
  const std::string command = std::string("/usr/bin/python3 ") + VAV_ID_VTK9_XML_WRITER + " " + folder.path().native();
  ASSERT_EQ(std::system(command.c_str()), 0);
  for (const char* name : {"image", "grid"}) {
    const std::string extension = std::string(name) == "image" ? ".vti" : ".vtu";
    // The uncompressed ascii file is the yardstick for the other layouts and compressors of the
    // same mesh.
    auto reference = import_vtk_file(folder.path() / (std::string(name) + "_ascii_none" + extension));
    ASSERT_TRUE(reference) << display(reference.error());
    for (const char* layout : {"ascii", "binary", "appended"}) {
      for (const char* compressor : {"none", "zlib", "lz4", "lzma"}) {
        const std::string file = std::string(name) + "_" + layout + "_" + compressor + extension;
        auto document = import_vtk_file(folder.path() / file);
        ASSERT_TRUE(document) << file << ": " << display(document.error());
        // Version and path may differ from file to file, so they are set to the reference's values
        // before the whole documents are compared.
        document->version = reference->version;
        document->file_path = reference->file_path;
        EXPECT_EQ(*document, *reference) << file;
      }
    }
  }
  auto image = import_vtk_file(folder.path() / "image_binary_zlib.vti");
  ASSERT_TRUE(image);
  const auto& piece = piece_of<model::DataSet::ImageData>(*image);
  // Fixed values guard against a fault that would affect the reference and the other files alike,
  // which the comparisons above can't notice.
  EXPECT_EQ(array_at(piece.data.point, 0).data.as<float>()->at(96), 48.0f);
  // One value per cell: 31 by 15 by 15 cells, as a grid of 32 by 16 by 16 points has, make 6975.
  EXPECT_EQ(array_at(piece.data.cell, 0).data.size(), 31u * 15u * 15u);
}

}  // namespace
}  // namespace vav_id::testing
