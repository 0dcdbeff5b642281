#include "oxa/parsers/netcdf/netcdf_parser.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "oxa/helper/cores.hpp"
#include "oxa/helper/page_memory.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/grid_order.hpp"

#include "reorder_threads.hpp"

namespace oxa::parsers {
namespace {

namespace nc = helper::netcdf;
namespace fav = geometry::feature_attribute_value;
using helper::Result;
using netcdf::detail::in_parts;
using helper::HugePageBuffer;

// The bytes of one block of a variable's values in the grid's order: whole
// (x, y) planes for as many z layers as fit, else runs of whole x lines. The
// file has z fastest, so the more layers a block spans the longer the runs
// it reads: netCDF-C reads a classic file run by run.
constexpr std::uint64_t kBlockBytes = std::uint64_t{32} << 20;
// A mapped array is reordered by up to this many threads, each over its own
// x slices: the first touch of a mapped page is costly, and then it is paid
// on all of them at once. Below kThreadedValues values per block one does.
constexpr unsigned kMaxGatherThreads = 4;
constexpr std::uint64_t kThreadedValues = 1u << 20;
// The layers one pass of the reordering of a mapped array takes.
constexpr std::uint64_t kLayersPerPass = 16;
// Values per push, in the grid's order.
constexpr std::uint64_t kPushValues = 1u << 20;
// Values stored as one array in the file are read from a mapping of at most
// this many bytes at a time.
constexpr std::uint64_t kMapBytes = std::uint64_t{1} << 30;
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
  // Where the file holds the values as one array, when it does: then they
  // are taken from a mapping of the file instead of copied through netCDF-C.
  std::optional<nc::StoredArray> stored;
};

// A read-only mapping of a range of an open file.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { reset(); }

  // Nothing when the range cannot be mapped (then the library reads it).
  // A file cut short since it was opened is refused: touching a mapped page
  // past its end would end the process.
  Result<bool> map(int fd, std::uint64_t offset, std::uint64_t length) {
    reset();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) < offset || static_cast<std::uint64_t>(st.st_size) - offset < length)
      return std::unexpected(Report::msg("The file became shorter while it was read"));
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t lead = offset % page;
    void* at = ::mmap(nullptr, static_cast<std::size_t>(lead + length), PROT_READ, MAP_PRIVATE, fd,
                      static_cast<off_t>(offset - lead));
    if (at == MAP_FAILED) return false;
    base_ = at;
    size_ = static_cast<std::size_t>(lead + length);
    bytes_ = static_cast<const unsigned char*>(at) + lead;
    return true;
  }
  const unsigned char* bytes() const { return bytes_; }
  bool mapped() const { return base_ != nullptr; }
  void reset() {
    if (base_) ::munmap(base_, size_);
    base_ = nullptr;
    bytes_ = nullptr;
    size_ = 0;
  }

 private:
  void* base_ = nullptr;
  std::size_t size_ = 0;
  const unsigned char* bytes_ = nullptr;
};

// The no-data values of a column as values of its type T.
template <class T>
struct NoData {
  parsers::kernels::MissingValues<T> keys;

  NoData(const netcdf::MissingValue& missing, const netcdf::MissingValue& fill) {
    using Key = std::conditional_t<std::is_same_v<T, std::int64_t>, std::int64_t, double>;
    for (const netcdf::MissingValue* m : {&missing, &fill}) {
      const auto* key = std::get_if<Key>(&m->value);
      if (!key) continue;
      if constexpr (std::is_same_v<T, float>) {
        // A float equals the key exactly when the key is a float too.
        if (!(static_cast<double>(static_cast<float>(*key)) == *key)) continue;
      }
      keys.keys[keys.count++] = static_cast<T>(*key);
    }
  }
};

// Reads the values of every data variable block by block, turns each block
// from the file's order (z fastest) into the grid's (x fastest) and pushes
// it with its no-data flags.
class ValuePump {
 public:
  ValuePump(const nc::File& file, int fd, std::span<const DataVariable> variables, std::uint64_t nx,
            std::uint64_t ny, std::uint64_t nz)
      : file_(file), fd_(fd), variables_(variables), nx_(nx), ny_(ny), nz_(nz), mappings_(variables.size()) {
    std::uint64_t widest = 1;
    std::uint64_t stored = 0;
    for (const DataVariable& d : variables) {
      widest = std::max<std::uint64_t>(widest, d.variable.type == nc::type::Float ? 4 : 8);
      if (d.stored) ++stored;
    }
    const std::uint64_t block = std::max<std::uint64_t>(kBlockBytes / widest, 1);
    const std::uint64_t plane = nx * ny;
    if (plane <= block) {
      layers_ = std::clamp<std::uint64_t>(block / std::max<std::uint64_t>(plane, 1), 1, nz);
      // Runs of whole cache lines: each block then reads every line it
      // touches whole, and no line twice.
      if (layers_ < nz && layers_ >= 16) layers_ = layers_ / 16 * 16;
      lines_ = ny;
    } else {
      layers_ = 1;
      lines_ = std::clamp<std::uint64_t>(block / std::max<std::uint64_t>(nx, 1), 1, ny);
    }
    // The mappings share kMapBytes, in whole tiles of x slices.
    const std::uint64_t share = kMapBytes / std::max<std::uint64_t>(stored, 1);
    const std::uint64_t slice = std::max<std::uint64_t>(ny * nz, 1);
    for (const DataVariable& d : variables) {
      if (!d.stored) continue;
      const std::uint64_t slice_bytes = slice * (d.stored->bytes / std::max<std::uint64_t>(nx * slice, 1));
      slices_per_window_ = std::min(slices_per_window_,
                                    std::max<std::uint64_t>(share / std::max<std::uint64_t>(slice_bytes, 1), 1));
    }
    if (slices_per_window_ < nx) slices_per_window_ = std::max<std::uint64_t>(slices_per_window_ / 16 * 16, 16);
    // Arrays mapped whole need no more layers than one pass of the
    // reordering takes, and every layer less is pages of the block not
    // touched for the first time; a block shared by threads keeps enough
    // values for them. netCDF-C reads longer runs the more layers a block
    // spans, and a mapping made again for each block (an array past
    // kMapBytes) is touched again each time: those keep theirs.
    if (stored == variables.size() && slices_per_window_ >= nx && layers_ > kLayersPerPass) {
      std::uint64_t wanted = kLayersPerPass;
      if (threads_ > 1) {
        const std::uint64_t shared = (kThreadedValues + plane - 1) / std::max<std::uint64_t>(plane, 1);
        wanted = std::max(wanted, (shared + kLayersPerPass - 1) / kLayersPerPass * kLayersPerPass);
      }
      layers_ = std::min(layers_, wanted);
    }
  }

  Result<void> run(geometry::VoxetWriter& part) {
    for (std::uint64_t k0 = 0; k0 < nz_; k0 += layers_) {
      const std::uint64_t kn = std::min(layers_, nz_ - k0);
      for (std::uint64_t j0 = 0; j0 < ny_; j0 += lines_) {
        const std::uint64_t jn = std::min(lines_, ny_ - j0);
        for (std::size_t index = 0; index < variables_.size(); ++index) {
          if (auto r = push_block(index, part, j0, jn, k0, kn); !r) return r;
        }
      }
    }
    return {};
  }

 private:
  Result<void> push_block(std::size_t index, geometry::VoxetWriter& part, std::uint64_t j0, std::uint64_t jn,
                          std::uint64_t k0, std::uint64_t kn) {
    const DataVariable& d = variables_[index];
    if (!readable(d.variable)) return std::unexpected(Report::msg("unsupported property type combination"));
    const Block b{index, j0, jn, k0, kn};
    switch (d.variable.type) {
      case nc::type::Byte: return push_typed<std::int8_t>(d, b, part, ints_, int_out_);
      case nc::type::UByte: return push_typed<std::uint8_t>(d, b, part, ints_, int_out_);
      case nc::type::Short: return push_typed<std::int16_t>(d, b, part, ints_, int_out_);
      case nc::type::UShort: return push_typed<std::uint16_t>(d, b, part, ints_, int_out_);
      case nc::type::Int: return push_typed<std::int32_t>(d, b, part, ints_, int_out_);
      case nc::type::UInt: return push_typed<std::uint32_t>(d, b, part, ints_, int_out_);
      case nc::type::Int64: return push_typed<std::int64_t>(d, b, part, ints_, int_out_);
      // netCDF-C widens every narrower integer type, signed or not, to 64 bits.
      case nc::type::UInt64: return push_typed<std::uint64_t>(d, b, part, unsigned_, int_out_);
      case nc::type::Float: return push_typed<float>(d, b, part, floats_, float_out_);
      default: return push_typed<double>(d, b, part, doubles_, double_out_);
    }
  }

  struct Block {
    std::size_t index;
    std::uint64_t j0, jn, k0, kn;
  };

  // The mapping of the whole stored array of the variable at `index`;
  // nothing when it cannot be mapped (then the library reads it).
  Result<const unsigned char*> map_whole(const DataVariable& d, std::size_t index, std::uint64_t value_size) {
    Mapping& mapping = mappings_[index];
    if (!mapping.mapped()) {
      auto mapped = mapping.map(fd_, d.stored->offset, nx_ * ny_ * nz_ * value_size);
      if (!mapped) return std::unexpected(std::move(mapped.error()));
      if (!*mapped) return nullptr;
    }
    return mapping.bytes();
  }

  // The block's values into `out` from the mapped array; false when the
  // array cannot be mapped.
  template <class S, class T>
  Result<bool> gather_stored(const DataVariable& d, const Block& b, std::span<T> out) {
    Mapping& mapping = mappings_[b.index];
    const nc::StoredArray& stored = *d.stored;
    const std::uint64_t slice_bytes = ny_ * nz_ * sizeof(S);
    for (std::uint64_t w0 = 0; w0 < nx_; w0 += slices_per_window_) {
      const std::uint64_t w1 = std::min(nx_, w0 + slices_per_window_);
      if (!mapping.mapped() || w1 - w0 < nx_) {
        auto mapped = mapping.map(fd_, stored.offset + w0 * slice_bytes, (w1 - w0) * slice_bytes);
        if (!mapped) return std::unexpected(std::move(mapped.error()));
        if (!*mapped) return false;
      }
      // Each part is whole tiles of x slices, so the parts write apart.
      const auto part = [&](std::uint64_t i0, std::uint64_t i1) {
        const kernels::ZFastest in{mapping.bytes() + (i0 - w0) * slice_bytes + (b.j0 * nz_ + b.k0) * sizeof(S),
                                   nz_ * sizeof(S), slice_bytes};
        const kernels::XFastest<T> to{out.data() + i0, nx_, b.jn * nx_};
        if (stored.big_endian) kernels::reorder_to_x_fastest<S, T, true>(in, i1 - i0, b.jn, b.kn, to);
        else kernels::reorder_to_x_fastest<S, T, false>(in, i1 - i0, b.jn, b.kn, to);
      };
      const std::uint64_t tiles = (w1 - w0 + 15) / 16;
      const std::uint64_t parts =
          out.size() >= kThreadedValues ? std::min<std::uint64_t>(threads_, tiles) : std::uint64_t{1};
      in_parts(w0, w1, parts, part);
    }
    if (slices_per_window_ < nx_) mapping.reset();
    return true;
  }

  // The block handed on as `in` holds it (z fastest, from `at`, `row` and
  // `slice` bytes apart) to a writer that reorders it itself; false when
  // there is none or it did not take the block.
  template <class T>
  Result<bool> push_as_stored(const Block& b, geometry::VoxetWriter& part, const unsigned char* at, std::uint64_t row,
                              std::uint64_t slice, bool swapped, const NoData<T>& no_data) {
    geometry::ZFastestWriter* z = part.z_fastest();
    if (!z) return false;
    constexpr geometry::PropertyType type = std::is_same_v<T, float>    ? geometry::PropertyType::Float32
                                            : std::is_same_v<T, double> ? geometry::PropertyType::Float64
                                                                        : geometry::PropertyType::Int64;
    geometry::StoredMissing missing;
    missing.count = no_data.keys.count;
    for (std::size_t k = 0; k < missing.count; ++k) {
      if constexpr (std::is_same_v<T, std::int64_t>) missing.int_keys[k] = no_data.keys.keys[k];
      else missing.float_keys[k] = static_cast<double>(no_data.keys.keys[k]);
    }
    return z->push_z_fastest(b.index, geometry::ZFastestBlock{at, type, swapped, nx_, b.jn, b.kn, row, slice},
                             missing);
  }

  template <class S, class In, class T>
  Result<void> push_typed(const DataVariable& d, const Block& b, geometry::VoxetWriter& part,
                          HugePageBuffer<In>& in_buffer, HugePageBuffer<T>& out_buffer) {
    const std::size_t nx = static_cast<std::size_t>(nx_);
    const std::size_t nj = static_cast<std::size_t>(b.jn);
    const std::size_t nk = static_cast<std::size_t>(b.kn);
    const std::size_t n = nx * nj * nk;
    const NoData<T> no_data(d.missing, d.fill);
    const auto out_of_memory = [&] {
      return std::unexpected(Report::msg(fmt::format("Not enough memory for a block of {} values", n)));
    };
    // Values kept as their column keeps them go on as the mapping holds
    // them, when the writer reorders them itself.
    if constexpr (std::is_same_v<S, T>) {
      if (d.stored && slices_per_window_ >= nx_ && part.z_fastest()) {
        auto at = map_whole(d, b.index, sizeof(S));
        if (!at) return std::unexpected(std::move(at.error()));
        if (*at) {
          auto taken = push_as_stored(b, part, *at + (b.j0 * nz_ + b.k0) * sizeof(S), nz_ * sizeof(S),
                                      ny_ * nz_ * sizeof(S), d.stored->big_endian, no_data);
          if (!taken) return std::unexpected(std::move(taken.error()));
          if (*taken) return {};
        }
      }
    }
    const auto out = out_buffer.take(n);
    if (!out) return out_of_memory();
    bool gathered = false;
    if (d.stored) {
      auto done = gather_stored<S>(d, b, *out);
      if (!done) return std::unexpected(std::move(done.error()));
      gathered = *done;
    }
    if (!gathered) {
      const auto in = in_buffer.take(n);
      if (!in) return out_of_memory();
      const std::size_t start[] = {0, static_cast<std::size_t>(b.j0), static_cast<std::size_t>(b.k0)};
      const std::size_t count[] = {nx, nj, nk};
      if (auto r = file_.read_block(d.variable, start, count, *in); !r) return r;
      // The block has z fastest, then y, then x; the grid x fastest.
      const auto* bytes = reinterpret_cast<const unsigned char*>(in->data());
      if constexpr (std::is_same_v<In, T>) {
        auto taken = push_as_stored(b, part, bytes, nk * sizeof(In), nj * nk * sizeof(In), false, no_data);
        if (!taken) return std::unexpected(std::move(taken.error()));
        if (*taken) return {};
      }
      // Unsigned 64-bit values keep their bits; those past the signed range
      // are told apart below.
      kernels::reorder_to_x_fastest<In, T, false>(kernels::ZFastest{bytes, nk * sizeof(In), nj * nk * sizeof(In)}, nx,
                                                  nj, nk, kernels::XFastest<T>{out->data(), nx, nj * nx});
    }
    return push_in_order(d, b, part, out->data(), n, no_data);
  }

  // The block's n values in the grid's order, pushed a run at a time with
  // their flags made as it goes, into a buffer the second-level cache
  // keeps; a run whose values are all present goes without.
  template <class T>
  Result<void> push_in_order(const DataVariable& d, const Block& b, geometry::VoxetWriter& part, const T* block,
                             std::size_t n, const NoData<T>& no_data) {
    const bool flagged = no_data.keys.count > 0;
    std::uint8_t* flags = nullptr;
    if (flagged) {
      const auto room = absent_.take(std::min(n, static_cast<std::size_t>(kPushValues)));
      if (!room) return std::unexpected(Report::msg(fmt::format("Not enough memory for a block of {} values", n)));
      flags = room->data();
    }
    for (std::size_t at = 0; at < n; at += static_cast<std::size_t>(kPushValues)) {
      const std::size_t m = std::min(n - at, static_cast<std::size_t>(kPushValues));
      const T* values = block + at;
      const bool any = flagged && kernels::flag_missing(values, flags, m, no_data.keys);
      const std::span<const std::uint8_t> absent =
          any ? std::span<const std::uint8_t>(flags, m) : std::span<const std::uint8_t>();
      if constexpr (std::is_same_v<T, std::int64_t>) {
        if (d.variable.type == nc::type::UInt64) {
          // A no-data value of the variable's own type matches by its bits.
          for (std::size_t q = 0; q < m; ++q) {
            if (values[q] < 0 && (!any || !absent[q]))
              return std::unexpected(Report::msg(
                  fmt::format("The variable {} holds the value {}, beyond the range of 64-bit signed integers",
                              d.variable.name, static_cast<std::uint64_t>(values[q]))));
          }
        }
      }
      auto pushed = part.push_property_values(b.index, geometry::ValueRun(std::span<const T>(values, m), absent));
      if (!pushed) return std::unexpected(std::move(pushed.error()));
    }
    return {};
  }

  const nc::File& file_;
  int fd_;
  std::span<const DataVariable> variables_;
  std::uint64_t nx_, ny_, nz_;
  std::uint64_t layers_ = 1, lines_ = 1;
  std::uint64_t slices_per_window_ = std::numeric_limits<std::uint64_t>::max();
  std::vector<Mapping> mappings_;
  unsigned threads_ = std::min(helper::usable_cores(), kMaxGatherThreads);
  HugePageBuffer<std::int64_t> ints_, int_out_;
  HugePageBuffer<std::uint64_t> unsigned_;
  HugePageBuffer<float> floats_, float_out_;
  HugePageBuffer<double> doubles_, double_out_;
  HugePageBuffer<std::uint8_t> absent_;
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
    data.push_back(DataVariable{std::move(v), {}, {}, std::nullopt});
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
  for (DataVariable& d : data) {
    if (!readable(d.variable)) continue;
    auto stored = file.stored_array(d.variable);
    if (!stored) return std::unexpected(std::move(stored.error()));
    d.stored = *stored;
  }
  ValuePump pump(file, opened->path.fd(), data, nx, ny, nz);
  return pump.run(**part);
}

}  // namespace oxa::parsers
