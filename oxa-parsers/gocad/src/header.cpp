/*
 * Builds one header entry for each object of a GOCAD file that suits the requested geometry type,
 * with its name, properties, regions, colours and attributes. A first scan finds the byte range of
 * each object; the file is then opened again per range and its header is parsed piece by piece.
 * take_step folds each batch of records into one Gathered, and read_object makes the entry from it
 * only after the last batch, because regions, colours and property lines may come in different
 * batches. An error in one object ends the whole listing.
 */
#include "oxa/parsers/gocad/header.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "oxa/geometry/color.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/gocad/grid.hpp"
#include "oxa/parsers/gocad/mesh.hpp"
#include "oxa/parsers/gocad/stream.hpp"

namespace oxa::parsers::gocad::header {
namespace {

using helper::Result;

std::unexpected<helper::Report> error(std::string text) { return std::unexpected(helper::Report::msg(std::move(text))); }

// Refuses bytes that are not UTF-8 instead of repairing them, so whatever ends up in an entry
// through here is valid text.
Result<std::string> text_of(std::string_view bytes) {
  if (!helper::is_valid_utf8(bytes)) return error("invalid utf-8 sequence");
  return std::string(bytes);
}

constexpr std::string_view kRegionsPrefix = "*regions*";

// The region name between the prefix and `suffix`, when the key has both
// without overlap.
std::optional<std::string> region_of(std::string_view key, std::string_view suffix) {
  // Keeps prefix and suffix from sharing a star. "*regions*Sand*solid*color" gives Sand, while
  // "*regions*solid*color" starts and ends correctly but has 20 characters where the two parts
  // need 21.
  if (key.size() < kRegionsPrefix.size() + suffix.size()) return std::nullopt;
  if (!key.starts_with(kRegionsPrefix) || !key.ends_with(suffix)) return std::nullopt;
  return std::string(key.substr(kRegionsPrefix.size(), key.size() - kRegionsPrefix.size() - suffix.size()));
}

// The word must stand alone, so a line such as "ENDX" does not close an object. The carriage
// return covers files with Windows line ends, where getline leaves it in the line.
bool ends_object(std::string_view line) {
  return line.starts_with("END") &&
         (line.size() == 3 || line[3] == ' ' || line[3] == '\t' || line[3] == '\r' || line[3] == '\n');
}

}  // namespace

GeometryType geometry_type_of(GocadObjectType type) {
  switch (type) {
    case GocadObjectType::TSolid: return GeometryType::Tetrahedral;
    case GocadObjectType::TSurf: return GeometryType::Tin;
    case GocadObjectType::Voxet: return GeometryType::Voxet;
    case GocadObjectType::SGrid: return GeometryType::SGrid;
    case GocadObjectType::GSurf2D: return GeometryType::ElevationGrid;
    case GocadObjectType::PLine: return GeometryType::MultiLine;
    case GocadObjectType::VSet: return GeometryType::PointSet;
  }
  return GeometryType::Undefined;
}

// Tracks byte offsets line by line. A range starts at the GOCAD line and ends just past the END
// line: "GOCAD TSurf 1" and "END", each with a newline, give 0 to 18. Lines between objects are
// skipped, and a GOCAD line inside an object starts no new one.
Result<std::vector<ObjectRange>> find_gocad_objects(const std::filesystem::path& root, const std::string& file_name) {
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  std::istream& in = **file;
  std::vector<ObjectRange> out;
  bool inside = false;
  std::uint64_t start = 0;
  std::uint64_t offset = 0;
  std::string line;
  while (std::getline(in, line)) {
    // getline reaches the end of the file only when the last line has no newline, and then there
    // is no extra byte to count.
    const bool had_newline = !in.eof();
    const std::uint64_t next = offset + line.size() + (had_newline ? 1 : 0);
    if (!inside) {
      if (line.starts_with("GOCAD")) {
        inside = true;
        start = offset;
      }
    } else if (ends_object(line)) {
      out.push_back(ObjectRange{start, next});
      inside = false;
    }
    offset = next;
  }
  // A failed read ends the loop just like the end of the file does. It is tested first, so that it
  // is not reported as an incomplete object.
  if ((*file)->read_error()) return std::unexpected(helper::Report::from(IoError{(*file)->read_error()}));
  if (inside) return error("Gocad file ends with incomplete geometry.");
  return out;
}

// Other records are left alone. Here the name is the first word and the number the second, the
// reverse of a PROPERTY line.
Result<void> read_region_entry(const GocadRecord& record, std::vector<Region>& regions) {
  const auto* e = std::get_if<record::PropertyEntry>(&record);
  if (!e || e->keyword != "REGION") return {};
  if (e->words.empty()) return error("Invalid Region entry");
  auto name = text_of(e->words[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  if (e->words.size() < 2) return error("Invalid Region entry");
  if (!helper::is_valid_utf8(e->words[1])) return error("invalid utf-8 sequence");
  auto number = parse_int_value(e->words[1]);
  if (!number) return error(fmt::format("invalid digit found in string: {}", e->words[1]));
  regions.push_back(Region{std::move(*name), *number});
  return {};
}

Result<HeaderTextMap> header_text_map(const record::PropertyMap& map) {
  HeaderTextMap out;
  for (const auto& [k, v] : map.entries) {
    auto key = text_of(k);
    if (!key) return std::unexpected(std::move(key.error()));
    auto value = text_of(v);
    if (!value) return std::unexpected(std::move(value.error()));
    // A key that occurs twice keeps its last value.
    out[std::move(*key)] = std::move(*value);
  }
  return out;
}

// Joins two sources by region name: the colour keys of the header map and the REGION lines. The
// map must contain a name even when there are no regions, or the call fails.
Result<RegionColorAttribute> build_region_color_attribute(const HeaderTextMap& map, std::span<const Region> regions) {
  const auto name = map.find("name");
  if (name == map.end()) return error("Geometry name not found.");
  std::map<std::string, std::array<float, 3>> colors;
  for (const auto& [key, value] : map) {
    auto region = region_of(key, "*solid*color");
    if (!region) continue;
    auto rgb = geometry::parse_hex_color(value);
    // An unreadable region colour is not an error; the region gets the default colour below.
    if (!rgb) continue;
    // Scales to the range 0 to 1: 255 gives 1 and 51 gives 0.2.
    colors[*region] = {(*rgb)[0] / 255.0f, (*rgb)[1] / 255.0f, (*rgb)[2] / 255.0f};
  }
  RegionColorAttribute out;
  out.name = "m_regions_" + name->second;
  for (const Region& r : regions) {
    const auto c = colors.find(r.name);
    out.entries.push_back(RegionEntry{r.name, r.name, r.number, c == colors.end() ? out.default_color : c->second});
  }
  // Orders by region number and keeps file order where numbers are equal.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const RegionEntry& a, const RegionEntry& b) { return a.number < b.number; });
  return out;
}

// The first HEADER map among the records decides, even when it has no colour. An empty result is a
// success, while a colour that is present but cannot be parsed is an error.
Result<std::optional<Color>> find_header_color(std::span<const GocadRecord> records, GocadObjectType type) {
  for (const GocadRecord& r : records) {
    const auto* map = std::get_if<record::PropertyMap>(&r);
    if (!map || map->name != "HEADER") continue;
    // The plain key wins over the one that belongs to the object type.
    auto value = map_value(*map, "color");
    if (!value) {
      switch (type) {
        case GocadObjectType::TSolid:
        case GocadObjectType::TSurf:
        case GocadObjectType::GSurf2D: value = map_value(*map, "*solid*color"); break;
        case GocadObjectType::PLine: value = map_value(*map, "*line*color"); break;
        case GocadObjectType::VSet: value = map_value(*map, "*atoms*color"); break;
        default: break;
      }
    }
    if (!value) return std::optional<Color>{};
    auto color = parse_color(*value);
    if (!color) return std::unexpected(std::move(color.error()));
    return std::optional<Color>{*color};
  }
  return std::optional<Color>{};
}

namespace {

// Everything one object's header says, gathered step by step.
struct Gathered {
  explicit Gathered(GocadObjectType type) : info(type) {}
  GocadGeomInfo info;
  PropertyLayout layout;
  std::vector<GridPropertyHeader> grid_properties;
  std::vector<Region> regions;
  // Set from the first HEADER map and then left alone; an unset value means that none has been
  // seen.
  std::optional<HeaderTextMap> text_map;
  std::optional<Color> color;
  // Stays false while no colour is known, so each new batch is searched until one turns up.
  bool color_found = false;
  std::optional<std::vector<HeaderAttribute>> attributes;
};

// Called once per batch, in file order, with the same Gathered, since the property parsers
// continue from what earlier batches left there. Mesh and grid types describe their properties
// differently, so each record goes to just one of the two property parsers.
Result<void> take_step(std::span<const GocadRecord> records, Gathered& g) {
  for (const GocadRecord& r : records) {
    if (is_mesh_type(g.info.object_type))
      if (auto done = parse_property_layout(r, g.layout); !done) return done;
    if (!is_mesh_type(g.info.object_type))
      if (auto done = parse_grid_property_header(r, g.grid_properties); !done) return done;
    if (auto done = apply_header_line(r, ZAxisKind::Any, g.info); !done) return done;
    if (auto done = read_region_entry(r, g.regions); !done) return done;
    if (const auto* map = std::get_if<record::PropertyMap>(&r); map && map->name == "HEADER" && !g.text_map) {
      auto text = header_text_map(*map);
      if (!text) return std::unexpected(std::move(text.error()));
      g.text_map = std::move(*text);
    }
  }
  if (!g.color_found) {
    auto color = find_header_color(records, g.info.object_type);
    if (!color) return std::unexpected(std::move(color.error()));
    if (*color) {
      g.color = **color;
      g.color_found = true;
    }
  }
  // Taken from the first HEADER map. Even an empty list is stored, which marks the step as done
  // for later batches.
  if (!g.attributes) {
    for (const GocadRecord& r : records) {
      const auto* map = std::get_if<record::PropertyMap>(&r);
      if (!map || map->name != "HEADER") continue;
      std::vector<HeaderAttribute> attributes;
      for (const auto& [k, v] : map->entries) {
        // Name and object colours have fields of their own in the entry. The match is exact, so
        // region colour keys such as "*regions*Sand*solid*color" remain among the attributes.
        if (k == "name" || k == "color" || k == "*solid*color" || k == "*line*color" || k == "*atoms*color") continue;
        auto key = text_of(k);
        if (!key) return std::unexpected(std::move(key.error()));
        auto value = text_of(v);
        if (!value) return std::unexpected(std::move(value.error()));
        attributes.push_back(HeaderAttribute{std::move(*key),
                                             geometry::feature_attribute_value::String{std::move(*value)},
                                             HeaderAttributeKind::String});
      }
      g.attributes = std::move(attributes);
      break;
    }
  }
  return {};
}

// An empty optional means that the object is of another kind than requested, which is no error.
Result<std::optional<FileHeaderEntry>> read_object(const std::filesystem::path& root, const std::string& file_name,
                                                   const ObjectRange& range, GeometryType requested) {
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  std::istream& in = **file;
  in.seekg(static_cast<std::streamoff>(range.start));
  if (!in) return std::unexpected(helper::Report::from(IoError{std::make_error_code(std::errc::invalid_seek)}));
  // Limits reading to this object's bytes, so the search for header lines cannot run into the next
  // object.
  ObjectReader reader(in, range.end - range.start);
  ObjectBuffer buffer;
  auto type = read_streaming_records(reader, buffer);
  if (!type) return std::unexpected(std::move(type.error()));
  const GeometryType kind = geometry_type_of(*type);
  // Decided before the header is parsed, so a faulty header in an unwanted object does not fail
  // the listing.
  if (!is_kind_compatible(requested, kind)) return std::optional<FileHeaderEntry>{};

  Gathered g(*type);
  std::vector<GocadRecord> records;
  std::size_t size_factor = 1;
  OpenBlockScan block;
  for (;;) {
    auto step = parse_header_records(buffer.view(), records);
    if (!step) return fail(to_parser_error(step.error()));
    if (auto done = take_step(records, g); !done) return std::unexpected(std::move(done.error()));
    records.clear();
    if (step->ended) break;
    // Measured before consume_to, which changes the buffer size this compares with.
    const bool progress = step->rest.size() != buffer.size();
    buffer.consume_to(step->rest);
    auto past = block.refill_past(reader, buffer, 0, size_factor);
    if (!past) return std::unexpected(std::move(past.error()));
    if (*past) continue;
    // The object has no more bytes. An empty buffer is a normal end; leftover text is a line that
    // can never be completed.
    if (reader.exhausted()) {
      if (buffer.size() == 0) break;
      // A header line the object never completes.
      return fail(parser_error::IncompleteFile{});
    }
    // Without progress the pending line is longer than what is buffered, so each further try asks
    // for more: factor 2, then 3. Any progress sets it back to 1.
    size_factor = progress ? 1 : size_factor + 1;
    auto got = buffer.refill(reader, size_factor);
    if (!got) return std::unexpected(std::move(got.error()));
    // With nothing but the END line left there are no header lines to parse.
    if (buffer.view() == "END\n" || buffer.view() == "END") break;
  }

  FileHeaderEntry entry;
  entry.name = g.info.name;
  // Regions are listed only when a HEADER map was seen, since their attribute name is built from
  // it.
  if (g.text_map) {
    auto regions = build_region_color_attribute(*g.text_map, g.regions);
    if (!regions) return std::unexpected(std::move(regions.error()));
    for (const RegionEntry& r : regions->entries)
      entry.regions.push_back(HeaderRegion{r.name, {regions->name}, r.color, regions->flag ? std::uint8_t{1} : std::uint8_t{0}});
  }
  if (is_mesh_type(*type)) {
    // Done after the last batch, when the whole layout is known. The loop below indexes names and
    // storage_is_float in parallel.
    if (auto done = check_property_layout(g.layout); !done) return std::unexpected(std::move(done.error()));
    for (std::size_t i = 0; i < g.layout.names.size(); ++i)
      entry.properties.push_back(HeaderProperty{g.layout.names[i], geometry::FeaturePropertyKind::Vertex,
                                                g.layout.storage_is_float[i] ? ParsedPropertyType::Float64
                                                                             : ParsedPropertyType::Int64});
  } else if (*type == GocadObjectType::SGrid && !g.info.prop_alignment) {
    return error("SGrid header file should contain PROP_ALIGNMENT but it was not found.");
  } else {
    // Voxets and GSurfs hold their properties at the nodes.
    const PropAlignment alignment = g.info.prop_alignment.value_or(PropAlignment::Points);
    for (const GridPropertyHeader& h : g.grid_properties) {
      // Uses the reader's own filter, so unreadable properties are not listed. One whose alignment
      // differs from the grid's is left out as well, while one without an alignment follows the
      // grid.
      if (!is_grid_column(h, *type) || (h.alignment && *h.alignment != alignment)) continue;
      entry.properties.push_back(HeaderProperty{
          h.name.value_or(""),
          alignment == PropAlignment::Cells ? geometry::FeaturePropertyKind::Primitive : geometry::FeaturePropertyKind::Vertex,
          grid_native_type(h)});
    }
  }
  if (g.attributes) entry.attributes = std::move(*g.attributes);
  if (g.color) entry.color = HeaderColor{g.color->a, g.color->r, g.color->g, g.color->b};
  entry.z_axis = g.info.temporal_z ? ZAxisKind::Temporal : ZAxisKind::Spatial;
  entry.geometry_type = kind;
  // The end offset is the first byte after the object.
  entry.read_offset_start = static_cast<std::int64_t>(range.start);
  entry.read_offset_end = static_cast<std::int64_t>(range.end);
  return std::optional<FileHeaderEntry>{std::move(entry)};
}

}  // namespace

// Entries keep the order of the objects in the file, but there can be fewer of them than objects,
// so an index here is not an object number. The stored offsets identify the object.
Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root, const std::string& file_name,
                                                  GeometryType requested) {
  auto ranges = find_gocad_objects(root, file_name);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  std::vector<FileHeaderEntry> out;
  for (const ObjectRange& range : *ranges) {
    auto entry = read_object(root, file_name, range, requested);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry) out.push_back(std::move(**entry));
  }
  return out;
}

}  // namespace oxa::parsers::gocad::header
