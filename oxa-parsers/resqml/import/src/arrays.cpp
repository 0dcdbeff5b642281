/*
 * Turns the array and point descriptions of a package into values in memory. A description is
 * either a constant from the XML or a path into the HDF5 file, and read_dataset makes a
 * DatasetAccessor of both. read_points gathers the accessors and lattice axes that one form of
 * points needs into a PointSource, which then answers without going back to the file.
 * push_point_runs hands points on in blocks; it serves constant and plain (n, 3) coordinates
 * directly and sends the rest through read_points. point_count and point_dataset_shape look only
 * at sizes, so they can be asked before anything large is read.
 */
#include "oxa/parsers/resqml/import/arrays.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "oxa/helper/tracing.hpp"

namespace oxa::parsers::resqml {

namespace {

// No single array is read beyond this many elements (1 TiB of doubles); the
// HDF5 helper also refuses shapes out of proportion to the stored data.
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 37;

namespace tracing = helper::tracing;

// Arrays of this declared type get a second try as bytes when the first read fails, in
// read_dataset.
constexpr std::string_view kBooleanArray = "resqml2:BooleanHdf5Array";

// Serves only the debug message below; `i64` is the answer for whatever is neither bool nor
// double.
template <class T>
constexpr std::string_view requested_type() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else return "i64";
}

// A dataset that opened but did not read; booleans stored as bytes are
// read once more before this is said.
template <class T>
void unreadable_dataset(const Dataset<T>& d, const Report& error) {
  constexpr std::string_view target = "oxa_parsers::resqml::dataset";
  // Leaves before the message and its fields are put together when nobody listens at this level.
  if (!tracing::enabled(tracing::Level::Debug, target)) return;
  tracing::emit(tracing::Level::Debug, target, "Failed to open hdf5-dataset: " + error.message(),
                {{"self.tpe", d.tpe}, {"requested_type", std::string(requested_type<T>())}});
}

template <class T>
Result<DatasetAccessor<T>> read_dataset(const Dataset<T>& d, const helper::hdf5::File& file) {
  // A constant never touches the file, and its declared count is dropped here: the accessor
  // answers at any index. Code that needs the bound has to take it from dataset_len.
  if (const auto* c = std::get_if<ConstantArray<T>>(&d.content)) return DatasetAccessor<T>::constant(c->value);
  const auto& h = std::get<Hdf5Dataset>(d.content);
  auto ds = file.dataset(h.path_in_hdf_file);
  if (!ds) return std::unexpected(std::move(ds.error()));
  std::vector<T> values;
  if constexpr (std::is_same_v<T, bool>) {
    auto bytes = ds->read_u8(kMaxElements, true);
    if (!bytes && d.tpe == kBooleanArray) {
      // The retry differs only in the last argument. If it fails too, its own error is returned,
      // and no debug message is written for an array of this type.
      bytes = ds->read_u8(kMaxElements, false);
    } else if (!bytes) {
      unreadable_dataset(d, bytes.error());
    }
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    values.reserve(bytes->size());
    // Only a stored 1 counts as true; 0, 2 and 255 all become false.
    for (auto b : *bytes) values.push_back(b == 1);
  } else {
    // The lambda is called on the spot so that the reader matching T is picked at compile time;
    // the other branch would not give a vector of T.
    Result<std::vector<T>> read = [&] {
      if constexpr (std::is_same_v<T, double>) return ds->read_f64(kMaxElements);
      else return ds->read_i64(kMaxElements);
    }();
    if (!read && d.tpe == kBooleanArray) {
      auto bytes = ds->read_u8(kMaxElements, false);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      // Bytes are taken over as numbers, unchanged: a stored 2 stays 2 here, whereas the bool
      // branch above makes it false.
      values.assign(bytes->begin(), bytes->end());
    } else if (!read) {
      unreadable_dataset(d, read.error());
      return std::unexpected(std::move(read.error()));
    } else {
      values = std::move(*read);
    }
  }
  // The shape is the dataset's own, so multi-part indices follow the dimensions as stored.
  return DatasetAccessor<T>::array(std::move(values), ds->shape());
}

Report fail(std::string text) { return Report::msg(std::move(text)); }

// Points given by constant coordinates: the count is the XML's word alone.
constexpr std::uint64_t kMaxConstantPoints = kMaxDeclaredElements;

// Points go to the part in runs of this many.
constexpr std::uint64_t kPointRun = std::uint64_t{1} << 16;

// Works in place on the points it is given, so a caller with a partly filled buffer must pass only
// the filled part.
void flip_all(std::span<geometry::Point> points) {
  for (geometry::Point& p : points) p.z = -p.z;
}

geometry::Point point_of(const Point3d& p) { return {p.coordinate1, p.coordinate2, p.coordinate3}; }

// Node positions along one lattice axis: 0, s0, s0 + s1, ...; a constant
// spacing keeps only its value, whatever count the XML declares.
Result<PointSource::Lattice::Axis> lattice_axis(const Offset& axis, const helper::hdf5::File& file) {
  // Spacings of 2 and 3 give the sums 0, 2, 5: two spacings, three nodes. A constant spacing needs
  // no sums, since node n lies at n times its value.
  PointSource::Lattice::Axis out;
  auto len = dataset_len(axis.spacing, file);
  if (!len) return std::unexpected(std::move(len.error()));
  // For a constant this declared count is the only bound on the nodes, and Axis::position checks
  // against it.
  out.spacings = *len;
  auto spacing = read_f64_dataset(axis.spacing, file);
  if (!spacing) return std::unexpected(std::move(spacing.error()));
  if (spacing->is_constant()) {
    // Index 0 always has an answer here, because a constant accessor ignores the index.
    out.constant = spacing->at(0);
    return out;
  }
  const auto values = spacing->values();
  out.sums.reserve(values.size() + 1);
  double at = 0;
  out.sums.push_back(at);
  for (double v : values) out.sums.push_back(at += v);
  // Set again from the values really read, so that sums has exactly spacings + 1 entries and
  // position() can index it up to and including `spacings`.
  out.spacings = values.size();
  return out;
}

Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing the limit tests the product without forming it: for b = 2 an `a` of 2^63 is refused,
  // 2^63 - 1 passes. A b of zero is let through first, as it cannot overflow and must not be
  // divided by.
  if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b)
    return std::unexpected(fail("Array size overflows"));
  return a * b;
}

const char* line_kind_name(std::int64_t k) {
  static constexpr const char* names[] = {"NoLine",   "Vertical",          "LinearSpline",          "NaturalCubicSpline",
                                          "TangentialCubicSpline", "ZLinearCubicSpline", "MinimumCurvatureSpline"};
  // Kinds start at -1, hence the shift by one. The caller must have checked that k is from -1 to
  // 5; there is no check here.
  return names[k + 1];
}

}  // namespace

// Leaves values and shape empty; operator() tests for the constant first and never looks at them.
template <class T>
DatasetAccessor<T> DatasetAccessor<T>::constant(T value) {
  DatasetAccessor a;
  a.constant_ = value;
  return a;
}

// Does not compare the shape with the number of values; operator() bounds every access by both.
template <class T>
DatasetAccessor<T> DatasetAccessor<T>::array(std::vector<T> values, std::vector<std::uint64_t> shape) {
  DatasetAccessor a;
  a.values_ = std::move(values);
  a.shape_ = std::move(shape);
  return a;
}

template <class T>
std::optional<T> DatasetAccessor<T>::operator()(std::span<const std::uint64_t> index) const {
  // A constant answers for any index with any number of parts, so success here does not show that
  // the index is within the declared count.
  if (constant_) return constant_;
  if (index.size() != shape_.size()) return std::nullopt;
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < shape_.size(); ++k) {
    if (index[k] >= shape_[k]) return std::nullopt;
    // Row-major offset, last part fastest: in shape (2, 3, 4) the index (1, 2, 3) goes 1, then 1 *
    // 3 + 2 = 5, then 5 * 4 + 3 = 23, the last of 24 values.
    offset = offset * shape_[k] + index[k];
  }
  // Needed besides the check of each part, because nothing else ties the shape to the length of
  // the values.
  if (offset >= values_.size()) return std::nullopt;
  return values_[offset];
}

// The members are defined in this source file, so other sources can link only against the types
// instantiated here. A further element type needs a line here and one for dataset_len below.
template class DatasetAccessor<std::int64_t>;
template class DatasetAccessor<double>;
template class DatasetAccessor<bool>;

Result<DatasetAccessor<std::int64_t>> read_i64_dataset(const Dataset<std::int64_t>& d, const helper::hdf5::File& f) {
  return read_dataset(d, f);
}
Result<DatasetAccessor<double>> read_f64_dataset(const Dataset<double>& d, const helper::hdf5::File& f) {
  return read_dataset(d, f);
}
Result<DatasetAccessor<bool>> read_bool_dataset(const Dataset<bool>& d, const helper::hdf5::File& f) {
  return read_dataset(d, f);
}

// A constant's count is passed on as the XML declares it, with no limit applied. For a stored
// array the dataset is opened but no values are read.
template <class T>
Result<std::uint64_t> dataset_len(const Dataset<T>& d, const helper::hdf5::File& file) {
  if (const auto* c = std::get_if<ConstantArray<T>>(&d.content)) return c->count;
  auto ds = file.dataset(std::get<Hdf5Dataset>(d.content).path_in_hdf_file);
  if (!ds) return std::unexpected(std::move(ds.error()));
  return ds->element_count();
}
template Result<std::uint64_t> dataset_len(const Dataset<std::int64_t>&, const helper::hdf5::File&);
template Result<std::uint64_t> dataset_len(const Dataset<double>&, const helper::hdf5::File&);
template Result<std::uint64_t> dataset_len(const Dataset<bool>&, const helper::hdf5::File&);

// The pointer returned refers into `z` or into `objects`, so both must outlive its use. An inline
// lattice is taken as it is; otherwise the uuid must name a 2D grid in the package.
Result<const Point3dLatticeArray*> resolve_supporting_grid(const ZValueArray& z, const EpcPackage& objects) {
  if (const auto* inline_lattice = std::get_if<Point3dLatticeArray>(&z.supporting_geometry)) return inline_lattice;
  const Uuid& id = std::get<NodeIndexLattice>(z.supporting_geometry).supporting_representation.uuid;
  const auto it = objects.find(id);
  if (it == objects.end())
    return std::unexpected(fail(fmt::format("Malformed dataset, object not found for \"{}\".", id.to_string())));
  const auto* grid = std::get_if<Grid2dRepresentation>(&it->second.object);
  if (!grid)
    return std::unexpected(fail(fmt::format("Malformed dataset. Expected `Grid2dRepresentation` at \"{}\".", id.to_string())));
  // The named grid must carry a lattice itself. One made of z values over yet another grid is
  // refused, so references are never followed in a chain or a circle.
  const auto* lattice = std::get_if<Point3dLatticeArray>(&grid->grid2d_patch.geometry.points);
  if (!lattice)
    return std::unexpected(
        fail(fmt::format("Malformed dataset. Expected Point3dLatticeArray in representation at \"{}\".", id.to_string())));
  return lattice;
}

// For z values and parametric points the array with one value per point decides; a lattice beneath
// stored z values does not matter. A standalone lattice always gives false, even when its spacings
// are stored.
bool points_held_by_array(const PointDataset& points) {
  const auto stored = [](const Dataset<double>& d) { return std::holds_alternative<Hdf5Dataset>(d.content); };
  if (const auto* c = std::get_if<CoordinateArray>(&points)) return stored(c->coordinates);
  if (const auto* z = std::get_if<ZValueArray>(&points)) return stored(z->z_values);
  if (const auto* p = std::get_if<ParametricArray>(&points)) return stored(p->parameters);
  return false;
}

Result<std::uint64_t> point_count(const PointDataset& points, const helper::hdf5::File& file) {
  if (const auto* c = std::get_if<CoordinateArray>(&points)) {
    // Nothing in the file stands behind a constant's count.
    if (const auto* k = std::get_if<ConstantArray<double>>(&c->coordinates.content);
        k && k->count / 3 > kMaxConstantPoints) {
      return std::unexpected(fail(fmt::format("Constant coordinates declare {} points, more than the {} allowed",
                                              k->count / 3, kMaxConstantPoints)));
    }
    auto n = dataset_len(c->coordinates, file);
    if (!n) return n;
    // The length counts single doubles, three to a point: 30 doubles are 10 points.
    return *n / 3;
  }
  if (const auto* z = std::get_if<ZValueArray>(&points)) return dataset_len(z->z_values, file);
  if (const auto* p = std::get_if<ParametricArray>(&points)) return dataset_len(p->parameters, file);
  const auto& l = std::get<Point3dLatticeArray>(points);
  // Each axis has one node more than it has spacings, so axes of 2, 3 and 4 spacings hold 3 * 4 *
  // 5 = 60 points.
  std::uint64_t count = 1;
  for (const Offset& o : l.offsets) {
    auto n = dataset_len(o.spacing, file);
    if (!n) return n;
    // The largest count plus one would wrap to 0 and turn the whole product into 0, which
    // checked_mul could not notice.
    if (*n == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(fail("Array size overflows"));
    auto product = checked_mul(count, *n + 1);
    if (!product) return product;
    count = *product;
  }
  return count;
}

Result<void> push_point_runs(const PointSource& source, std::uint64_t first, std::uint64_t count, bool flip_z,
                             std::vector<geometry::Point>& buffer, const PointRunPush& push) {
  for (std::uint64_t done = 0; done < count;) {
    // A count of 150,000 goes out as runs of 65,536, 65,536 and 18,928; a count of 0 never calls
    // `push`.
    const auto n = static_cast<std::size_t>(std::min(kPointRun, count - done));
    buffer.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      auto p = source.at(first + done + k);
      if (!p) return std::unexpected(std::move(p.error()));
      buffer[k] = *p;
    }
    if (flip_z) flip_all(buffer);
    // The next run overwrites the buffer, so `push` must be done with the points when it returns.
    if (auto pushed = push(buffer); !pushed) return pushed;
    done += n;
  }
  return {};
}

Result<void> push_point_runs(const PointDataset& points, const helper::hdf5::File& file, const EpcPackage& objects,
                             std::uint64_t count, bool flip_z, const PointRunPush& push,
                             geometry::StoredRunWriter* stored) {
  // The rows are read below through a pointer to double aimed at the points. That works only while
  // a point is exactly three doubles without padding.
  static_assert(sizeof(geometry::Point) == 3 * sizeof(double) && std::is_standard_layout_v<geometry::Point>);
  std::vector<geometry::Point> buffer;
  if (const auto* c = std::get_if<CoordinateArray>(&points)) {
    if (const auto* k = std::get_if<ConstantArray<double>>(&c->coordinates.content)) {
      // The one value stands for all three coordinates, and only z changes sign: 5 gives (5, 5,
      // -5) when flipped.
      const double z = flip_z ? -k->value : k->value;
      if (stored && count > 0) {
        auto taken = stored->push_constant_points(geometry::Point{k->value, k->value, z}, count);
        if (!taken) return std::unexpected(std::move(taken.error()));
        // A false answer means that the writer did not take the points, and they go through `push`
        // instead. Returning here on true keeps them from being delivered twice.
        if (*taken) return {};
      }
      // Filled once at the size of the largest run; every run hands out the front part of it.
      buffer.assign(static_cast<std::size_t>(std::min(kPointRun, count)), geometry::Point{k->value, k->value, z});
      for (std::uint64_t done = 0; done < count;) {
        const auto n = static_cast<std::size_t>(std::min(kPointRun, count - done));
        if (auto pushed = push(std::span<const geometry::Point>(buffer.data(), n)); !pushed) return pushed;
        done += n;
      }
      return {};
    }
    // Rows of three doubles are read straight into the points.
    auto ds = file.dataset(std::get<Hdf5Dataset>(c->coordinates.content).path_in_hdf_file);
    if (!ds) return std::unexpected(std::move(ds.error()));
    const auto& shape = ds->shape();
    // Other shapes, and arrays with fewer rows than `count`, leave this block and go through
    // read_points below.
    if (shape.size() == 2 && shape[1] == 3 && count <= shape[0]) {
      if (auto ok = ds->check_size(helper::hdf5::Element::Float64, kMaxElements); !ok)
        return std::unexpected(std::move(ok.error()));
      // The stored run is offered only when a writer was given, there are points, and the numbers
      // are 32-bit or 64-bit floats. Other number types are read row by row below.
      if (auto run = stored && count > 0 ? ds->stored_run() : std::nullopt;
          run && (run->number == helper::StoredNumber::Float64 || run->number == helper::StoredNumber::Float32)) {
        // Limits the run to the points asked for, which may be fewer than the rows stored.
        run->count = count;
        // The points have not passed through the buffer, so the sign of z is left to the writer.
        auto taken = stored->push_stored_points(*run, flip_z);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken) return {};
      }
      buffer.resize(static_cast<std::size_t>(std::min(kPointRun, count)));
      for (std::uint64_t done = 0; done < count;) {
        const auto n = static_cast<std::size_t>(std::min(kPointRun, count - done));
        // The same memory seen as 3n doubles, so no second buffer and no copy is needed.
        const std::span<double> xyz(reinterpret_cast<double*>(buffer.data()), 3 * n);
        if (auto ok = ds->read_rows(done, xyz); !ok) return std::unexpected(std::move(ok.error()));
        const std::span<geometry::Point> run(buffer.data(), n);
        // Flips the span and not the buffer: the last run may be shorter, and the rest of the
        // buffer still holds points of the run before.
        if (flip_z) flip_all(run);
        if (auto pushed = push(run); !pushed) return pushed;
        done += n;
      }
      return {};
    }
  }
  auto source = read_points(points, file, objects);
  if (!source) return std::unexpected(std::move(source.error()));
  return push_point_runs(*source, 0, count, flip_z, buffer, push);
}

// Gives the sizes of the arrays as written, which are not node counts: a lattice axis appears with
// its spacings, without the one added by point_count. A grid of 4 by 3 spacings with 20 z values
// gives (4, 3, 20), while point_count says 20. Constant coordinates give a single dimension that
// counts doubles.
Result<std::vector<std::uint64_t>> point_dataset_shape(const PointDataset& points, const helper::hdf5::File& file,
                                                       const EpcPackage& objects) {
  auto shape_of = [&](const Dataset<double>& d) -> Result<std::vector<std::uint64_t>> {
    if (const auto* c = std::get_if<ConstantArray<double>>(&d.content)) return std::vector<std::uint64_t>{c->count};
    auto ds = file.dataset(std::get<Hdf5Dataset>(d.content).path_in_hdf_file);
    if (!ds) return std::unexpected(std::move(ds.error()));
    return ds->shape();
  };
  if (const auto* c = std::get_if<CoordinateArray>(&points)) return shape_of(c->coordinates);
  if (const auto* p = std::get_if<ParametricArray>(&points)) return shape_of(p->parameters);
  std::vector<std::uint64_t> shape;
  if (const auto* z = std::get_if<ZValueArray>(&points)) {
    auto lattice = resolve_supporting_grid(*z, objects);
    if (!lattice) return std::unexpected(std::move(lattice.error()));
    // Checked before the loop below indexes the offsets; an axis beyond the second is not used.
    if ((*lattice)->offsets.size() < 2) return std::unexpected(fail("Supporting Point3dLatticeArray should have 2 offsets."));
    for (int a = 0; a < 2; ++a) {
      auto n = dataset_len((*lattice)->offsets[a].spacing, file);
      if (!n) return std::unexpected(std::move(n.error()));
      shape.push_back(*n);
    }
    auto n = dataset_len(z->z_values, file);
    if (!n) return std::unexpected(std::move(n.error()));
    shape.push_back(*n);
    return shape;
  }
  const auto& l = std::get<Point3dLatticeArray>(points);
  if (l.offsets.size() < 3) return std::unexpected(fail("Standalone Point3dLatticeArray should have 3 offsets."));
  for (int a = 0; a < 3; ++a) {
    auto n = dataset_len(l.offsets[a].spacing, file);
    if (!n) return std::unexpected(std::move(n.error()));
    shape.push_back(*n);
  }
  return shape;
}

// Reads everything the source will need, so the file and the package may be gone once it is built.
// The first failing array ends it.
Result<PointSource> read_points(const PointDataset& points, const helper::hdf5::File& file,
                                const EpcPackage& objects) {
  if (const auto* c = std::get_if<CoordinateArray>(&points)) {
    auto values = read_f64_dataset(c->coordinates, file);
    if (!values) return std::unexpected(std::move(values.error()));
    return PointSource(PointSource::Coordinates{std::move(*values)});
  }
  if (const auto* p = std::get_if<ParametricArray>(&points)) {
    const auto& lines = p->parametric_lines;
    // PointSource interpolates between knots 0 and 1 only, so lines with another number of knots
    // are refused before any array is read.
    if (lines.knot_count != 2) return std::unexpected(fail("Unsupported knot_count (not 2)"));
    auto cp = read_f64_dataset(lines.control_points, file);
    if (!cp) return std::unexpected(std::move(cp.error()));
    auto cpp = read_f64_dataset(lines.control_point_parameters, file);
    if (!cpp) return std::unexpected(std::move(cpp.error()));
    auto params = read_f64_dataset(p->parameters, file);
    if (!params) return std::unexpected(std::move(params.error()));
    auto kinds = read_i64_dataset(lines.line_kind_indices, file);
    if (!kinds) return std::unexpected(std::move(kinds.error()));
    return PointSource(PointSource::Parametric{std::move(*kinds), std::move(*cp), std::move(*cpp), std::move(*params)});
  }
  PointSource::Lattice l;
  const Point3dLatticeArray* lattice = nullptr;
  // A standalone lattice spans three axes. Under z values only two are used, as the height comes
  // from the values.
  std::size_t axes = 3;
  if (const auto* z = std::get_if<ZValueArray>(&points)) {
    auto resolved = resolve_supporting_grid(*z, objects);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    lattice = *resolved;
    axes = 2;
    auto zs = read_f64_dataset(z->z_values, file);
    if (!zs) return std::unexpected(std::move(zs.error()));
    l.z_values = std::move(*zs);
    if (lattice->offsets.size() < 2) return std::unexpected(fail("Supporting Point3dLatticeArray should have 2 offsets."));
  } else {
    lattice = &std::get<Point3dLatticeArray>(points);
    if (lattice->offsets.size() < 3) return std::unexpected(fail("Standalone Point3dLatticeArray should have 3 offsets."));
  }
  l.origin = point_of(lattice->origin);
  // Axes and vectors are filled in step and stay in the order of the file; operator() pairs them
  // by position.
  for (std::size_t a = 0; a < axes; ++a) {
    auto axis = lattice_axis(lattice->offsets[a], file);
    if (!axis) return std::unexpected(std::move(axis.error()));
    l.axes.push_back(std::move(*axis));
    l.vectors.push_back(point_of(lattice->offsets[a].offset));
  }
  if (const auto* z = std::get_if<ZValueArray>(&points)) {
    if (const auto* nodes = std::get_if<NodeIndexLattice>(&z->supporting_geometry)) {
      // Node steps are written in the order of the lattice's own axes.
      if (l.axes[0].spacings == std::numeric_limits<std::uint64_t>::max())
        return std::unexpected(fail("Array size overflows"));
      // The first node step belongs to the last index part, the fast one, and the second to the
      // part before it. The row length is the node count of the first axis, so it is at least 1
      // and can be divided by.
      l.window = PointSource::Lattice::Window{nodes->start_value, nodes->offsets[0].value, nodes->offsets[1].value,
                                              l.axes[0].spacings + 1};
    }
  }
  return PointSource(std::move(l));
}

std::optional<double> PointSource::Lattice::Axis::position(std::uint64_t node) const {
  // The node equal to `spacings` is the last valid one. The test also keeps the access to sums
  // below in range; a constant spacing of 2.5 puts node 4 at 10.
  if (node > spacings) return std::nullopt;
  if (constant) return static_cast<double>(node) * *constant;
  return sums[node];
}

// Each form takes its own number of index parts: coordinates one to three, a lattice three as (k,
// j, i), parametric points two as (k, line). Any other number is an error, as is an index out of
// range.
Result<geometry::Point> PointSource::operator()(std::span<const std::uint64_t> index) const {
  auto unsupported = [&] {
    constexpr std::string_view target = "oxa_parsers::resqml::point_dataset";
    if (tracing::enabled(tracing::Level::Debug, target))
      tracing::emit(tracing::Level::Debug, target, "Unsupported point index variant",
                    {{"idx", fmt::format("[{}]", fmt::join(index, ", "))}});
    return std::unexpected(fail("Unsupported point index variant"));
  };
  auto out_of_bound = [] { return std::unexpected(fail("Out of bound point access")); };
  if (const auto* c = std::get_if<Coordinates>(&form_)) {
    if (index.empty() || index.size() > 3) return unsupported();
    // Four places: up to three index parts and the coordinate number after them.
    std::uint64_t i[4];
    std::copy(index.begin(), index.end(), i);
    double xyz[3];
    for (std::uint64_t k = 0; k < 3; ++k) {
      // The coordinate is the last dimension, so the point (2, 7) is read at (2, 7, 0), (2, 7, 1)
      // and (2, 7, 2).
      i[index.size()] = k;
      auto v = c->values(std::span<const std::uint64_t>(i, index.size() + 1));
      if (!v) return out_of_bound();
      xyz[k] = *v;
    }
    return geometry::Point{xyz[0], xyz[1], xyz[2]};
  }
  if (const auto* l = std::get_if<Lattice>(&form_)) {
    if (index.size() != 3) return unsupported();
    // Index parts run slowest first: (k, j, i) or (n, j, i) over a 2D lattice.
    std::uint64_t node[3] = {index[0], index[1], index[2]};
    if (l->window) {
      const auto& w = *l->window;
      std::uint64_t along_slow = 0, along_fast = 0, at = 0;
      // Start and steps are taken from the package unchecked. A wrapped sum could land on a valid
      // but wrong node, so overflow is refused.
      if (__builtin_mul_overflow(index[1], w.slow_step, &along_slow) ||
          __builtin_mul_overflow(index[2], w.fast_step, &along_fast) ||
          __builtin_add_overflow(w.start, along_slow, &at) || __builtin_add_overflow(at, along_fast, &at))
        return std::unexpected(fail("Out of bound spacing access"));
      // Splits the running node number into row and place in the row: start 6, slow step 5, fast
      // step 1 and rows of 5 put (j, i) = (2, 3) at 19, which is row 3, place 4.
      node[1] = at / w.row;
      node[2] = at % w.row;
    }
    geometry::Point p = l->origin;
    for (std::size_t a = 0; a < l->axes.size(); ++a) {
      // The first axis runs fastest and so takes the last index part; axis 2 takes the first.
      const auto position = l->axes[a].position(node[2 - a]);
      if (!position) return std::unexpected(fail("Out of bound spacing access"));
      const double s = *position;
      p.x += s * l->vectors[a].x;
      p.y += s * l->vectors[a].y;
      // With z values the height is replaced below, so a slope in the axis vectors is not added.
      if (!l->z_values) p.z += s * l->vectors[a].z;
    }
    if (l->z_values) {
      auto z = l->z_values->at(index[0]);
      // The first part alone fits z values stored as a flat list, or a constant. For a
      // two-dimensional array that lookup finds nothing, because the number of parts differs, and
      // (j, i) is used.
      if (!z) z = (*l->z_values)(index.subspan(1));
      if (!z) return std::unexpected(fail("Out of bound z value access"));
      p.z = *z;
    }
    return p;
  }
  const auto& pl = std::get<Parametric>(form_);
  if (index.size() != 2) return unsupported();
  const std::uint64_t k = index[0], line = index[1];
  const auto kind = pl.line_kinds.at(line);
  if (!kind) return out_of_bound();
  // This range test must come before line_kind_name, which indexes its table without a check.
  if (*kind < -1 || *kind > 5) return std::unexpected(fail(fmt::format("Invalid Line Kind Index: {}", *kind)));
  // Kind 1 is the linear spline, the only one computed here.
  if (*kind != 1) return std::unexpected(fail(fmt::format("Unsupported line kind index: {}", line_kind_name(*kind))));
  double p0[3], p1[3];
  for (std::uint64_t c = 0; c < 3; ++c) {
    // Control points are indexed by knot, line and coordinate; both knots of the line are fetched.
    const std::uint64_t i0[3] = {0, line, c}, i1[3] = {1, line, c};
    auto a = pl.control_points(i0), b = pl.control_points(i1);
    if (!a || !b) return out_of_bound();
    p0[c] = *a;
    p1[c] = *b;
  }
  const std::uint64_t j0[2] = {0, line}, j1[2] = {1, line}, jt[2] = {k, line};
  auto t0 = pl.control_point_parameters(j0), t1 = pl.control_point_parameters(j1), t = pl.parameters(jt);
  if (!t0 || !t1 || !t) return out_of_bound();
  // Equal parameters give no line to place points on.
  if (!(*t1 != *t0)) return std::unexpected(fail("Degenerate parametric line: equal control point parameters"));
  double out[3];
  // Linear in the parameter: from 100 at t0 = 1000 to 200 at t1 = 2000, t = 1250 gives 0.1 * 250 +
  // 100 = 125. A parameter outside the two knots continues the line, so t = 2500 gives 250.
  for (int c = 0; c < 3; ++c) out[c] = ((p1[c] - p0[c]) / (*t1 - *t0)) * (*t - *t0) + p0[c];
  return geometry::Point{out[0], out[1], out[2]};
}

}  // namespace oxa::parsers::resqml
