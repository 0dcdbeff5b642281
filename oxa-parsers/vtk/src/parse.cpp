// The parse of one VTK data set into one geometry, written once against the
// geometry sink.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <variant>

#include "oxa/geometry/grids.hpp"
#include "oxa/geometry/property_column.hpp"
#include "oxa/parsers/vtk/error.hpp"
#include "oxa/parsers/vtk/vtk_parser.hpp"
#include "reading.hpp"

namespace oxa::parsers::vtk {

namespace model = vav_id::model;
namespace geo = geometry;

namespace {

using PointValues = std::variant<std::span<const float>, std::span<const double>>;

helper::Result<PointValues> point_values(const model::DataBuffer& buffer) {
  if (const auto* f = buffer.as<float>()) return PointValues{std::span<const float>(*f)};
  if (const auto* d = buffer.as<double>()) return PointValues{std::span<const double>(*d)};
  return fail(VtkReaderErrorKind::UnsupportedPointType);
}

helper::Result<PointValues> point_triples(const model::DataBuffer& buffer) {
  auto values = point_values(buffer);
  if (!values) return values;
  if (std::visit([](auto v) { return v.size(); }, *values) % 3 != 0)
    return fail(VtkReaderErrorKind::CoordinatesNotTriples);
  return values;
}

std::uint64_t point_count(const PointValues& values) {
  return std::visit([](auto v) { return v.size(); }, values) / 3;
}

template <class Push>
helper::Result<void> push_points(const PointValues& values, Push&& push) {
  return std::visit(
      [&](auto v) -> helper::Result<void> {
        for (std::size_t i = 0; i + 2 < v.size(); i += 3) {
          OXA_TRY(push(geo::Point{double(v[i]), double(v[i + 1]), double(v[i + 2])}));
        }
        return {};
      },
      values);
}

// Room for the items the file declares, asked of the geometry before they
// are pushed: a count it cannot hold is a refusal for want of memory.
helper::Result<void> room(helper::Result<void> reserved) {
  if (!reserved) return std::unexpected(helper::Report::from(Unholdable{reserved.error().message()}));
  return {};
}

constexpr std::size_t kPointRun = 1 << 14;

// Values of a list held in the file's bytes, read as T.
template <class T>
struct HeldValues {
  const vav_id::parser::HeldList* list;
  std::size_t size() const { return static_cast<std::size_t>(list->count); }
  T operator[](std::size_t i) const { return list->at<T>(i); }
};

// Values of a list left in the file's text, read in order a window at a
// time. A damaged compressed block ends the reading, and `failure` says
// why: every value from there on reads as the last one of the window before
// (0 when there was none), so that a loop over cells sees empty cells and
// ends without a check per cell.
template <class T>
class StreamedValues {
 public:
  explicit StreamedValues(const vav_id::xml::StreamedArray& array) : reader_(array) {}
  std::size_t size() const { return static_cast<std::size_t>(reader_.size()); }
  T operator[](std::uint64_t i) const {
    if (const std::uint64_t at = i - first_; at < values_.size()) [[likely]]
      return values_[at];
    return fill(i);
  }
  const vav_id::xml::ValidationError* failure() const { return failure_ ? &*failure_ : nullptr; }

 private:
  [[gnu::noinline]] T fill(std::uint64_t i) const {
    if (!values_.empty()) held_ = values_.back();
    values_ = {};
    if (failure_ || i >= reader_.size()) return held_;
    auto run = reader_.at(i);
    if (!run) {
      failure_ = std::move(run.error());
      return held_;
    }
    first_ = run->first;
    values_ = run->values;
    return values_[i - first_];
  }
  mutable vav_id::xml::ListReader<T> reader_;
  mutable std::span<const T> values_;
  mutable std::uint64_t first_ = 0;
  mutable T held_{};
  mutable std::optional<vav_id::xml::ValidationError> failure_;
};

// Why the values of a list stopped, for those that can stop.
template <class Values>
const vav_id::xml::ValidationError* failure_of(const Values& values) {
  if constexpr (requires { values.failure(); }) return values.failure();
  return nullptr;
}

// Damage in a list left in the file, as the conversion reports damage.
std::unexpected<helper::Report> damaged(vav_id::xml::ValidationError error) {
  return std::unexpected(helper::Report::from(
      VtkLibraryError{vav_id::VtkError::XML{vav_id::xml::XmlError::Validation{std::move(error)}}}));
}

// The points in runs through one reused buffer, for the part's bulk push;
// `v` holds x, y, z of each point in turn.
// Values that stop (failure_of) stop the runs before a run they cut short.
template <class Values, class PushRun>
helper::Result<void> push_point_runs_of(const Values& v, PushRun&& push_run) {
  std::vector<geo::Point> run(std::min<std::size_t>(kPointRun, v.size() / 3));
  for (std::size_t done = 0; done < v.size() / 3;) {
    const std::size_t n = std::min(kPointRun, v.size() / 3 - done);
    for (std::size_t k = 0, i = 3 * done; k < n; ++k, i += 3)
      run[k] = geo::Point{double(v[i]), double(v[i + 1]), double(v[i + 2])};
    if (failure_of(v)) return {};
    OXA_TRY(push_run(std::span<const geo::Point>(run.data(), n)));
    done += n;
  }
  return {};
}

template <class PushRun>
helper::Result<void> push_point_runs(const PointValues& values, PushRun&& push_run) {
  return std::visit([&](auto v) { return push_point_runs_of(v, push_run); }, values);
}

// A checked cell list read through one interface, whether converted into
// lists or held in the file's bytes: cell k runs from begin(k) to end(k) in
// the connectivity.
struct ListCells {
  const model::CellOffsets* c;
  std::size_t count() const { return c->offsets.size(); }
  std::uint64_t begin(std::size_t k) const { return k == 0 ? 0 : c->offsets[k - 1]; }
  std::uint64_t end(std::size_t k) const { return c->offsets[k]; }
  std::uint64_t index(std::uint64_t i) const { return c->connectivity[i]; }
};

struct HeldCells {
  const vav_id::parser::HeldCells* h;
  std::size_t count() const { return static_cast<std::size_t>(h->offsets.count - 1); }
  std::uint64_t begin(std::size_t k) const { return h->offsets.at<std::uint64_t>(k); }
  std::uint64_t end(std::size_t k) const { return h->offsets.at<std::uint64_t>(k + 1); }
  std::uint64_t index(std::uint64_t i) const { return h->connectivity.at<std::uint64_t>(i); }
};

// Its lists stop where a compressed block is damaged (failure_of), its
// cells from there on empty; the caller of a loop over them reports the
// damage. Lists not looked over when they were located (`checked`) are
// looked over here as they are read: from an offset out of order on, every
// cell is empty and `broken` is set.
struct StreamedCells {
  StreamedValues<std::uint64_t> offsets, connectivity;
  const vav_id::xml::StreamedLists::Cells* lists;
  mutable bool broken = false;
  mutable std::uint64_t stuck = 0;

  std::size_t count() const { return offsets.size(); }
  std::uint64_t begin(std::size_t k) const {
    if (broken) [[unlikely]]
      return stuck;
    return k == 0 ? 0 : offsets[k - 1];
  }
  std::uint64_t end(std::size_t k) const {
    if (lists->checked) return offsets[k];
    if (broken) [[unlikely]]
      return stuck;
    const std::uint64_t b = k == 0 ? 0 : offsets[k - 1], e = offsets[k];
    if (e < b || e > connectivity.size()) [[unlikely]] {
      broken = true;
      stuck = b;
      return b;
    }
    return e;
  }
  std::uint64_t index(std::uint64_t i) const { return connectivity[i]; }
  const vav_id::xml::ValidationError* failure() const {
    return offsets.failure() ? offsets.failure() : connectivity.failure();
  }
  // An index the conversion would have refused as negative.
  bool negative(std::uint64_t index) const {
    return !lists->checked && lists->signed_connectivity && (index >> 63) != 0;
  }
  // What a broken list is: negative offsets are refused as the conversion
  // refuses them, others make the list damaged.
  helper::Result<void> fault() const {
    if (!broken) return {};
    if (lists->signed_offsets) {
      for (std::size_t k = 0; k < count(); ++k)
        if ((offsets[k] >> 63) != 0) return damaged(vav_id::xml::ValidationError::InvalidDataFormat{});
      if (const auto* f = offsets.failure()) return damaged(*f);
    }
    return fail(VtkReaderErrorKind::BrokenCellList, "its counts or offsets do not match its point indices");
  }
};

// Every index must address a point.
template <class Cells>
helper::Result<void> indices_within(const Cells& cells, std::uint64_t connectivity, std::uint64_t points) {
  // The largest index first, in one branch-free sweep; the first one out
  // of range is looked for only when there is one.
  std::uint64_t largest = 0;
  for (std::uint64_t i = 0; i < connectivity; ++i) largest = std::max(largest, cells.index(i));
  if (largest < points || failure_of(cells)) return {};
  for (std::uint64_t i = 0; i < connectivity; ++i) {
    if constexpr (requires { cells.negative(i); }) {
      if (cells.negative(cells.index(i))) return damaged(vav_id::xml::ValidationError::InvalidDataFormat{});
    }
    if (cells.index(i) >= points)
      return fail(VtkReaderErrorKind::PointIndexOutOfRange,
                  "index " + std::to_string(cells.index(i)) + " with " + std::to_string(points) + " points");
  }
  return {};
}

helper::Result<model::CellOffsets> cell_offsets(model::VertexNumbers numbers, std::uint64_t points) {
  auto cells = model::vertex_numbers_to_offsets(std::move(numbers));
  if (!cells) return fail(VtkReaderErrorKind::BrokenCellList, "its counts or offsets do not match its point indices");
  OXA_TRY(indices_within(ListCells{&*cells}, cells->connectivity.size(), points));
  return std::move(*cells);
}

// Primitives collected into runs for the mesh's bulk push; one per cell
// path, its buffer reused from run to run.
template <class P>
class PrimitiveRuns {
 public:
  explicit PrimitiveRuns(geo::MeshWriter<P>& mesh) : mesh_(mesh), run_(kRunLength) {}
  helper::Result<void> push(const P& primitive) {
    if (add(primitive)) return flush();
    return {};
  }
  // Adds without sending; true when the run is full and must be flushed.
  bool add(const P& primitive) {
    run_[used_++] = primitive;
    return used_ == kRunLength;
  }
  // Also before a cell is refused, so that what precedes it has gone out.
  helper::Result<void> flush() {
    auto pushed = mesh_.push_primitives(std::span<const P>(run_.data(), used_));
    used_ = 0;
    return pushed;
  }

 private:
  static constexpr std::size_t kRunLength = 4096;
  geo::MeshWriter<P>& mesh_;
  std::vector<P> run_;
  std::size_t used_ = 0;
};

// Cell k of `cells`.
std::span<const std::uint64_t> cell(const model::CellOffsets& cells, std::size_t k) {
  const std::uint64_t begin = k == 0 ? 0 : cells.offsets[k - 1];
  return std::span<const std::uint64_t>(cells.connectivity).subspan(begin, cells.offsets[k] - begin);
}

// Per cell, the number of primitives it gave; kept as a list only once a
// cell gives other than one.
class Repeats {
 public:
  explicit Repeats(std::size_t cells) : cells_(cells) {}
  void set(std::size_t k, std::uint32_t times) {
    if (counts_.empty()) {
      if (times == 1) return;
      counts_.assign(cells_, 0);
      std::fill_n(counts_.begin(), k, 1u);
    }
    counts_[k] = times;
  }
  const std::vector<std::uint32_t>* get() const { return counts_.empty() ? nullptr : &counts_; }

 private:
  std::size_t cells_;
  std::vector<std::uint32_t> counts_;
};

// How many items each property column needs: one per point or one per cell,
// a cell value repeated once per primitive the cell gave where `repeats`
// is set.
struct Elements {
  std::uint64_t points = 0;
  std::uint64_t cells = 0;
  const std::vector<std::uint32_t>* repeats = nullptr;
};

helper::Result<geo::GeometryProperties> declare_property_columns(const std::vector<PropertyDescriptor>& descriptors) {
  geo::GeometryProperties out;
  out.reserve(descriptors.size());
  for (const auto& d : descriptors) {
    std::optional<geo::BufferedProperty> column;
    switch (d.property_type) {
      case ParsedPropertyType::Int64: column = geo::BufferedProperty::new_int64(d.name); break;
      case ParsedPropertyType::Float32: column = geo::BufferedProperty::new_float32(d.name); break;
      case ParsedPropertyType::Float64: column = geo::BufferedProperty::new_float64(d.name); break;
      case ParsedPropertyType::Bool: column = geo::BufferedProperty::new_bool(d.name); break;
      case ParsedPropertyType::String: column = geo::BufferedProperty::new_string(d.name); break;
      case ParsedPropertyType::VecInt64:
      case ParsedPropertyType::VecFloat32:
      case ParsedPropertyType::VecFloat64:
      case ParsedPropertyType::VecBool:
        return fail(VtkReaderErrorKind::UnsupportedVectorType, std::string(parsed_property_type_name(d.property_type)));
      case ParsedPropertyType::Timestamp:
        return fail(VtkReaderErrorKind::UnsupportedInputType, std::string(parsed_property_type_name(d.property_type)));
    }
    out.push_back({d.cell_data ? geo::FeaturePropertyKind::Primitive : geo::FeaturePropertyKind::Vertex,
                   std::move(*column)});
  }
  return out;
}

struct SelectedArray {
  const std::string* name;
  bool cell_data;
  ParsedPropertyType type;
  const model::DataBuffer* data;
};

constexpr std::size_t kRunLength = 1 << 16;

// Pushes `values`, each converted to T and repeated as `repeats` says, in
// runs of kRunLength through `run` (reused between arrays).
template <class T, class V>
helper::Result<void> push_values(geo::PartWriter& part, std::size_t column, std::span<const V> values,
                                 const std::vector<std::uint32_t>* repeats, std::vector<T>& run) {
  if constexpr (std::is_same_v<T, V>) {
    if (!repeats) {
      OXA_TRY(part.push_property_values(column, geo::ValueRun(values)));
      return {};
    }
  }
  run.clear();
  auto flush = [&]() -> helper::Result<void> {
    auto pushed = part.push_property_values(column, geo::ValueRun(std::span<const T>(run)));
    run.clear();
    OXA_TRY(std::move(pushed));
    return {};
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t times = repeats ? (*repeats)[i] : 1;
    for (std::uint32_t t = 0; t < times; ++t) {
      run.push_back(static_cast<T>(values[i]));
      if (run.size() == kRunLength) OXA_TRY(flush());
    }
  }
  if (!run.empty()) OXA_TRY(flush());
  return {};
}

// Fills the part's columns from the piece's arrays, in declaration order.
// Every array must hold one value per element of its kind, so that no
// column runs ahead of or behind the geometry.
helper::Result<void> convert_vtk_properties(const model::Attributes& attributes, geo::PartWriter& part,
                                            const std::vector<PropertyDescriptor>& columns, const Elements& elements) {
  std::vector<SelectedArray> arrays;
  for_each_selected_array(attributes, [&](const std::string& name, bool cell_data, ParsedPropertyType type,
                                          const model::DataBuffer& data) {
    arrays.push_back({&name, cell_data, type, &data});
  });
  std::vector<std::int64_t> ints;
  std::vector<float> floats;
  std::vector<double> doubles;
  for (std::size_t i = 0; i < arrays.size() && i < columns.size(); ++i) {
    const SelectedArray& array = arrays[i];
    if (array.type != columns[i].property_type || array.cell_data != columns[i].cell_data)
      return fail(VtkReaderErrorKind::PropertyMismatch);
    const std::uint64_t expected = array.cell_data ? elements.cells : elements.points;
    if (array.data->size() != expected)
      return fail(VtkReaderErrorKind::ValueCountMismatch,
                  *array.name + " holds " + std::to_string(array.data->size()) + " values for " +
                      std::to_string(expected) + (array.cell_data ? " cells" : " points"));
    const auto* repeats = array.cell_data ? elements.repeats : nullptr;
    auto pushed = std::visit(
        [&]<class Values>(const Values& values) -> helper::Result<void> {
          if constexpr (std::is_same_v<Values, model::Bits> || std::is_same_v<Values, std::vector<std::uint64_t>>) {
            return fail(VtkReaderErrorKind::PropertyMismatch);
          } else {
            using V = typename Values::value_type;
            const std::span<const V> span(values);
            if constexpr (std::is_same_v<V, float>) return push_values(part, i, span, repeats, floats);
            else if constexpr (std::is_same_v<V, double>) return push_values(part, i, span, repeats, doubles);
            else return push_values(part, i, span, repeats, ints);
          }
        },
        array.data->values);
    OXA_TRY(pushed);
  }
  return {};
}

// Per cell, the number of primitives it gave, when that is not one each.
std::vector<std::uint32_t>* repeats_if_needed(std::vector<std::uint32_t>& repeats) {
  return std::ranges::all_of(repeats, [](std::uint32_t r) { return r == 1; }) ? nullptr : &repeats;
}

// What the parse keeps of the data set once its first piece is taken out.
struct DataSetFacts {
  std::size_t kind = 0;  // the alternative of model::DataSet
  std::size_t pieces = 0;
  model::Extent whole_extent{model::Extent::Dimensions{0, 0, 0}};
  std::array<float, 3> origin{};
  std::array<float, 3> spacing{};
};

DataSetFacts facts_of(const model::DataSet& data_set) {
  DataSetFacts facts;
  facts.kind = data_set.value.index();
  std::visit(
      [&]<class D>(const D& d) {
        if constexpr (!std::is_same_v<D, model::DataSet::Field>) facts.pieces = d.pieces.size();
        if constexpr (std::is_same_v<D, model::DataSet::ImageData>) {
          facts.whole_extent = d.extent;
          facts.origin = d.origin;
          facts.spacing = d.spacing;
        }
      },
      data_set.value);
  return facts;
}

template <class T, class Variant>
struct IndexIn;
template <class T, class... Ts>
struct IndexIn<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr std::array<bool, sizeof...(Ts)> same{std::is_same_v<T, Ts>...};
    return std::size_t(std::ranges::find(same, true) - same.begin());
  }();
};

// The alternative of model::DataSet that holds D.
template <class D>
constexpr std::size_t kind_index() {
  return IndexIn<D, decltype(model::DataSet::value)>::value;
}

helper::Result<void> select_piece(const DataSetFacts& facts, std::size_t kind, const void* piece) {
  if (facts.kind != kind || piece == nullptr) return fail(VtkReaderErrorKind::UnexpectedData);
  if (facts.pieces == 0) return fail(VtkReaderErrorKind::NoData);
  if (facts.pieces > 1) return fail(VtkReaderErrorKind::MultiplePieces);
  return {};
}

helper::Result<geo::Point> geometry_origin(GeometryType kind, const DataSetFacts& facts, const LoadedPiece& piece) {
  if (kind == GeometryType::Voxet && facts.kind == kind_index<model::DataSet::ImageData>())
    return geo::Point{double(facts.origin[0]), double(facts.origin[1]), double(facts.origin[2])};
  const auto* grid = std::get_if<model::UnstructuredGridPiece>(&piece);
  if (kind != GeometryType::ElevationGrid || !grid) return geo::Point{0, 0, 0};
  OXA_TRY_ASSIGN(values, point_values(grid->points));
  return std::visit(
      [](auto v) -> helper::Result<geo::Point> {
        if (v.size() < 3) return fail(VtkReaderErrorKind::IrregularQuadGrid, "the grid has no points");
        return geo::Point{double(v[0]), double(v[1]), double(v[2])};
      },
      values);
}

// A grid bound is half-open: its upper corner lies one past the last node on
// each axis, for voxets, structured and elevation grids alike.
geo::GridBound grid_bound(const model::Extent& extent) {
  if (const auto* d = std::get_if<model::Extent::Dimensions>(&extent.value))
    return {{0, 0, 0}, {std::int64_t(d->x), std::int64_t(d->y), std::int64_t(d->z)}};
  const auto& r = std::get<model::Extent::Ranges>(extent.value);
  return {{r.x.first, r.y.first, r.z.first},
          {std::int64_t(r.x.last) + 1, std::int64_t(r.y.last) + 1, std::int64_t(r.z.last) + 1}};
}

std::array<std::int64_t, 3> node_counts(const geo::GridBound& b) {
  return {b.upper.x - b.lower.x, b.upper.y - b.lower.y, b.upper.z - b.lower.z};
}

// Nodes and cells of a grid with `nodes` points along each axis; an axis of
// one node adds no cells of its own (a flat image has cells).
std::pair<std::uint64_t, std::uint64_t> nodes_and_cells(std::array<std::int64_t, 3> nodes) {
  std::uint64_t n = 1, c = 1;
  for (const std::int64_t k : nodes) {
    if (k <= 0) return {0, 0};
    n *= std::uint64_t(k);
    c *= k > 1 ? std::uint64_t(k - 1) : 1;
  }
  return {n, c};
}

// ---- the branches ----

helper::Result<void> parse_point_set(geo::GeometryCollection& collection, const DataSetFacts& facts,
                                     const model::PolyDataPiece* piece, const std::vector<PropertyDescriptor>& columns) {
  OXA_TRY(select_piece(facts, kind_index<model::DataSet::PolyData>(), piece));
  OXA_TRY_ASSIGN(part, collection.create_pointset({}, std::nullopt));
  OXA_TRY_ASSIGN(points, point_triples(piece->points));
  OXA_TRY(room(part->reserve_points(point_count(points))));
  OXA_TRY(push_point_runs(points, [&](std::span<const geo::Point> run) { return part->push_points(run); }));
  return convert_vtk_properties(piece->data, *part, columns, {point_count(points), 0, nullptr});
}

helper::Result<void> parse_multi_line(geo::GeometryCollection& collection, const DataSetFacts& facts,
                                      model::PolyDataPiece* piece, const std::vector<PropertyDescriptor>& columns) {
  OXA_TRY_ASSIGN(part, collection.create_multi_line({}, std::nullopt));
  OXA_TRY(select_piece(facts, kind_index<model::DataSet::PolyData>(), piece));
  OXA_TRY_ASSIGN(points, point_triples(piece->points));
  OXA_TRY_ASSIGN(cells, cell_offsets(std::move(*piece->lines), point_count(points)));
  OXA_TRY(room(part->reserve_vertices(point_count(points))));
  OXA_TRY(push_point_runs(points, [&](std::span<const geo::Point> run) { return part->push_vertices(run); }));
  std::vector<std::uint32_t> repeats(cells.offsets.size());
  PrimitiveRuns<geo::Segment> segments(*part);
  for (std::size_t k = 0; k < cells.offsets.size(); ++k) {
    const auto c = cell(cells, k);
    for (std::size_t j = 1; j < c.size(); ++j) OXA_TRY(segments.push(geo::Segment{{c[j - 1], c[j]}}));
    repeats[k] = c.empty() ? 0 : std::uint32_t(std::min<std::size_t>(c.size() - 1, UINT32_MAX));
  }
  OXA_TRY(segments.flush());
  return convert_vtk_properties(piece->data, *part, columns,
                                {point_count(points), cells.offsets.size(), repeats_if_needed(repeats)});
}

helper::Result<void> too_short(std::size_t k, std::size_t size) {
  return fail(VtkReaderErrorKind::CellTooShort,
              "cell " + std::to_string(k) + " has " + std::to_string(size) + " points");
}

helper::Result<void> cells_match_types(std::size_t cells, std::size_t types) {
  if (cells != types)
    return fail(VtkReaderErrorKind::BrokenCellList,
                std::to_string(cells) + " cells but " + std::to_string(types) + " cell types");
  return {};
}

// Triangles of the cells: one per triangle cell, all of a strip's; an empty
// cell gives none. `largest` becomes the largest index of all cells pushed.
template <class Cells>
helper::Result<void> push_triangles(geo::TinWriter& part, const Cells& cells, const std::vector<model::CellType>& types,
                                    Repeats& repeats, std::uint64_t& largest) {
  PrimitiveRuns<geo::Triangle> triangles(part);
  const std::size_t count = cells.count();
  std::uint64_t b = count > 0 ? cells.begin(0) : 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t e = cells.end(k), size = e - b;
    if (size == 3 && types[k] != model::CellType::TriangleStrip) {
      const std::uint64_t p = cells.index(b), q = cells.index(b + 1), r = cells.index(b + 2);
      largest = std::max({largest, p, q, r});
      repeats.set(k, 1);
      if (triangles.add(geo::Triangle{{p, q, r}})) OXA_TRY(triangles.flush());
      b = e;
      continue;
    }
    if (size == 0) {
      repeats.set(k, 0);
      continue;
    }
    if (size < 3) {
      OXA_TRY(triangles.flush());
      return too_short(k, size);
    }
    for (std::uint64_t j = 0; j < size; ++j) largest = std::max(largest, cells.index(b + j));
    if (types[k] != model::CellType::TriangleStrip) {
      OXA_TRY(triangles.push(geo::Triangle{{cells.index(b), cells.index(b + 1), cells.index(b + 2)}}));
      repeats.set(k, 1);
      b = e;
      continue;
    }
    // Every second triangle of a strip is turned so that all face one way.
    for (std::uint64_t j = 0; j + 2 < size; ++j) {
      const std::uint64_t p = cells.index(b + j), q = cells.index(b + j + 1), r = cells.index(b + j + 2);
      if (j % 2 == 0) OXA_TRY(triangles.push(geo::Triangle{{p, q, r}}));
      else OXA_TRY(triangles.push(geo::Triangle{{q, p, r}}));
    }
    repeats.set(k, std::uint32_t(std::min<std::uint64_t>(size - 2, UINT32_MAX)));
    b = e;
  }
  return triangles.flush();
}

template <class Cells>
helper::Result<void> push_tetrahedra(geo::TetrahedralWriter& part, const Cells& cells, std::uint64_t& largest) {
  PrimitiveRuns<geo::Tetrahedron> tetrahedra(part);
  for (std::size_t k = 0; k < cells.count(); ++k) {
    const std::uint64_t b = cells.begin(k), size = cells.end(k) - b;
    if (size < 4) {
      OXA_TRY(tetrahedra.flush());
      return too_short(k, size);
    }
    for (std::uint64_t j = 4; j < size; ++j) largest = std::max(largest, cells.index(b + j));
    const std::uint64_t p = cells.index(b), q = cells.index(b + 1), r = cells.index(b + 2), t = cells.index(b + 3);
    largest = std::max({largest, p, q, r, t});
    if (tetrahedra.add(geo::Tetrahedron{{p, q, r, t}})) OXA_TRY(tetrahedra.flush());
  }
  return tetrahedra.flush();
}

// Lists of the piece left in the file, legacy or XML.
struct FileLists {
  const vav_id::parser::HeldLists* held = nullptr;
  const vav_id::xml::StreamedLists* streamed = nullptr;
};

// Points that have passed point_triples on the piece's list, counted again
// where the list was left in the file.
helper::Result<void> streamed_triples(const FileLists& lists) {
  if (lists.streamed && lists.streamed->points &&
      std::visit([](const auto& a) { return a.count; }, *lists.streamed->points) % 3 != 0)
    return fail(VtkReaderErrorKind::CoordinatesNotTriples);
  return {};
}

// The mesh of an unstructured grid: its points, checked cells and
// primitives, read from the piece's lists or from lists held in the file.
// `points` has passed point_triples. The room of the vertices and the
// primitives is asked for before a list left in the file is read. The cells
// are checked for indices past the points while their primitives are
// pushed, saving a pass over them; a grid that fails in any way still
// reports such an index first, unless a compressed block of its lists is
// damaged, which is reported before anything else, as the conversion of the
// whole file reports it.
template <class Writer, class Primitives>
helper::Result<std::pair<std::uint64_t, std::size_t>> push_grid_mesh(Writer& part, const PointValues& points,
                                                                      model::UnstructuredGridPiece& piece,
                                                                      const FileLists& lists,
                                                                      Primitives&& primitives) {
  namespace xml = vav_id::xml;
  const vav_id::parser::HeldLists* held = lists.held;
  const vav_id::parser::HeldList* held_points = held && held->points ? &*held->points : nullptr;
  const xml::StreamedArray* streamed_points =
      lists.streamed && lists.streamed->points ? &*lists.streamed->points : nullptr;
  const std::uint64_t count = held_points       ? held_points->count / 3
                              : streamed_points ? std::visit([](const auto& a) { return a.count; }, *streamed_points) / 3
                                                : point_count(points);
  std::optional<xml::ValidationError> points_damaged;
  auto push_points = [&]() -> helper::Result<void> {
    const auto push_run = [&](std::span<const geo::Point> run) { return part.push_vertices(run); };
    if (streamed_points) {
      const auto stream = [&]<class T>(StreamedValues<T> values) -> helper::Result<void> {
        OXA_TRY(push_point_runs_of(values, push_run));
        if (const auto* failure = values.failure()) points_damaged = *failure;
        return {};
      };
      if (std::visit([](const auto& a) { return a.type; }, *streamed_points) == xml::XmlScalarType::Float32)
        return stream(StreamedValues<float>(*streamed_points));
      return stream(StreamedValues<double>(*streamed_points));
    }
    if (!held_points) return push_point_runs(points, push_run);
    if (held_points->type == model::ScalarType::F32) return push_point_runs_of(HeldValues<float>{held_points}, push_run);
    return push_point_runs_of(HeldValues<double>{held_points}, push_run);
  };
  // The cells' primitives, the indices checked as they go.
  const auto mesh = [&](const auto& cells, std::uint64_t connectivity) -> helper::Result<void> {
    const auto settled = [&](helper::Result<void> result) -> helper::Result<void> {
      if (points_damaged) return damaged(std::move(*points_damaged));
      if (const auto* failure = failure_of(cells)) return damaged(*failure);
      if constexpr (requires { cells.fault(); }) OXA_TRY(cells.fault());
      return result;
    };
    const auto indices_first = [&](helper::Result<void> failed) -> helper::Result<void> {
      if constexpr (requires { cells.broken; }) {
        if (cells.broken) return settled(std::move(failed));
      }
      if (points_damaged || failure_of(cells)) return settled(std::move(failed));
      if (auto within = indices_within(cells, connectivity, count); !within) return settled(std::move(within));
      return settled(std::move(failed));
    };
    if (auto matched = cells_match_types(cells.count(), piece.cells.types.size()); !matched)
      return indices_first(std::move(matched));
    if (auto reserved = room(part.reserve_vertices(count)); !reserved) return indices_first(std::move(reserved));
    if (auto reserved = room(part.reserve_primitives(cells.count())); !reserved)
      return indices_first(std::move(reserved));
    if (auto pushed = push_points(); !pushed || points_damaged) return indices_first(std::move(pushed));
    std::uint64_t largest = 0;
    if (auto pushed = primitives(cells, largest); !pushed || failure_of(cells))
      return indices_first(std::move(pushed));
    if (largest >= count) return indices_first({});
    return settled({});
  };
  if (held && held->cells) {
    const HeldCells cells{&*held->cells};
    OXA_TRY(mesh(cells, held->cells->connectivity.count));
    return std::pair{count, cells.count()};
  }
  if (lists.streamed && lists.streamed->cells) {
    const auto& streamed = *lists.streamed->cells;
    if (!streamed.ordered)
      return fail(VtkReaderErrorKind::BrokenCellList, "its counts or offsets do not match its point indices");
    const StreamedCells cells{StreamedValues<std::uint64_t>(streamed.offsets),
                              StreamedValues<std::uint64_t>(streamed.connectivity), &streamed};
    OXA_TRY(mesh(cells, std::visit([](const auto& a) { return a.count; }, streamed.connectivity)));
    return std::pair{count, cells.count()};
  }
  auto cells = model::vertex_numbers_to_offsets(std::move(piece.cells.cell_vertices));
  if (!cells) return fail(VtkReaderErrorKind::BrokenCellList, "its counts or offsets do not match its point indices");
  OXA_TRY(mesh(ListCells{&*cells}, cells->connectivity.size()));
  return std::pair{count, cells->offsets.size()};
}

helper::Result<void> parse_tin(geo::GeometryCollection& collection, const DataSetFacts& facts,
                               model::UnstructuredGridPiece* piece, const std::vector<PropertyDescriptor>& columns,
                               const FileLists& lists) {
  OXA_TRY_ASSIGN(part, collection.create_tin({}, std::nullopt));
  OXA_TRY(select_piece(facts, kind_index<model::DataSet::UnstructuredGrid>(), piece));
  OXA_TRY_ASSIGN(points, point_triples(piece->points));
  OXA_TRY(streamed_triples(lists));
  std::optional<Repeats> repeats;
  OXA_TRY_ASSIGN(mesh, push_grid_mesh(*part, points, *piece, lists, [&](const auto& cells, std::uint64_t& largest) {
    repeats.emplace(cells.count());
    return push_triangles(*part, cells, piece->cells.types, *repeats, largest);
  }));
  return convert_vtk_properties(piece->data, *part, columns, {mesh.first, mesh.second, repeats->get()});
}

helper::Result<void> parse_tetrahedral(geo::GeometryCollection& collection, const DataSetFacts& facts,
                                       model::UnstructuredGridPiece* piece,
                                       const std::vector<PropertyDescriptor>& columns,
                                       const FileLists& lists) {
  OXA_TRY_ASSIGN(part, collection.create_tetrahedral({}, std::nullopt));
  OXA_TRY(select_piece(facts, kind_index<model::DataSet::UnstructuredGrid>(), piece));
  OXA_TRY_ASSIGN(points, point_triples(piece->points));
  OXA_TRY(streamed_triples(lists));
  OXA_TRY_ASSIGN(mesh, push_grid_mesh(*part, points, *piece, lists, [&](const auto& cells, std::uint64_t& largest) {
    return push_tetrahedra(*part, cells, largest);
  }));
  return convert_vtk_properties(piece->data, *part, columns, {mesh.first, mesh.second, nullptr});
}

helper::Result<void> parse_voxet(geo::GeometryCollection& collection, const DataSetFacts& facts,
                                 const model::ImageDataPiece* piece, const std::vector<PropertyDescriptor>& columns) {
  OXA_TRY(select_piece(facts, kind_index<model::DataSet::ImageData>(), piece));
  const geo::GridBound bound = grid_bound(facts.whole_extent);
  OXA_TRY_ASSIGN(orientation, geo::GridOrientation::create({double(facts.spacing[0]), 0, 0},
                                                           {0, double(facts.spacing[1]), 0},
                                                           {0, 0, double(facts.spacing[2])}));
  OXA_TRY_ASSIGN(part, collection.create_voxet(bound, orientation, std::nullopt, std::nullopt, {}, std::nullopt));
  const auto [nodes, cells] = nodes_and_cells(node_counts(bound));
  return convert_vtk_properties(piece->data, *part, columns, {nodes, cells, nullptr});
}

helper::Result<void> parse_sgrid(geo::GeometryCollection& collection, const DataSetFacts& facts,
                                 const model::StructuredGridPiece* piece,
                                 const std::vector<PropertyDescriptor>& columns) {
  OXA_TRY(select_piece(facts, kind_index<model::DataSet::StructuredGrid>(), piece));
  const geo::GridBound bound = grid_bound(piece->extent);
  OXA_TRY_ASSIGN(part, collection.create_sgrid(bound, std::nullopt, false, {}, true, {}, std::nullopt));
  OXA_TRY_ASSIGN(points, point_triples(piece->points));
  const auto [nodes, cells] = nodes_and_cells(node_counts(bound));
  if (point_count(points) != nodes)
    return fail(VtkReaderErrorKind::PointCountMismatch,
                std::to_string(point_count(points)) + " points for " + std::to_string(nodes) + " nodes");
  OXA_TRY(push_point_runs(points, [&](std::span<const geo::Point> run) { return part->push_points(run); }));
  return convert_vtk_properties(piece->data, *part, columns, {nodes, cells, nullptr});
}

helper::Result<void> parse_elevation_grid(geo::GeometryCollection& collection, const DataSetFacts& facts,
                                          const model::UnstructuredGridPiece* piece,
                                          const std::vector<PropertyDescriptor>& columns) {
  OXA_TRY(select_piece(facts, kind_index<model::DataSet::UnstructuredGrid>(), piece));
  OXA_TRY_ASSIGN(layout, elevation_grid_layout(*piece));
  const geo::GridBound bound{{0, 0, 0}, {layout.row_length, layout.row_count, 1}};
  OXA_TRY_ASSIGN(orientation, geo::GridOrientation::create({layout.dx, 0, 0}, {0, layout.dy, 0}, {0, 0, 1.0}));
  OXA_TRY_ASSIGN(part, collection.create_elevation_grid(bound, orientation, std::nullopt,
                                                        geo::NullableColumn<double>{}, {}, std::nullopt));
  OXA_TRY_ASSIGN(points, point_triples(piece->points));
  OXA_TRY(push_points(points, [&](const geo::Point& p) { return part->push_elevation(p.z); }));
  return convert_vtk_properties(piece->data, *part, columns, {point_count(points), piece->cells.types.size(), nullptr});
}

}  // namespace

helper::Result<ElevationGridLayout> elevation_grid_layout(const model::UnstructuredGridPiece& piece) {
  OXA_TRY_ASSIGN(values, point_triples(piece.points));
  OXA_TRY_ASSIGN(cells, cell_offsets(piece.cells.cell_vertices, point_count(values)));
  const auto irregular = [](std::string why) { return fail(VtkReaderErrorKind::IrregularQuadGrid, std::move(why)); };
  if (cells.offsets.empty() || cells.offsets[0] != 4) return irregular("the first cell is not a quad");
  std::array<std::uint64_t, 4> first{};
  std::ranges::copy(cell(cells, 0), first.begin());
  std::ranges::sort(first);
  const std::uint64_t n = first[3] - first[1];
  const std::uint64_t total = point_count(values);
  if (n < 2 || total % n != 0) return irregular("the points do not fill whole rows");
  const std::uint64_t m = total / n;
  if (m < 2) return irregular("the grid has fewer than two rows");
  if (cells.offsets.size() != (n - 1) * (m - 1))
    return irregular(std::to_string(cells.offsets.size()) + " quads over " + std::to_string(n) + " by " +
                     std::to_string(m) + " points");
  // Every quad is the cell of the grid that comes next row by row.
  for (std::size_t k = 0; k < cells.offsets.size(); ++k) {
    const auto c = cell(cells, k);
    if (c.size() != 4) return irregular("cell " + std::to_string(k) + " is not a quad");
    std::array<std::uint64_t, 4> corners{c[0], c[1], c[2], c[3]};
    std::ranges::sort(corners);
    const std::uint64_t base = (k / (n - 1)) * n + k % (n - 1);
    if (corners != std::array<std::uint64_t, 4>{base, base + 1, base + n, base + n + 1})
      return irregular("cell " + std::to_string(k) + " is out of place");
  }
  return std::visit(
      [&]<class V>(std::span<const V> v) -> helper::Result<ElevationGridLayout> {
        const V dx = v[3] - v[0];
        const V dy = v[3 * n + 1] - v[1];
        // The points must lie on one lattice. Its spacing is taken over the
        // whole first row and column: coordinates rounded to 32 bits would
        // make the first step alone drift off along a long row.
        if (dx != 0 && dy != 0) {
          const double step_x = (double(v[3 * (n - 1)]) - double(v[0])) / double(n - 1);
          const double step_y = (double(v[3 * n * (m - 1) + 1]) - double(v[1])) / double(m - 1);
          const double spacing = std::min(std::abs(step_x), std::abs(step_y));
          const double eps = std::numeric_limits<V>::epsilon();
          for (std::uint64_t i = 0; i < total; ++i) {
            const double want_x = double(v[0]) + double(i % n) * step_x;
            const double want_y = double(v[1]) + double(i / n) * step_y;
            const double x = v[3 * i], y = v[3 * i + 1];
            const double tol_x = 1e-3 * spacing + 8 * eps * std::max(std::abs(want_x), std::abs(x));
            const double tol_y = 1e-3 * spacing + 8 * eps * std::max(std::abs(want_y), std::abs(y));
            if (!(std::abs(x - want_x) <= tol_x) || !(std::abs(y - want_y) <= tol_y))
              return irregular("point " + std::to_string(i) + " lies off the grid");
          }
        }
        return ElevationGridLayout{std::int64_t(n), std::int64_t(m), double(dx), double(dy)};
      },
      values);
}

namespace {

helper::Result<void> parse_vtk_file(const std::filesystem::path& root, const std::string& file_name,
                                    GeometrySink& sink) {
  OXA_TRY_ASSIGN(file, read_vtk_file_holding(root, file_name));
  model::VtkDocument* document = &file.document;
  const DataSetFacts facts = facts_of(document->data);
  OXA_TRY_ASSIGN(piece, load_first_piece(std::move(document->data), root, file_name));
  OXA_TRY_ASSIGN(kind, kind_of_piece(piece));
  // Only meshes stream their lists from the file; every other kind has them
  // converted, as the whole-document read gives them.
  vav_id::parser::HeldLists& held = file.held;
  if (auto* grid = std::get_if<model::UnstructuredGridPiece>(&piece);
      grid && kind.type != GeometryType::Tin && kind.type != GeometryType::Tetrahedral) {
    vav_id::parser::restore_held_lists(*grid, held);
    if (auto restored = vav_id::xml::restore_streamed_lists(*grid, file.streamed); !restored)
      return damaged(std::move(restored.error()));
  }
  const FileLists lists{&held, &file.streamed};
  OXA_TRY_ASSIGN(origin, geometry_origin(kind.type, facts, piece));
  OXA_TRY_ASSIGN(properties, declare_property_columns(kind.descriptors));
  OXA_TRY_ASSIGN(collection,
                 sink.start_geometry(geo::GeometryDescription{document->title, origin, {}}, std::move(properties)));
  geo::GeometryCollection& c = *collection;
  const auto& columns = kind.descriptors;
  auto parsed = [&]() -> helper::Result<void> {
    switch (kind.type) {
      case GeometryType::PointSet:
        return parse_point_set(c, facts, std::get_if<model::PolyDataPiece>(&piece), columns);
      case GeometryType::MultiLine:
        return parse_multi_line(c, facts, std::get_if<model::PolyDataPiece>(&piece), columns);
      case GeometryType::Tin:
        return parse_tin(c, facts, std::get_if<model::UnstructuredGridPiece>(&piece), columns, lists);
      case GeometryType::Tetrahedral:
        return parse_tetrahedral(c, facts, std::get_if<model::UnstructuredGridPiece>(&piece), columns, lists);
      case GeometryType::Voxet: return parse_voxet(c, facts, std::get_if<model::ImageDataPiece>(&piece), columns);
      case GeometryType::SGrid:
        return parse_sgrid(c, facts, std::get_if<model::StructuredGridPiece>(&piece), columns);
      case GeometryType::ElevationGrid:
        return parse_elevation_grid(c, facts, std::get_if<model::UnstructuredGridPiece>(&piece), columns);
      default: break;
    }
    return fail(VtkReaderErrorKind::UnsupportedGeometry);
  }();
  // Lists streamed from the file were read from its mapping until now.
  if (file.mapped && !file.mapped->intact()) return file.mapped->checked(helper::Result<void>());
  return parsed;
}

}  // namespace

helper::Result<void> VtkParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                      GeometrySink& sink) const {
  return naming_the_file(parse_vtk_file(root, file_name, sink), file_name);
}

}  // namespace oxa::parsers::vtk
