#pragma once
// The arrays and points of a package read from its HDF5 file (or from the
// constants written in its XML) into memory, addressed by multi-part index.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "oxa/geometry/records.hpp"
#include "oxa/geometry/stored_run.hpp"
#include "oxa/helper/hdf5.hpp"
#include "oxa/parsers/resqml/import/package.hpp"

namespace oxa::parsers::resqml {

// A read array: a constant (the same value at every index) or the whole
// dataset in row-major order with its shape.
template <class T>
class DatasetAccessor {
 public:
  static DatasetAccessor constant(T value);
  static DatasetAccessor array(std::vector<T> values, std::vector<std::uint64_t> shape);

  // Nothing when the index has another number of parts than the array has
  // dimensions, or a part lies past its dimension.
  std::optional<T> operator()(std::span<const std::uint64_t> index) const;
  std::optional<T> at(std::uint64_t i) const { return (*this)(std::span<const std::uint64_t>(&i, 1)); }

  bool is_constant() const noexcept { return constant_.has_value(); }
  // The values in storage order (empty for a constant).
  std::span<const T> values() const noexcept
    requires(!std::is_same_v<T, bool>)
  {
    return values_;
  }
  const std::vector<std::uint64_t>& shape() const noexcept { return shape_; }

 private:
  std::optional<T> constant_;
  std::vector<T> values_;
  std::vector<std::uint64_t> shape_;
};

Result<DatasetAccessor<std::int64_t>> read_i64_dataset(const Dataset<std::int64_t>& d, const helper::hdf5::File& file);
Result<DatasetAccessor<double>> read_f64_dataset(const Dataset<double>& d, const helper::hdf5::File& file);
Result<DatasetAccessor<bool>> read_bool_dataset(const Dataset<bool>& d, const helper::hdf5::File& file);

// The element count: a constant's count, or the product of the shape.
template <class T>
Result<std::uint64_t> dataset_len(const Dataset<T>& d, const helper::hdf5::File& file);

// Computes the point at a multi-part index; holds everything it needs in
// memory. Lattice sums are prefix sums made once, so every call is O(1).
class PointSource {
 public:
  struct Coordinates {
    DatasetAccessor<double> values;
  };
  struct Lattice {
    geometry::Point origin;
    // One lattice axis: node n lies at position(n) times the axis vector.
    struct Axis {
      std::optional<double> constant;  // a constant spacing: n * spacing
      std::uint64_t spacings = 0;      // nodes are 0 to spacings
      std::vector<double> sums;        // else the running sums of the spacings, from 0
      std::optional<double> position(std::uint64_t node) const;
    };
    std::vector<Axis> axes;
    std::vector<geometry::Point> vectors;
    std::optional<DatasetAccessor<double>> z_values;  // a grid of z values over a 2D lattice
    // Z values on a window of another grid's lattice: node (j, i) of the
    // window is node start + j * slow_step + i * fast_step of that lattice,
    // counted along its first axis (`row` nodes) first.
    struct Window {
      std::uint64_t start = 0;
      std::uint64_t fast_step = 0;
      std::uint64_t slow_step = 0;
      std::uint64_t row = 0;
    };
    std::optional<Window> window;
  };
  struct Parametric {
    DatasetAccessor<std::int64_t> line_kinds;
    DatasetAccessor<double> control_points;
    DatasetAccessor<double> control_point_parameters;
    DatasetAccessor<double> parameters;
  };

  explicit PointSource(Coordinates c) : form_(std::move(c)) {}
  explicit PointSource(Lattice l) : form_(std::move(l)) {}
  explicit PointSource(Parametric p) : form_(std::move(p)) {}

  Result<geometry::Point> operator()(std::span<const std::uint64_t> index) const;
  Result<geometry::Point> at(std::uint64_t i) const { return (*this)(std::span<const std::uint64_t>(&i, 1)); }

 private:
  std::variant<Coordinates, Lattice, Parametric> form_;
};

// The most elements a package may declare in its XML alone, with no array in
// its HDF5 file behind them (constant coordinates, z values or property
// values, lattice node counts).
inline constexpr std::uint64_t kMaxDeclaredElements = std::uint64_t{1} << 28;

// Whether the points come from an array of the HDF5 file, so that their
// count is that of stored values.
bool points_held_by_array(const PointDataset& points);

// Refuses a count of constant coordinates beyond what a package may declare
// in its XML alone.
Result<std::uint64_t> point_count(const PointDataset& points, const helper::hdf5::File& file);

// Takes each run of points; a failure ends the walk.
using PointRunPush = std::function<Result<void>(std::span<const geometry::Point>)>;
// Points [0, count) of a point array handed to `push` in runs through one
// reused buffer, z negated when `flip_z`: coordinates stored (n, 3) in HDF5
// are read a block of rows at a time (or handed to `stored`, the part's
// reading of stored runs, when it takes them), constant ones filled once
// (or made by `stored`), every other form computed point by point.
Result<void> push_point_runs(const PointDataset& points, const helper::hdf5::File& file, const EpcPackage& objects,
                             std::uint64_t count, bool flip_z, const PointRunPush& push,
                             geometry::StoredRunWriter* stored = nullptr);
// Points [first, first + count) of `source` the same way.
Result<void> push_point_runs(const PointSource& source, std::uint64_t first, std::uint64_t count, bool flip_z,
                             std::vector<geometry::Point>& buffer, const PointRunPush& push);
Result<std::vector<std::uint64_t>> point_dataset_shape(const PointDataset& points, const helper::hdf5::File& file,
                                                       const EpcPackage& objects);
Result<PointSource> read_points(const PointDataset& points, const helper::hdf5::File& file,
                                const EpcPackage& objects);
// The lattice a grid of z values lies on: its own, or that of the 2D grid
// it names.
Result<const Point3dLatticeArray*> resolve_supporting_grid(const ZValueArray& z, const EpcPackage& objects);

}  // namespace oxa::parsers::resqml
