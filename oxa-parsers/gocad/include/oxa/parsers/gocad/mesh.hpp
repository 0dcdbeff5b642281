#pragma once
// The records of a surface, line, point-set or solid object turned into
// geometry: the vertex-property layout of its header, its columns, and the
// pushes of vertices, primitives and property rows into the current part.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/gocad/geom_info.hpp"
#include "oxa/parsers/gocad/syntax.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::parsers::gocad {

struct ColumnNoData {
  double no_data{};
  bool storage_is_float = true;
  geometry::PropertyType type{geometry::PropertyType::Float64};  // of the column made for it
};

struct PropertyLayout {
  std::vector<std::string> names;
  std::vector<std::uint8_t> esizes;
  std::vector<double> no_data_values;
  std::vector<bool> storage_is_float;
  // Filled by create_mesh_property_columns, one per column.
  std::vector<ColumnNoData> column_no_data;
};

// Applies one header record (PROPERTIES, ESIZES, NO_DATA_VALUES,
// PROP_STORAGE_TYPES) to the layout.
helper::Result<void> parse_property_layout(const GocadRecord& record, PropertyLayout& layout);
// The counts must agree; without storage types every property is a float.
helper::Result<void> check_property_layout(PropertyLayout& layout);
helper::Result<PropertyLayout> collect_property_layout(std::span<const GocadRecord> records);
// "Short" and "Long" are integers, every other word a float.
std::vector<bool> parse_storage_types(std::span<const std::string_view> words);
// One column per element of each property ("b", "b_1", "b_2" for three
// elements), through a crossparse request that names the property.
helper::Result<geometry::GeometryProperties> create_mesh_property_columns(PropertyLayout& layout,
                                                                          std::span<const CrossParseRequest> requests);

struct VertexEntry {
  std::uint64_t index{};  // within the part that received it
  geometry::Point point;
  std::uint32_t part{};
};

// 64-bit FNV-1a over the key's eight little-endian bytes.
struct Fnv1a {
  std::size_t operator()(std::int64_t key) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto k = static_cast<std::uint64_t>(key);
    for (int i = 0; i < 8; ++i) {
      h ^= (k >> (8 * i)) & 0xFF;
      h *= 0x100000001b3ULL;
    }
    return static_cast<std::size_t>(h);
  }
};

// Vertex number to entry; a later insert of a number replaces its entry.
// Files mostly number their vertices one after another: such a run is kept
// in a plain list indexed by number, so that a triangle's neighbours sit
// close in memory. Other numbers go to an open-addressing table over a
// dense entry list (a node per vertex would cost an allocation and a cache
// miss each).
class VertexMap {
 public:
  // Inline: every primitive looks up its vertices here.
  const VertexEntry* find(std::int64_t number) const {
    // Unsigned: numbers below the run wrap to large offsets.
    const auto offset = static_cast<std::uint64_t>(number) - static_cast<std::uint64_t>(run_first_);
    if (offset < run_.size()) return &run_[offset];
    return find_in_table(number);
  }
  // Inline for the common case: the next number of the run, with no other
  // numbers seen.
  void insert_or_assign(std::int64_t number, const VertexEntry& entry) {
    const auto offset = static_cast<std::uint64_t>(number) - static_cast<std::uint64_t>(run_first_);
    if (offset == run_.size() && !run_.empty() && slots_.empty()) {
      run_.push_back(entry);
      return;
    }
    insert_or_assign_anywhere(number, entry);
  }
  std::size_t size() const { return run_.size() + entries_.size(); }

 private:
  const VertexEntry* find_in_table(std::int64_t number) const;
  void insert_or_assign_anywhere(std::int64_t number, const VertexEntry& entry);

  std::int64_t run_first_ = 0;
  std::vector<VertexEntry> run_;  // numbers run_first_, run_first_ + 1, ...

  struct Slot {
    std::int64_t number = 0;
    std::uint64_t position = 0;  // 1 + index into entries_; 0: empty
  };
  void grow();

  std::vector<Slot> slots_;
  std::vector<VertexEntry> entries_;
};

// The part being filled: its writer (of the kind the object type makes)
// and its number among the object's parts.
struct MeshPart {
  geometry::PartWriter* writer = nullptr;
  std::uint32_t number = 0;
};

// Reader state that lives for one object.
struct MeshState {
  VertexMap vertices;
  std::vector<RecordValue> values;  // reused for every row
  // A column's values of the records read so far, pushed as one run at the
  // end of each batch: a push per value costs more than reading it.
  struct PendingColumn {
    std::vector<double> f64;
    std::vector<float> f32;
    std::vector<std::int64_t> i64;
    std::vector<std::uint8_t> absent;  // one flag per value
    bool any_absent = false;
  };
  std::vector<PendingColumn> pending;
  // Vertices read but not yet pushed, pushed as one run before anything
  // that names them. The first vertex of each part is pushed alone to learn
  // the index its run starts from.
  std::vector<geometry::Point> points;
  geometry::PartWriter* points_writer = nullptr;
  std::uint64_t next_index = 0;
  // Triangles of plain lines not yet pushed, pushed as one run after the
  // vertices before them.
  std::vector<geometry::Triangle> triangles;
  geometry::PartWriter* triangles_writer = nullptr;
  std::vector<double> row;  // the numbers of one plain property row
};

// Pushes the records into `part`; yields the primitives pushed (for a VSet,
// the vertices).
helper::Result<std::uint64_t> read_mesh(std::span<const GocadRecord> records, const MeshPart& part, MeshState& state,
                                        const GocadGeomInfo& info, const PropertyLayout& layout);

struct PlainLines {
  std::string_view rest;    // from the first line left to the record rules
  std::uint64_t count = 0;  // as read_mesh counts
};
// Reads the plain vertex and triangle lines at the start of `input` straight
// into `part`, as read_mesh would read their records.
helper::Result<PlainLines> read_plain_lines(std::string_view input, const MeshPart& part, MeshState& state,
                                            const GocadGeomInfo& info, const PropertyLayout& layout);
// Whether read_plain_lines takes the first line of `input`.
bool plain_line_ahead(std::string_view input, GocadObjectType type);

}  // namespace oxa::parsers::gocad
