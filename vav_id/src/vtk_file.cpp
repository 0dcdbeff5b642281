/*
 * Chooses a reader by file extension and turns the bytes into a document. The extension vtk goes
 * to the legacy reader; the XML extensions name a data set kind and a serial or parallel form,
 * which must match the type the file itself declares. import_vtk_file settles the extension before
 * it opens anything, then passes the opened source to import_vtk_source, which shares xml_document
 * with parse_xml_file.
 */
#include "vav_id/vtk_file.hpp"

#include "vav_id/legacy_file.hpp"
#include "vav_id/xml/convert.hpp"
#include "vav_id/xml/reader.hpp"
#include "utf8.hpp"

namespace vav_id {
namespace {

std::span<const std::uint8_t> bytes_of(const ByteSource& source) { return source.bytes(); }

// Reads the record, compares types, then converts. Without an expected type the comparison is
// skipped, as for parse_xml_file, which has no file name to go by.
std::expected<model::VtkDocument, VtkError> xml_document(const ByteSource& source,
                                                         std::optional<XmlFileType> expected) {
  // The source outlives the record, which is converted here.
  auto record = xml::read_vtk_file_record_borrowing(bytes_of(source));
  if (!record) return std::unexpected(VtkError::XML{xml::XmlError::Deserialization{std::move(record.error())}});
  // Tested before the conversion, so a vtu file that declares PolyData fails here as a mismatch,
  // whatever else is wrong with its contents.
  if (expected && xml_file_type_of(record->data_set_type) != *expected)
    return std::unexpected(VtkError::XML{xml::XmlError::TypeExtensionMismatch{}});
  auto document = xml::vtk_file_to_document(std::move(*record));
  if (!document) return std::unexpected(VtkError::XML{std::move(document.error())});
  return std::move(*document);
}

}  // namespace

// Works on the text alone and takes both slashes as separators on every platform. Trailing
// separators are dropped first, so a/b.vtu/ gives vtu. Letter case is kept.
std::optional<std::string> file_extension(std::string_view path) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  while (!path.empty() && separator(path.back())) path.remove_suffix(1);
  std::size_t start = path.size();
  while (start > 0 && !separator(path[start - 1])) --start;
  const std::string_view name = path.substr(start);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // A drive alone ("C:") is no file name.
  if (start == 0 && name.size() == 2 && name[1] == ':') return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a name, not an extension, so .vtu has none, while a name ending in a dot
  // has an empty one, which is not the same as nullopt.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return std::string(extension);
}

// The match is exact and case-sensitive: VTU is not recognised.
std::optional<XmlFileType> xml_file_type_from_extension(std::string_view extension) {
  using K = XmlDataSetKind;
  constexpr std::array<std::pair<std::string_view, K>, 5> kKinds{{{"vti", K::ImageData},
                                                                   {"vtp", K::PolyData},
                                                                   {"vtr", K::RectilinearGrid},
                                                                   {"vts", K::StructuredGrid},
                                                                   {"vtu", K::UnstructuredGrid}}};
  for (const auto& [text, kind] : kKinds) {
    if (extension == text) return XmlFileType{kind, XmlForm::Serial};
    // The parallel form is the serial one with a p in front, so pvtu matches through its last
    // three letters. The size test comes first because front() needs a non-empty text.
    if (extension.size() == 4 && extension.front() == 'p' && extension.substr(1) == text)
      return XmlFileType{kind, XmlForm::Parallel};
  }
  return std::nullopt;
}

XmlFileType xml_file_type_of(xml::DataSetType type) {
  using T = xml::DataSetType;
  using K = XmlDataSetKind;
  switch (type) {
    case T::ImageData: return {K::ImageData, XmlForm::Serial};
    case T::PolyData: return {K::PolyData, XmlForm::Serial};
    case T::RectilinearGrid: return {K::RectilinearGrid, XmlForm::Serial};
    case T::StructuredGrid: return {K::StructuredGrid, XmlForm::Serial};
    case T::UnstructuredGrid: return {K::UnstructuredGrid, XmlForm::Serial};
    case T::PImageData: return {K::ImageData, XmlForm::Parallel};
    case T::PPolyData: return {K::PolyData, XmlForm::Parallel};
    case T::PRectilinearGrid: return {K::RectilinearGrid, XmlForm::Parallel};
    case T::PStructuredGrid: return {K::StructuredGrid, XmlForm::Parallel};
    case T::PUnstructuredGrid: return {K::UnstructuredGrid, XmlForm::Parallel};
  }
  // Reached only by a value that is none of the enumerators listed above.
  return {K::UnstructuredGrid, XmlForm::Serial};
}

std::expected<xml::VTKFile, xml::XmlError> read_vtk_xml_file(const std::filesystem::path& path) {
  auto source = ByteSource::open(path);
  if (!source) return std::unexpected(xml::XmlError::IO{std::move(source.error())});
  // The source is destroyed on return while the record goes to the caller, so the borrowing reader
  // used in xml_document would not do here.
  auto record = xml::read_vtk_file_record(source->bytes());
  if (!record) return std::unexpected(xml::XmlError::Deserialization{std::move(record.error())});
  return std::move(*record);
}

std::expected<model::VtkDocument, VtkError> parse_xml_file(ByteSource source) {
  const ByteSource held = std::move(source);
  return xml_document(held, std::nullopt);
}

// The name is never opened: it supplies the extension and, for XML, the path stored in the
// document.
std::expected<model::VtkDocument, VtkError> import_vtk_source(const std::filesystem::path& name, ByteSource source) {
  const ByteSource held = std::move(source);
  const auto extension = file_extension(name.native());
  if (!extension) return std::unexpected(VtkError::UnknownFileExtension{std::nullopt});
  // The parser gets a view of the bytes; held owns them until this call returns.
  if (*extension == "vtk") return parse_legacy_file(ByteSource::borrow(held.bytes()));
  const auto type = xml_file_type_from_extension(*extension);
  if (!type) return std::unexpected(VtkError::UnknownFileExtension{*extension});
  auto document = xml_document(held, type);
  if (!document) return document;
  document->file_path = name.native();
  return document;
}

// An unsupported extension is reported before the file is touched, so a missing file with such a
// name yields UnknownFileExtension, not an IO error.
std::expected<model::VtkDocument, VtkError> import_vtk_file(const std::filesystem::path& path) {
  const auto extension = file_extension(path.native());
  if (!extension) return std::unexpected(VtkError::UnknownFileExtension{std::nullopt});
  if (*extension == "vtk") return read_legacy_file(path);
  const auto type = xml_file_type_from_extension(*extension);
  if (!type) return std::unexpected(VtkError::UnknownFileExtension{*extension});
  auto source = ByteSource::open(path);
  if (!source) return std::unexpected(VtkError::XML{xml::XmlError::IO{std::move(source.error())}});
  // The extension is worked out again there, with the same result, since the path is the same.
  return import_vtk_source(path, std::move(*source));
}

}  // namespace vav_id
