#pragma once
// Reading a VTK XML document into its root record, and the value readers the
// records share. Appended data is never parsed as XML: the document is cut at
// its AppendedData element and the block's text is taken as it stands.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vav_id/model/document.hpp"
#include "vav_id/xml/error.hpp"
#include "vav_id/xml/records.hpp"

namespace vav_id::xml {

// Reads the document's root element as a VTKFile, whatever its name; nothing
// behind the root is read. The first fault ends the read.
std::expected<VTKFile, DeserializeError> read_vtk_file_record(std::span<const std::uint8_t> bytes);
// The same, with the appended data's text left in `bytes` (AppendedData::data
// points into them), which must outlive the record.
std::expected<VTKFile, DeserializeError> read_vtk_file_record_borrowing(std::span<const std::uint8_t> bytes);

// Value readers. The failing ones give the record-level message.
DataSetType data_set_type_text_match(std::string_view text) noexcept;
std::expected<model::ByteOrder, std::string> byte_order_text_match(std::string_view text);
XmlScalarType xml_scalar_type_text_match(std::string_view text) noexcept;
model::Compressor compressor_text_match(std::string_view text) noexcept;
std::expected<DataArrayFormat, std::string> data_array_format_text_match(std::string_view text);
std::expected<AppendedEncoding, std::string> appended_encoding_text_match(std::string_view text);
// "major.minor"; parts after the second are not read.
std::expected<model::VtkVersion, std::string> parse_version_text(std::string_view text);
// Six signed 32-bit integers separated by ASCII white space.
std::expected<ExtentText, std::string> parse_extent(std::string_view text);
// An unsigned 32-bit count, XML blanks around it allowed.
std::expected<std::uint32_t, std::string> unsigned_field_value(std::string_view text);
// Three 32-bit floats separated by Unicode white space.
std::expected<std::array<float, 3>, std::string> parse_vector3(std::string_view text);
// A range value: nothing for the empty text.
std::expected<std::optional<double>, std::string> float_from_attribute_text(std::string_view text);

// Bytes per value of an element type.
std::size_t xml_scalar_type_size(XmlScalarType type) noexcept;

}  // namespace vav_id::xml
