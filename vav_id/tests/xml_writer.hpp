#pragma once
// Writes one small generated mesh as VTK XML files of every data-set kind, in
// ascii, inline binary or appended form, plain or block-compressed, the way
// VTK lays such files out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vav_id/model/document.hpp"
#include "vav_id/xml/records.hpp"

namespace vav_id::testing {

enum class Layout : std::uint8_t { Ascii, Binary, Appended };

struct XmlStyle {
  Layout layout = Layout::Ascii;
  model::Compressor compressor = model::Compressor::None;
  xml::XmlScalarType header_type = xml::XmlScalarType::UInt32;
  model::ByteOrder byte_order = model::ByteOrder::LittleEndian;
  std::size_t block_size = 64;  // bytes per compressed block
};

enum class MeshKind : std::uint8_t { ImageData, StructuredGrid, RectilinearGrid, UnstructuredGrid, PolyData };

// "vti", "vts", "vtr", "vtu", "vtp".
std::string_view extension_of(MeshKind kind);

// The generated mesh as a whole VTK XML document.
std::string write_mesh(MeshKind kind, const XmlStyle& style);

// One array as written by the writer.
struct ArrayText {
  std::string name;
  xml::XmlScalarType type;
  std::uint32_t components = 1;
  std::vector<double> values;
};

// One block compressed as the writer compresses it (zlib stream, raw LZ4
// block, xz stream of the fastest preset).
std::string compress_block(std::string_view block, model::Compressor compressor);

// The Base64 text of one binary array with its header, as written inline.
std::string binary_text(const ArrayText& array, const XmlStyle& style);
// The bytes of `values` as elements of `type` in `order`.
std::string element_bytes(const ArrayText& array, model::ByteOrder order);
std::string base64(std::string_view bytes);

}  // namespace vav_id::testing
