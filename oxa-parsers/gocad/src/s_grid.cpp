/*
 * Reads a structured grid whose text header names binary companion files, and streams it into a
 * geometry sink. The header is parsed buffer by buffer into one owned SGridHeader; property,
 * region flag, node flag and point files are then opened before the sink is started. After that a
 * single SGridWriter receives the data in a fixed order: region flags, split nodes, split faces,
 * node flags, points, properties. Broken face sets, wrong node counts and wrong point or node flag
 * file sizes thus fail before the sink has seen anything, while a read error can still stop the
 * run midway.
 */
#include "oxa/parsers/gocad/s_grid.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "oxa/geometry/error.hpp"
#include "oxa/geometry/s_grid_records.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/gocad/geom_info.hpp"
#include "oxa/parsers/gocad/grid.hpp"

namespace oxa::parsers::gocad {
namespace {

using helper::Result;

constexpr std::string_view kTarget = "oxa_parsers::gocad";
// Upper limit on nu * nv * nw, checked before a companion file is opened. Under it the largest
// point file size computed below, 2400000000 * 24 bytes, is about 5.8e10 and fits easily in 64
// bits.
constexpr std::uint64_t kMaxNodes = 2400000000ULL;

std::unexpected<helper::Report> error(std::string text) { return std::unexpected(helper::Report::msg(std::move(text))); }
std::unexpected<helper::Report> invalid_sgrid(std::string text) {
  return geometry::fail(geometry::geometry_error::InvalidSGrid{std::move(text)});
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Casting NaN or an out-of-range double to an integer is undefined behaviour, so those values are
// mapped first. The axis counts arrive as doubles: 10.9 gives 10, NaN gives 0 and 1e30 gives the
// maximum. A result of 0 then fails the check for counts below 1 in read_s_grid.
std::int64_t truncated_i64(double v) {
  if (std::isnan(v)) return 0;
  // As a double this literal rounds up to 2^63, the first value that no longer fits, so the
  // comparison has to include equality.
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Hands each (cell, face) pair of a face set's data text to `on_pair`, in
// text order; the first bad pair ends it with its error.
template <class OnPair>
Result<void> for_each_face_pair(std::string_view name, std::int64_t declared, std::string_view data, OnPair&& on_pair) {
  // The whole text is kept for the error message at the end, because `data` is cut shorter with
  // each token.
  const std::string_view all = data;
  // Holds the first token of a pair until its face token arrives. Line breaks count as blanks, so
  // a pair may be spread over two lines.
  std::optional<std::string_view> cell;
  while (!data.empty()) {
    std::size_t at = 0;
    while (at < data.size() && is_blank(data[at])) ++at;
    std::size_t end = at;
    while (end < data.size() && !is_blank(data[end])) ++end;
    // No token was found, so just blanks were left and the text is used up.
    if (end == at) break;
    const std::string_view token = data.substr(at, end - at);
    data = data.substr(end);
    if (!cell) {
      cell = token;
      continue;
    }
    const auto index = parse_int_value(*cell);
    if (!index) return fail(parser_error::InvalidSyntax{fmt::format("invalid cell index {} in split face {}", *cell, name)});
    // The index is passed on unsigned; without this check -1 would reach the writer as
    // 18446744073709551615.
    if (*index < 0) return invalid_sgrid(fmt::format("negative cell index {} in split face {}", *index, name));
    auto side = geometry::SplitFace::from_str(token);
    if (!side) return invalid_sgrid(side.error().message());
    if (auto done = on_pair(static_cast<std::uint64_t>(*index), *side); !done) return done;
    cell.reset();
  }
  // An odd number of tokens leaves a cell without a face, as 13 in "12 <face> 13". If the leftover
  // is not a number it is reported as a bad index, otherwise the set as a whole is quoted.
  if (cell) {
    if (!parse_int_value(*cell))
      return fail(parser_error::InvalidSyntax{fmt::format("invalid cell index {} in split face {}", *cell, name)});
    return error(fmt::format("Invalid Split Face:name={}, length={}, data={}", name, declared, all));
  }
  return {};
}

std::unexpected<helper::Report> face_name_not_utf8() {
  return error("The split face name is no valid UTF-8 sequence: invalid byte sequence");
}

// Copied out of the buffer and counted now, so a broken face set fails
// before anything is sent and every set is declared with its length.
Result<FaceSet> copy_face_set(const record::SplitFace& face) {
  // The name is checked first because the errors of the walk below format it into their text.
  if (!helper::is_valid_utf8(face.name)) return face_name_not_utf8();
  FaceSet set{std::string(face.name), face.count, face.sided, std::string(face.data), 0};
  // This is the same walk that read_split_faces makes later, with a callback that just counts.
  // `pairs` therefore equals the number of faces pushed afterwards, whatever length the file
  // declared, and text that passes here parses again there.
  auto counted = for_each_face_pair(set.name, set.declared_length, set.data, [&](std::uint64_t, geometry::SplitFace) {
    ++set.pairs;
    return Result<void>{};
  });
  if (!counted) return std::unexpected(std::move(counted.error()));
  return set;
}

// What the header says, owned, so the buffer may move on.
struct SGridHeader {
  explicit SGridHeader(ZAxisKind z) : info(GocadObjectType::SGrid), z_axis(z) {}
  GocadGeomInfo info;
  ZAxisKind z_axis;
  std::vector<GridPropertyHeader> properties;
  std::optional<std::string> points_file;
  // Nodes along the three axes as the header gives them, still doubles; read_s_grid turns them
  // into integers.
  std::optional<std::array<double, 3>> counts;
  // Chooses between points of three 8-byte and three 4-byte numbers, and so also the size the
  // point file must have.
  bool double_precision = false;
  // Kept as i, j, k because the grid bounds, which the linear index needs, may come later in the
  // header.
  std::vector<geometry::IjkSplitNode> split_nodes;
  std::vector<FaceSet> face_sets;
};

// Folds one batch of records into the header; read_header calls it once per parsed batch. The
// points file and the counts keep the first value found, while properties, split nodes and face
// sets add up over the batches. What must outlive the batch is copied here.
Result<void> take_chunk(std::span<const GocadRecord> records, SGridHeader& h) {
  if (!h.points_file) {
    // A batch without the entry is no failure yet, since a later one may bring it. read_s_grid
    // reports the absence once the header is complete.
    if (auto path = points_file_path(records)) h.points_file = std::move(*path);
  }
  if (!h.counts) {
    if (auto n = find_axis_entry(records, "AXIS_N", 3)) h.counts = *n;
  }
  for (const GocadRecord& r : records) {
    if (const auto* e = std::get_if<record::PropertyEntry>(&r); e && e->keyword == "BINARY_POINTS_IN_DOUBLE_PRECISION") {
      // Exactly one word, "1", selects doubles; other contents select floats. If the entry is
      // repeated, the last one counts.
      h.double_precision = e->words.size() == 1 && e->words[0] == "1";
    } else if (const auto* node = std::get_if<record::SplitNodeData>(&r)) {
      geometry::IjkSplitNode n;
      std::copy(std::begin(node->flags), std::end(node->flags), n.cells.begin());
      n.i = node->i, n.j = node->j, n.k = node->k;
      // z is still unscaled here, because the line that sets the scale may follow. read_s_grid
      // multiplies it in once the header is complete.
      n.position = node->point;
      h.split_nodes.push_back(n);
    } else if (const auto* face = std::get_if<record::SplitFace>(&r)) {
      auto set = copy_face_set(*face);
      if (!set) return std::unexpected(std::move(set.error()));
      h.face_sets.push_back(std::move(*set));
    } else {
      // Whatever is left is offered to both readers in turn: the one for general header data and
      // the one that collects the grid properties.
      if (auto done = apply_header_line(r, h.z_axis, h.info); !done) return done;
      if (auto done = parse_grid_property_header(r, h.properties); !done) return done;
    }
  }
  return {};
}

// Alternates between parsing what the buffer holds and refilling it until the header ends. The
// records refer to the buffer's bytes, so take_chunk has to run before the buffer is refilled.
Result<SGridHeader> read_header(ObjectReader& reader, ObjectBuffer& buffer, ZAxisKind z_axis) {
  SGridHeader h(z_axis);
  std::vector<GocadRecord> records;
  std::size_t size_factor = 8;
  // The first chunk came in with the start line, before this read began.
  std::size_t bytes_read = 0;
  OpenBlockScan block;
  for (;;) {
    auto parsed = parse_sgrid_header_records(buffer.view(), records);
    if (!parsed) return fail(to_parser_error(parsed.error()));
    helper::tracing::emit(helper::tracing::Level::Debug, kTarget,
                          fmt::format("Lines: {}, buffer len = {}, rem le = {}, bytes read = {}", records.size(),
                                      buffer.size(), parsed->rest.size(), bytes_read),
                          {});
    if (auto done = take_chunk(records, h); !done) return std::unexpected(std::move(done.error()));
    records.clear();
    // Has to be worked out before consume_to shortens the buffer. Equal sizes mean the parser
    // could not take even one record.
    const bool progress = parsed->rest.size() != buffer.size();
    buffer.consume_to(parsed->rest);
    if (parsed->ended) break;
    // When an open brace block stalled the parser, this reads on to its closing line. True means
    // the brace is now in the buffer, so parsing is tried again without a further refill.
    auto past = block.refill_past(reader, buffer, 0, size_factor);
    if (!past) return std::unexpected(std::move(past.error()));
    if (*past) continue;
    // The END test of the parser wants whitespace behind the word, so a file whose last three
    // bytes are END does not set `ended`. That one rest is accepted here, once no more bytes can
    // come.
    if (reader.exhausted()) {
      // Without its END the header may have lost any of its lines.
      if (buffer.view() == "END") break;
      return fail(parser_error::IncompleteFile{});
    }
    // Progress puts the window back to 8 units. Without it the pending record is longer than the
    // buffer, so the window grows by one until the record fits or refill refuses the size.
    size_factor = progress ? 8 : size_factor + 1;
    auto got = buffer.refill(reader, size_factor);
    if (!got) return std::unexpected(std::move(got.error()));
    bytes_read = *got;
  }
  return h;
}

// A companion file of fixed-size records that must hold exactly `count`.
Result<std::unique_ptr<InputFile>> open_records(const std::filesystem::path& root, const std::string& name,
                                                std::uint64_t record_size, std::uint64_t count,
                                                std::string_view corrupt, std::string_view what) {
  auto file = open_file_in_root(root, name);
  if (!file) return std::unexpected(std::move(file.error()));
  auto size = file_size(**file);
  if (!size) return std::unexpected(std::move(size.error()));
  // With 12-byte points and 1000 nodes the file must have 12000 bytes. 12004 bytes is no whole
  // number of records and counts as corrupt, while 12012 bytes holds 1001 points and is reported
  // as a mismatch with both numbers.
  if (*size % record_size != 0) return error(std::string(corrupt));
  if (*size / record_size != count)
    return error(fmt::format("{} size mismatch for the given sgrid: Expected {} {}, but got {} {}",
                             what == "points" ? "Point file" : "Node flags file", count, what, *size / record_size, what));
  return file;
}

// Decodes a big-endian number of 8 or 4 bytes on a little-endian host; the bytes 3F 80 00 00 give
// 1.0. Copying with memcpy lets `p` have any alignment, and a float is widened to double on
// return.
double load_be(const std::uint8_t* p, bool wide) {
  if (wide) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return std::bit_cast<double>(std::byteswap(v));
  }
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return std::bit_cast<float>(std::byteswap(v));
}

}  // namespace

// The first POINTS_FILE entry decides and its first word is the name; later entries are not looked
// at. The name is returned as an owned string, so it outlives the records.
Result<std::string> points_file_path(std::span<const GocadRecord> records) {
  for (const GocadRecord& r : records) {
    const auto* e = std::get_if<record::PropertyEntry>(&r);
    if (!e || e->keyword != "POINTS_FILE") continue;
    if (e->words.empty()) return error("No POINTS_FILE name provided");
    if (!helper::is_valid_utf8(e->words[0])) return error("Could not convert POINTS_FILE name to utf8");
    return std::string(e->words[0]);
  }
  return error("Points file not found");
}

// Second walk over a face set, this time pushing into the writer. `pairs` must already hold the
// true count, since it is handed over as the length of the set before the first face is pushed.
Result<void> read_split_faces(const FaceSet& s, geometry::SGridWriter& grid) {
  using helper::tracing::Level;
  if (helper::tracing::enabled(Level::Debug, kTarget))
    helper::tracing::emit(Level::Debug, kTarget, "parsing and inserting split face",
                          {{"name", s.name},
                           {"length", std::to_string(s.declared_length)},
                           {"data_length", std::to_string(s.data.size())}});
  // Checked again although copy_face_set did so, because this function can be called from outside
  // this file with a FaceSet built elsewhere.
  if (!helper::is_valid_utf8(s.name)) return face_name_not_utf8();
  auto set = grid.find_or_add_split_face(s.name, s.sided, s.pairs);
  if (!set) return std::unexpected(std::move(set.error()));
  // Asked once for the whole set rather than for each pair, as a set can be long.
  const bool trace = helper::tracing::enabled(Level::Trace, kTarget);
  return for_each_face_pair(s.name, s.declared_length, s.data, [&](std::uint64_t cell, geometry::SplitFace face) {
    if (auto done = grid.push_split_face(*set, cell, face); !done)
      return Result<void>(std::unexpected(std::move(done.error())));
    if (trace) helper::tracing::emit(Level::Trace, kTarget, fmt::format("Cell face: ({}, {})", cell, face.value));
    return Result<void>{};
  });
}

Result<void> read_s_grid(ObjectReader& reader, ObjectBuffer& buffer, std::span<const CrossParseRequest> requests,
                         ZAxisKind z_axis, const std::filesystem::path& root, GeometrySink& sink) {
  auto header = read_header(reader, buffer, z_axis);
  if (!header) return std::unexpected(std::move(header.error()));
  SGridHeader& h = *header;
  if (h.info.name.empty()) return error("No Header found");
  // An entry that take_chunk could not find in any batch shows up here, now that the whole header
  // has been read.
  if (!h.points_file || !h.counts) return error("No points file/AXIS_N found for SGrid");

  const std::int64_t nu = truncated_i64((*h.counts)[0]), nv = truncated_i64((*h.counts)[1]),
                     nw = truncated_i64((*h.counts)[2]);
  const geometry::GridBound bound{{0, 0, 0}, {nu, nv, nw}};
  const auto nodes = bound.node_count();
  // `nodes` is empty when no count could be formed, so it is tested before it is read. With every
  // axis at least 1, the subtractions for the cell count below cannot go negative.
  if (nu < 1 || nv < 1 || nw < 1 || !nodes || *nodes > kMaxNodes)
    return error("Unsupported sgrid with " + geometry::debug(bound));
  helper::tracing::emit(helper::tracing::Level::Debug, kTarget, "grid bounds " + geometry::debug(bound), {});
  helper::tracing::emit(helper::tracing::Level::Debug, kTarget, fmt::format("get theoretical cell count: {}", *nodes), {});
  // Checked before anything is sent.
  if (!h.info.prop_alignment) return error("SGrid header file should contain PROP_ALIGNMENT but it was not found.");
  const bool point_aligned = *h.info.prop_alignment == PropAlignment::Points;
  // 4 x 3 x 2 nodes make 24 nodes and 3 * 2 * 1 = 6 cells. A single layer of nodes, such as 10 x
  // 10 x 1, is allowed and has 0 cells.
  const std::uint64_t cells =
      static_cast<std::uint64_t>(nu - 1) * static_cast<std::uint64_t>(nv - 1) * static_cast<std::uint64_t>(nw - 1);
  const std::uint64_t values = point_aligned ? *nodes : cells;

  auto columns = make_grid_property_columns(h.properties, GocadObjectType::SGrid, h.info.prop_alignment, requests);
  if (!columns) return std::unexpected(std::move(columns.error()));
  // Collected now because `columns` is moved into the sink before the property values are read.
  std::vector<geometry::PropertyType> types;
  for (const auto& c : *columns) types.push_back(c.property.property_type());
  auto properties = open_grid_properties(h.properties, types, root, GocadObjectType::SGrid, values);
  if (!properties) return std::unexpected(std::move(properties.error()));

  // Both are set together or not at all: `flags` describes the regions when the grid is created,
  // and `flags_file` supplies their bits afterwards.
  std::optional<RegionFlagFile> flags_file;
  std::optional<geometry::RegionFlags> flags;
  if (h.info.has_regions()) {
    auto opened = open_region_flags(h.info, root, FlaggedElements{*nodes, cells});
    if (!opened) return std::unexpected(std::move(opened.error()));
    flags_file = std::move(*opened);
    auto described = region_flags_header(h.info);
    if (!described) return std::unexpected(std::move(described.error()));
    flags = std::move(*described);
  }
  std::unique_ptr<InputFile> node_flags;
  if (h.info.node_flags_file) {
    auto opened = open_records(root, *h.info.node_flags_file, 4, *nodes, "Corrupt node flags file.", "records");
    if (!opened) return std::unexpected(std::move(opened.error()));
    node_flags = std::move(*opened);
  }
  const std::size_t point_size = h.double_precision ? 24 : 12;
  auto points = open_records(root, *h.points_file, point_size, *nodes, "Corrupt point file.", "points");
  if (!points) return std::unexpected(std::move(points.error()));

  // Applied to split nodes and grid points alike; scaling just one of them would pull the split
  // nodes away from the grid they belong to.
  const double f = h.info.z_scale();
  std::vector<geometry::SplitNode> split_nodes;
  split_nodes.reserve(h.split_nodes.size());
  for (const geometry::IjkSplitNode& n : h.split_nodes) {
    auto linear = geometry::GridBound::linear_index(n, bound);
    if (!linear) return invalid_sgrid(fmt::format("the split node ({}, {}, {}) lies outside the grid", n.i, n.j, n.k));
    linear->position.z *= f;
    split_nodes.push_back(*linear);
  }
  // One set per name and sidedness; a second block of the same kind and
  // name would mix two sets into one.
  std::vector<geometry::SplitFaceDeclaration> declared;
  // Unsided sets come first, then sided ones. The loop that pushes the faces repeats this order
  // and has to be kept in step with it.
  for (bool sided : {false, true})
    for (const FaceSet& s : h.face_sets) {
      if (s.sided != sided) continue;
      for (const auto& d : declared)
        if (d.face_name == s.name && d.sided == sided)
          return invalid_sgrid(fmt::format("the face set {} is declared twice", s.name));
      // `s.pairs` is declared rather than the length from the file, and read_split_faces later
      // gives the same number to the writer.
      declared.push_back({s.name, s.pairs, sided});
    }

  const geometry::GocadPartView view{h.info.name, {}, h.info.origin, h.info.temporal_z};
  // First call on the sink. Checks that can be made without reading the binary contents belong
  // above this line.
  auto target = sink.start_geometry(view, std::move(*columns));
  if (!target) return std::unexpected(std::move(target.error()));
  auto part = (*target)->create_sgrid(bound, std::move(flags), node_flags != nullptr, declared, point_aligned, {},
                                      std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));
  geometry::SGridWriter& grid = **part;

  if (flags_file) {
    auto read = read_region_flags(*flags_file, [&](std::span<const std::uint8_t> chunk) {
      return grid.append_region_flags(chunk);
    });
    if (!read) return read;
  }
  for (const geometry::SplitNode& n : split_nodes)
    if (auto done = grid.push_split_node(n); !done) return std::unexpected(std::move(done.error()));
  // In the order they were declared, so both forms list them alike.
  for (bool sided : {false, true})
    for (const FaceSet& s : h.face_sets) {
      if (s.sided != sided) continue;
      if (auto done = read_split_faces(s, grid); !done) return done;
    }

  // One buffer serves node flags and points. It is sized by the points, which need at least 12
  // bytes a node against 4 for the flags, and is smaller than kGridChunk for a small grid.
  const std::size_t chunk_size = static_cast<std::size_t>(std::min<std::uint64_t>(kGridChunk, *nodes * point_size));
  const auto chunk = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
  if (node_flags) {
    // Rounded down to whole records, so none is split between two reads.
    const std::size_t want = chunk_size / 4 * 4;
    for (std::uint64_t left = *nodes * 4; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
      auto got = read_fully(*node_flags, chunk.get(), n);
      if (!got) return std::unexpected(std::move(got.error()));
      // The file size matched when it was opened, so a short read means that the file yields less
      // than it had promised.
      if (*got != n) return error("Corrupt node flags file.");
      for (std::size_t at = 0; at < n; at += 4)
        if (auto done = grid.push_node_flags(std::span<const std::uint8_t>(chunk.get() + at, 4)); !done)
          return std::unexpected(std::move(done.error()));
      left -= n;
    }
    node_flags.reset();
  }
  {
    // A buffer of 100 bytes with 24-byte points would be read 96 bytes at a time. The buffer must
    // hold at least one point, or `want` would be 0 and `left` would not shrink.
    const std::size_t want = chunk_size / point_size * point_size;
    const bool wide = h.double_precision;
    const std::size_t w = wide ? 8 : 4;
    std::uint64_t pushed = 0;
    for (std::uint64_t left = *nodes * point_size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
      auto got = read_fully(**points, chunk.get(), n);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got != n) return error("Corrupt point file.");
      for (std::size_t at = 0; at < n; at += point_size) {
        const std::uint8_t* p = chunk.get() + at;
        // x, y and z follow each other at offsets 0, 8, 16 or 0, 4, 8, and z alone takes the
        // scale.
        const geometry::Point point{load_be(p, wide), load_be(p + w, wide), load_be(p + 2 * w, wide) * f};
        if (auto done = grid.push_point(point); !done) return std::unexpected(std::move(done.error()));
        ++pushed;
      }
      left -= n;
    }
    if (pushed != *nodes)
      return error(fmt::format("Point file size mismatch for the given sgrid: Expected {} points, but got {} points",
                               *nodes, pushed));
  }
  // Property values come last, after the points they are attached to have been pushed.
  return read_grid_properties(*properties, grid);
}

}  // namespace oxa::parsers::gocad
