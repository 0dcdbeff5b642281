#include "oxa/parsers/gocad/gocad_parser.hpp"

#include <fmt/format.h>

#include "oxa/geometry/error.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/gocad/geom_info.hpp"
#include "oxa/parsers/gocad/mesh.hpp"
#include "oxa/parsers/gocad/s_grid.hpp"
#include "oxa/parsers/gocad/stream.hpp"
#include "oxa/parsers/gocad/voxet.hpp"

namespace oxa::parsers::gocad {
namespace {

using helper::Result;

// Creates the next part of the kind the object type makes.
Result<geometry::PartWriter*> create_part(GocadObjectType type, geometry::GeometryCollection& target) {
  auto as_part = [](auto r) -> Result<geometry::PartWriter*> {
    if (!r) return std::unexpected(std::move(r.error()));
    return static_cast<geometry::PartWriter*>(*r);
  };
  switch (type) {
    case GocadObjectType::TSurf: return as_part(target.create_tin({}, std::nullopt));
    case GocadObjectType::PLine: return as_part(target.create_multi_line({}, std::nullopt));
    case GocadObjectType::VSet: return as_part(target.create_pointset({}, std::nullopt));
    case GocadObjectType::TSolid: return as_part(target.create_tetrahedral({}, std::nullopt));
    default: return std::unexpected(helper::Report::msg("internal error: a grid has no mesh parts"));
  }
}

// The header records, up to the first vertex or part marker; they borrow
// the buffer.
Result<BatchEnd> read_header_batch(ObjectReader& reader, ObjectBuffer& buffer, std::vector<GocadRecord>& header) {
  std::size_t size_factor = 1;
  OpenBlockScan block;
  for (;;) {
    std::vector<GocadRecord> batch;
    auto parsed = parse_record_batch(buffer.view(), true, batch);
    if (!parsed) return fail(to_parser_error(parsed.error()));
    // Records borrow the buffer: the header is read whole before it moves.
    if (!parsed->stopped) {
      auto past = block.refill_past(reader, buffer, buffer.size() - parsed->rest.size(), size_factor);
      if (!past) return std::unexpected(std::move(past.error()));
      if (*past) continue;
    }
    if (parsed->stopped || reader.exhausted()) {
      header = std::move(batch);
      buffer.consume_to(parsed->rest);
      return *parsed;
    }
    // A header longer than the buffer: read it again from its start with
    // room for more.
    ++size_factor;
    auto got = buffer.refill(reader, size_factor);
    if (!got) return std::unexpected(std::move(got.error()));
  }
}

Result<void> read_mesh_object(GocadObjectType type, ObjectReader& reader, ObjectBuffer& buffer,
                              const GocadParser& parser, GeometrySink& sink) {
  std::vector<GocadRecord> header;
  auto read = read_header_batch(reader, buffer, header);
  if (!read) return std::unexpected(std::move(read.error()));
  BatchEnd header_end = *read;
  std::size_t size_factor = 1;
  if (!header_end.stopped && buffer.view() == "END") header_end.ended = true;
  else if (!header_end.stopped && !buffer.view().empty()) return fail(parser_error::IncompleteFile{});

  auto layout = collect_property_layout(header);
  if (!layout) return std::unexpected(std::move(layout.error()));
  auto columns = create_mesh_property_columns(*layout, parser.crossparse_properties);
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto info = build_geom_info(header, parser.temporal_z_axis, type);
  if (!info) return std::unexpected(std::move(info.error()));

  const geometry::GocadPartView view{info->name, {}, info->origin, info->temporal_z};
  auto target = sink.start_geometry(view, std::move(*columns));
  if (!target) return std::unexpected(std::move(target.error()));
  // The header records may borrow the buffer's bytes; they are done with.
  header.clear();

  MeshState state;
  MeshPart part;
  bool have_part = false;
  bool new_part = true;
  std::uint64_t primitives = 0;
  bool ended = header_end.ended;
  std::vector<GocadRecord> records;
  size_factor = 1;
  OpenBlockScan block;
  while (!ended) {
    auto got = buffer.refill(reader, size_factor);
    if (!got) return std::unexpected(std::move(got.error()));
    // The bulk of the body, plain vertex and triangle lines, goes straight
    // into the part; the record rules read whatever follows.
    bool plain_progress = false;
    if (plain_line_ahead(buffer.view(), type)) {
      if (new_part) {
        auto writer = create_part(type, **target);
        if (!writer) return std::unexpected(std::move(writer.error()));
        part.writer = *writer;
        part.number = have_part ? part.number + 1 : 0;
        have_part = true;
        new_part = false;
      }
      auto plain = read_plain_lines(buffer.view(), part, state, *info, *layout);
      if (!plain) return std::unexpected(std::move(plain.error()));
      primitives += plain->count;
      buffer.consume_to(plain->rest);
      plain_progress = true;
    }
    auto parsed = parse_record_batch(buffer.view(), false, records);
    if (!parsed) return fail(to_parser_error(parsed.error()));
    ended = parsed->ended;
    if (records.empty()) {
      const bool progress = plain_progress || parsed->rest.size() != buffer.size();
      buffer.consume_to(parsed->rest);
      if (ended) break;
      auto past = block.refill_past(reader, buffer, 0, size_factor);
      if (!past) return std::unexpected(std::move(past.error()));
      if (*past) continue;
      if (reader.exhausted()) {
        // The last line of a file may be an END without a line ending; an
        // object without its END was cut short, and what it lost is unknown.
        if (buffer.view() == "END") break;
        // Bytes that never complete a record: the object is cut short.
        return fail(parser_error::IncompleteFile{});
      }
      // A record longer than the buffer: grow it.
      size_factor = progress ? 1 : size_factor + 1;
      continue;
    }
    size_factor = 1;
    const bool lone_marker = records.size() == 1 && std::holds_alternative<record::GeometryPart>(records[0]);
    if (new_part && !lone_marker) {
      auto writer = create_part(type, **target);
      if (!writer) return std::unexpected(std::move(writer.error()));
      part.writer = *writer;
      part.number = have_part ? part.number + 1 : 0;
      have_part = true;
    }
    new_part = std::holds_alternative<record::GeometryPart>(records.back());
    if (have_part) {
      auto count = read_mesh(records, part, state, *info, *layout);
      if (!count) return std::unexpected(std::move(count.error()));
      primitives += *count;
    }
    records.clear();
    buffer.consume_to(parsed->rest);
  }
  if (primitives == 0) return std::unexpected(geometry::GeometryError(geometry::geometry_error::EmptyCollection{}).into_report());
  return {};
}

}  // namespace

Result<void> GocadParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                GeometrySink& sink) const {
  helper::tracing::Span span(helper::tracing::Level::Info, "oxa_parsers::gocad", "parse_file");
  const std::uint64_t start = read_offset_start.value_or(0);
  if (read_offset_end && *read_offset_end < start)
    return fail_msg(fmt::format("The object's end offset {} lies before its start offset {}", *read_offset_end, start));

  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  std::istream& in = **file;
  if (read_offset_start) {
    in.seekg(static_cast<std::streamoff>(*read_offset_start));
    if (!in) return std::unexpected(helper::Report::from(IoError{std::make_error_code(std::errc::invalid_seek)}));
  }
  std::optional<std::uint64_t> limit;
  if (read_offset_end) {
    limit = *read_offset_end - start + 1;
  } else if (in.seekg(0, std::ios::end); in) {
    // The rest of the file bounds the object, and with it the buffer.
    const std::streamoff size = in.tellg();
    in.seekg(static_cast<std::streamoff>(start));
    if (!in) return std::unexpected(helper::Report::from(IoError{std::make_error_code(std::errc::invalid_seek)}));
    if (size >= 0) limit = static_cast<std::uint64_t>(size) > start ? static_cast<std::uint64_t>(size) - start : 0;
  } else {
    in.clear();
  }
  ObjectReader reader(in, limit);
  ObjectBuffer buffer;

  auto type = read_streaming_records(reader, buffer);
  if (!type) return std::unexpected(std::move(type.error()));
  if (auto got = buffer.refill(reader, 1); !got) return std::unexpected(std::move(got.error()));

  switch (*type) {
    case GocadObjectType::TSurf:
    case GocadObjectType::PLine:
    case GocadObjectType::VSet:
    case GocadObjectType::TSolid:
      return read_mesh_object(*type, reader, buffer, *this, sink);
    case GocadObjectType::Voxet:
    case GocadObjectType::GSurf2D: {
      // A voxet keeps its data in other files: the header is all it has.
      std::vector<GocadRecord> header;
      auto read = read_header_batch(reader, buffer, header);
      if (!read) return std::unexpected(std::move(read.error()));
      // A header cut short may have lost any of its property blocks.
      if (!read->stopped && buffer.view() != "END") return fail(parser_error::IncompleteFile{});
      return read_voxet(header, crossparse_properties, temporal_z_axis, root, *type, sink);
    }
    case GocadObjectType::SGrid:
      return read_s_grid(reader, buffer, crossparse_properties, temporal_z_axis, root, sink);
  }
  return fail_msg("Unknown GOCAD object type");
}

}  // namespace oxa::parsers::gocad
