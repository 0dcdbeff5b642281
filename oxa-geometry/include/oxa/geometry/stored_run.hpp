#pragma once
// Runs of plain numbers that a file holds as they are, handed to a part
// writer that reads them itself in place of their values (and runs of one
// point that a constant array declares, which it makes itself). The confined
// reader's writer does: its program reads each run from the file straight
// into the sink, so the values cross no pipe and are copied once. Every
// other writer has none (PartWriter::stored_runs), and the reader reads the
// values and pushes them as ever. Either way the part receives the same
// items: the writer converts, flags and checks them as the readers would.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oxa/geometry/error.hpp"
#include "oxa/geometry/property_column.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/helper/stored_run.hpp"

namespace oxa::geometry {

using helper::StoredNumber;
using helper::StoredRun;

// Whether numbers stored as `number` become items of `type` exactly:
// integers (unsigned ones of up to 32 bits) as Int64, Float32 as Float32 or
// Float64, Float64 as Float64. What a stored run may be pushed as.
constexpr bool stored_converts(StoredNumber number, PropertyType type) {
  switch (type) {
    case PropertyType::Int64: return number >= StoredNumber::Int8 && number <= StoredNumber::Int64;
    case PropertyType::Float64: return number == StoredNumber::Float64 || number == StoredNumber::Float32;
    case PropertyType::Float32: return number == StoredNumber::Float32;
    default: return false;
  }
}

// What marks a stored value absent, in the property's type: equal to one
// of the first `count` keys (`int_keys` for Int64, `float_keys` otherwise),
// or NaN when `nan` is set.
struct StoredMissing {
  std::array<std::int64_t, 2> int_keys{};
  std::array<double, 2> float_keys{};
  std::size_t count = 0;
  bool nan = false;
};

// The text of a stored primitive that names a vertex the part does not
// have, after the reader's own head: "cell 7 refers to vertex -1, but the
// object has 4 vertices". Readers that check their primitives themselves
// say the same.
std::string primitive_past_bound(std::uint64_t primitive, std::int64_t vertex, std::uint64_t vertices);

// The most points a constant run may make.
inline constexpr std::uint64_t kMaxConstantPoints = std::uint64_t{1} << 28;

// Each push yields whether the writer took the run; when it did not, the
// reader reads the values and pushes them as ever.
class StoredRunWriter {
 public:
  virtual ~StoredRunWriter() = default;

  // `run.count` items of the property at `index`, of `type`: the run's
  // numbers converted (stored_converts), absent where `missing` says. Same
  // failures as push_property_values.
  virtual Result<bool> push_stored_values(std::size_t index, PropertyType type, const StoredRun& run,
                                          const StoredMissing& missing) = 0;
  // `run.count` points of three numbers each (x, y, z; Float64 or
  // Float32), z negated when `negate_z`, as push_points takes them.
  virtual Result<bool> push_stored_points(const StoredRun& run, bool negate_z) = 0;
  // `count` points, each `point` (a file's constant array of coordinates),
  // made by the writer; at most kMaxConstantPoints.
  virtual Result<bool> push_constant_points(const Point& point, std::uint64_t count) = 0;
  // `run.count` primitives of one integer per corner, each corner below
  // `vertices` (a negative number is past every vertex). The first that is
  // not ends the run: the primitives before it are taken and the read fails
  // with `refusal` followed by primitive_past_bound, the primitives numbered
  // from `first`.
  virtual Result<bool> push_stored_primitives(const StoredRun& run, std::uint64_t vertices, std::string_view refusal,
                                              std::uint64_t first) = 0;
};

}  // namespace oxa::geometry
