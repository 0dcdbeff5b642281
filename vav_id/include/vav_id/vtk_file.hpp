#pragma once
// The library's entries: a VTK file read by path or from an open source,
// legacy or XML, chosen by the file's extension.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vav_id/byte_source.hpp"
#include "vav_id/error.hpp"
#include "vav_id/model/document.hpp"
#include "vav_id/xml/error.hpp"
#include "vav_id/xml/records.hpp"

namespace vav_id {

// Reads `path`: "vtk" as a legacy file, the VTK XML extensions as XML files
// whose root type must agree with the extension. An XML document keeps the
// path as given.
std::expected<model::VtkDocument, VtkError> import_vtk_file(const std::filesystem::path& path);

// The same for bytes already opened; `name` is the file's path (its extension
// picks the reader, and an XML document keeps it).
std::expected<model::VtkDocument, VtkError> import_vtk_source(const std::filesystem::path& name, ByteSource source);

// Reads the source as a VTK XML file of any type; the document has no path.
std::expected<model::VtkDocument, VtkError> parse_xml_file(ByteSource source);

// Reads the root record of a VTK XML file; a file that cannot be opened is
// XmlError::IO, a document that cannot be read XmlError::Deserialization.
std::expected<xml::VTKFile, xml::XmlError> read_vtk_xml_file(const std::filesystem::path& path);

enum class XmlDataSetKind : std::uint8_t { ImageData, PolyData, RectilinearGrid, StructuredGrid, UnstructuredGrid };
enum class XmlForm : std::uint8_t { Serial, Parallel };
struct XmlFileType {
  XmlDataSetKind kind;
  XmlForm form;
  friend bool operator==(const XmlFileType&, const XmlFileType&) = default;
};

// "vti" .. "vtu" and "pvti" .. "pvtu", compared exactly.
std::optional<XmlFileType> xml_file_type_from_extension(std::string_view extension);
// What a root type names.
XmlFileType xml_file_type_of(xml::DataSetType type);

// The extension of the path's file name: nothing without a file name, for a
// name without a dot or with its only dot in front (".vtk"), and for one that
// is not UTF-8. Both "/" and "\" separate components.
std::optional<std::string> file_extension(std::string_view path);

}  // namespace vav_id
