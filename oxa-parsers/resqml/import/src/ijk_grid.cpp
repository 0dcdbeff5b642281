/*
 * Converts an IJK corner-point grid into an SGrid written through a sink. The entry function at
 * the end reads the points and holds the declared sizes against the array's shape, then finds the
 * origin, places layers and gaps, and opens the part. It then sends nodes, split nodes, property
 * values and split faces, in that order. One vector of flag words, one per node, is shared by
 * these steps: the node loop assigns each word, the split steps add bits to it, and so the words
 * can be sent only at the very end.
 */
#include "oxa/parsers/resqml/import/ijk_grid.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/kernels.hpp"
#include "oxa/parsers/resqml/import/arrays.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"

namespace oxa::parsers::resqml {

namespace {

using geometry::PropertyType;
using helper::hdf5::File;
namespace flag = node_flag;

constexpr std::string_view kTarget = "oxa_parsers::resqml::ijk_grid";
// Upper limit for node counts, since lattice indices are signed. push_split_nodes also uses it as
// the mark for a negative column.
constexpr std::int64_t kMaxIndex = std::numeric_limits<std::int64_t>::max();

Report fail(std::string text) { return Report::msg(std::move(text)); }

// The bare std::unexpected converts to a Result of whatever value type the caller returns.
template <class T>
std::unexpected<Report> failed(T&& error) {
  return std::unexpected(std::forward<T>(error));
}

// Warns for the desktop log, then fails with the same text.
std::unexpected<Report> warn_and_fail(const char* message, const char* field, std::string value) {
  helper::tracing::emit(helper::tracing::Level::Warn, kTarget, message,
                        {{"desktop", "true"}, {field, std::move(value)}});
  return failed(fail(message));
}

// Empty on overflow, so that a wrapped sum cannot pass a later size comparison.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Tells whether stored z values grow downward, in which case the callers negate them. A uuid that
// names neither kind of system counts as upward.
bool z_down(const EpcPackage& objects, const Uuid& crs) {
  if (const auto* d = find_object<LocalDepth3dCRS>(objects, crs)) return d->z_increasing_downward;
  if (const auto* t = find_object<LocalTime3dCRS>(objects, crs)) return t->z_increasing_downward;
  return false;
}

// The node lattice and the cell positions of the grid, with the layer each
// position reads its cell flags and values at (none for a K gap).
struct Lattice {
  // Nodes outnumber cells by one along each axis, and K gaps count as positions of their own: 3
  // layers with 1 gap give NK = 5.
  std::int64_t ni = 0, nj = 0;        // cells along I and J
  std::int64_t NI = 0, NJ = 0, NK = 0;  // nodes
  std::uint64_t nodes = 0;
  // Empty until place_layers succeeds, then NK - 1 entries long.
  std::vector<std::optional<std::uint64_t>> layer_of;  // per cell position along K

  std::uint64_t node(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return static_cast<std::uint64_t>(i + NI * (j + NJ * k));
  }
  bool inside(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return i >= 0 && j >= 0 && k >= 0 && i < NI && j < NJ && k < NK;
  }
};

std::string shape_text(const std::vector<std::uint64_t>& shape) { return fmt::format("{}", shape); }

// Every size taken from the XML is held against the point array before the
// grid's lattice, flags or records are allocated.
Result<Lattice> lattice_of(const IjkGridRepresentation& grid, std::uint64_t gaps,
                           const std::vector<std::uint64_t>& shape, std::uint64_t extra_pillars) {
  // Plain counts checked in one chain: g++ under ThreadSanitizer took the
  // chain of optionals for values that might be read unset.
  std::uint64_t NI = 0, NJ = 0, NK = 0, pillars = 0, nodes = 0;
  // The order matters: each product uses sums made earlier in the chain, and the first overflow
  // stops it.
  const bool counted = !__builtin_add_overflow(grid.ni, std::uint64_t{1}, &NI) &&
                       !__builtin_add_overflow(grid.nj, std::uint64_t{1}, &NJ) &&
                       !__builtin_add_overflow(grid.nk, std::uint64_t{1}, &NK) &&
                       !__builtin_add_overflow(NK, gaps, &NK) && !__builtin_mul_overflow(NI, NJ, &pillars) &&
                       !__builtin_mul_overflow(pillars, NK, &nodes);
  auto broken = [&] {
    return failed(fail(fmt::format("The point array of shape {} does not hold the nodes of an IJK grid of "
                                   "{} x {} x {} cells with {} K gaps",
                                   shape_text(shape), grid.ni, grid.nj, grid.nk, gaps)));
  };
  // A count above the signed limit is refused here, which keeps the casts below and the arithmetic
  // in node() in range.
  if (!counted || nodes > static_cast<std::uint64_t>(kMaxIndex)) return broken();
  if (shape.size() == 4) {
    if (shape[0] != NK || shape[1] < NJ || shape[2] < NI) return broken();
  } else {
    // In the lower ranks the second dimension counts pillars, with the split lines' pillars stored
    // behind the regular ones, so it must have room for both.
    const auto columns = add(pillars, extra_pillars);
    if (shape[0] != NK || !columns || shape[1] < *columns) return broken();
  }
  Lattice l;
  l.ni = static_cast<std::int64_t>(grid.ni);
  l.nj = static_cast<std::int64_t>(grid.nj);
  l.NI = static_cast<std::int64_t>(NI);
  l.NJ = static_cast<std::int64_t>(NJ);
  l.NK = static_cast<std::int64_t>(NK);
  l.nodes = nodes;
  return l;
}

// The gap marks of a grid: GapAfterLayer with its element count.
struct GapMarks {
  DatasetAccessor<bool> after;
  std::uint64_t len = 0;
};

// Positions along K: layer 0 first; after layer l with GapAfterLayer[l] a
// gap (a layer past the array's end has none). A constant answers at every
// index, so its count, not its answer, says where the array ends. The gaps
// marked must be the declared count, or layers and node layers would not
// line up.
Result<void> place_layers(Lattice& l, std::uint64_t layers, std::uint64_t gaps,
                          const std::optional<GapMarks>& gap_after) {
  // A mark that cannot be read counts as no gap. If it was meant to be one, the count comparison
  // below catches the difference.
  auto gap_follows = [&](std::uint64_t layer) {
    return gap_after && layer < gap_after->len && gap_after->after.at(layer).value_or(false);
  };
  std::uint64_t marked = 0;
  // Counting comes first, so a mismatch leaves layer_of untouched and the reserve below is exact.
  for (std::uint64_t layer = 0; layer < layers; ++layer) marked += gap_follows(layer) ? 1 : 0;
  if (marked != gaps)
    return failed(fail(fmt::format("KGaps Count is {} but GapAfterLayer marks {} among its {} layers", gaps,
                                   marked, layers)));
  l.layer_of.clear();
  l.layer_of.reserve(static_cast<std::size_t>(layers + gaps));
  // Three layers with a gap after layer 0 become the positions 0, none, 1, 2.
  for (std::uint64_t layer = 0; layer < layers; ++layer) {
    l.layer_of.emplace_back(layer);
    if (gap_follows(layer)) l.layer_of.emplace_back(std::nullopt);
  }
  return {};
}

// Values go to the part in runs of this many, through reused buffers.
constexpr std::size_t kRun = 4096;

template <class T>
Result<void> push_cells(geometry::PartWriter& part, std::size_t column, const Lattice& l,
                        const DatasetAccessor<T>& values, std::optional<T> null_value) {
  // The null value or, for floats, NaN; and every cell of a gap layer.
  const auto missing = parsers::kernels::MissingValues<T>::of(null_value, std::is_same_v<T, double>);
  std::vector<T> run;
  std::vector<std::uint8_t> absent;  // the gap cells', then the run's flags
  std::vector<std::uint8_t> marked;
  run.reserve(kRun);
  absent.reserve(kRun);
  bool any_gap = false;
  auto flush = [&]() -> Result<void> {
    if (run.empty()) return {};
    // The flags are passed on only if something in this run is absent; otherwise the span is empty
    // and the run goes out as plain values.
    bool any_absent = any_gap;
    if (missing.any(run)) {
      marked.resize(run.size());
      missing.mark(run.data(), marked.data(), run.size());
      // OR rather than assignment, because absent already holds the flags of gap cells.
      for (std::size_t q = 0; q < run.size(); ++q) absent[q] |= marked[q];
      any_absent = true;
    }
    auto pushed = part.push_property_values(
        column, geometry::ValueRun(std::span<const T>(run), any_absent ? std::span<const std::uint8_t>(absent)
                                                                       : std::span<const std::uint8_t>()));
    // Clearing keeps the capacity, so the next run is filled without a new allocation. any_gap
    // must be reset too, or later runs would carry flags needlessly.
    run.clear();
    absent.clear();
    any_gap = false;
    if (!pushed) return failed(std::move(pushed.error()));
    return {};
  };
  for (const auto& layer : l.layer_of) {
    for (std::int64_t j = 0; j < l.nj; ++j) {
      for (std::int64_t i = 0; i < l.ni; ++i) {
        // A gap cell keeps this default value as a filler; its absent flag is what counts.
        T v{};
        if (layer) {
          const std::uint64_t index[3] = {*layer, static_cast<std::uint64_t>(j), static_cast<std::uint64_t>(i)};
          const auto found = values(index);
          if (!found) return failed(fail("Inside geometry bounds"));
          v = *found;
        }
        run.push_back(v);
        absent.push_back(layer ? 0 : 1);
        any_gap = any_gap || !layer;
        if (run.size() == kRun)
          if (auto ok = flush(); !ok) return ok;
      }
    }
  }
  // Sends the last, partly filled run. If the cell count is a multiple of kRun, including 0,
  // nothing is left and this does nothing.
  return flush();
}

Result<void> push_texts(geometry::PartWriter& part, std::size_t column, const Lattice& l,
                        const DatasetAccessor<std::int64_t>& values, std::optional<std::int64_t> null_value,
                        const StringLookupTable& table) {
  // A later entry with the same key wins.
  std::map<std::int64_t, const std::string*> lookup;
  // The map points at strings inside the table, so the table must outlive this call.
  for (const auto& entry : table.value) lookup[entry.key] = &entry.value;
  for (const auto& layer : l.layer_of) {
    for (std::int64_t j = 0; j < l.nj; ++j) {
      for (std::int64_t i = 0; i < l.ni; ++i) {
        std::optional<std::string> text;
        if (layer) {
          const std::uint64_t index[3] = {*layer, static_cast<std::uint64_t>(j), static_cast<std::uint64_t>(i)};
          const auto code = values(index);
          if (!code) return failed(fail("Inside geometry bounds"));
          // The null code is tested before the lookup, so it needs no entry in the table. Any
          // other code without an entry fails the import. Null codes and gap cells both leave the
          // text empty.
          if (!(null_value && *code == *null_value)) {
            const auto it = lookup.find(*code);
            if (it == lookup.end()) return failed(fail("Failed to get value via lookup table"));
            text = *it->second;
          }
        }
        auto pushed =
            part.push_property_value(column, geometry::PropertyValue::of<PropertyType::String>(std::move(text))).wait();
        if (!pushed) return failed(std::move(pushed.error()));
      }
    }
  }
  return {};
}

Result<void> type_check(PropertyType column, PropertyType wanted, const char* wanted_name) {
  if (column == wanted) return {};
  return failed(fail(fmt::format("Invalid property type: Expected {} but got {}", wanted_name,
                                 geometry::property_type_name(column))));
}

// One property's cells into its column, after checking the column's type
// against the property's kind.
Result<void> push_property_cells(const RelatedProperty& p, PropertyType type, geometry::PartWriter& part,
                                 std::size_t column, const Lattice& l, const File& file, const EpcPackage& objects) {
  // value_kind has to agree with the alternative the property holds, since std::get throws on a
  // mismatch.
  const ResqmlObject& o = *p.property;
  switch (p.value_kind) {
    case PropertyValueKind::Discrete: {
      if (auto ok = type_check(type, PropertyType::Int64, "Integer"); !ok) return ok;
      const auto& values = std::get<DiscreteProperty>(o).patch_of_values.values;
      auto read = read_i64_dataset(values, file);
      if (!read) return failed(std::move(read.error()));
      return push_cells<std::int64_t>(part, column, l, *read, values.null_value);
    }
    case PropertyValueKind::Continuous: {
      if (auto ok = type_check(type, PropertyType::Float64, "Float64"); !ok) return ok;
      const auto& values = std::get<ContinuousProperty>(o).patch_of_values.values;
      auto read = read_f64_dataset(values, file);
      if (!read) return failed(std::move(read.error()));
      return push_cells<double>(part, column, l, *read, values.null_value);
    }
    case PropertyValueKind::Categorical: {
      const auto& c = std::get<CategorialProperty>(o);
      const auto& values = c.patch_of_values.values;
      auto read = read_i64_dataset(values, file);
      if (!read) return failed(std::move(read.error()));
      // Codes become text only if their lookup table is in the package. Without it the raw codes
      // are sent as integers. The column must have been declared by the same choice, or the type
      // check fails.
      if (const auto* table = find_object<StringLookupTable>(objects, c.lookup.uuid)) {
        if (auto ok = type_check(type, PropertyType::String, "String"); !ok) return ok;
        return push_texts(part, column, l, *read, values.null_value, *table);
      }
      if (auto ok = type_check(type, PropertyType::Int64, "Integer"); !ok) return ok;
      return push_cells<std::int64_t>(part, column, l, *read, values.null_value);
    }
  }
  return {};
}

// The n-th declared column takes the n-th related property, property by
// property; `types` are the columns' types in declaration order.
Result<void> push_property_values(const std::vector<RelatedProperty>& related, const std::vector<PropertyType>& types,
                                  geometry::PartWriter& part, const Lattice& l, const File& file,
                                  const EpcPackage& objects) {
  // Pairing is by position alone, so related and types must come from the same list in the same
  // order. The shortest of the three counts ends the loop.
  for (std::size_t m = 0; m < related.size() && m < types.size() && m < part.property_count(); ++m) {
    if (auto ok = push_property_cells(related[m], types[m], part, m, l, file, objects); !ok) return ok;
  }
  return {};
}

// The grid's points. A coordinate array in the HDF5 file is addressed
// directly, two or three index parts and the coordinate; every other form
// goes through the general point reader.
class NodePoints {
 public:
  // Chooses one of two ways to hold the points. An array with a shape of rank 3 or 4, three
  // coordinates per point and a matching value count is kept as it is, with its shape. Anything
  // else is wrapped in source_.
  static Result<NodePoints> read(const PointDataset& points, const File& file, const EpcPackage& objects) {
    NodePoints out;
    const auto* c = std::get_if<CoordinateArray>(&points);
    if (c && std::holds_alternative<Hdf5Dataset>(c->coordinates.content)) {
      auto values = read_f64_dataset(c->coordinates, file);
      if (!values) return failed(std::move(values.error()));
      const auto& shape = values->shape();
      std::uint64_t product = 1;
      // An overflowing product becomes 0 and stays 0, so it cannot match the size of an array that
      // holds values.
      for (const auto n : shape) product = mul(product, n).value_or(0);
      if ((shape.size() == 3 || shape.size() == 4) && shape.back() == 3 && product == values->values().size()) {
        out.shape_ = shape;
        out.coordinates_ = std::move(*values);
        return out;
      }
      out.source_.emplace(PointSource::Coordinates{std::move(*values)});
      return out;
    }
    auto source = read_points(points, file, objects);
    if (!source) return failed(std::move(source.error()));
    out.source_.emplace(std::move(*source));
    return out;
  }

  // The index has one part fewer than the shape, as the coordinate dimension is left out. For
  // shape (5, 12, 3) and index (2, 7) the offset is 2 * 12 + 7 = 31, so x is at value 93.
  Result<geometry::Point> operator()(std::span<const std::uint64_t> index) const {
    if (source_) return (*source_)(index);
    if (index.size() + 1 != shape_.size()) return failed(fail("Out of bound point access"));
    std::uint64_t offset = 0;
    for (std::size_t a = 0; a < index.size(); ++a) {
      // Each part is checked on its own. A check of the final offset alone would let a pillar
      // index that is too large read a point of the next layer.
      if (index[a] >= shape_[a]) return failed(fail("Out of bound point access"));
      offset = offset * shape_[a] + index[a];
    }
    const double* xyz = coordinates_->values().data() + 3 * offset;
    return geometry::Point{xyz[0], xyz[1], xyz[2]};
  }

 private:
  // After read, either this is set or coordinates_ and shape_ are, and the call operator decides
  // by testing this one.
  std::optional<PointSource> source_;
  std::optional<DatasetAccessor<double>> coordinates_;
  std::vector<std::uint64_t> shape_;
};

// --- split coordinate lines -------------------------------------------------

Result<void> push_split_nodes(const ColumnLayerSplitCoordinateLines& lines, std::uint64_t regular_pillars,
                              const NodePoints& points, bool negate_z, const Lattice& l,
                              std::vector<std::uint32_t>& flags, geometry::SGridWriter& part, const File& file) {
  auto pillar_indices = read_i64_dataset(lines.pillar_indices, file);
  if (!pillar_indices) return failed(std::move(pillar_indices.error()));
  auto elements = read_i64_dataset(lines.columns_per_split_coordinate_line.elements, file);
  if (!elements) return failed(std::move(elements.error()));
  auto cumulative = read_i64_dataset(lines.columns_per_split_coordinate_line.cumulative_length, file);
  if (!cumulative) return failed(std::move(cumulative.error()));
  auto line_count = dataset_len(lines.pillar_indices, file);
  if (!line_count) return failed(std::move(line_count.error()));

  const std::int64_t layer_nodes = l.NI * l.NJ;
  std::vector<geometry::SplitNode> records;
  std::vector<std::pair<std::int64_t, std::int64_t>> columns;
  std::int64_t start = 0;
  for (std::uint64_t s = 0; s < *line_count; ++s) {
    const auto p = pillar_indices->at(s);
    const auto end = cumulative->at(s);
    if (!p || !end) return failed(fail("In array"));
    columns.clear();
    for (std::int64_t e = start; e < *end; ++e) {
      // A constant names the same column at every index: once is enough.
      if (elements->is_constant() && e > start) break;
      // A negative element position, which a negative cumulative length can lead to, must not
      // reach the unsigned cast; it ends in the same failure as a missing element.
      const auto c = e < 0 ? std::nullopt : elements->at(static_cast<std::uint64_t>(e));
      if (!c) return failed(fail("In array"));
      // A column index needs a row length to be placed.
      if (l.ni == 0) return failed(fail(fmt::format("Column {} of a split coordinate line lies in a grid without columns", *c)));
      if (*c < 0) {
        columns.emplace_back(kMaxIndex, kMaxIndex);  // never one of the four columns
        continue;
      }
      columns.emplace_back(*c % l.ni, *c / l.ni);
    }
    start = *end;
    for (std::int64_t k = 0; k < l.NK; ++k) {
      // Split points lie behind the regular pillars of the same layer, in line order.
      const std::uint64_t at[2] = {static_cast<std::uint64_t>(k), regular_pillars + s};
      auto point = points(at);
      if (!point) return failed(std::move(point.error()));
      if (negate_z) point->z = -point->z;
      std::int64_t n = 0;
      // k * layer_nodes stays below the node count, so only adding the pillar index can overflow.
      // The tests together guarantee that n is a valid index into flags.
      if (*p < 0 || __builtin_add_overflow(k * layer_nodes, *p, &n) || static_cast<std::uint64_t>(n) >= l.nodes)
        return failed(fail("We iterate only over values inside of the grid"));
      const std::int64_t pi = (n % layer_nodes) % l.NI, pj = (n % layer_nodes) / l.NI;
      // Adds to the word made by flag_word, so the node loop must have finished before.
      flags[static_cast<std::size_t>(n)] |= flag::kSplitPillar;
      geometry::SplitNode record;
      record.node = static_cast<std::uint64_t>(n);
      record.position = *point;
      for (const auto& [ci, cj] : columns) {
        // A column touches the pillars at its own index and one above, so a and b can only be 0 or
        // 1. Pillar (3, 2) with column (2, 2) gives a = 1 and b = 0, which sets cells 1 and 5. Any
        // other difference means that the column does not meet the pillar.
        const std::int64_t a = pi - ci, b = pj - cj;
        if (ci == kMaxIndex || a < 0 || a > 1 || b < 0 || b > 1)
          return warn_and_fail("Unknown shifted cell configuration", "config",
                               ci == kMaxIndex ? "(negative column)" : fmt::format("({}, {})", ci - pi, cj - pj));
        record.cells[static_cast<std::size_t>(a + 2 * b)] = true;
        record.cells[static_cast<std::size_t>(a + 2 * b + 4)] = true;
      }
      // Holding the records back costs memory for one per line and K node.
      records.push_back(record);
    }
  }
  // Nothing is sent before every line has been read and checked.
  for (const auto& record : records)
    if (auto pushed = part.push_split_node(record); !pushed) return failed(std::move(pushed.error()));
  return {};
}

// --- split faces ------------------------------------------------------------

struct EdgeKind {
  // The face number encodes the direction in which the trace crosses an edge; the bit tells only
  // which axis the edge runs along.
  std::uint8_t face;
  std::uint32_t bit;
};

Result<void> push_split_face(std::size_t face, const SubRepresentation& sub, const Lattice& l,
                             std::vector<std::uint32_t>& flags, geometry::SGridWriter& part, const File& file) {
  // Walks a trace of pillars and repeats each of its edges on every K node. `face` is the position
  // of this face among the declared ones, and the flags of both end nodes are updated on the way.
  const auto& indices = sub.sub_representation_patch.element_indices.indices;
  auto trace = read_i64_dataset(indices, file);
  if (!trace) return failed(std::move(trace.error()));
  auto count = dataset_len(indices, file);
  if (!count) return failed(std::move(count.error()));
  // Must come before the first pillar is read, as an empty trace has none.
  if (*count == 0) return {};
  auto pillar = [&](std::uint64_t n) -> Result<std::pair<std::int64_t, std::int64_t>> {
    const auto v = trace->at(n);
    if (!v) return failed(fail("In bounds"));
    // With NI = 3, pillar 7 is at (1, 2). A negative index leaves at least one part negative, so
    // inside() refuses it later.
    return std::pair{*v % l.NI, *v / l.NI};
  };
  // The trace is walked edge by edge, never held whole.
  auto first = pillar(0);
  if (!first) return failed(std::move(first.error()));
  auto [ia, ja] = *first;
  for (std::uint64_t n = 1; n < *count; ++n) {
    auto second = pillar(n);
    if (!second) return failed(std::move(second.error()));
    const auto [ib, jb] = *second;
    // Differences of pillars far outside the grid may not fit.
    std::int64_t di = 0, dj = 0;
    // If the first subtraction overflows, the second is not carried out, so di and dj mean
    // something only when far is false.
    const bool far = __builtin_sub_overflow(ia, ib, &di) || __builtin_sub_overflow(ja, jb, &dj);
    std::optional<EdgeKind> kind;
    // Neighbouring pillars differ by one step along one axis. From (2, 1) to (2, 2) di is 0 and dj
    // is -1, which is face 0 on a J edge. Diagonals, longer steps and a repeated pillar match none
    // of the four cases and are refused.
    if (!far && di == 0 && dj == -1) kind = EdgeKind{0, flag::kFaceEdgeJ};
    else if (!far && di == 0 && dj == 1) kind = EdgeKind{1, flag::kFaceEdgeJ};
    else if (!far && dj == 0 && di == -1) kind = EdgeKind{2, flag::kFaceEdgeI};
    else if (!far && dj == 0 && di == 1) kind = EdgeKind{3, flag::kFaceEdgeI};
    if (!kind)
      return warn_and_fail("Unknown split face kind orientation", "orientation",
                           far ? std::string("(out of range)") : fmt::format("({}, {})", di, dj));
    for (std::int64_t k = 0; k < l.NK; ++k) {
      // Both ends are tested before node() is used, since the results index flags directly.
      if (!l.inside(ia, ja, k) || !l.inside(ib, jb, k)) return failed(fail("That's inside of the grid"));
      const std::uint64_t a = l.node(ia, ja, k);
      std::uint32_t& fa = flags[static_cast<std::size_t>(a)];
      fa |= kind->bit;
      flags[static_cast<std::size_t>(l.node(ib, jb, k))] |= kind->bit;
      fa = (fa & ~(flag::kEdgeStartJ | flag::kEdgeStartI)) | ((fa & flag::kFaceEdgeJ) ? flag::kEdgeStartJ : 0) |
           ((fa & flag::kFaceEdgeI) ? flag::kEdgeStartI : 0);
      // Marks the first pillar of the trace; the last one gets its mark after the loop.
      if (n == 1) fa |= flag::kTraceEnd;
      auto pushed = part.push_split_face(face, a, geometry::SplitFace{kind->face});
      if (!pushed) return failed(std::move(pushed.error()));
      if (!*pushed) return failed(fail("Failed to add split face cell"));
    }
    // The end of this edge starts the next, so a trace of n pillars yields n - 1 edges.
    ia = ib;
    ja = jb;
  }
  // For a trace of a single pillar the edge loop does not run, and this mark is all that it
  // leaves.
  for (std::int64_t k = 0; k < l.NK; ++k) {
    if (!l.inside(ia, ja, k)) return failed(fail("That's inside of the grid"));
    flags[static_cast<std::size_t>(l.node(ia, ja, k))] |= flag::kTraceEnd;
  }
  return {};
}

// --- nodes ------------------------------------------------------------------

Result<std::uint32_t> flag_word(const Lattice& l, std::int64_t i, std::int64_t j, std::int64_t k,
                                const std::optional<DatasetAccessor<bool>>& cell_defined,
                                const std::vector<std::uint32_t>& flags) {
  // Builds the word of node (i, j, k). The cell tied to a node is the one at the same indices, so
  // nodes on the far side of an axis have no cell.
  std::uint32_t w = 0;
  // Dead unless a cell is found: far-side nodes and gap positions stay dead. In a real layer the
  // cell is alive if cell_defined is not given, and otherwise follows its value.
  bool dead = true;
  if (i < l.ni && j < l.nj && k < static_cast<std::int64_t>(l.layer_of.size())) {
    const auto layer = l.layer_of[static_cast<std::size_t>(k)];
    dead = !layer.has_value();
    if (layer && cell_defined) {
      const std::uint64_t index[3] = {*layer, static_cast<std::uint64_t>(j), static_cast<std::uint64_t>(i)};
      const auto defined = (*cell_defined)(index);
      if (!defined) return failed(fail("In bounds"));
      dead = !*defined;
    }
  }
  const bool first_last_i = i == 0 || i == l.NI - 1;
  const bool first_last_j = j == 0 || j == l.NJ - 1;
  const bool first_last_k = k == 0 || k == l.NK - 1;
  // A dead cell on the border gets the dead border bits in addition to the plain border bits set
  // below.
  if (dead) {
    w |= flag::kDeadCell;
    if (first_last_i) w |= flag::kDeadBorderI;
    if (first_last_j) w |= flag::kDeadBorderJ;
    if (first_last_k) w |= flag::kDeadBorderK;
  }
  if (first_last_i) w |= flag::kBorderI;
  if (first_last_j) w |= flag::kBorderJ;
  if (first_last_k) w |= flag::kBorderK;
  if (i != l.NI - 1) w |= flag::kNextI;
  if (j != l.NJ - 1) w |= flag::kNextJ;
  if (k != l.NK - 1) w |= flag::kNextK;
  if (i != 0) w |= flag::kPreviousI;
  if (j != 0) w |= flag::kPreviousJ;
  if (k != 0) w |= flag::kPreviousK;
  if (!l.inside(i, j, k)) return failed(fail("Inside of the grid bounds"));
  // The surrounding positions come no later in node order than this one.
  unsigned around = 1, dead_around = dead ? 1 : 0;  // one bit per surrounding position
  // The bits of c step back along I, J and K: c = 5 looks at (i - 1, j, k - 1). Positions before
  // the grid's start are left out of both masks, so they count neither as dead nor as alive.
  for (unsigned c = 1; c < 8; ++c) {
    const std::int64_t pi = i - (c & 1), pj = j - ((c >> 1) & 1), pk = k - ((c >> 2) & 1);
    if (pi < 0 || pj < 0 || pk < 0) continue;
    around |= 1u << c;
    if (flags[static_cast<std::size_t>(l.node(pi, pj, pk))] & flag::kDeadCell) dead_around |= 1u << c;
  }
  // At node (1, 0, 0) the mask is 3. If only the position before it is dead, dead_around is 2 and
  // one bit remains, so the node has some dead around it, not all.
  if ((around & ~dead_around) == 0) w |= flag::kAllAroundDead;
  else if (dead_around != 0) w |= flag::kSomeAroundDead;
  return w;
}

// A point of the array: (layer, pillar) or (layer, j, i).
Result<geometry::Point> node_point(const NodePoints& points, std::size_t rank, const Lattice& l, std::int64_t i,
                                   std::int64_t j, std::int64_t k) {
  if (rank == 4) {
    const std::uint64_t at[3] = {static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(j),
                                 static_cast<std::uint64_t>(i)};
    return points(at);
  }
  const std::uint64_t at[2] = {static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(l.NI * j + i)};
  return points(at);
}

// Ranks outside this range are refused before the shape is indexed: shape[1] is read for all of
// them and shape[2] for rank 4.
bool known_rank(std::size_t rank) { return rank >= 2 && rank <= 4; }

}  // namespace

// The shape checks, the origin and the gap placement all come before the sink is opened, so a grid
// that fails there leaves nothing in it. Errors in property values, split lines or faces can still
// occur after the part has been created.
Result<void> parse_ijk_grid_as_sgrid(const IjkGridRepresentation& grid, const EpcPackage& objects,
                                     const std::vector<Relationship>& relationships, const File& file,
                                     GeometrySink& sink) {
  const IjkGridGeometry& g = grid.geometry;
  if (!g.pillar_geometry_is_defined)
    return failed(fail("IJK grid must have PillarGeometryIsDefined in order to be parsed as an SGrid."));
  auto points = NodePoints::read(g.points, file, objects);
  if (!points) return failed(std::move(points.error()));
  const bool negate_z = z_down(objects, g.local_crs.uuid);
  auto shape = point_dataset_shape(g.points, file, objects);
  if (!shape) return failed(std::move(shape.error()));
  if (!known_rank(shape->size()))
    return warn_and_fail("Unknown shape of the point array", "shape", shape_text(*shape));

  const std::uint64_t gaps = grid.k_gaps ? grid.k_gaps->count : 0;
  std::optional<GapMarks> gap_after;
  if (grid.k_gaps) {
    auto read = read_bool_dataset(grid.k_gaps->gap_after_layer, file);
    if (!read) return failed(std::move(read.error()));
    auto len = dataset_len(grid.k_gaps->gap_after_layer, file);
    if (!len) return failed(std::move(len.error()));
    // The length is kept beside the accessor, because a constant array would go on answering past
    // its end.
    gap_after = GapMarks{std::move(*read), *len};
  }
  // Split coordinate lines add their pillars after the regular ones.
  std::uint64_t regular_pillars = 0, extra_pillars = 0;
  if (g.split_coordinate_lines) {
    auto p = dataset_len(*g.pillar_geometry_is_defined, file);
    if (!p) return failed(std::move(p.error()));
    auto lines = dataset_len(g.split_coordinate_lines->pillar_indices, file);
    if (!lines) return failed(std::move(lines.error()));
    regular_pillars = *p;
    // The split points follow the regular pillars: another pillar count
    // would read regular points as split ones.
    const auto NI = add(grid.ni, 1), NJ = add(grid.nj, 1);
    const auto pillars = NI && NJ ? mul(*NI, *NJ) : std::nullopt;
    if (!pillars || *pillars != *p)
      return failed(fail(fmt::format("PillarGeometryIsDefined holds {} values, but a grid of {} x {} cells has "
                                     "{} + 1 by {} + 1 pillars",
                                     *p, grid.ni, grid.nj, grid.ni, grid.nj)));
    const auto columns = add(*p, *lines);
    // Rank 4 has no place for split pillars: its (j, i) addressing covers the regular ones alone.
    if (!columns || shape->size() == 4 || (*shape)[1] < *columns)
      return failed(fail(fmt::format("The point array of shape {} does not hold {} pillars and {} split coordinate lines",
                                     shape_text(*shape), *p, *lines)));
    extra_pillars = *lines;
  }
  auto lattice = lattice_of(grid, gaps, *shape, extra_pillars);
  if (!lattice) return failed(std::move(lattice.error()));
  Lattice& l = *lattice;

  // The origin: the least of each finite coordinate as stored.
  constexpr double kMax = std::numeric_limits<double>::max();
  geometry::Point origin{kMax, kMax, kMax};
  {
    const auto& s = *shape;
    auto take = [&](std::span<const std::uint64_t> at) -> Result<void> {
      auto p = (*points)(at);
      if (!p) return failed(std::move(p.error()));
      // A point with any non-finite coordinate is passed over whole, so its remaining coordinates
      // do not move the origin either.
      if (std::isfinite(p->x) && std::isfinite(p->y) && std::isfinite(p->z)) {
        if (p->x < origin.x) origin.x = p->x;
        if (p->y < origin.y) origin.y = p->y;
        if (p->z < origin.z) origin.z = p->z;
      }
      return {};
    };
    // Covers the whole array, split points and unused columns included, not just the nodes of the
    // lattice.
    for (std::uint64_t a = 0; a < s[0]; ++a) {
      for (std::uint64_t b = 0; b < s[1]; ++b) {
        if (s.size() == 4) {
          for (std::uint64_t c = 0; c < s[2]; ++c) {
            const std::uint64_t at[3] = {a, b, c};
            if (auto ok = take(at); !ok) return ok;
          }
        } else {
          const std::uint64_t at[2] = {a, b};
          if (auto ok = take(at); !ok) return ok;
        }
      }
    }
  }

  // Only now, with every point of the array read, do the array's sizes
  // bound the grid's: a lattice or z-value array declares them in the XML.
  if (auto placed = place_layers(l, grid.nk, gaps, gap_after); !placed) return placed;

  // Left empty if the grid does not say which cells are defined; flag_word then takes every cell
  // of a layer as alive.
  std::optional<DatasetAccessor<bool>> cell_defined;
  if (g.cell_geometry_is_defined) {
    auto read = read_bool_dataset(*g.cell_geometry_is_defined, file);
    if (!read) return failed(std::move(read.error()));
    cell_defined = std::move(*read);
  }

  const auto related = collect_related_properties(relationships, objects);
  auto declared = declare_properties(related, objects);
  std::vector<PropertyType> types;
  types.reserve(declared.size());
  // The types are copied out now because `declared` is moved into the sink below, while the values
  // are pushed much later.
  for (const auto& d : declared) types.push_back(d.property.property_type());
  std::vector<const SubRepresentation*> faces;
  std::vector<geometry::SplitFaceDeclaration> face_headers;
  for (const Relationship& r : relationships) {
    if (r.id.form == RelationshipId::Form::Hdf5File) continue;
    const auto* sub = find_object<SubRepresentation>(objects, r.id.uuid);
    // Only sub-representations indexed by pillars can be walked as traces; others are passed over
    // without an error.
    if (!sub || sub->sub_representation_patch.element_indices.indexable_element.kind != IndexableElement::Kind::Pillars)
      continue;
    // Both lists grow together, so position f names the same face in each.
    faces.push_back(sub);
    face_headers.push_back(geometry::SplitFaceDeclaration{sub->citation.title, 0, true});
  }

  auto collection = sink.start_geometry(geometry::GridDescription{grid.citation.title, {}, origin, false},
                                        std::move(declared));
  if (!collection) return failed(std::move(collection.error()));
  // The bound counts nodes, not cells, and its K extent includes those added by gaps.
  const geometry::GridBound bound{{0, 0, 0}, {l.NI, l.NJ, l.NK}};
  auto created = (*collection)->create_sgrid(bound, std::nullopt, true, std::move(face_headers), false, {}, std::nullopt);
  if (!created) return failed(std::move(created.error()));
  geometry::SGridWriter& part = **created;

  std::vector<std::uint32_t> flags(static_cast<std::size_t>(l.nodes), 0);
  geometry::Point previous{0, 0, 0};
  for (std::int64_t k = 0; k < l.NK; ++k) {
    for (std::int64_t j = 0; j < l.NJ; ++j) {
      for (std::int64_t i = 0; i < l.NI; ++i) {
        auto p = node_point(*points, shape->size(), l, i, j, k);
        if (!p) return failed(std::move(p.error()));
        // A missing coordinate takes the value of the node before it in I, J, K order, each
        // coordinate separately. At the very first node it becomes 0.
        if (!std::isfinite(p->x)) p->x = previous.x;
        if (!std::isfinite(p->y)) p->y = previous.y;
        if (!std::isfinite(p->z)) p->z = previous.z;
        // Saved before z is negated. Otherwise a z taken over by the next node would be negated a
        // second time.
        previous = *p;
        if (negate_z) p->z = -p->z;
        if (auto pushed = part.push_point(*p); !pushed) return failed(std::move(pushed.error()));
        auto w = flag_word(l, i, j, k, cell_defined, flags);
        if (!w) return failed(std::move(w.error()));
        // Must be stored before the next node is handled, because flag_word reads the dead bits of
        // earlier neighbours from here. It assigns and does not merge, so bits set by the split
        // steps would be lost if they ran first.
        flags[static_cast<std::size_t>(l.node(i, j, k))] = *w;
      }
    }
  }

  if (g.split_coordinate_lines) {
    if (auto ok = push_split_nodes(*g.split_coordinate_lines, regular_pillars, *points, negate_z, l, flags, part, file);
        !ok)
      return ok;
  }

  if (auto ok = push_property_values(related, types, part, l, file, objects); !ok) return ok;

  // Faces are addressed by their declaration, so two faces of one name stay apart.
  for (std::size_t f = 0; f < faces.size(); ++f) {
    // Runs after all words exist, since the trace bits are added to them. Several faces may mark
    // the same node, and their bits accumulate.
    if (auto ok = push_split_face(f, *faces[f], l, flags, part, file); !ok) return ok;
  }

  for (const std::uint32_t w : flags) {
    // Highest byte first, whatever the machine's byte order: 0x00000102 is sent as 0, 0, 1, 2.
    const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                                            static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
    if (auto pushed = part.push_node_flags(bytes); !pushed) return failed(std::move(pushed.error()));
  }
  return {};
}

}  // namespace oxa::parsers::resqml
