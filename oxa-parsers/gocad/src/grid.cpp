/*
 * Turns the property lines of a GOCAD grid header into typed columns and streams the big-endian
 * companion files into them. Header records are folded into GridPropertyHeader values,
 * make_grid_property_columns picks the columns, open_grid_properties builds one job per column and
 * measures its file, and read_grid_properties decodes the jobs chunk by chunk into a PartWriter.
 * Set-up and opening skip headers by the same test, is_grid_column, so the n-th job belongs to the
 * n-th column. Set-up has to run first, because it rewrites no-data values in the headers. Region
 * flags follow a similar path of open, measure and read, but are handed on as raw bytes.
 */
#include "oxa/parsers/gocad/grid.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "oxa/geometry/error.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/scanners.hpp"

namespace oxa::parsers::gocad {
namespace {

using helper::Result;
using geometry::PropertyType;

constexpr std::string_view kTarget = "oxa_parsers::gocad";

std::unexpected<helper::Report> error(std::string text) { return std::unexpected(helper::Report::msg(std::move(text))); }

std::unexpected<helper::Report> corrupt_flags() {
  return geometry::fail(geometry::geometry_error::InvalidRegionFlags{});
}

// An absent field matches no text, so callers need no separate test for a missing header line.
bool lower_is(const std::optional<std::string>& field, std::string_view text) {
  return field && helper::equals_ignoring_case(*field, text);
}

// The whole text as a number: decimal with optional sign, fraction and
// exponent, or inf, infinity, nan in any case.
std::optional<double> parse_double(std::string_view text) {
  // from_chars takes no leading plus, so one is dropped here. The look at the next character keeps
  // "+-5" from turning into a valid "-5". A lone "+" stays as it is and fails below.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as "12abc" stops short of the end and fails, and so does a value out of
  // range for a double, such as 1e999.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Casting a double outside the integer range is undefined, so the ends are cut off first. The
// upper literal rounds to 2^63, which no longer fits, hence >= rather than >. What remains is
// truncated toward zero: -2.7 gives -2.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Why the reader cannot read a property's values.
std::string unreadable_reason(const GridPropertyHeader& h) {
  // To be called for a header that is_valid refuses. Once name and file are present, the encoding
  // must be what failed, and error() may be read only in that case.
  if (!h.name) return "the PROPERTY line names no property";
  if (!h.file) return "it has no PROP_FILE";
  return grid_value_encoding(h).error();
}

std::uint32_t load_be32(const std::uint8_t* p) {
  std::uint32_t v;
  // The bytes may start at an address not aligned for a 32-bit value, so they are copied instead
  // of read through a cast pointer. The swap is unconditional and counts on a little-endian host:
  // bytes 00 00 01 02 give 258.
  std::memcpy(&v, p, 4);
  return std::byteswap(v);
}

// Reused decode buffers of one grid.
struct Decoded {
  // One of the three value vectors is filled per chunk, according to the column type, and absent
  // runs parallel to it. Keeping them between chunks lets resize reuse the memory.
  std::vector<float> f32;
  std::vector<double> f64;
  std::vector<std::int64_t> i64;
  std::vector<std::uint8_t> absent;
};

// One big-endian integer element.
std::int64_t integer_at(const GridValueEncoding& e, const std::uint8_t* p) {
  // The sign matters only in how the top bit is widened: a byte FF is -1 when signed and 255
  // otherwise. Sizes other than 1 and 2 are taken as four bytes, the one other size
  // grid_value_encoding yields.
  switch (e.size) {
    case 1:
      return e.is_signed ? std::int64_t{static_cast<std::int8_t>(p[0])} : std::int64_t{p[0]};
    case 2: {
      // The first byte is the high one: FF FE becomes 65534, or -2 once reinterpreted as signed.
      const auto u = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
      return e.is_signed ? std::int64_t{static_cast<std::int16_t>(u)} : std::int64_t{u};
    }
    default: {
      const std::uint32_t u = load_be32(p);
      return e.is_signed ? std::int64_t{static_cast<std::int32_t>(u)} : std::int64_t{u};
    }
  }
}

template <class T>
Result<void> push_run(GridPropertyJob& job, const std::vector<T>& values, const Decoded& d, bool any_absent,
                      geometry::PartWriter& part) {
  // With nothing absent the flags are left out and an empty span is passed. The spans point into
  // the Decoded buffers, whose contents the next chunk replaces.
  const std::span<const std::uint8_t> absent = any_absent ? std::span<const std::uint8_t>(d.absent) : std::span<const std::uint8_t>();
  auto pushed = part.push_property_values(job.column, geometry::ValueRun(std::span<const T>(values), absent));
  if (!pushed) return std::unexpected(std::move(pushed.error()));
  return {};
}

// Converts `count` big-endian elements of a job into its column's type and
// pushes them as one run.
Result<void> push_chunk(GridPropertyJob& job, const std::uint8_t* bytes, std::size_t count, Decoded& d,
                        geometry::PartWriter& part) {
  // Flags of the previous chunk may still be in here. Each branch below writes a flag for all
  // count elements, so none of them survives.
  d.absent.resize(count);
  bool any_absent = false;
  const GridValueEncoding& e = job.encoding;
  const std::size_t step = e.size;
  // The stride is fixed at four because grid_value_encoding marks nothing but four-byte values as
  // non-integer.
  auto float_at = [&](std::size_t n) { return std::bit_cast<float>(load_be32(bytes + 4 * n)); };
  if (job.type == PropertyType::Int64) {
    // std::get would throw for another alternative; open_grid_properties has checked that an Int64
    // column comes with an integer no-data value.
    const std::int64_t nd = std::get<std::int64_t>(job.no_data);
    d.i64.resize(count);
    for (std::size_t n = 0; n < count; ++n) {
      // Floats are truncated before the comparison, as the no-data value was during column set-up.
      // A header value of -9999.5 became -9999, and a stored -9999.5 becomes -9999 here too, so
      // they match.
      const std::int64_t v = e.integer ? integer_at(e, bytes + step * n) : saturating_i64(static_cast<double>(float_at(n)));
      const bool missing = v == nd;
      d.i64[n] = missing ? 0 : v;
      d.absent[n] = missing;
      any_absent |= missing;
    }
    return push_run(job, d.i64, d, any_absent, part);
  }
  // A no-data value is matched as the 32-bit float the file can hold, so
  // that a value such as -99999.99 matches itself.
  const double nd64 = std::holds_alternative<double>(job.no_data) ? std::get<double>(job.no_data) : -9999.0;
  // A header without a no-data line falls back to -9999, the same default that
  // make_grid_property_columns gives Int64 columns.
  const float nd = static_cast<float>(nd64);
  if (job.type == PropertyType::Float32 && !e.integer) {
    // One pass that the compiler vectorises: swap, compare, mask.
    d.f32.resize(count);
    float* out = d.f32.data();
    std::uint8_t* flags = d.absent.data();
    std::uint8_t any = 0;
    for (std::size_t n = 0; n < count; ++n) {
      std::uint32_t x;
      std::memcpy(&x, bytes + 4 * n, 4);
      // Written as shifts in place of load_be32, with the same result. Bytes 3F 80 00 00 load as
      // 0x0000803F on a little-endian host and become 0x3F800000, which is 1.0.
      x = (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
      const float v = std::bit_cast<float>(x);
      const bool missing = v == nd;
      out[n] = missing ? 0.0f : v;
      flags[n] = missing;
      any |= static_cast<std::uint8_t>(missing);
    }
    return push_run(job, d.f32, d, any != 0, part);
  }
  // An integer file read into a Float32 column. Value and no-data value are both rounded to float
  // before they are compared; whole numbers beyond 2^24 lose digits, so 16777217 is stored as
  // 16777216.
  if (job.type == PropertyType::Float32) {
    d.f32.resize(count);
    for (std::size_t n = 0; n < count; ++n) {
      const float v = static_cast<float>(integer_at(e, bytes + step * n));
      const bool missing = v == nd;
      d.f32[n] = missing ? 0.0f : v;
      d.absent[n] = missing;
      any_absent |= missing;
    }
    return push_run(job, d.f32, d, any_absent, part);
  }
  // What is left is Float64, as column set-up admits no types but Int64, Float32 and Float64.
  d.f64.resize(count);
  for (std::size_t n = 0; n < count; ++n) {
    double v;
    bool missing;
    if (e.integer) {
      // Four-byte integers are exact in 64 bits, not in 32.
      v = static_cast<double>(integer_at(e, bytes + step * n));
      missing = v == nd64;
    } else {
      // The comparison comes before the widening matters: -99999.99 is held in the file as
      // -99999.9921875, which would not equal the 64-bit header value.
      const float f = float_at(n);
      v = f;
      missing = f == nd;
    }
    d.f64[n] = missing ? 0.0 : v;
    d.absent[n] = missing;
    any_absent |= missing;
  }
  return push_run(job, d.f64, d, any_absent, part);
}

}  // namespace

// Measures the open descriptor and not the path, so the size belongs to the very file that is read
// later. The read position does not move.
Result<std::uint64_t> file_size(const InputFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(helper::Report::from(IoError{std::error_code(errno, std::generic_category())}));
  if (st.st_size < 0) return error("A companion file reports a negative size");
  return static_cast<std::uint64_t>(st.st_size);
}

// read() may deliver less than asked, so this loops until size bytes are in or the file ends. A
// count below size therefore means end of file, which read_grid_properties takes as a last chunk
// and read_region_flags as corruption. Reading starts at the descriptor's current position and
// advances it.
Result<std::size_t> read_fully(const InputFile& file, std::uint8_t* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(file.fd(), into + got, size - got);
    if (n < 0) {
      // A signal interrupted the call before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(helper::Report::from(IoError{std::error_code(errno, std::generic_category())}));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Works as a small state machine over the header lines: a PROPERTY line appends a new header, and
// the lines after it fill in the last one. Records must therefore arrive in file order, and the
// same vector must be passed for the whole object.
Result<void> parse_grid_property_header(const GocadRecord& record, std::vector<GridPropertyHeader>& headers) {
  if (std::holds_alternative<record::PropertyMap>(record)) return {};
  // A PROPERTY line whose name is not UTF-8 is no keyword line to the
  // record rules.
  if (const auto* u = std::get_if<record::Unknown>(&record);
      u && !helper::is_valid_utf8(u->text) && line_keyword(u->text) == "PROPERTY")
    return error("Could not convert property name to utf8");
  // Whatever is neither a map nor a keyword entry stops the read, other unknown lines included.
  const auto* e = std::get_if<record::PropertyEntry>(&record);
  if (!e) return error(fmt::format("Voxet did not expect {}", record_name(record)));
  const std::string_view kw = e->keyword;
  const auto& w = e->words;
  if (kw == "PROPERTY") {
    GridPropertyHeader h;
    // The name is the second word after the keyword, as in "PROPERTY 1 Porosity". A line without
    // one still opens a header, so that the lines that follow do not overwrite the previous
    // property. Such a header is later left out as unreadable.
    if (w.size() >= 2) {
      if (!helper::is_valid_utf8(w[1])) return error("Could not convert property name to utf8");
      h.name = std::string(w[1]);
      helper::tracing::emit(helper::tracing::Level::Debug, kTarget, "found name: " + *h.name, {});
    }
    headers.push_back(std::move(h));
    return {};
  }
  // Property lines ahead of the first PROPERTY line have nothing to describe and are passed over.
  if (headers.empty()) return {};
  GridPropertyHeader& h = headers.back();
  // This line carries its value as the first word, while the PROP_ lines below have it as the
  // second.
  if (kw == "INTERPOLATION_METHOD") {
    if (!w.empty()) h.interpolation_method = utf8_text(w[0]);
    return {};
  }
  if (!kw.starts_with("PROP_") || w.size() < 2) return {};
  const std::string_view v = w[1];
  // A repeated line replaces the earlier value. Keywords that match none of these branches are
  // ignored.
  if (kw == "PROP_FILE") h.file = utf8_text(v);
  else if (kw == "PROP_TYPE" || kw == "PROP_ETYPE") h.element_type = utf8_text(v);
  else if (kw == "PROP_FORMAT") h.format = utf8_text(v);
  else if (kw == "PROP_STORAGE_TYPE") h.storage_type = utf8_text(v);
  else if (kw == "PROP_ESIZE") h.element_size = parse_int_value(v);
  else if (kw == "PROP_SIGNED") h.is_signed = parse_int_value(v);
  else if (kw == "PROP_NO_DATA_VALUE") {
    // A bad no-data value ends the read. An unreadable PROP_ESIZE, by contrast, leaves its field
    // empty, and that one property is later left out.
    auto nd = parse_double(v);
    if (!nd) return error("Failed to parse nodata value");
    h.no_data_value = *nd;
  } else if (kw == "PROP_ALIGNMENT") {
    // Tested first so that the message below never carries broken bytes. The two accepted words
    // are matched in upper case only, unlike the type and format fields.
    if (!helper::is_valid_utf8(v)) return error("PROP_ALIGNMENT is no valid UTF-8 sequence: invalid byte sequence");
    if (v == "POINTS") h.alignment = PropAlignment::Points;
    else if (v == "CELLS") h.alignment = PropAlignment::Cells;
    else return error(fmt::format("Unexpected value for PROP_ALIGNMENT: {}", v));
  }
  return {};
}

// Whether an object without properties is an error is the caller's choice, made through required.
Result<std::vector<GridPropertyHeader>> parse_grid_property_headers(std::span<const GocadRecord> records, bool required) {
  std::vector<GridPropertyHeader> headers;
  for (const GocadRecord& r : records)
    if (auto done = parse_grid_property_header(r, headers); !done) return std::unexpected(std::move(done.error()));
  if (required && headers.empty()) return error("No Property-Headers found");
  return headers;
}

// The storage type and interpolation method must both be given; a missing one makes this false.
bool is_short_block_property(const GridPropertyHeader& h) {
  return h.is_signed == 1 && h.element_size == 2 && lower_is(h.storage_type, "short") &&
         lower_is(h.interpolation_method, "block");
}

// Decides how one element is stored, or returns the end of a sentence that says why it cannot be
// read. Size 4 with IEEE is a float, size 1 without a type is an integer byte, and size 8 is
// refused. Callers can rely on a size of 1, 2 or 4, and on non-integers having four bytes.
std::expected<GridValueEncoding, std::string> grid_value_encoding(const GridPropertyHeader& h) {
  // Comes before the other tests, so these properties are read as signed two-byte integers
  // whatever their format and element type say.
  if (is_short_block_property(h)) return GridValueEncoding{2, true, true};
  // A missing format counts as raw.
  if (h.format && !lower_is(h.format, "raw")) return std::unexpected(fmt::format("its PROP_FORMAT is {}, not RAW", *h.format));
  if (!h.element_size) return std::unexpected(std::string("it has no PROP_ESIZE"));
  const std::int64_t size = *h.element_size;
  // A missing sign entry, or one other than 1, means unsigned.
  const bool is_signed = h.is_signed == 1;
  const std::optional<std::string> type = h.element_type ? std::optional(helper::to_ascii_lower(*h.element_type)) : std::nullopt;
  const bool integer_type = type == "integer" || type == "int" || type == "octet" || type == "short";
  if (size == 1 || size == 2) {
    // There are no IEEE values of one or two bytes: GOCAD writes IEEE as
    // the element type of its octet and short codes too.
    if (type && !integer_type && type != "ieee")
      return std::unexpected(fmt::format("its {}-byte values have the PROP_ETYPE {}", size, *h.element_type));
    return GridValueEncoding{static_cast<std::uint8_t>(size), true, is_signed};
  }
  if (size != 4) return std::unexpected(fmt::format("its PROP_ESIZE {} is not 1, 2 or 4", size));
  if (integer_type) return GridValueEncoding{4, true, is_signed};
  // An empty optional is unequal to any text, so a missing element type ends here as well.
  // Guessing would be risky: four bytes can equally hold an integer or a float.
  if (type != "ieee")
    return std::unexpected(h.element_type ? fmt::format("its 4-byte values have the PROP_ETYPE {}", *h.element_type)
                                          : std::string("its 4-byte values have no PROP_ETYPE"));
  if (lower_is(h.storage_type, "short"))
    return std::unexpected(std::string("its 4-byte IEEE values have the PROP_STORAGE_TYPE Short"));
  // Floats carry their own sign bit and push_chunk does not look at the sign flag for them.
  return GridValueEncoding{4, false, true};
}

// The gate for later dereferences: once this holds, name, file and encoding can be used without
// another test.
bool is_valid(const GridPropertyHeader& h) { return h.name && h.file && grid_value_encoding(h).has_value(); }

// An unreadable header also yields Float32, so the answer means something only after
// is_grid_column has accepted the header.
ParsedPropertyType grid_native_type(const GridPropertyHeader& h) {
  const auto e = grid_value_encoding(h);
  return e && e->integer ? ParsedPropertyType::Int64 : ParsedPropertyType::Float32;
}

bool is_height_name(const std::optional<std::string>& name) { return name && (*name == "W" || *name == "Z"); }

bool has_height_property(std::span<const GridPropertyHeader> headers) { return find_height_property(headers) != nullptr; }

// The first match wins. The pointer leads into the caller's headers and is good only as long as
// they are neither moved nor reallocated.
const GridPropertyHeader* find_height_property(std::span<const GridPropertyHeader> headers) {
  for (const GridPropertyHeader& h : headers)
    if (is_height_name(h.name)) return &h;
  return nullptr;
}

// Column set-up, file opening and the header listing all filter by this one test. A different rule
// in one of them would shift column indices or list properties that are never read.
bool is_grid_column(const GridPropertyHeader& header, GocadObjectType type) {
  if (!is_valid(header)) return false;
  return !(type == GocadObjectType::GSurf2D && is_height_name(header.name));
}

// Returns the columns in header order and changes the headers on the way: for Int64 columns the
// no-data value becomes an integer. Without an alignment the columns are attached to vertices.
Result<geometry::GeometryProperties> make_grid_property_columns(std::vector<GridPropertyHeader>& headers,
                                                                GocadObjectType type,
                                                                std::optional<PropAlignment> alignment,
                                                                std::span<const CrossParseRequest> requests) {
  geometry::GeometryProperties columns;
  const auto kind = alignment == PropAlignment::Cells ? geometry::FeaturePropertyKind::Primitive
                                                       : geometry::FeaturePropertyKind::Vertex;
  for (GridPropertyHeader& h : headers) {
    if (!is_grid_column(h, type)) {
      // A GSurf2D height property is left out on purpose and needs no warning.
      if (type == GocadObjectType::GSurf2D && is_height_name(h.name)) continue;
      // The grid is read without it; the header listing leaves it out too.
      helper::tracing::emit(helper::tracing::Level::Warn, kTarget, "Grid property left out",
                            {{"property", h.name.value_or("")}, {"reason", unreadable_reason(h)}});
      continue;
    }
    const auto native = grid_native_type(h);
    // The request is matched by the exact name in the file, and the first one that fits is used.
    // Names without a request keep their native type.
    const auto request = std::find_if(requests.begin(), requests.end(),
                                      [&](const CrossParseRequest& r) { return r.prop_name_in_file == *h.name; });
    std::optional<geometry::BufferedProperty> column;
    if (request != requests.end()) {
      auto resolved = resolve_crossparse_property(*request, *h.name, native);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      column = std::move(*resolved);
    } else {
      column = native == ParsedPropertyType::Int64 ? geometry::BufferedProperty::new_int64(*h.name)
                                                   : geometry::BufferedProperty::new_float32(*h.name);
    }
    // A request can lead to another type than the native one, so the result is checked against the
    // three types push_chunk can fill.
    const PropertyType t = column->property_type();
    if (t != PropertyType::Int64 && t != PropertyType::Float32 && t != PropertyType::Float64)
      return error(fmt::format("A grid property cannot be read as {}", geometry::property_type_name(t)));
    // Integer columns compare integers, so 0.5 becomes 0 and a missing value becomes -9999. Float
    // columns keep their header value, and push_chunk supplies the default for them.
    if (t == PropertyType::Int64) {
      if (const auto* d = std::get_if<double>(&h.no_data_value)) h.no_data_value = saturating_i64(std::trunc(*d));
      else if (std::holds_alternative<std::monostate>(h.no_data_value)) h.no_data_value = std::int64_t{-9999};
    }
    columns.push_back(geometry::GeometryProperty{kind, std::move(*column)});
  }
  return columns;
}

GridPropertyFiles::GridPropertyFiles() = default;
GridPropertyFiles::GridPropertyFiles(GridPropertyFiles&&) noexcept = default;
GridPropertyFiles& GridPropertyFiles::operator=(GridPropertyFiles&&) noexcept = default;
GridPropertyFiles::~GridPropertyFiles() = default;

// Opens and measures all files before any value is read, so a missing or wrongly sized one fails
// before the part is touched. The headers must already have been through
// make_grid_property_columns, and column_types must list its columns in the same order.
Result<GridPropertyFiles> open_grid_properties(const std::vector<GridPropertyHeader>& headers,
                                               std::span<const PropertyType> column_types,
                                               const std::filesystem::path& root, GocadObjectType type,
                                               std::uint64_t values) {
  GridPropertyFiles files;
  files.values_ = values;
  for (const GridPropertyHeader& h : headers) {
    if (!is_grid_column(h, type)) continue;
    GridPropertyJob job;
    // Counts kept headers, not all of them: if the second of three is unreadable, the third gets
    // column 1.
    job.column = files.jobs_.size();
    job.file_name = *h.file;
    job.encoding = *grid_value_encoding(h);
    job.no_data = h.no_data_value;
    if (job.column >= column_types.size()) return error("internal error: more property files than columns");
    job.type = column_types[job.column];
    // The column set-up made the no-data value integer exactly for Int64 columns.
    if ((job.type == PropertyType::Int64) != std::holds_alternative<std::int64_t>(job.no_data))
      return error("internal error: entered unreachable code: Either non-numeric property or mismatch between property and no-data type.");
    auto opened = open_file_in_root(root, *h.file);
    if (!opened) {
      const std::string cause = opened.error().message();
      return std::unexpected(std::move(opened.error().context("Failed to open file: " + cause)));
    }
    job.file = std::move(*opened);
    // A file of the wrong length would leave a column shorter or longer
    // than the grid.
    auto size = file_size(*job.file);
    if (!size) return std::unexpected(std::move(size.error()));
    const std::uint64_t esize = job.encoding.size;
    std::uint64_t expected = 0;
    // The overflow test matters because a wrapped product could match a small file: 2^62 values of
    // 4 bytes wrap to 0, which an empty file would satisfy. Normally 1000 two-byte values need
    // exactly 2000 bytes.
    if (__builtin_mul_overflow(values, esize, &expected) || *size != expected)
      return error(fmt::format("Failed to read property {}: the file holds {} bytes, the grid needs {} values of {} bytes",
                               job.file_name, *size, values, esize));
    files.jobs_.push_back(std::move(job));
  }
  return files;
}

// Reads one chunk from each file in turn, so all columns grow side by side and share one buffer.
// On failure the part may already hold the chunks pushed before it.
Result<void> read_grid_properties(GridPropertyFiles& files, geometry::PartWriter& part) {
  std::vector<GridPropertyJob>& jobs = files.jobs_;
  const std::uint64_t values = files.values_;
  if (jobs.empty()) return {};
  if (jobs.size() > part.property_count()) return error("internal error: more property files than columns");
  Decoded decoded;
  // Not cleared: only what a read filled is decoded.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kGridChunk);
  // Another round follows only if some file filled a whole chunk. A file of exactly one chunk
  // needs a second round, in which it delivers 0 bytes and is marked done.
  for (bool last_round = false; !last_round;) {
    last_round = true;
    for (GridPropertyJob& job : jobs) {
      if (job.done) continue;
      auto got = read_fully(*job.file, buffer.get(), kGridChunk);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got == 0) {
        job.done = true;
        // Gives the file up as soon as its end is seen, not when the last column is finished.
        job.file.reset();
        continue;
      }
      if (*got == kGridChunk) last_round = false;
      const std::size_t esize = job.encoding.size;
      // Holds for full chunks too, so kGridChunk has to stay a multiple of each element size, that
      // is of 4.
      if (*got % esize != 0) return error("Failed to read property " + job.file_name);
      const std::size_t count = *got / esize;
      // Checked before the push, so a column never receives more values than the grid has.
      if (job.read + count > values) return error("Failed to read property " + job.file_name + ": the file grew while it was read");
      job.read += count;
      if (auto pushed = push_chunk(job, buffer.get(), count, decoded, part); !pushed) return pushed;
    }
  }
  // The counterpart for a file that shrank after it was measured: it ends early without a read
  // error and shows only in the count.
  for (const GridPropertyJob& job : jobs)
    if (job.read != values)
      return error(fmt::format("Failed to read property {}: {} of {} values were read", job.file_name, job.read, values));
  return {};
}

// Returns the first entry with this keyword, the right number of words and nothing but numbers.
// Entries that fall short are passed over and a later one may still serve.
Result<std::array<double, 3>> find_axis_entry(std::span<const GocadRecord> records, std::string_view keyword,
                                              int dimension) {
  if (dimension != 2 && dimension != 3)
    return error("internal error: entered unreachable code: Only 2D and 3D voxets are supported.");
  for (const GocadRecord& r : records) {
    const auto* e = std::get_if<record::PropertyEntry>(&r);
    if (!e || e->keyword != keyword || e->words.size() != static_cast<std::size_t>(dimension)) continue;
    // Built anew for each candidate, so a half-read entry leaves nothing behind. In two dimensions
    // the third component stays 1: "10 20" gives 10, 20, 1.
    std::array<double, 3> out{0.0, 0.0, 1.0};
    bool ok = true;
    for (int n = 0; n < dimension && ok; ++n) {
      auto v = helper::is_valid_utf8(e->words[n]) ? parse_double(e->words[n]) : std::nullopt;
      if (v) out[n] = *v;
      else ok = false;
    }
    if (ok) return out;
  }
  return error(fmt::format("No valid {} entry found", keyword));
}

// Checks the numbers before they are cast to unsigned, where a negative one would turn huge. The
// bounds on the element size also serve read_region_flags, which divides by it and needs at least
// one whole record per chunk.
Result<geometry::RegionFlags> region_flags_header(const GocadGeomInfo& info) {
  if (!info.region_flags_esize || !info.region_flags_offset || !info.region_flags_bit_length ||
      !info.region_flags_array_length)
    return error("Is here because valid.");
  // A negative size, offset or length, or a record larger than a chunk,
  // describes no array the file can hold.
  if (*info.region_flags_esize <= 0 || *info.region_flags_esize > static_cast<std::int64_t>(kGridChunk) ||
      *info.region_flags_offset < 0 || *info.region_flags_bit_length < 0 || *info.region_flags_array_length < 0)
    return corrupt_flags();
  geometry::RegionFlags flags;
  std::vector<Region> regions = info.regions;
  // Sorts a copy by number; regions that share a number keep their file order.
  std::stable_sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.number < b.number; });
  for (const Region& r : regions) {
    if (r.number < 0) return corrupt_flags();
    flags.regions.push_back(geometry::Region{r.name, static_cast<std::uint64_t>(r.number)});
  }
  flags.flag_esize = static_cast<std::uint64_t>(*info.region_flags_esize);
  flags.flag_offset = static_cast<std::uint64_t>(*info.region_flags_offset);
  flags.flag_bit_length = static_cast<std::uint64_t>(*info.region_flags_bit_length);
  return flags;
}

// Ties the header's claims to the grid and to the file. info must also name the flag file, since
// region_flags_header looks at the numbers alone.
Result<RegionFlagFile> open_region_flags(const GocadGeomInfo& info, const std::filesystem::path& root,
                                         FlaggedElements elements) {
  auto header = region_flags_header(info);
  if (!header) return std::unexpected(std::move(header.error()));
  RegionFlagFile out;
  out.esize = header->flag_esize;
  out.offset = header->flag_offset;
  const auto length = static_cast<std::uint64_t>(*info.region_flags_array_length);
  // A wrapped product would understate the array and let the size test below pass.
  if (__builtin_mul_overflow(out.esize, length, &out.bytes)) return corrupt_flags();
  // Flags for another number of elements would be read against the wrong
  // nodes or cells. SGrids store them per node whatever their alignment,
  // and some per cell.
  if (length != elements.nodes && length != elements.cells)
    return error(elements.cells ? fmt::format("The region-flag array holds {} elements, the grid {} nodes and {} cells",
                                              length, elements.nodes, *elements.cells)
                                : fmt::format("The region-flag array holds {} elements, the grid {} nodes", length,
                                              elements.nodes));
  auto opened = open_file_in_root(root, *info.region_flags_file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  out.file = std::move(*opened);
  auto size = file_size(*out.file);
  if (!size) return std::unexpected(std::move(size.error()));
  std::uint64_t end = 0;
  // The array may sit anywhere in a larger file, so only its end is tested. At offset 100, 50
  // records of 2 bytes need a file of at least 200 bytes.
  if (__builtin_add_overflow(out.offset, out.bytes, &end) || end > *size) return corrupt_flags();
  return out;
}

// Passes the array to append in file order, in pieces of whole records. Each span is valid only
// during its call, as the next piece reuses the buffer. An empty array leads to no call at all.
Result<void> read_region_flags(RegionFlagFile& flags,
                               const std::function<Result<void>(std::span<const std::uint8_t>)>& append) {
  if (::lseek(flags.file->fd(), static_cast<off_t>(flags.offset), SEEK_SET) < 0)
    return std::unexpected(helper::Report::from(IoError{std::error_code(errno, std::generic_category())}));
  // Rounds the chunk down to whole records: with a chunk of 10 and records of 3 bytes, 9 would be
  // read at a time.
  const std::size_t chunk = static_cast<std::size_t>(kGridChunk / flags.esize * flags.esize);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(chunk, flags.bytes)));
  std::uint64_t total = 0;
  while (total < flags.bytes) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, flags.bytes - total));
    auto got = read_fully(*flags.file, buffer.data(), want);
    if (!got) return std::unexpected(std::move(got.error()));
    // The file was measured when it was opened; one that shrank since is as corrupt.
    if (*got != want) return corrupt_flags();
    if (auto done = append(std::span<const std::uint8_t>(buffer.data(), want)); !done) return done;
    total += want;
  }
  // The file is given up after a full read, so the same flags cannot be read a second time without
  // opening them again.
  flags.file.reset();
  return {};
}

}  // namespace oxa::parsers::gocad
