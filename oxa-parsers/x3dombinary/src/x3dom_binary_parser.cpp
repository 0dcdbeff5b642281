/*
 * Turns one set of buffer files into a single coloured TIN in a `GeometrySink`. `parse` derives
 * the names from the coordinate file's name, opens the buffers and settles the colour before the
 * geometry starts, because the colour is an attribute of its description. It then streams the
 * vertices and after them the triangles in blocks, so neither buffer is held in memory whole.
 * Vertices must come first: their count bounds each triangle index.
 */
#include "oxa/parsers/x3dombinary/x3dom_binary_parser.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::parsers {
namespace {

namespace tracing = helper::tracing;

constexpr std::size_t kVertexSize = 12;
constexpr std::size_t kColorSize = 16;
// Whole records of every size in one read.
constexpr std::size_t kBlockSize = 4096 * 12;

// Resumes after each hit in `text`, so inserted text is never searched again. An empty `from`
// returns early because it would be found at `at` each time and the loop would not advance.
// "coords/mesh.coord" with "coord" to "indexes" becomes "indexess/mesh.indexes".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(text);
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// Copies through `memcpy` because `p` points into a byte buffer with no promised alignment for
// `T`. `T` has to be an integer, as `std::byteswap` takes nothing else; floats therefore go
// through `load_f32`.
template <class T>
T load_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
float load_f32(const char* p) { return std::bit_cast<float>(load_le<std::uint32_t>(p)); }

helper::Report short_read() { return helper::Report::msg("failed to fill whole buffer"); }

// Hands every whole record of `in` to `on_record`; a partial record at the
// end is dropped, as a buffer file has no count of its own.
template <class OnRecord>
helper::Result<void> for_each_record(InputFile& in, std::size_t record_size, OnRecord&& on_record) {
  std::vector<char> block(kBlockSize);
  // A read that comes up short puts the stream in a failed state, which ends the loop after its
  // whole records are handed out. Other reads fill all 49152 bytes, a multiple of the 12 and 6
  // byte records `parse` uses, so no record straddles two blocks.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    for (std::size_t at = 0; at + record_size <= got; at += record_size) {
      if (auto r = on_record(block.data() + at); !r) return r;
    }
  }
  // The loop ends the same way at the end of the file and on a failed read, so the two are told
  // apart here. Records read before the failure have already been passed on.
  if (in.read_error())
    return std::unexpected(helper::Report::from(IoError{in.read_error()}));
  return {};
}

}  // namespace

X3domBinaryParser default_x3dom_buffer_names() {
  X3domBinaryParser p;
  p.coord_buffer = "coord";
  p.indexes_buffer = "indexes";
  p.color_buffer = "color_intern";
  p.u16_indices = false;
  return p;
}

namespace x3dombinary {

BufferFiles buffer_files(std::string_view file_name, const X3domBinaryParser& names) {
  return BufferFiles{std::string(file_name), replace_all(file_name, names.coord_buffer, names.indexes_buffer),
                     replace_all(file_name, names.coord_buffer, names.color_buffer),
                     replace_all(file_name, "." + names.coord_buffer, "")};
}

helper::Result<std::array<float, 4>> read_x3dom_color(std::istream& in) {
  char bytes[kColorSize];
  in.read(bytes, sizeof bytes);
  if (in.gcount() != static_cast<std::streamsize>(sizeof bytes)) return std::unexpected(short_read());
  // Alpha is stored last but returned first: 0.25, 0.5, 0.75, 1.0 comes back as 1.0, 0.25, 0.5,
  // 0.75.
  return std::array<float, 4>{load_f32(bytes + 12), load_f32(bytes), load_f32(bytes + 4), load_f32(bytes + 8)};
}

helper::Result<geometry::Point> read_x3dom_vertex(std::istream& in) {
  char bytes[kVertexSize];
  in.read(bytes, sizeof bytes);
  if (in.gcount() != static_cast<std::streamsize>(sizeof bytes)) return std::unexpected(short_read());
  return geometry::Point{load_f32(bytes), load_f32(bytes + 4), load_f32(bytes + 8)};
}

helper::Result<std::array<std::uint64_t, 3>> read_x3dom_triangle(std::istream& in, bool u16_indices) {
  char bytes[12];
  const std::size_t size = u16_indices ? 6 : 12;
  in.read(bytes, static_cast<std::streamsize>(size));
  if (in.gcount() != static_cast<std::streamsize>(size)) return std::unexpected(short_read());
  if (u16_indices)
    return std::array<std::uint64_t, 3>{load_le<std::uint16_t>(bytes), load_le<std::uint16_t>(bytes + 2),
                                        load_le<std::uint16_t>(bytes + 4)};
  return std::array<std::uint64_t, 3>{load_le<std::uint32_t>(bytes), load_le<std::uint32_t>(bytes + 4),
                                      load_le<std::uint32_t>(bytes + 8)};
}

}  // namespace x3dombinary

helper::Result<void> X3domBinaryParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                              GeometrySink& sink) const {
  tracing::Span span(tracing::Level::Info, "oxa_parsers::x3dombinary", "parse_file");
  const x3dombinary::BufferFiles files = x3dombinary::buffer_files(file_name, *this);
  auto coordinates = open_file_in_root(root, files.coordinates);
  if (!coordinates) return std::unexpected(std::move(coordinates.error()));
  auto indices = open_file_in_root(root, files.indices);
  if (!indices) return std::unexpected(std::move(indices.error()));
  // Alpha first, as in `read_x3dom_color`: opaque green, kept when the colour file cannot be
  // opened. A file that opens but holds less than 16 bytes fails the parse instead.
  geometry::Color color{1.0f, 0.0f, 1.0f, 0.0f};
  if (auto color_file = open_file_in_root(root, files.color)) {
    auto argb = x3dombinary::read_x3dom_color(**color_file);
    if (!argb) return std::unexpected(std::move(argb.error()));
    color = geometry::Color{(*argb)[0], (*argb)[1], (*argb)[2], (*argb)[3]};
  }

  geometry::GeometryDescription description;
  description.name = "Tin-Metadata";
  description.attributes.emplace_back(geometry::feature_attribute_key::Color{},
                                      geometry::feature_attribute_value::Color{color});
  // From here on an error can reach the caller after the sink has already received part of the
  // geometry.
  auto collection = sink.start_geometry(std::move(description), {});
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto tin = (*collection)->create_tin({}, std::nullopt);
  if (!tin) return std::unexpected(std::move(tin.error()));
  geometry::TinWriter& part = **tin;

  std::uint64_t vertices = 0;
  auto read_vertices = for_each_record(**coordinates, kVertexSize, [&](const char* p) -> helper::Result<void> {
    auto pushed = part.push_vertex(geometry::Point{load_f32(p), load_f32(p + 4), load_f32(p + 8)});
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    ++vertices;
    return {};
  });
  if (!read_vertices) return read_vertices;
  // Before the triangles, so that their index check cannot hide this.
  if (vertices < 3)
    return std::unexpected(
        helper::Report::msg(fmt::format("X3DOM binary does not contain enough vertices ({}<3).", vertices)));

  std::uint64_t triangles = 0;
  const std::size_t triangle_size = u16_indices ? 6 : 12;
  auto read_triangles = for_each_record(**indices, triangle_size, [&](const char* p) -> helper::Result<void> {
    std::array<std::uint64_t, 3> t{};
    for (std::size_t c = 0; c < 3; ++c) {
      t[c] = u16_indices ? load_le<std::uint16_t>(p + 2 * c) : load_le<std::uint32_t>(p + 4 * c);
      // `vertices` is final by now. With 4 vertices the indices 0 to 3 pass, and 4 is refused
      // before its triangle reaches the sink. `triangles` counts those pushed so far, so the
      // message numbers them from zero.
      if (t[c] >= vertices)
        return std::unexpected(helper::Report::msg(fmt::format(
            "X3DOM binary triangle {} refers to vertex {}, but there are only {} vertices.", triangles, t[c], vertices)));
    }
    auto pushed = part.push_triangle(t[0], t[1], t[2]);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    ++triangles;
    return {};
  });
  if (!read_triangles) return read_triangles;
  // Also reached when the index buffer has bytes but fewer than one record.
  if (triangles == 0) return std::unexpected(helper::Report::msg("X3DOM binary does not contain any triangles."));
  return {};
}

}  // namespace oxa::parsers
