/*
 * Builds the VTK XML files that the tests read, from one small fixed mesh and a style that sets
 * layout, compressor, header width and byte order. write_mesh puts together the body for a mesh
 * kind, passing each array through a Writer, which returns the array's element and, for the
 * appended layout, collects the data on the side. The root element is added last, because it has
 * to contain everything collected by then. Binary data goes from doubles to typed bytes, then
 * through optional block compression with a size header, and finally to Base64. The expected
 * values in the tests are tied to the numbers written here.
 */
#include "xml_writer.hpp"

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace vav_id::testing {
namespace {

using xml::XmlScalarType;

// The enumerator's value is the index, so the table has to follow the order of the enumeration.
std::string_view type_name(XmlScalarType type) {
  constexpr std::string_view kNames[] = {"Int8",  "UInt8", "Int16",  "UInt16",  "Int32",
                                         "UInt32", "Int64", "UInt64", "Float32", "Float64"};
  return kNames[static_cast<std::size_t>(type)];
}

// Takes the value's bytes as the host stores them and reverses them for a big-endian file, which
// presumes a little-endian host. The 32-bit value 2 becomes 02 00 00 00, or 00 00 00 02 when
// reversed.
template <class T>
void put(std::string& out, T value, model::ByteOrder order) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  if (order == model::ByteOrder::BigEndian) std::reverse(bytes, bytes + sizeof(T));
  out.append(bytes, sizeof(T));
}

// Header words are 8 bytes for UInt64 and 4 for any other type; in the latter case the value has
// to fit into 32 bits.
void put_word(std::string& out, std::uint64_t value, XmlScalarType header, model::ByteOrder order) {
  if (header == XmlScalarType::UInt64) put<std::uint64_t>(out, value, order);
  else put<std::uint32_t>(out, static_cast<std::uint32_t>(value), order);
}


std::string_view compressor_text(model::Compressor c) {
  switch (c) {
    case model::Compressor::ZLib: return "vtkZLibDataCompressor";
    case model::Compressor::LZ4: return "vtkLZ4DataCompressor";
    case model::Compressor::LZMA: return "vtkLZMADataCompressor";
    case model::Compressor::None: break;
  }
  return "";
}

// Seventeen significant digits are enough for a double to read back as the same double. Integer
// types go through long long, so they print as plain numbers without an exponent, and UInt8 does
// not come out as a character. A line break replaces the blank before every sixth value.
std::string ascii_values(const ArrayText& a) {
  std::ostringstream out;
  out << std::setprecision(17);
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    if (i > 0) out << (i % 6 == 0 ? "\n          " : " ");
    if (a.type == XmlScalarType::Float32 || a.type == XmlScalarType::Float64) out << a.values[i];
    else out << static_cast<long long>(a.values[i]);
  }
  return out.str();
}

// Turns arrays into elements and, for the appended layout, gathers their data in appended_. One
// Writer serves one file: the arrays come first, root last.
class Writer {
 public:
  explicit Writer(const XmlStyle& style) : style_(style) {}

  std::string array(const ArrayText& a) {
    std::string out = "<DataArray type=\"" + std::string(type_name(a.type)) + "\" Name=\"" + a.name + "\"";
    if (a.components != 1) out += " NumberOfComponents=\"" + std::to_string(a.components) + "\"";
    switch (style_.layout) {
      case Layout::Ascii: return out + " format=\"ascii\">\n          " + ascii_values(a) + "\n        </DataArray>\n";
      case Layout::Binary: return out + " format=\"binary\">\n          " + binary_text(a, style_) + "\n        </DataArray>\n";
      case Layout::Appended:
        // The offset is the length gathered so far, counted in Base64 characters, so it must be
        // taken before the data is added. If the first array is 96 plain bytes behind a 4-byte
        // header, it takes 136 characters and the next array starts at 136.
        out += " format=\"appended\" offset=\"" + std::to_string(appended_.size()) + "\"/>\n";
        appended_ += binary_text(a, style_);
        return out;
    }
    return out;
  }

  std::string root(std::string_view type, std::string_view body) const {
    std::string out = "<?xml version=\"1.0\"?>\n<VTKFile type=\"" + std::string(type) +
                      "\" version=\"1.0\" byte_order=\"" +
                      (style_.byte_order == model::ByteOrder::LittleEndian ? "LittleEndian" : "BigEndian") +
                      "\" header_type=\"" + std::string(type_name(style_.header_type)) + "\"";
    // An uncompressed file carries no compressor attribute at all.
    if (style_.compressor != model::Compressor::None)
      out += " compressor=\"" + std::string(compressor_text(style_.compressor)) + "\"";
    out += ">\n";
    out += body;
    // The underscore marks where the data begins; offsets count from the character after it.
    if (style_.layout == Layout::Appended) out += "  <AppendedData encoding=\"base64\">\n   _" + appended_ + "\n  </AppendedData>\n";
    return out + "</VTKFile>\n";
  }

 private:
  XmlStyle style_;
  std::string appended_;
};

// The mesh: 3 × 2 × 2 points, two hexahedra.
constexpr int kNx = 3, kNy = 2, kNz = 2;

// x runs fastest, then y, then z, the order that point_id numbers. The steps of 0.5, 0.25 and 2
// are exact in a float, so nothing is lost when they are stored as Float32.
std::vector<double> point_coordinates() {
  std::vector<double> out;
  for (int k = 0; k < kNz; ++k)
    for (int j = 0; j < kNy; ++j)
      for (int i = 0; i < kNx; ++i) {
        out.push_back(0.5 * i);
        out.push_back(0.25 * j);
        out.push_back(2.0 * k);
      }
  return out;
}

// Numbers the points with x fastest: (1, 1, 1) is 1 + 3 * (1 + 2 * 1) = 10.
int point_id(int i, int j, int k) { return i + kNx * (j + kNy * k); }

// Writes two point arrays for the 12 points and two cell arrays of the given length, which must
// match the cell count that the piece declares or its extent implies.
std::string point_and_cell_data(Writer& w, std::size_t cells) {
  ArrayText temperature{"temperature", XmlScalarType::Float64, 1, {}};
  ArrayText velocity{"velocity", XmlScalarType::Float32, 3, {}};
  for (int p = 0; p < kNx * kNy * kNz; ++p) {
    // Steps of an eighth are exact in binary, so the ascii and binary forms hold identical values.
    temperature.values.push_back(273.5 + p * 0.125);
    velocity.values.insert(velocity.values.end(), {p * 1.0, -p * 0.5, 0.75});
  }
  ArrayText id{"cell_id", XmlScalarType::Int32, 1, {}};
  ArrayText flag{"flag", XmlScalarType::UInt8, 1, {}};
  for (std::size_t c = 0; c < cells; ++c) {
    // Starts below zero so that signed storage is exercised: the first cells get -100 and -99.
    id.values.push_back(-100.0 + static_cast<double>(c));
    flag.values.push_back(static_cast<double>(c % 2));
  }
  // C++ does not fix the order in which the two array calls in this expression run. Each call
  // takes its own offset as it adds its data, so the offsets match in either order.
  std::string out = "      <PointData Scalars=\"temperature\" Vectors=\"velocity\">\n        " + w.array(temperature) +
                    "        " + w.array(velocity) + "      </PointData>\n";
  out += "      <CellData Scalars=\"cell_id\">\n        " + w.array(id) + "        " + w.array(flag) +
         "      </CellData>\n";
  return out;
}

std::string points(Writer& w) {
  return "      <Points>\n        " + w.array({"Points", XmlScalarType::Float32, 3, point_coordinates()}) +
         "      </Points>\n";
}

}  // namespace

// Compresses one block by itself, so a reader can unpack it knowing just its compressed size. Each
// compressor gets a buffer for the worst case, which is then cut to the bytes written.
std::string compress_block(std::string_view block, model::Compressor compressor) {
  std::string out;
  switch (compressor) {
    case model::Compressor::ZLib: {
      // On entry to compress2 the size is the room available, on return the bytes used.
      uLongf size = compressBound(block.size());
      out.resize(size);
      compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(block.data()),
                block.size(), 6);
      out.resize(size);
      break;
    }
    case model::Compressor::LZ4: {
      // The result is a bare LZ4 block without a frame, so it does not record its own length; the
      // sizes have to come from the array header.
      out.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(block.size()))));
      const int n = LZ4_compress_default(block.data(), out.data(), static_cast<int>(block.size()),
                                         static_cast<int>(out.size()));
      out.resize(static_cast<std::size_t>(n));
      break;
    }
    case model::Compressor::LZMA: {
      // One encoder, set up again per block: liblzma then keeps its tables
      // instead of mapping megabytes anew for each of the damage tests'
      // many files. The fastest preset keeps the dictionary at 256 KiB.
      struct Encoder {
        lzma_stream s = LZMA_STREAM_INIT;
        // Runs when the thread ends and frees what the encoder kept between blocks.
        ~Encoder() { lzma_end(&s); }
      };
      thread_local Encoder encoder;
      if (lzma_easy_encoder(&encoder.s, 0, LZMA_CHECK_CRC64) != LZMA_OK)
        throw std::runtime_error("xz encoder refused its preset");
      // Half as much again and 1 KiB on top leave room for the xz container around tiny blocks: 32
      // bytes get a buffer of 1072.
      out.resize(block.size() + block.size() / 2 + 1024);
      encoder.s.next_in = reinterpret_cast<const std::uint8_t*>(block.data());
      encoder.s.avail_in = block.size();
      encoder.s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
      encoder.s.avail_out = out.size();
      // All input is offered in one call, so anything but the end of the stream means that the
      // output did not fit or the encoder failed.
      if (lzma_code(&encoder.s, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("xz block did not fit");
      // avail_out now holds the unused room, and what remains after taking it off is the finished
      // stream.
      out.resize(out.size() - encoder.s.avail_out);
      break;
    }
    case model::Compressor::None: out = block; break;
  }
  return out;
}

std::string_view extension_of(MeshKind kind) {
  switch (kind) {
    case MeshKind::ImageData: return "vti";
    case MeshKind::StructuredGrid: return "vts";
    case MeshKind::RectilinearGrid: return "vtr";
    case MeshKind::UnstructuredGrid: return "vtu";
    case MeshKind::PolyData: return "vtp";
  }
  return "vtu";
}

// Converts each double to the array's type, so values must lie in its range, and whole numbers
// above 2^53 may already have been rounded. As a little-endian Int32, -100 becomes 9C FF FF FF.
std::string element_bytes(const ArrayText& a, model::ByteOrder order) {
  std::string out;
  for (double v : a.values) {
    switch (a.type) {
      case XmlScalarType::Int8: put(out, static_cast<std::int8_t>(v), order); break;
      case XmlScalarType::UInt8: put(out, static_cast<std::uint8_t>(v), order); break;
      case XmlScalarType::Int16: put(out, static_cast<std::int16_t>(v), order); break;
      case XmlScalarType::UInt16: put(out, static_cast<std::uint16_t>(v), order); break;
      case XmlScalarType::Int32: put(out, static_cast<std::int32_t>(v), order); break;
      case XmlScalarType::UInt32: put(out, static_cast<std::uint32_t>(v), order); break;
      case XmlScalarType::Int64: put(out, static_cast<std::int64_t>(v), order); break;
      case XmlScalarType::UInt64: put(out, static_cast<std::uint64_t>(v), order); break;
      case XmlScalarType::Float32: put(out, static_cast<float>(v), order); break;
      case XmlScalarType::Float64: put(out, v, order); break;
    }
  }
  return out;
}

// Packs three bytes into 24 bits and emits them as four 6-bit characters, with '=' for missing
// input bytes. The four bytes 60 00 00 00 give "YAAA" and then "AA==". Empty input gives empty
// text.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned byte matters where char is signed: a byte of FF would otherwise
    // extend into the upper bits and spoil the whole group.
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string binary_text(const ArrayText& a, const XmlStyle& style) {
  const std::string data = element_bytes(a, style.byte_order);
  std::string header;
  if (style.compressor == model::Compressor::None) {
    // Without compression the header is one word, the data size in bytes, encoded in the same
    // Base64 run as the data.
    put_word(header, data.size(), style.header_type, style.byte_order);
    return base64(header + data);
  }
  // Full blocks, then a partial one; a size that fills its blocks exactly
  // has no partial block and a last-block size of 0.
  const std::size_t blocks = (data.size() + style.block_size - 1) / style.block_size;
  std::string compressed;
  std::vector<std::size_t> sizes;
  for (std::size_t b = 0; b < blocks; ++b) {
    // substr stops at the end of the data, which makes the last block short when the size is not a
    // multiple.
    const std::string part = compress_block(std::string_view(data).substr(b * style.block_size, style.block_size),
                                      style.compressor);
    sizes.push_back(part.size());
    compressed += part;
  }
  // The words follow in a fixed order: block count, block size, last-block size, then one
  // compressed size per block. They can be written only after all blocks are compressed.
  put_word(header, blocks, style.header_type, style.byte_order);
  put_word(header, style.block_size, style.header_type, style.byte_order);
  // For 40000 bytes and blocks of 32768 this is 7232.
  put_word(header, data.size() % style.block_size, style.header_type, style.byte_order);
  for (std::size_t s : sizes) put_word(header, s, style.header_type, style.byte_order);
  // Header and blocks are two separate Base64 runs, each with its own padding, so the header can
  // be decoded before the sizes of the blocks are known. The blocks share a single run.
  return base64(header) + base64(compressed);
}

// Builds the body first and wraps it afterwards. Calling root inside the expression for the body
// would risk copying the appended data before all arrays had been added.
std::string write_mesh(MeshKind kind, const XmlStyle& style) {
  Writer w(style);
  std::string body;
  switch (kind) {
    case MeshKind::ImageData:
      // Extents are inclusive point indices: 0 2 0 1 0 1 means 3 by 2 by 2 points and therefore 2
      // by 1 by 1 cells.
      body = "  <ImageData WholeExtent=\"0 2 0 1 0 1\" Origin=\"1 2 3\" Spacing=\"0.5 0.25 2\">\n"
             "    <Piece Extent=\"0 2 0 1 0 1\">\n" +
             point_and_cell_data(w, 2) + "    </Piece>\n  </ImageData>\n";
      return w.root("ImageData", body);
    case MeshKind::StructuredGrid:
      body = "  <StructuredGrid WholeExtent=\"0 2 0 1 0 1\">\n    <Piece Extent=\"0 2 0 1 0 1\">\n" +
             point_and_cell_data(w, 2) + points(w) + "    </Piece>\n  </StructuredGrid>\n";
      return w.root("StructuredGrid", body);
    case MeshKind::RectilinearGrid: {
      const std::string data = point_and_cell_data(w, 2);
      // The three coordinate arrays repeat the steps of point_coordinates, one axis each, with as
      // many values as there are points along it: 3, 2 and 2.
      body = "  <RectilinearGrid WholeExtent=\"0 2 0 1 0 1\">\n    <Piece Extent=\"0 2 0 1 0 1\">\n" + data +
             "      <Coordinates>\n        " + w.array({"x", XmlScalarType::Float64, 1, {0, 0.5, 1}}) + "        " +
             w.array({"y", XmlScalarType::Float64, 1, {0, 0.25}}) + "        " +
             w.array({"z", XmlScalarType::Float64, 1, {0, 2}}) +
             "      </Coordinates>\n    </Piece>\n  </RectilinearGrid>\n";
      return w.root("RectilinearGrid", body);
    }
    case MeshKind::UnstructuredGrid: {
      ArrayText connectivity{"connectivity", XmlScalarType::Int64, 1, {}};
      for (int c = 0; c < 2; ++c) {
        // The corners go round the lower face and then round the upper one in the same direction,
        // as VTK orders a hexahedron. Cell 0 gets points 0 1 4 3 6 7 10 9; adding c to i moves
        // cell 1 one step along x, to 1 2 5 4 7 8 11 10.
        for (auto [i, j, k] : {std::array{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1},
                              {0, 1, 1}})
          connectivity.values.push_back(point_id(i + c, j, k));
      }
      // Offsets 8 and 16 are the ends of the two cells in the connectivity, and type 12 is VTK's
      // hexahedron.
      body = "  <UnstructuredGrid>\n    <Piece NumberOfPoints=\"12\" NumberOfCells=\"2\">\n" +
             point_and_cell_data(w, 2) + points(w) + "      <Cells>\n        " + w.array(connectivity) + "        " +
             w.array({"offsets", XmlScalarType::Int64, 1, {8, 16}}) + "        " +
             w.array({"types", XmlScalarType::UInt8, 1, {12, 12}}) +
             "      </Cells>\n    </Piece>\n  </UnstructuredGrid>\n";
      return w.root("UnstructuredGrid", body);
    }
    case MeshKind::PolyData:
      // One vertex, one line and two quads make the four cells that the cell arrays are sized for.
      // Each group has its own connectivity and offsets, and the vertex group uses Int32 where the
      // others use Int64, so both widths are read.
      body = "  <PolyData>\n    <Piece NumberOfPoints=\"12\" NumberOfVerts=\"1\" NumberOfLines=\"1\" "
             "NumberOfStrips=\"0\" NumberOfPolys=\"2\">\n" +
             point_and_cell_data(w, 4) + points(w) + "      <Verts>\n        " +
             w.array({"connectivity", XmlScalarType::Int32, 1, {11}}) + "        " +
             w.array({"offsets", XmlScalarType::Int32, 1, {1}}) + "      </Verts>\n      <Lines>\n        " +
             w.array({"connectivity", XmlScalarType::Int64, 1, {0, 6}}) + "        " +
             w.array({"offsets", XmlScalarType::Int64, 1, {2}}) + "      </Lines>\n      <Polys>\n        " +
             w.array({"connectivity", XmlScalarType::Int64, 1, {0, 1, 4, 3, 1, 2, 5, 4}}) + "        " +
             w.array({"offsets", XmlScalarType::Int64, 1, {4, 8}}) + "      </Polys>\n    </Piece>\n  </PolyData>\n";
      return w.root("PolyData", body);
  }
  // Reached when the value is none of the enumerators, since each case above returns.
  throw std::logic_error("mesh kind");
}

}  // namespace vav_id::testing
