#pragma once
// Arrays as the XML writes them: a reference to a dataset of the package's
// HDF5 file or one value repeated; lattices of points and of integers.
// Reading them never touches the HDF5 file.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oxa/parsers/resqml/error.hpp"
#include "oxa/parsers/resqml/references.hpp"

namespace oxa::parsers::resqml {

// XML: PathInHdfFile, HdfProxy (both required).
struct Hdf5Dataset {
  std::string path_in_hdf_file;
  DataObjectReference hdf_proxy;
  bool operator==(const Hdf5Dataset&) const = default;
};

template <class T>
struct ConstantArray {
  T value{};
  std::uint64_t count{};
  bool operator==(const ConstantArray&) const = default;
};

// An array of T (std::int64_t, double or bool) as the records keep it.
template <class T>
struct Dataset {
  std::string tpe;  // the element's type attribute as written, prefix included
  std::optional<T> null_value;
  std::variant<Hdf5Dataset, ConstantArray<T>> content;
  bool operator==(const Dataset&) const = default;
};

// The array element as read, before it becomes a `Dataset`. XML:
// PathInHdfFile, HdfProxy, Value, Count, Values, NullValue (optional), @type.
template <class T>
struct DatasetHelper {
  std::optional<std::string> path_in_hdf_file;
  std::optional<DataObjectReference> hdf_proxy;
  std::optional<T> value;
  std::optional<std::uint64_t> count;
  std::optional<Hdf5Dataset> values;
  std::optional<T> null_value;
  std::string type;
};

// `Values` first, then a path with its proxy, then a value with its count;
// anything else is "Unknown dataset structure".
template <class T>
std::expected<Dataset<T>, ReadError> dataset_from_helper(DatasetHelper<T> helper);

// XML: Values (an array of 64-bit floats).
struct DoubleHdf5Array {
  Dataset<double> values;
  bool operator==(const DoubleHdf5Array&) const = default;
};

// XML: Coordinates (an array of 64-bit floats, three per point).
struct Point3dHdf5Array {
  Dataset<double> coordinates;
  bool operator==(const Point3dHdf5Array&) const = default;
};

// XML: Coordinate1, Coordinate2, Coordinate3.
struct Point3d {
  double coordinate1{};
  double coordinate2{};
  double coordinate3{};
  bool operator==(const Point3d&) const = default;
};

// One axis of a point lattice. XML: Offset (the step), Spacing (an array).
struct Offset {
  Point3d offset;
  Dataset<double> spacing;
  bool operator==(const Offset&) const = default;
};

// One entry of an integer lattice: an increment with its count, or the start.
struct IntegerOffset {
  std::uint64_t value{};
  std::uint64_t count{};
  bool operator==(const IntegerOffset&) const = default;
};
struct StartValue {
  std::uint64_t value{};
  bool operator==(const StartValue&) const = default;
};
using IntegerConstantArrayEnum = std::variant<IntegerOffset, StartValue>;

// An integer lattice element: its `Offset` and `StartValue` children as written.
struct IntegerLatticeArrayIntermediate {
  std::vector<IntegerConstantArrayEnum> entries;
  bool operator==(const IntegerLatticeArrayIntermediate&) const = default;
};

// XML: Value (boolean), Count.
struct ClosedPolylines {
  bool value{};
  std::uint64_t count{};
  bool operator==(const ClosedPolylines&) const = default;
};

}  // namespace oxa::parsers::resqml
