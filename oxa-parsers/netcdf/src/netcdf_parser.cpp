#include "oxa/parsers/netcdf/netcdf_parser.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::parsers {
namespace {

namespace nc = helper::netcdf;
namespace fav = geometry::feature_attribute_value;
using helper::Result;

// Values read per variable at a time: whole (x, y) planes for as many z
// layers as fit, else runs of whole x lines. The file has z fastest, so the
// more layers a read spans the longer its contiguous runs: netCDF-C reads a
// classic file run by run.
constexpr std::uint64_t kBlockValues = 1u << 22;
// Values per push, in the grid's order.
constexpr std::uint64_t kPushValues = 1u << 20;
// A grid of at most this many values per variable is read whatever its
// file's size; above it the values may not be more than kMaxExpansion times
// the file's bytes, so that a small damaged file declaring a huge grid is
// refused instead of read for hours.
constexpr std::uint64_t kAlwaysAllowedValues = 1u << 26;
constexpr std::uint64_t kMaxExpansion = 4096;
// Coordinate variables are read whole: up to this many values whatever the
// file's size, beyond it no more values than the file has bytes.
constexpr std::uint64_t kAlwaysAllowedCoordinates = 1u << 22;

constexpr std::string_view kLatitudeUnits[] = {"degrees_north", "degree_north", "degrees_N",
                                               "degree_N",      "degreesN",     "degreeN"};

struct OpenFile {
  LibraryPath path;
  nc::File file;
};

Result<OpenFile> open(const std::filesystem::path& root, const std::string& file_name) {
  auto checked = open_for_library(root, file_name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto file = nc::File::open_read_only(checked->path());
  if (!file) return std::unexpected(std::move(file.error()));
  return OpenFile{std::move(*checked), std::move(*file)};
}

bool is_three_dimensional(const nc::Variable& v) { return v.dimensions.size() == 3; }

// The header's type of a three-dimensional variable, if it has one.
std::optional<ParsedPropertyType> header_type(const nc::Variable& v) {
  if (v.type_class == nc::TypeClass::VariableLength) {
    if (nc::is_integer_type(v.base_type)) return ParsedPropertyType::VecInt64;
    if (v.base_type == nc::type::Float) return ParsedPropertyType::VecFloat32;
    if (v.base_type == nc::type::Double) return ParsedPropertyType::VecFloat64;
    return std::nullopt;
  }
  if (v.type_class != nc::TypeClass::Atomic) return std::nullopt;
  if (nc::is_integer_type(v.type)) return ParsedPropertyType::Int64;
  if (v.type == nc::type::Float) return ParsedPropertyType::Float32;
  if (v.type == nc::type::Double) return ParsedPropertyType::Float64;
  if (v.type == nc::type::String) return ParsedPropertyType::String;
  return std::nullopt;
}

// The column of a data variable, if it is one.
std::optional<geometry::BufferedProperty> data_column(const nc::Variable& v) {
  if (!is_three_dimensional(v) || v.type_class != nc::TypeClass::Atomic) return std::nullopt;
  if (nc::is_integer_type(v.type)) return geometry::BufferedProperty::new_int64(v.name);
  if (v.type == nc::type::Float) return geometry::BufferedProperty::new_float32(v.name);
  if (v.type == nc::type::Double) return geometry::BufferedProperty::new_float64(v.name);
  if (v.type == nc::type::String) return geometry::BufferedProperty::new_string(v.name);
  return std::nullopt;
}

// Whether the values of a data variable can be read into its column.
bool readable(const nc::Variable& v) {
  return v.type_class == nc::TypeClass::Atomic &&
         (nc::is_integer_type(v.type) || v.type == nc::type::Float || v.type == nc::type::Double);
}

std::optional<std::uint32_t> epsg_from(const nc::Attribute& a) {
  if (nc::is_integer_type(a.type)) {
    const auto v = a.single_integer();
    if (v && *v >= 0 && *v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*v);
    return std::nullopt;
  }
  const auto text = a.single_text();
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return code;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `at` of UTF-8 text and its length in bytes; a byte that
// starts no valid sequence counts as one character that is no white space.
std::pair<char32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = b(0);
  const std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (n <= 1 || at + n > text.size()) return {n == 1 ? lead : 0xFFFD, 1};
  char32_t c = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) >> 6) != 0x2) return {0xFFFD, 1};
    c = (c << 6) | (b(k) & 0x3F);
  }
  return {c, n};
}

// Splits at runs of (Unicode) white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  std::size_t word = std::string_view::npos;
  while (at < text.size()) {
    const auto [c, n] = code_point(text, at);
    if (is_white_space(c)) {
      if (word != std::string_view::npos) out.push_back(text.substr(word, at - word));
      word = std::string_view::npos;
    } else if (word == std::string_view::npos) {
      word = at;
    }
    at += n;
  }
  if (word != std::string_view::npos) out.push_back(text.substr(word));
  return out;
}

// How far a coordinate value may lie from where even spacing puts it: a
// ten-thousandth of a step, plus what storing the values in the variable's
// type may have rounded away.
double rounding_of(const nc::Variable& v) {
  return v.type == nc::type::Float ? std::numeric_limits<float>::epsilon()
                                   : std::numeric_limits<double>::epsilon() * 4;
}

Result<void> check_even(const nc::Variable& v, std::span<const double> values) {
  if (values.size() < 2) return {};
  const double x0 = values[0];
  const double step = values[1] - values[0];
  const double eps = rounding_of(v);
  const double drift = eps * (std::abs(values[0]) + std::abs(values[1]));
  for (std::size_t i = 2; i < values.size(); ++i) {
    const double expected = x0 + static_cast<double>(i) * step;
    const double tolerance = 1e-4 * std::abs(step) + eps * (std::abs(values[i]) + std::abs(x0)) +
                             static_cast<double>(i) * drift;
    if (!(std::abs(values[i] - expected) <= tolerance))
      return std::unexpected(Report::msg(fmt::format("The coordinate {} is not evenly spaced", v.name)));
  }
  return {};
}

Result<std::vector<double>> read_coordinate(const nc::File& file, const nc::Variable& v) {
  return file.read_all(v, std::max(kAlwaysAllowedCoordinates, file.size_bytes()));
}

// The no-data values of one data variable and how its values are read.
struct DataVariable {
  nc::Variable variable;
  netcdf::MissingValue missing;
  netcdf::MissingValue fill;
};

// A reused buffer whose new room is left uninitialised: every value is
// written by the read or the reordering before it is used.
template <class T>
class Scratch {
 public:
  std::span<T> take(std::size_t n) {
    if (n > capacity_) {
      data_.reset(new T[n]);
      capacity_ = n;
    }
    return {data_.get(), n};
  }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t capacity_ = 0;
};

// Reads the values of every data variable block by block, turns each block
// from the file's order (z fastest) into the grid's (x fastest) and pushes
// it with its no-data flags.
class ValuePump {
 public:
  ValuePump(const nc::File& file, std::uint64_t nx, std::uint64_t ny, std::uint64_t nz)
      : file_(file), nx_(nx), ny_(ny), nz_(nz) {
    const std::uint64_t plane = nx * ny;
    if (plane <= kBlockValues) {
      layers_ = std::clamp<std::uint64_t>(kBlockValues / std::max<std::uint64_t>(plane, 1), 1, nz);
      lines_ = ny;
    } else {
      layers_ = 1;
      lines_ = std::clamp<std::uint64_t>(kBlockValues / std::max<std::uint64_t>(nx, 1), 1, ny);
    }
  }

  Result<void> run(std::span<const DataVariable> variables, geometry::VoxetWriter& part) {
    for (std::uint64_t k0 = 0; k0 < nz_; k0 += layers_) {
      const std::uint64_t kn = std::min(layers_, nz_ - k0);
      for (std::uint64_t j0 = 0; j0 < ny_; j0 += lines_) {
        const std::uint64_t jn = std::min(lines_, ny_ - j0);
        for (std::size_t index = 0; index < variables.size(); ++index) {
          if (auto r = push_block(variables[index], index, part, j0, jn, k0, kn); !r) return r;
        }
      }
    }
    return {};
  }

 private:
  Result<void> push_block(const DataVariable& d, std::size_t index, geometry::VoxetWriter& part, std::uint64_t j0,
                          std::uint64_t jn, std::uint64_t k0, std::uint64_t kn) {
    if (!readable(d.variable)) return std::unexpected(Report::msg("unsupported property type combination"));
    const int t = d.variable.type;
    // netCDF-C widens every narrower integer type, signed or not, to 64 bits.
    if (t == nc::type::UInt64) return push_typed(d, index, part, j0, jn, k0, kn, unsigned_, int_out_);
    if (nc::is_integer_type(t)) return push_typed(d, index, part, j0, jn, k0, kn, ints_, int_out_);
    if (t == nc::type::Float) return push_typed(d, index, part, j0, jn, k0, kn, floats_, float_out_);
    return push_typed(d, index, part, j0, jn, k0, kn, doubles_, double_out_);
  }

  template <class In, class T>
  Result<void> push_typed(const DataVariable& d, std::size_t index, geometry::VoxetWriter& part, std::uint64_t j0,
                          std::uint64_t jn, std::uint64_t k0, std::uint64_t kn, Scratch<In>& in_buffer,
                          Scratch<T>& out_buffer) {
    const std::size_t nx = static_cast<std::size_t>(nx_);
    const std::size_t nj = static_cast<std::size_t>(jn);
    const std::size_t nk = static_cast<std::size_t>(kn);
    const std::size_t n = nx * nj * nk;
    const std::span<In> in = in_buffer.take(n);
    const std::span<T> out = out_buffer.take(n);
    const std::size_t start[] = {0, static_cast<std::size_t>(j0), static_cast<std::size_t>(k0)};
    const std::size_t count[] = {nx, nj, nk};
    if (auto r = file_.read_block(d.variable, start, count, in); !r) return r;

    // The block has z fastest, then y, then x; the grid x fastest. It is
    // reordered in square tiles: each row of the file is read a cache line
    // at a time, and each line of the grid written a tile's width at a time.
    // (Rows lie a large power of two apart, so walking down a column of the
    // file would keep evicting its own lines.)
    constexpr std::size_t kTile = 16;
    T tile[kTile][kTile];
    for (std::size_t j = 0; j < nj; ++j) {
      for (std::size_t i0 = 0; i0 < nx; i0 += kTile) {
        const std::size_t ni = std::min(kTile, nx - i0);
        for (std::size_t t0 = 0; t0 < nk; t0 += kTile) {
          const std::size_t nkt = std::min(kTile, nk - t0);
          for (std::size_t i = 0; i < ni; ++i) {
            const In* row = in.data() + ((i0 + i) * nj + j) * nk + t0;
            // Unsigned 64-bit values keep their bits; those past the signed
            // range are told apart below.
            for (std::size_t k = 0; k < nkt; ++k) tile[k][i] = static_cast<T>(row[k]);
          }
          for (std::size_t k = 0; k < nkt; ++k)
            std::copy_n(tile[k], ni, out.data() + ((t0 + k) * nj + j) * nx + i0);
        }
      }
    }
    // The no-data values that can match a value of this column's type.
    using Key = std::conditional_t<std::is_same_v<T, std::int64_t>, std::int64_t, double>;
    Key keys[2] = {};
    std::size_t nkeys = 0;
    for (const netcdf::MissingValue* m : {&d.missing, &d.fill}) {
      if (const auto* key = std::get_if<Key>(&m->value)) keys[nkeys++] = *key;
    }
    for (std::size_t at = 0; at < n; at += static_cast<std::size_t>(kPushValues)) {
      const std::size_t m = std::min(n - at, static_cast<std::size_t>(kPushValues));
      absent_.assign(nkeys == 0 ? 0 : m, 0);
      const T* values = out.data() + at;
      // Through unaliased pointers, so that the compiler may vectorise it.
      std::uint8_t* __restrict flags = absent_.data();
      const T* __restrict from = values;
      for (std::size_t key = 0; key < nkeys; ++key) {
        const Key no_data = keys[key];
        for (std::size_t q = 0; q < m; ++q)
          flags[q] = static_cast<std::uint8_t>(flags[q] | (static_cast<Key>(from[q]) == no_data));
      }
      if constexpr (std::is_same_v<In, std::uint64_t>) {
        // A no-data value of the variable's own type matches by its bits.
        for (std::size_t q = 0; q < m; ++q) {
          if (from[q] < 0 && (nkeys == 0 || !flags[q]))
            return std::unexpected(Report::msg(
                fmt::format("The variable {} holds the value {}, beyond the range of 64-bit signed integers",
                            d.variable.name, static_cast<std::uint64_t>(from[q]))));
        }
      }
      auto pushed = part.push_property_values(
          index, geometry::ValueRun(std::span<const T>(values, m), std::span<const std::uint8_t>(absent_)));
      if (!pushed) return std::unexpected(std::move(pushed.error()));
    }
    return {};
  }

  const nc::File& file_;
  std::uint64_t nx_, ny_, nz_;
  std::uint64_t layers_ = 1, lines_ = 1;
  Scratch<std::int64_t> ints_, int_out_;
  Scratch<std::uint64_t> unsigned_;
  Scratch<float> floats_, float_out_;
  Scratch<double> doubles_, double_out_;
  std::vector<std::uint8_t> absent_;
};

}  // namespace

namespace netcdf {

MissingValue missing_value_of(const std::optional<nc::Attribute>& attribute) {
  if (!attribute || attribute->count != 1) return {};
  const nc::Attribute& a = *attribute;
  if (nc::is_integer_type(a.type)) {
    if (auto v = a.single_integer()) return MissingValue{*v};
    return {};
  }
  if (a.type == nc::type::Float || a.type == nc::type::Double) {
    if (auto v = a.single_float()) return MissingValue{*v};
    return {};
  }
  if (auto text = a.single_text()) return MissingValue{std::string(*text)};
  return {};
}

Result<SrsAttributes> read_srs_attributes(const nc::File& file) {
  auto variables = file.variables();
  if (!variables) return std::unexpected(std::move(variables.error()));
  for (const nc::Variable& v : *variables) {
    if (v.dimensions.size() != 1 || v.dimensions[0].name != v.name) continue;
    auto has = file.has_attribute(v.id, "epsg");
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) continue;
    auto epsg = file.attribute(v.id, "epsg");
    if (!epsg) return std::unexpected(std::move(epsg.error()));
    if (*epsg) {
      if (auto code = epsg_from(**epsg)) return SrsAttributes{*code, false};
    }
    break;
  }
  for (const nc::Variable& v : *variables) {
    if (!is_three_dimensional(v)) continue;
    auto has = file.has_attribute(v.id, "coordinates");
    if (!has) return std::unexpected(std::move(has.error()));
    if (*has) return SrsAttributes{4326u, true};
  }
  return SrsAttributes{};
}

Result<std::array<double, 3>> check_coordinate_dimensions(const nc::File& file, const nc::Variable& x,
                                                          const nc::Variable& c, std::uint64_t nx, std::uint64_t ny) {
  for (const nc::Dimension& d : c.dimensions) {
    if (d.name != "x" && d.name != "y")
      return std::unexpected(Report::msg("Coordinate must reference exactly the X & Y dimensions"));
  }
  // Two dimensions, one of each, of the grid's lengths.
  if (c.dimensions.size() != 2 || c.dimensions[0].name == c.dimensions[1].name)
    return std::unexpected(Report::msg("Coordinate must reference exactly the X & Y dimensions"));
  const bool x_first = c.dimensions[0].name == x.name;
  const std::uint64_t first = x_first ? nx : ny;
  const std::uint64_t second = x_first ? ny : nx;
  if (c.dimensions[0].length != first || c.dimensions[1].length != second)
    return std::unexpected(Report::msg(fmt::format("The dimensions of {} do not match the coordinates", c.name)));

  const std::size_t at_a[] = {0, 0};
  const std::size_t at_b[] = {1, 0};
  const std::size_t at_d[] = {0, 1};
  auto a = file.read_one(c, at_a);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = file.read_one(c, at_b);
  if (!b) return std::unexpected(std::move(b.error()));
  auto d = file.read_one(c, at_d);
  if (!d) return std::unexpected(std::move(d.error()));
  const double step_first = *b - *a;
  const double step_second = *d - *a;

  // Every value where the two steps put it.
  auto all = read_coordinate(file, c);
  if (!all) return std::unexpected(std::move(all.error()));
  const double eps = rounding_of(c);
  const double tolerance0 = 1e-4 * (std::abs(step_first) + std::abs(step_second));
  for (std::uint64_t p = 0; p < first; ++p) {
    for (std::uint64_t q = 0; q < second; ++q) {
      const double value = (*all)[p * second + q];
      const double expected = *a + static_cast<double>(p) * step_first + static_cast<double>(q) * step_second;
      const double tolerance = tolerance0 + eps * (std::abs(value) + std::abs(*a)) +
                               static_cast<double>(p) * eps * (std::abs(*a) + std::abs(*b)) +
                               static_cast<double>(q) * eps * (std::abs(*a) + std::abs(*d));
      if (!(std::abs(value - expected) <= tolerance))
        return std::unexpected(Report::msg(fmt::format("The coordinate {} is not evenly spaced", c.name)));
    }
  }
  if (x_first) return std::array<double, 3>{*a, step_first, step_second};
  return std::array<double, 3>{*a, step_second, step_first};
}

Result<GridPlacement> parse_srs(const nc::File& file, const nc::Variable& x, const nc::Variable& y,
                                const nc::Variable& z) {
  auto srs = read_srs_attributes(file);
  if (!srs) return std::unexpected(std::move(srs.error()));
  auto zs = read_coordinate(file, z);
  if (!zs) return std::unexpected(std::move(zs.error()));
  if (zs->size() < 2) return std::unexpected(Report::msg("Expect at least 2 coordinates in each direction"));
  if (auto even = check_even(z, *zs); !even) return std::unexpected(std::move(even.error()));
  const double dz = (*zs)[1] - (*zs)[0];

  geometry::Point origin;
  geometry::Vec3 u, v;
  const geometry::Vec3 w{0, 0, dz};
  if (!srs->has_coordinates) {
    auto xs = read_coordinate(file, x);
    if (!xs) return std::unexpected(std::move(xs.error()));
    auto ys = read_coordinate(file, y);
    if (!ys) return std::unexpected(std::move(ys.error()));
    if (xs->size() < 2 || ys->size() < 2)
      return std::unexpected(Report::msg("Expect at least 2 coordinates in each direction"));
    if (auto even = check_even(x, *xs); !even) return std::unexpected(std::move(even.error()));
    if (auto even = check_even(y, *ys); !even) return std::unexpected(std::move(even.error()));
    origin = {(*xs)[0], (*ys)[0], (*zs)[0]};
    u = {(*xs)[1] - (*xs)[0], 0, 0};
    v = {0, (*ys)[1] - (*ys)[0], 0};
  } else {
    auto variables = file.variables();
    if (!variables) return std::unexpected(std::move(variables.error()));
    std::vector<std::string> texts;
    for (const nc::Variable& var : *variables) {
      if (!is_three_dimensional(var)) continue;
      auto a = file.attribute(var.id, "coordinates");
      if (!a) return std::unexpected(std::move(a.error()));
      if (!*a) continue;
      const auto text = (*a)->single_text();
      if (!text) return std::unexpected(Report::msg("`coordinates` attribute should be a string"));
      texts.emplace_back(*text);
    }
    if (texts.empty()) return std::unexpected(Report::msg("`coordinates` attribute should be a string"));
    const auto names = words(texts.front());
    if (names.size() != 2)
      return std::unexpected(Report::msg("`coordinates` attribute should reference two variables"));
    for (const std::string& t : texts) {
      if (words(t) != names)
        return std::unexpected(Report::msg("Doesn't support multiple coordinate systems in the same file"));
    }
    std::optional<nc::Variable> named[2];
    for (int n = 0; n < 2; ++n) {
      auto found = file.find_variable(names[n]);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return std::unexpected(Report::msg("Variable " + std::string(names[n]) + " not found"));
      named[n] = std::move(*found);
    }
    auto units = file.attribute(named[0]->id, "units");
    if (!units) return std::unexpected(std::move(units.error()));
    if (!*units) return std::unexpected(Report::msg("Coordinates must have the units attributes"));
    const auto unit_text = (**units).single_text();
    if (!unit_text) return std::unexpected(Report::msg("The units attribute must be a string"));
    const bool first_is_latitude = std::ranges::find(kLatitudeUnits, *unit_text) != std::end(kLatitudeUnits);
    const nc::Variable& latitude = first_is_latitude ? *named[0] : *named[1];
    const nc::Variable& longitude = first_is_latitude ? *named[1] : *named[0];
    const std::uint64_t nx = x.dimensions[0].length;
    const std::uint64_t ny = y.dimensions[0].length;
    auto lat = check_coordinate_dimensions(file, x, latitude, nx, ny);
    if (!lat) return std::unexpected(std::move(lat.error()));
    auto lon = check_coordinate_dimensions(file, x, longitude, nx, ny);
    if (!lon) return std::unexpected(std::move(lon.error()));
    origin = {(*lon)[0], (*lat)[0], (*zs)[0]};
    u = {(*lon)[1], (*lat)[1], 0};
    v = {(*lon)[2], (*lat)[2], 0};
  }
  auto orientation = geometry::GridOrientation::create(u, v, w);
  if (!orientation) return std::unexpected(std::move(orientation.error()));
  return GridPlacement{origin, *orientation};
}

Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root, const std::string& file_name) {
  auto opened = open(root, file_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const nc::File& file = opened->file;

  auto title = file.attribute(nc::kGlobal, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  if (!*title || !(*title)->single_text()) return std::unexpected(Report::msg("Unnamed geometry"));

  FileHeaderEntry entry;
  entry.name = std::string(*(*title)->single_text());
  entry.geometry_type = GeometryType::Voxet;
  entry.z_axis = ZAxisKind::Spatial;

  auto names = file.attribute_names(nc::kGlobal);
  if (!names) return std::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    auto a = file.attribute(nc::kGlobal, name);
    if (!a || !*a) continue;  // left out, as are lists of values
    if (auto i = (*a)->single_integer()) {
      entry.attributes.push_back(HeaderAttribute{name, fav::Integer{*i}, HeaderAttributeKind::Int});
    } else if (auto f = (*a)->single_float()) {
      entry.attributes.push_back(HeaderAttribute{name, fav::Float{*f}, HeaderAttributeKind::Float});
    } else if (auto t = (*a)->single_text()) {
      entry.attributes.push_back(HeaderAttribute{name, fav::String{std::string(*t)}, HeaderAttributeKind::String});
    }
  }

  auto variables = file.variables();
  if (!variables) return std::unexpected(std::move(variables.error()));
  for (const nc::Variable& v : *variables) {
    if (!is_three_dimensional(v)) continue;
    if (auto t = header_type(v))
      entry.properties.push_back(HeaderProperty{v.name, geometry::FeaturePropertyKind::Vertex, *t});
  }

  auto srs = read_srs_attributes(file);
  if (!srs) return std::unexpected(std::move(srs.error()));
  if (srs->epsg_code) {
    HeaderSrs s;
    s.proj = "+init=epsg:" + std::to_string(*srs->epsg_code);
    if (*srs->epsg_code <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
      s.epsg = static_cast<std::int32_t>(*srs->epsg_code);
    entry.srs = std::move(s);
  }
  std::vector<FileHeaderEntry> out;
  out.push_back(std::move(entry));
  return out;
}

}  // namespace netcdf

helper::Result<void> NetcdfParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                         GeometrySink& sink) const {
  auto opened = open(root, file_name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const nc::File& file = opened->file;

  std::optional<nc::Variable> axes[3];
  constexpr std::string_view kAxisNames[] = {"x", "y", "z"};
  for (int n = 0; n < 3; ++n) {
    auto found = file.find_variable(kAxisNames[n]);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(Report::msg(fmt::format("No {} coordinate found", kAxisNames[n])));
    axes[n] = std::move(*found);
  }
  for (const auto& a : axes) {
    if (a->dimensions.size() != 1)
      return std::unexpected(Report::msg("Expect that there is exactly one dimension for all coordinates"));
  }
  for (const auto& a : axes) {
    if (a->element_count() < 2) return std::unexpected(Report::msg("Expect at least 2 coordinates in each direction"));
  }
  const std::uint64_t nx = axes[0]->dimensions[0].length;
  const std::uint64_t ny = axes[1]->dimensions[0].length;
  const std::uint64_t nz = axes[2]->dimensions[0].length;
  const geometry::GridBound bound{{0, 0, 0},
                                  {static_cast<std::int64_t>(nx), static_cast<std::int64_t>(ny),
                                   static_cast<std::int64_t>(nz)}};

  auto placement = netcdf::parse_srs(file, *axes[0], *axes[1], *axes[2]);
  if (!placement) return std::unexpected(std::move(placement.error()));

  auto variables = file.variables();
  if (!variables) return std::unexpected(std::move(variables.error()));
  geometry::GeometryProperties properties;
  std::vector<DataVariable> data;
  for (nc::Variable& v : *variables) {
    auto column = data_column(v);
    if (!column) continue;
    properties.push_back(geometry::GeometryProperty{geometry::FeaturePropertyKind::Vertex, std::move(*column)});
    data.push_back(DataVariable{std::move(v), {}, {}});
  }
  // The values are read along the data variables' own dimensions, so these
  // must be the grid's.
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(nx, ny, &cells) || __builtin_mul_overflow(cells, nz, &cells))
    cells = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t allowed = std::max(kAlwaysAllowedValues, kMaxExpansion * file.size_bytes());
  for (const DataVariable& d : data) {
    const auto& dims = d.variable.dimensions;
    if (dims[0].name != "x" || dims[1].name != "y" || dims[2].name != "z")
      return std::unexpected(Report::msg("Only supports the order X/Y/Z"));
    if (dims[0].length != nx || dims[1].length != ny || dims[2].length != nz)
      return std::unexpected(
          Report::msg(fmt::format("The dimensions of {} do not match the coordinates", d.variable.name)));
    if (cells > allowed)
      return std::unexpected(Report::msg(fmt::format("The grid of {} holds more values than its file can store",
                                                     d.variable.name)));
    // Refused before the geometry starts, not halfway through its values.
    if (!readable(d.variable)) return std::unexpected(Report::msg("unsupported property type combination"));
  }

  auto title = file.attribute(nc::kGlobal, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  if (!*title || !(*title)->single_text()) return std::unexpected(Report::msg("No grid name found"));

  auto collection = sink.start_geometry(
      geometry::GridDescription{std::string(*(*title)->single_text()), {}, placement->origin, false},
      std::move(properties));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto part = (*collection)->create_voxet(bound, placement->orientation, std::nullopt, std::nullopt, {}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));

  // An unreadable no-data attribute means no no-data value.
  for (DataVariable& d : data) {
    auto missing = file.attribute(d.variable.id, "missing_value");
    if (missing) d.missing = netcdf::missing_value_of(*missing);
    auto fill = file.attribute(d.variable.id, "_FillValue");
    if (fill) d.fill = netcdf::missing_value_of(*fill);
  }
  if (data.empty()) return {};
  ValuePump pump(file, nx, ny, nz);
  return pump.run(data, **part);
}

}  // namespace oxa::parsers
