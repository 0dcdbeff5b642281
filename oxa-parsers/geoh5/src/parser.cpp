// Reading one object of a project into one geometry.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <span>
#include <type_traits>

#include "internal.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/geoh5/geoh5.hpp"
#include "oxa/parsers/kernels.hpp"
#include "project.hpp"

namespace oxa::parsers::geoh5 {

using geometry::FeaturePropertyKind;
using geometry::PropertyType;
using helper::hdf5::Group;
using helper::hdf5::Handle;
using helper::hdf5::Hdf5Error;
using helper::hdf5::take_error_text;
using namespace detail;
using parsers::kernels::all_below;
using parsers::kernels::widen;
using parsers::kernels::widen_vertex_numbers;

namespace detail {

// Shared by the header listing and the parse. The path is checked first, then the file's
// structures through the open descriptor, and only then does the HDF5 library open the file.
Result<Project> open_project(const std::filesystem::path& root, const std::string& file_name) {
  auto checked = open_for_library(root, file_name);
  if (!checked) return fail(Geoh5Error::Kind::InvalidPath, checked.error().message());
  // This report is passed on with its cause intact, whereas a bad path or a failed open is turned
  // into InvalidPath and keeps only its message.
  if (auto heaps = helper::hdf5::check_structures(checked->fd()); !heaps) return std::unexpected(std::move(heaps.error()));
  auto file = helper::hdf5::File::open_read_only(checked->path());
  if (!file) return fail(Geoh5Error::Kind::InvalidPath, file.error().message());
  // Gives the file the name the caller used, in place of the path it was opened under.
  file->set_name(file_name);
  // What was checked moves into the Project beside the HDF5 file, so it is held for as long as the
  // file opened through it.
  return Project{std::move(*checked), std::move(*file)};
}

}  // namespace detail

namespace {

// Vertices, cells and values are read this many rows at a time into
// buffers reused for the whole object.
constexpr std::uint64_t kBlockRows = 1 << 16;

// The columns a parse declares, beside what each one is read from.
struct Declarations {
  // descriptors[i] describes columns[i], and that index is the one values are later pushed to, so
  // the two lists have to grow together.
  std::vector<PropertyDescriptor> descriptors;
  geometry::GeometryProperties columns;
};

// `point_set`: the object has no cells, so every entry holds one value per
// vertex whatever association it names.
Result<Declarations> check_supported_properties(const std::vector<Group>& entries, bool point_set) {
  Declarations out;
  for (const Group& entry : entries) {
    auto descriptor = read_property_descriptor(entry);
    if (!descriptor) return std::unexpected(std::move(descriptor.error()));
    if (!*descriptor) continue;
    PropertyDescriptor& d = **descriptor;
    // Set before the column is made, so that the column and the descriptor agree. Left per cell,
    // an entry of a point set would later be held to a cell count of 0.
    if (point_set) d.association = FeaturePropertyKind::Vertex;
    std::optional<geometry::BufferedProperty> column;
    switch (d.property_type) {
      case ParsedPropertyType::Int64: column = geometry::BufferedProperty::new_int64(d.name); break;
      case ParsedPropertyType::Float32: column = geometry::BufferedProperty::new_float32(d.name); break;
      case ParsedPropertyType::Float64: column = geometry::BufferedProperty::new_float64(d.name); break;
      case ParsedPropertyType::String: column = geometry::BufferedProperty::new_string(d.name); break;
      default:
        helper::tracing::event_with(helper::tracing::Level::Info, kTarget, [&] {
          return fmt::format("The GeoH5 parser does not support \"{}\" properties yet.",
                             parsed_property_type_name(d.property_type));
        });
        // Continues the loop over entries, leaving this one out of both lists so that the indices
        // stay without gaps: for Int64, an unsupported type and String, the String column gets
        // index 1.
        continue;
    }
    out.columns.push_back(geometry::GeometryProperty{d.association, std::move(*column)});
    // Moved last, as the column above still needs the name and the association.
    out.descriptors.push_back(std::move(d));
  }
  return out;
}

// Copies raw bytes into typed values. T has to have the size of the memory type the bytes were
// read as. With a count of 0 both pointers may be null, so memcpy is not called.
template <class T>
std::vector<T> unpack(const std::vector<unsigned char>& bytes, std::uint64_t count) {
  std::vector<T> values(count);
  if (count != 0) std::memcpy(values.data(), bytes.data(), count * sizeof(T));
  return values;
}

// Reads every element in a memory type derived from the stored one, copies each into a
// std::string, and only then frees what HDF5 allocated for variable-length text.
Result<std::vector<std::string>> read_strings(const helper::hdf5::Dataset& dataset, H5ValueType type) {
  Handle memory;
  {
    auto guard = lock();
    const Handle stored(H5Dget_type(dataset.id()));
    if (!stored.valid()) return std::unexpected(hdf5_error(Hdf5Error::Kind::Read, take_error_text()));
    memory = memory_type(type, stored.id());
  }
  std::uint64_t count = 0;
  auto bytes = read_whole(dataset, memory.id(), count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::size_t size = memory_size(memory.id());
  std::vector<std::string> texts;
  texts.reserve(count);
  // Element i starts at i * size. For variable-length text the size is that of one pointer, so
  // with 8-byte pointers element 3 starts at byte 24.
  for (std::uint64_t i = 0; i < count; ++i) texts.push_back(string_at(memory.id(), bytes->data() + i * size));
  Handle space;
  {
    auto guard = lock();
    space = Handle(H5Dget_space(dataset.id()));
  }
  // Has to follow the copies above, since the pointers in the buffer are dead afterwards. An empty
  // dataset was never read, so it has nothing to free.
  if (count != 0) reclaim(memory.id(), space.id(), bytes->data());
  return texts;
}

// Reads the whole dataset as `native`, which has to be the HDF5 type of T. It serves the
// properties that stream_values passed back.
template <class T>
Result<std::vector<T>> read_numbers(const helper::hdf5::Dataset& dataset, hid_t native) {
  Handle memory;
  {
    auto guard = lock();
    // The handle closes the type it owns, and HDF5's predefined types are not the caller's to
    // close, so it gets a copy.
    memory = Handle(H5Tcopy(native));
  }
  std::uint64_t count = 0;
  auto bytes = read_whole(dataset, memory.id(), count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return unpack<T>(*bytes, count);
}

// Counts of what the values of a property belong to.
struct Counts {
  std::uint64_t vertices = 0;
  // Stays 0 for a point set, whose descriptors have all been made per vertex.
  std::uint64_t cells = 0;
};

std::uint64_t expected(const PropertyDescriptor& d, const Counts& counts) {
  return d.association == FeaturePropertyKind::Vertex ? counts.vertices : counts.cells;
}

// Called after a whole read and before any value is pushed, so a property of the wrong length adds
// nothing. In a mesh of 100 vertices and 180 triangles, a per-vertex property has to hold 100
// values and a per-cell one 180.
Result<void> check_count(const PropertyDescriptor& d, std::uint64_t values, const Counts& counts) {
  const bool per_vertex = d.association == FeaturePropertyKind::Vertex;
  const std::uint64_t expected = per_vertex ? counts.vertices : counts.cells;
  if (values == expected) return {};
  return fail(Geoh5Error::Kind::ValueCount, fmt::format("\"{}\" holds {} values for {} {}", d.name, values, expected,
                                                        per_vertex ? "vertices" : "cells"));
}

// Reduces the outcome of the push to success or error, so that callers can keep it in the same
// Result<void> as check_count's.
Result<void> push_run(geometry::PartWriter& part, std::size_t index, const geometry::ValueRun& run) {
  auto pushed = part.push_property_values(index, run);
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return {};
}

// The values of a one-dimensional dataset of `expected` elements, read
// block by block as `memory` (elements of `Stored`, the stored width) and
// pushed to property `index` as runs of `Out`. Yields false, having read
// nothing, when the whole read would fail or hold another number of values,
// for the caller to read it whole and say why.
template <class Stored, class Out>
Result<bool> stream_values(const helper::hdf5::Dataset& dataset, hid_t memory, std::uint64_t expected,
                           geometry::PartWriter& part, std::size_t index) {
  if (dataset.shape().size() != 1 || dataset.element_count() != expected) return false;
  // The report is dropped here because read_whole makes the same check and returns it when the
  // caller falls back to the whole read.
  if (!dataset.check_read(sizeof(Stored), std::numeric_limits<std::uint64_t>::max())) return false;
  // A part that reads what the file stores as it is takes the values there.
  constexpr PropertyType type = std::is_same_v<Out, double>  ? PropertyType::Float64
                                : std::is_same_v<Out, float> ? PropertyType::Float32
                                                             : PropertyType::Int64;
  // Tries to hand over the place of the values in the file instead of the values. That needs a
  // part that takes stored runs, a dataset that offers one, a number type that converts to the
  // column's, and a stored width equal to that of `Stored`. If the part declines, the block reads
  // below do the work; an error ends the read.
  if (auto* stored = part.stored_runs(); stored && expected > 0) {
    if (auto run = dataset.stored_run(); run && geometry::stored_converts(run->number, type) &&
                                         helper::stored_size(run->number) == sizeof(Stored)) {
      auto taken = stored->push_stored_values(index, type, *run, {});
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (*taken) return true;
    }
  }
  // With 150000 values and blocks of 65536 rows, the loop reads 65536, 65536 and 18928. The block
  // has to be at least 1 row for the loop to advance, and with no values expected the loop does
  // not run.
  const std::uint64_t block_rows = std::min(expected, dataset.block_rows(kBlockRows));
  std::vector<Stored> stored(static_cast<std::size_t>(block_rows));
  // Left empty when the stored type is already the column's, since the run then points straight
  // into the read buffer.
  std::vector<Out> widened(std::is_same_v<Stored, Out> ? 0 : static_cast<std::size_t>(block_rows));
  for (std::uint64_t done = 0; done < expected;) {
    const std::uint64_t n = std::min(block_rows, expected - done);
    // Blocks pushed before a failed read are not taken back; the error goes up and ends the parse.
    if (auto ok = dataset.read_rows_as(done, n, memory, stored.data()); !ok) return std::unexpected(std::move(ok.error()));
    std::span<const Out> run;
    if constexpr (std::is_same_v<Stored, Out>) {
      run = std::span<const Out>(stored.data(), n);
    } else {
      // Only integers are widened. Floating-point values are streamed with the same type on both
      // sides and take the branch above.
      static_assert(std::is_same_v<Out, std::int64_t>);
      widen(stored.data(), static_cast<std::size_t>(n), widened.data());
      run = std::span<const Out>(widened.data(), n);
    }
    if (auto ok = push_run(part, index, geometry::ValueRun(run)); !ok) return std::unexpected(std::move(ok.error()));
    done += n;
  }
  return true;
}

// Integer values streamed at their stored width and widened as
// read_integer_property widens them.
Result<bool> stream_integers(H5ValueType type, const helper::hdf5::Dataset& dataset, std::uint64_t expected,
                             geometry::PartWriter& part, std::size_t index) {
  // Any other type yields false, so the caller goes on to read_integer_property, which either
  // reads it or gives the error.
  if (!is_integer(type)) return false;
  Handle memory;
  {
    auto guard = lock();
    // No stored type is passed, since the kind alone settles the memory type of an integer.
    memory = memory_type(type, -1);
  }
  switch (type) {
    case H5ValueType::U8: return stream_values<std::uint8_t, std::int64_t>(dataset, memory.id(), expected, part, index);
    case H5ValueType::U16: return stream_values<std::uint16_t, std::int64_t>(dataset, memory.id(), expected, part, index);
    case H5ValueType::U32: return stream_values<std::uint32_t, std::int64_t>(dataset, memory.id(), expected, part, index);
    case H5ValueType::U64:
    // These values keep their bits when widened, so an unsigned 2^64 - 1 comes out as -1 in the
    // signed column.
    case H5ValueType::Usize: return stream_values<std::uint64_t, std::int64_t>(dataset, memory.id(), expected, part, index);
    case H5ValueType::I8: return stream_values<std::int8_t, std::int64_t>(dataset, memory.id(), expected, part, index);
    case H5ValueType::I16: return stream_values<std::int16_t, std::int64_t>(dataset, memory.id(), expected, part, index);
    case H5ValueType::I32: return stream_values<std::int32_t, std::int64_t>(dataset, memory.id(), expected, part, index);
    // The integer kinds not named above are read as signed 64-bit values and need no widening.
    default: return stream_values<std::int64_t, std::int64_t>(dataset, memory.id(), expected, part, index);
  }
}

// Reads each declared property and pushes it to the column of the same index. `counts` has to be
// complete, so the vertices and cells go in first. Numbers are streamed where possible and read
// whole otherwise, which either gives the reason for a failure or pushes them as one run. The
// first failure stops the loop, and the properties before it stay pushed.
Result<void> read_object_properties(const Group& object, const std::vector<PropertyDescriptor>& descriptors,
                                    geometry::PartWriter& part, const Counts& counts) {
  auto data = object.group("Data");
  if (!data) return std::unexpected(std::move(data.error()));
  for (std::size_t k = 0; k < descriptors.size(); ++k) {
    const PropertyDescriptor& d = descriptors[k];
    auto entry = data->group(d.id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto dataset = entry->dataset("Data");
    if (!dataset) return std::unexpected(std::move(dataset.error()));
    H5ValueType type = H5ValueType::Unsupported;
    {
      auto guard = lock();
      const Handle stored(H5Dget_type(dataset->id()));
      if (!stored.valid()) return std::unexpected(hdf5_error(Hdf5Error::Kind::Read, take_error_text()));
      // This is the type the values are stored in, while d.property_type is the one the column was
      // declared with; the cases below check that the two go together.
      type = classify_hdf5_value_type(stored.id());
    }
    const bool strings = type == H5ValueType::StringUnicode || type == H5ValueType::StringAscii;
    // Starts as success, so a property that was streamed can leave the switch without setting it.
    Result<void> ok;
    switch (d.property_type) {
      case ParsedPropertyType::Int64: {
        auto streamed = stream_integers(type, *dataset, expected(d, counts), part, k);
        if (!streamed) return std::unexpected(std::move(streamed.error()));
        if (*streamed) break;
        auto values = read_integer_property(type, *dataset);
        if (!values) return std::unexpected(std::move(values.error()));
        // The push happens only when the count matched; otherwise `ok` carries the count error to
        // the end of the loop body.
        if (ok = check_count(d, values->size(), counts); ok)
          ok = push_run(part, k, geometry::ValueRun(std::span<const std::int64_t>(*values)));
        break;
      }
      case ParsedPropertyType::Float64: {
        // Float widths are not converted into each other: a Float64 property stored as 32-bit
        // floats is refused, although HDF5 could widen it.
        if (type != H5ValueType::F64) return fail(Geoh5Error::Kind::Combination, d.name);
        auto streamed = stream_values<double, double>(*dataset, H5T_NATIVE_DOUBLE, expected(d, counts), part, k);
        if (!streamed) return std::unexpected(std::move(streamed.error()));
        if (*streamed) break;
        auto values = read_numbers<double>(*dataset, H5T_NATIVE_DOUBLE);
        if (!values) return std::unexpected(std::move(values.error()));
        if (ok = check_count(d, values->size(), counts); ok)
          ok = push_run(part, k, geometry::ValueRun(std::span<const double>(*values)));
        break;
      }
      case ParsedPropertyType::Float32: {
        if (type != H5ValueType::F32) return fail(Geoh5Error::Kind::Combination, d.name);
        auto streamed = stream_values<float, float>(*dataset, H5T_NATIVE_FLOAT, expected(d, counts), part, k);
        if (!streamed) return std::unexpected(std::move(streamed.error()));
        if (*streamed) break;
        auto values = read_numbers<float>(*dataset, H5T_NATIVE_FLOAT);
        if (!values) return std::unexpected(std::move(values.error()));
        if (ok = check_count(d, values->size(), counts); ok)
          ok = push_run(part, k, geometry::ValueRun(std::span<const float>(*values)));
        break;
      }
      case ParsedPropertyType::String: {
        // Both text encodings are accepted, but a number stored under a String property is not
        // turned into text.
        if (!strings) return fail(Geoh5Error::Kind::Combination, d.name);
        auto texts = read_strings(*dataset, type);
        if (!texts) return std::unexpected(std::move(texts.error()));
        ok = check_count(d, texts->size(), counts);
        // Strings go in one by one, each push being waited for before the next, which keeps them
        // in order. The loop ends at the first failure, since `ok` is then false, and a wrong
        // count keeps it from starting.
        for (std::size_t i = 0; ok && i < texts->size(); ++i) {
          auto pushed =
              part.push_property_value(k, geometry::PropertyValue::of<PropertyType::String>(std::move((*texts)[i])))
                  .wait();
          if (!pushed) ok = std::unexpected(std::move(pushed.error()));
        }
        break;
      }
      // check_supported_properties declares only the four types above, so this case catches a type
      // that was added there without a reader here.
      default: return fail(Geoh5Error::Kind::Combination, d.name);
    }
    if (!ok) return ok;
  }
  return {};
}

// The vertices as points: a one-dimensional compound of x, y and z, each
// converted to a double by member name (a copy when they are stored so),
// read block by block straight into the points handed on.
class Vertices {
 public:
  // Makes the checks that need no values: one dimension, and a size the file backs at 24 bytes a
  // point.
  static Result<Vertices> open(helper::hdf5::Dataset dataset) {
    if (dataset.shape().size() != 1)
      return std::unexpected(hdf5_error(
          Hdf5Error::Kind::Shape, fmt::format("a dataset of {} dimensions where one is expected", dataset.shape().size())));
    // The points are read as raw memory, so a Point has to be exactly three doubles without
    // padding; offsetof below relies on the standard layout.
    static_assert(sizeof(geometry::Point) == 3 * sizeof(double) && std::is_standard_layout_v<geometry::Point>);
    if (auto ok = dataset.check_read(sizeof(geometry::Point), std::numeric_limits<std::uint64_t>::max()); !ok)
      return std::unexpected(std::move(ok.error()));
    Handle memory;
    {
      auto guard = lock();
      memory = Handle(H5Tcreate(H5T_COMPOUND, sizeof(geometry::Point)));
      // HDF5 pairs compound members by name, so a file that stores z, y, x as 32-bit floats still
      // fills x, y and z with the right doubles.
      H5Tinsert(memory.id(), "x", offsetof(geometry::Point, x), H5T_NATIVE_DOUBLE);
      H5Tinsert(memory.id(), "y", offsetof(geometry::Point, y), H5T_NATIVE_DOUBLE);
      H5Tinsert(memory.id(), "z", offsetof(geometry::Point, z), H5T_NATIVE_DOUBLE);
    }
    return Vertices(std::move(dataset), std::move(memory));
  }

  std::uint64_t count() const { return dataset_.element_count(); }

  // Every vertex, in order, to `part`: where the file stores them, for a
  // part that reads them there, else in runs to `push`.
  template <class Push>
  Result<void> push_to(geometry::PartWriter& part, Push&& push) const {
    // Three cases lead on to each_run: the part takes no stored runs, the dataset offers none in
    // this layout, or the part declines the one offered. An error is not among them and is
    // returned at once.
    if (auto* stored = part.stored_runs(); stored && count() > 0) {
      if (auto run = dataset_.stored_run_as(memory_.id(), helper::StoredNumber::Float64)) {
        auto taken = stored->push_stored_points(*run, false);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken) return {};
      }
    }
    return each_run(std::forward<Push>(push));
  }

  // Every vertex, in order, in runs through one buffer.
  template <class Push>
  Result<void> each_run(Push&& push) const {
    const std::uint64_t n = count();
    // The buffer is no larger than the dataset, and empty for no vertices, in which case the loop
    // does not run. It is overwritten by each read, so `push` has to be done with its span when it
    // returns.
    std::vector<geometry::Point> block(static_cast<std::size_t>(std::min(n, dataset_.block_rows(kBlockRows))));
    for (std::uint64_t done = 0; done < n;) {
      const std::uint64_t rows = std::min<std::uint64_t>(block.size(), n - done);
      if (auto ok = dataset_.read_rows_as(done, rows, memory_.id(), block.data()); !ok)
        return std::unexpected(std::move(ok.error()));
      if (auto pushed = push(std::span<const geometry::Point>(block.data(), rows)); !pushed)
        return std::unexpected(std::move(pushed.error()));
      done += rows;
    }
    return {};
  }

 private:
  // Private, so that open is the way in and its checks have passed for the dataset held here.
  Vertices(helper::hdf5::Dataset dataset, Handle memory) : dataset_(std::move(dataset)), memory_(std::move(memory)) {}
  helper::hdf5::Dataset dataset_;
  Handle memory_;
};

// How the cells are read: integers of at most 32 bits at their stored
// width, which HDF5 copies without a conversion pass, to be widened here as
// HDF5 would widen them; every other type through HDF5's conversion to
// signed 64-bit integers (Int64).
enum class StoredCells : std::uint8_t { Int64, I8, U8, I16, U16, I32, U32 };

// Chooses by class, sign and size. Byte order is not looked at, because reading into a native type
// of the same width lets HDF5 swap the bytes where needed.
Result<StoredCells> stored_cells(const helper::hdf5::Dataset& dataset) {
  auto guard = lock();
  const Handle stored(H5Dget_type(dataset.id()));
  if (!stored.valid()) return std::unexpected(hdf5_error(Hdf5Error::Kind::Read, take_error_text()));
  // Cells not stored as integers are left to HDF5, which converts them or fails the read.
  if (H5Tget_class(stored.id()) != H5T_INTEGER) return StoredCells::Int64;
  const H5T_sign_t sign = H5Tget_sign(stored.id());
  if (sign == H5T_SGN_ERROR) {
    H5Eclear2(H5E_DEFAULT);
    return StoredCells::Int64;
  }
  const bool is_signed = sign == H5T_SGN_2;
  switch (H5Tget_size(stored.id())) {
    case 1: return is_signed ? StoredCells::I8 : StoredCells::U8;
    case 2: return is_signed ? StoredCells::I16 : StoredCells::U16;
    case 4: return is_signed ? StoredCells::I32 : StoredCells::U32;
    // Takes in 64-bit integers, signed or not, and integers of unusual sizes.
    default: return StoredCells::Int64;
  }
}

// The cells, a block of rows at a time, as signed 64-bit integers (read so
// by HDF5, or at a narrower stored width and widened alike): a negative
// entry stays negative and is refused, where a conversion to unsigned would
// have turned it into vertex 0. `Stored` is the element read.
template <class Stored, class Primitive, class Writer>
Result<void> push_cells(Writer& mesh, const helper::hdf5::Dataset& dataset, hid_t memory, std::uint64_t rows,
                        std::uint64_t columns, std::size_t corners, std::uint64_t vertex_count) {
  // Each turn of the loop below reads a block, brings its corners into `primitives`, checks them
  // against the vertex count and pushes the rows. `columns` has to be at least `corners`, which
  // push_mesh has checked.
  const std::uint64_t block_rows = std::min(rows, dataset.block_rows(kBlockRows));
  // Rows of exactly the primitive's corners are read (or widened) straight
  // into the primitives; wider rows through a buffer of their own.
  static_assert(std::is_trivially_copyable_v<Primitive> && std::is_standard_layout_v<Primitive> &&
                sizeof(Primitive) % sizeof(std::uint64_t) == 0);
  // A corner takes 8 bytes, so a segment of 16 bytes has 2 corners and a triangle of 24 bytes has
  // 3.
  constexpr std::size_t kCorners = sizeof(Primitive) / sizeof(std::uint64_t);
  constexpr bool kWide = std::is_same_v<Stored, std::int64_t>;
  const bool exact = columns == kCorners;
  std::vector<Primitive> primitives(static_cast<std::size_t>(block_rows));
  // Not needed when rows are read straight into the primitives. Otherwise it holds a block at the
  // stored width: 65536 rows of three 16-bit numbers take 393216 bytes.
  std::vector<Stored> entries(kWide && exact ? 0 : static_cast<std::size_t>(block_rows * columns));
  // The same memory seen as one flat array, in which corner c of row r is number r * kCorners + c.
  auto* numbers = reinterpret_cast<std::uint64_t*>(primitives.data());
  for (std::uint64_t done = 0; done < rows;) {
    const std::uint64_t n = std::min(block_rows, rows - done);
    void* into = kWide && exact ? static_cast<void*>(primitives.data()) : static_cast<void*>(entries.data());
    if (auto ok = dataset.read_rows_as(done, n, memory, into); !ok) return std::unexpected(std::move(ok.error()));
    bool below = false;
    if (exact) {
      // HDF5 has already written the corners in place, so they are only checked. A corner of -1
      // reads as 2^64 - 1 when unsigned, so one comparison refuses both negative numbers and
      // numbers that are too large.
      if constexpr (kWide) below = all_below(numbers, static_cast<std::size_t>(n * kCorners), vertex_count);
      else below = widen_vertex_numbers(entries.data(), static_cast<std::size_t>(n * kCorners), numbers, vertex_count);
    } else {
      std::uint64_t past = 0;
      for (std::uint64_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < corners; ++c) {
          // Goes through the signed type first so that the sign is extended: an 8-bit -1 becomes
          // 2^64 - 1, not 255. Columns after the corners are skipped; with 4 columns, row 2 starts
          // at entry 8.
          const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(entries[r * columns + c]));
          primitives[r].vertices[c] = v;
          // Only notes that some corner is out of range, so the whole block is still converted;
          // the row is looked for further down.
          past |= v >= vertex_count ? 1 : 0;
        }
      }
      below = past == 0;
    }
    std::uint64_t valid = n;
    // The search for the first bad row runs only when the check of the block failed, so a good
    // block costs a single pass and keeps `valid` at n.
    if (!below)
      for (valid = 0; valid < n; ++valid)
        if (std::ranges::any_of(primitives[valid].vertices, [&](std::uint64_t v) { return v >= vertex_count; })) break;
    // The rows before a refused one go in, as they would one by one.
    if (auto pushed = mesh.push_primitives(std::span<const Primitive>(primitives.data(), valid)); !pushed)
      return std::unexpected(std::move(pushed.error()));
    if (valid < n) {
      const auto& refused = primitives[valid].vertices;
      const auto at = std::ranges::find_if(refused, [&](std::uint64_t v) { return v >= vertex_count; });
      // The row is counted from the start of the dataset: row 10 of the block that starts at 65536
      // is reported as 65546. The corner is turned back to signed, so that -1 is shown as -1.
      return fail(Geoh5Error::Kind::CellIndex,
                  geometry::primitive_past_bound(done + valid, std::bit_cast<std::int64_t>(*at), vertex_count));
    }
    done += n;
  }
  return {};
}

// Yields the number of cell rows.
template <class Writer>
Result<std::uint64_t> push_mesh(Writer& mesh, const helper::hdf5::Dataset& cells, const Vertices& vertices,
                                std::size_t corners) {
  using Primitive =
      std::conditional_t<std::is_same_v<Writer, geometry::LineMeshWriter>, geometry::Segment, geometry::Triangle>;
  // Serves both as the room to reserve and as the bound for every corner. The vertices are pushed
  // before the cells are looked at, so they remain in the part if a cell is refused.
  const std::uint64_t vertex_count = vertices.count();
  if (auto ok = mesh.reserve_vertices(vertex_count); !ok) return std::unexpected(std::move(ok.error()));
  // A new part numbers its vertices from 0 in the order they are pushed.
  if (auto ok = vertices.push_to(mesh, [&](std::span<const geometry::Point> run) { return mesh.push_vertices(run); });
      !ok)
    return std::unexpected(std::move(ok.error()));
  const auto& shape = cells.shape();
  if (shape.size() != 2)
    return std::unexpected(
        hdf5_error(Hdf5Error::Kind::Shape, fmt::format("Cells of {} dimensions where two are expected", shape.size())));
  // Checked at 8 bytes a number, the width cells have once widened, even when they are then read
  // at a narrower one.
  if (auto ok = cells.check_read(sizeof(std::int64_t), std::numeric_limits<std::uint64_t>::max()); !ok)
    return std::unexpected(std::move(ok.error()));
  const std::uint64_t rows = shape[0], columns = shape[1];
  // Wider rows are let through, and push_cells drops their extra columns. Fewer columns would make
  // it read past the end of a row.
  if (columns < corners)
    return std::unexpected(
        hdf5_error(Hdf5Error::Kind::Shape, fmt::format("Cells of {} columns where {} are expected", columns, corners)));
  // A mesh without cells is valid: its vertices stay, and a per-cell property then has to hold 0
  // values.
  if (rows == 0) return rows;
  // As many as the file backs (check_read): a part kept in memory takes
  // room for every cell at once.
  if (auto ok = mesh.reserve_primitives(rows); !ok) return std::unexpected(std::move(ok.error()));
  // Rows of exactly the corners, stored as integers HDF5 widens exactly,
  // go to a part that reads them where they lie.
  if (auto* runs = mesh.stored_runs(); runs && columns == corners) {
    if (auto run = cells.stored_run(); run && geometry::stored_converts(run->number, PropertyType::Int64)) {
      // Here the run is counted in cells, not in single numbers: 180 triangles stored as 540
      // integers give 180.
      run->count = rows;
      // The part gets the vertex count as the bound, and the CellIndex text with an empty detail,
      // which is "Cell index out of range: ", as the start of its message.
      auto taken =
          runs->push_stored_primitives(*run, vertex_count, display(Geoh5Error{Geoh5Error::Kind::CellIndex, ""}), 0);
      if (!taken) return std::unexpected(std::move(taken.error()));
      // A part that declines the run gets the cells through the block reads below instead.
      if (*taken) return rows;
    }
  }
  auto stored = stored_cells(cells);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Binds all that the cases share. Each case adds an element type and a memory type, which have
  // to match in width and sign, because HDF5 writes into a buffer of that element.
  auto push = [&]<class Stored>(hid_t memory) {
    return push_cells<Stored, Primitive>(mesh, cells, memory, rows, columns, corners, vertex_count);
  };
  Result<void> ok;
  switch (*stored) {
    case StoredCells::I8: ok = push.template operator()<std::int8_t>(H5T_NATIVE_INT8); break;
    case StoredCells::U8: ok = push.template operator()<std::uint8_t>(H5T_NATIVE_UINT8); break;
    case StoredCells::I16: ok = push.template operator()<std::int16_t>(H5T_NATIVE_INT16); break;
    case StoredCells::U16: ok = push.template operator()<std::uint16_t>(H5T_NATIVE_UINT16); break;
    case StoredCells::I32: ok = push.template operator()<std::int32_t>(H5T_NATIVE_INT32); break;
    case StoredCells::U32: ok = push.template operator()<std::uint32_t>(H5T_NATIVE_UINT32); break;
    case StoredCells::Int64: ok = push.template operator()<std::int64_t>(H5T_NATIVE_INT64); break;
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  return rows;
}

}  // namespace

// Refuses a missing selection before a file is opened, so a parser made here has an object to look
// for.
helper::Result<Geoh5Parser> Geoh5Parser::from_options(const FileParsingOptions& options) {
  if (!options.subfeature_id)
    return std::unexpected(helper::Report::msg("No object selected for parsing of Geoh5 archive."));
  return Geoh5Parser(*options.subfeature_id);
}

// Reads the name, attributes and property descriptors first, as the sink needs them to start the
// geometry, then pushes vertices, cells and property values in that order. A failure before
// start_geometry leaves the sink untouched; a later one leaves a geometry that is only partly
// filled.
helper::Result<void> Geoh5Parser::parse(const std::filesystem::path& root, const std::string& file_name,
                                        GeometrySink& sink) const {
  helper::tracing::Span span(helper::tracing::Level::Info, kTarget, "parse_file");
  auto project = open_project(root, file_name);
  if (!project) return std::unexpected(std::move(project.error()));
  auto object = project->file.group(object_path_);
  if (!object) return std::unexpected(std::move(object.error()));
  auto name = read_string_attribute(object->id(), "Name");
  if (!name) return std::unexpected(std::move(name.error()));
  std::vector<Group> entries;
  auto attributes = read_object_attributes(*object, entries);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  // The kind decides how entries are declared; its failure is reported
  // after the geometry was started, like every failure of the part.
  auto kind = detect_object_kind(*object);
  // When the kind could not be found the entries keep the association they name. That has no
  // effect on values, as the parse ends before any is read.
  auto declared = check_supported_properties(entries, kind && kind->type == GeometryType::PointSet);
  if (!declared) return std::unexpected(std::move(declared.error()));

  // The name is copied because an error below still needs it. Only the columns are moved out of
  // `declared`; its descriptors are used at the end to read the values.
  auto geometry = sink.start_geometry(geometry::GeometryDescription{*name, {}, std::move(*attributes)},
                                      std::move(declared->columns));
  if (!geometry) return std::unexpected(std::move(geometry.error()));
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (kind->type == GeometryType::Undefined) return fail(Geoh5Error::Kind::UnknownGeometry, *name);
  // The datasets the kind was found by are read: a point set's vertices, a
  // mesh's vertices and cells.

  Counts counts;
  // Refers to the part made in one of the branches below. The part belongs to the geometry, so
  // `geometry` has to stay alive until the properties are in.
  geometry::PartWriter* part = nullptr;
  if (kind->type == GeometryType::PointSet) {
    auto points = (*geometry)->create_pointset({}, std::nullopt);
    if (!points) return std::unexpected(std::move(points.error()));
    // Holds a dataset for every kind but Undefined, which was turned away above; the two mesh
    // kinds hold their cells as well.
    auto vertices = Vertices::open(std::move(*kind->vertices));
    if (!vertices) return std::unexpected(std::move(vertices.error()));
    // The cell count stays 0 in this branch, which is all a point set needs.
    counts.vertices = vertices->count();
    if (auto ok = (*points)->reserve_points(vertices->count()); !ok) return ok;
    if (auto ok = vertices->push_to(**points,
                                    [&](std::span<const geometry::Point> run) { return (*points)->push_points(run); });
        !ok)
      return ok;
    part = *points;
  } else if (kind->type == GeometryType::MultiLine) {
    auto lines = (*geometry)->create_multi_line({}, std::nullopt);
    if (!lines) return std::unexpected(std::move(lines.error()));
    auto vertices = Vertices::open(std::move(*kind->vertices));
    if (!vertices) return std::unexpected(std::move(vertices.error()));
    counts.vertices = vertices->count();
    auto rows = push_mesh(**lines, *kind->cells, *vertices, 2);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // The rows pushed, which is the number of values each per-cell property has to hold.
    counts.cells = *rows;
    part = *lines;
  } else {
    // Only Tin is left here: detect_object_kind yields four kinds, and the other three have been
    // dealt with.
    auto tin = (*geometry)->create_tin({}, std::nullopt);
    if (!tin) return std::unexpected(std::move(tin.error()));
    auto vertices = Vertices::open(std::move(*kind->vertices));
    if (!vertices) return std::unexpected(std::move(vertices.error()));
    counts.vertices = vertices->count();
    auto rows = push_mesh(**tin, *kind->cells, *vertices, 3);
    if (!rows) return std::unexpected(std::move(rows.error()));
    counts.cells = *rows;
    part = *tin;
  }
  // Comes last because both counts are now known. Position k in the descriptors is still the index
  // of the column declared to the sink.
  return read_object_properties(*object, declared->descriptors, *part, counts);
}

}  // namespace oxa::parsers::geoh5
