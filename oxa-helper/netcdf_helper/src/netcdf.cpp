/*
 * Opens netCDF files read-only and hands out their variables, attributes and values through the
 * netCDF library. A path is first tried as a classic-form header, parsed here without the library;
 * a path that is not one goes through the HDF5 checks instead, and only then does nc_open see it.
 * The layout found by that parse stays in the File, where it later answers which byte range holds
 * a variable; for netCDF-4 files the same question is put to HDF5 directly. Size arithmetic on
 * header values saturates, so an absurd product fails a later limit check instead of wrapping to a
 * small number.
 */
#include "oxa/helper/netcdf.hpp"

#include <hdf5.h>
#include <netcdf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "oxa/helper/fd.hpp"
#include "oxa/helper/hdf5.hpp"

namespace oxa::helper::netcdf {

// The header spells the type numbers out without including netcdf.h; this ties the two together,
// so a mismatch stops the build instead of misreading types.
static_assert(type::Byte == NC_BYTE && type::Char == NC_CHAR && type::Short == NC_SHORT && type::Int == NC_INT &&
              type::Float == NC_FLOAT && type::Double == NC_DOUBLE && type::UByte == NC_UBYTE &&
              type::UShort == NC_USHORT && type::UInt == NC_UINT && type::Int64 == NC_INT64 &&
              type::UInt64 == NC_UINT64 && type::String == NC_STRING && kGlobal == NC_GLOBAL);

// Library errors carry their complete text in `detail` already; the other kinds carry just the
// subject and get their prefix here.
std::string display(const NetcdfError& e) {
  switch (e.kind) {
    case NetcdfError::Kind::Library: return e.detail;
    case NetcdfError::Kind::TooLarge: return "netCDF value too large: " + e.detail;
    case NetcdfError::Kind::Short: return "netCDF file shorter than its header says: " + e.detail;
    case NetcdfError::Kind::Damaged: return "Damaged netCDF header: " + e.detail;
  }
  // Reached only when `kind` holds a value outside the enum.
  return "netCDF error";
}

// The mutex is built on first use, which C++ makes thread-safe, so static initialisation order
// does not matter.
std::recursive_mutex& library_lock() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Members are initialised in the order the class declares them, not the order written here:
// swapping the two declarations would reverse the lock order and bring back the deadlock it
// prevents. Release runs the other way, netCDF first.
Lock::Lock() : hdf5_(hdf5::library_lock()), netcdf_(library_lock()) {}

namespace {

// The library's text for a status; called under the lock.
Report library_error(int status) {
  // The text is copied into the error, so it can be read after the lock is gone.
  return Report::from(NetcdfError{NetcdfError::Kind::Library, status, nc_strerror(status)});
}

// The refusal is made here and not by the library, hence the NC_NOERR status.
Report too_large(std::string detail) {
  return Report::from(NetcdfError{NetcdfError::Kind::TooLarge, NC_NOERR, std::move(detail)});
}

// Serves error messages, so a failed lookup gives an empty name rather than a second error.
std::string name_of(int ncid, int varid) {
  char name[NC_MAX_NAME + 1] = {};
  if (nc_inq_varname(ncid, varid, name) != NC_NOERR) return {};
  return name;
}

}  // namespace

// NC_CHAR counts as text and is not in the list, though it is one byte wide like NC_BYTE.
bool is_integer_type(int t) {
  switch (t) {
    case NC_BYTE:
    case NC_SHORT:
    case NC_INT:
    case NC_UBYTE:
    case NC_USHORT:
    case NC_UINT:
    case NC_INT64:
    case NC_UINT64: return true;
    default: return false;
  }
}

std::uint64_t Variable::element_count() const {
  std::uint64_t n = 1;
  for (const Dimension& d : dimensions) {
    // Dividing first finds the overflow before it happens. A zero length must skip the test, since
    // it would divide by zero; it makes the product 0.
    if (d.length != 0 && n > std::numeric_limits<std::uint64_t>::max() / d.length) return std::numeric_limits<std::uint64_t>::max();
    n *= d.length;
  }
  return n;
}

// The view points into this attribute and is valid only while the attribute lives unchanged.
// NC_CHAR text counts as one text even when empty, while an NC_STRING list must have exactly one
// entry.
std::optional<std::string_view> Attribute::single_text() const {
  if (const auto* text = std::get_if<std::string>(&value)) return std::string_view(*text);
  if (const auto* texts = std::get_if<std::vector<std::string>>(&value); texts && texts->size() == 1)
    return std::string_view(texts->front());
  return std::nullopt;
}

// No conversion between kinds: a float attribute holding 3.0 gives nothing here, and an integer
// one gives nothing from single_float.
std::optional<std::int64_t> Attribute::single_integer() const {
  if (const auto* v = std::get_if<std::vector<std::int64_t>>(&value); v && v->size() == 1) return v->front();
  return std::nullopt;
}

std::optional<double> Attribute::single_float() const {
  if (const auto* v = std::get_if<std::vector<double>>(&value); v && v->size() == 1) return v->front();
  return std::nullopt;
}

// The source is left with id -1, so its destructor closes nothing and the file has one owner.
File::File(File&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      size_(other.size_),
      path_(std::move(other.path_)),
      classic_(other.classic_),
      stored_(std::move(other.stored_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the file and then carry on with a closed id.
  if (this != &other) {
    close();
    id_ = std::exchange(other.id_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
    classic_ = other.classic_;
    stored_ = std::move(other.stored_);
  }
  return *this;
}

File::~File() { close(); }

// Resetting the id makes a second call do nothing, which the destructor relies on after a move. An
// empty File returns before it touches either lock.
void File::close() noexcept {
  if (id_ < 0) return;
  Lock lock;
  nc_close(id_);
  id_ = -1;
}

namespace {

// Like too_large, a refusal made here, so it has no library status.
Report short_file(std::string detail) {
  return Report::from(NetcdfError{NetcdfError::Kind::Short, NC_NOERR, std::move(detail)});
}

// Reads a classic-form header front to back, fetching bytes on demand.
class HeaderCursor {
 public:
  // Holds `at_ <= size_` throughout, so `size_ - at_` cannot wrap. The descriptor is borrowed and
  // must stay open as long as the cursor is used.
  HeaderCursor(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  bool u32(std::uint64_t& out) { return big_endian(4, out); }
  bool u64(std::uint64_t& out) { return big_endian(8, out); }
  // Compares against what is left instead of adding first, so a saturated length is refused rather
  // than wrapping the position.
  bool skip(std::uint64_t n) {
    if (n > size_ - at_) return false;
    at_ += n;
    return true;
  }
  std::uint64_t left() const { return size_ - at_; }

 private:
  // Reads n bytes (at most 8) with the most significant first: 00 00 01 02 gives 258. On failure
  // the position and `out` stay as they were. The length of pread is checked too, since the file
  // may have shrunk since its size was taken.
  bool big_endian(int n, std::uint64_t& out) {
    unsigned char b[8] = {};
    if (static_cast<std::uint64_t>(n) > size_ - at_) return false;
    if (::pread(fd_, b, static_cast<std::size_t>(n), static_cast<off_t>(at_)) != n) return false;
    at_ += static_cast<std::uint64_t>(n);
    out = 0;
    for (int k = 0; k < n; ++k) out = (out << 8) | b[k];
    return true;
  }
  int fd_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
};

// The list tags of a classic-form header.
constexpr std::uint64_t NC_DIMENSION_TAG = 0x0A, NC_VARIABLE_TAG = 0x0B, NC_ATTRIBUTE_TAG = 0x0C;

// Bytes of one value, or 0 for a type without a fixed size here, such as NC_STRING or a user type;
// stored_array takes 0 as a reason to give nothing.
std::uint64_t type_size(std::uint64_t t) {
  switch (t) {
    case NC_BYTE:
    case NC_CHAR:
    case NC_UBYTE: return 1;
    case NC_SHORT:
    case NC_USHORT: return 2;
    case NC_INT:
    case NC_UINT:
    case NC_FLOAT: return 4;
    case NC_DOUBLE:
    case NC_INT64:
    case NC_UINT64: return 8;
    default: return 0;
  }
}

// Rounds up to a multiple of 4, as names and attribute values are laid out in the header: 5 gives
// 8, 8 stays 8. A number too close to the maximum is returned as it is, so a saturated product
// stays huge and the skip that follows fails.
std::uint64_t padded(std::uint64_t n) { return n > std::numeric_limits<std::uint64_t>::max() - 3 ? n : (n + 3) / 4 * 4; }

// Product that stops at the maximum instead of wrapping, so that a header with huge lengths cannot
// appear to need little room.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Sum with the same ceiling as `times`.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Where a classic-form header places the data: the end of it all, and each
// variable's first byte in the order of the variable ids.
struct ClassicLayout {
  struct Var {
    std::uint64_t begin = 0;
    std::uint64_t bytes = 0;  // all of it, or one record's
    std::uint64_t type = 0;
    bool record = false;
  };
  std::uint64_t end = 0;
  std::vector<Var> vars;
};

// Walks the header in its fixed order: record count, dimensions, file attributes, then variables,
// each with its own attributes. The result is empty, not an error, when the path cannot be opened
// or does not start with a classic magic; open_read_only then takes the netCDF-4 way. Once the
// magic matches, anything cut off or out of range is an error.
Result<std::optional<ClassicLayout>> classic_layout(const std::string& path) {
  const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) return std::optional<ClassicLayout>{};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 4) return std::optional<ClassicLayout>{};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  unsigned char magic[4] = {};
  if (::pread(fd, magic, 4, 0) != 4 || magic[0] != 'C' || magic[1] != 'D' || magic[2] != 'F' ||
      (magic[3] != 1 && magic[3] != 2 && magic[3] != 5))
    return std::optional<ClassicLayout>{};
  // CDF-5 widens counts and lengths to 8 bytes; data offsets are already 8 bytes wide in CDF-2.
  // The two widths are therefore chosen separately.
  const bool cdf5 = magic[3] == 5;
  const bool wide_offsets = magic[3] != 1;
  HeaderCursor c(fd, size);
  c.skip(4);
  auto count = [&](std::uint64_t& out) { return cdf5 ? c.u64(out) : c.u32(out); };
  const auto cut = [] { return std::unexpected(short_file("the header is cut off")); };
  const auto bad = [](const char* what) {
    return std::unexpected(Report::from(NetcdfError{NetcdfError::Kind::Damaged, NC_NOERR, what}));
  };
  // The unsigned and 64-bit types exist only in CDF-5; the older forms end at double.
  const std::uint64_t last_type = cdf5 ? NC_UINT64 : NC_DOUBLE;

  std::uint64_t numrecs = 0;
  if (!count(numrecs)) return cut();
  // All ones in the record count means the writer left the number of records open, so it must not
  // be multiplied as a real count.
  const bool streaming = !cdf5 && numrecs == 0xFFFFFFFFu;
  // netCDF-C trusts the counts and lengths of a header, so each is held
  // against what the file can hold before netCDF-C reads it.
  bool damaged = false;
  // Steps over a name without keeping it. False means either cut off or out of range; `damaged`
  // tells `failed` below which of the two to report.
  auto name = [&]() {
    std::uint64_t n = 0;
    if (!count(n)) return false;
    if (n == 0 || n > NC_MAX_NAME) damaged = true;
    return !damaged && c.skip(padded(n));
  };
  // A list: its tag and number of entries (both zero when absent).
  auto list = [&](std::uint64_t expected_tag, std::uint64_t& entries) {
    std::uint64_t tag = 0;
    if (!c.u32(tag) || !count(entries)) return false;
    // An entry takes at least 4 bytes, so more entries than a quarter of the bytes left cannot be
    // there: with 400 bytes left, 101 entries are refused. This also bounds the loops and vectors
    // that grow with the number.
    if (!(tag == expected_tag || (tag == 0 && entries == 0)) || entries > c.left() / 4) damaged = true;
    return !damaged;
  };
  // Steps over an attribute list, values included. Three shorts take 6 bytes and are skipped as 8,
  // because values are padded to 4.
  auto attributes = [&]() {
    std::uint64_t n = 0;
    if (!list(NC_ATTRIBUTE_TAG, n)) return false;
    for (std::uint64_t a = 0; a < n; ++a) {
      std::uint64_t type = 0, values = 0;
      if (!name() || !c.u32(type) || !count(values)) return false;
      if (type < NC_BYTE || type > last_type) damaged = true;
      if (damaged || !c.skip(padded(times(values, type_size(type))))) return false;
    }
    return true;
  };
  // Must be called after a step returned false; it reads `damaged` as that step left it.
  const auto failed = [&] { return damaged ? bad("a count, name or type is out of range") : cut(); };

  std::uint64_t ndims = 0;
  if (!list(NC_DIMENSION_TAG, ndims)) return failed();
  std::vector<std::uint64_t> dims;
  bool record_dim = false;
  for (std::uint64_t d = 0; d < ndims; ++d) {
    std::uint64_t length = 0;
    if (!name() || !count(length)) return failed();
    // A stored length of 0 marks the record dimension, whose real length is the record count. A
    // classic file can have one at most.
    if (length == 0) {
      if (record_dim) return bad("two record dimensions");
      record_dim = true;
    }
    dims.push_back(length);
  }
  if (!attributes()) return failed();

  using Var = ClassicLayout::Var;
  std::vector<Var> vars;
  std::uint64_t nvars = 0;
  if (!list(NC_VARIABLE_TAG, nvars)) return failed();
  for (std::uint64_t v = 0; v < nvars; ++v) {
    std::uint64_t rank = 0;
    if (!name() || !count(rank)) return failed();
    if (rank > NC_MAX_VAR_DIMS) return bad("too many dimensions");
    Var var;
    // Counts the values of the whole variable, or of a single record, since the record dimension
    // is left out of the product. A scalar keeps 1.
    std::uint64_t elements = 1;
    for (std::uint64_t r = 0; r < rank; ++r) {
      std::uint64_t id = 0;
      if (!count(id)) return cut();
      if (id >= dims.size()) return bad("a variable names a dimension that is not there");
      if (dims[id] == 0) {
        // Records are interleaved in the file, so the record dimension can only be the slowest
        // one.
        if (r != 0) return bad("the record dimension is not a variable's first");
        var.record = true;
      } else {
        elements = times(elements, dims[id]);
      }
    }
    // The stored `vsize` is read just to move past it; the size is worked out from the dimensions
    // and the type instead of being taken from the header.
    std::uint64_t type = 0, vsize = 0;
    if (!attributes() || !c.u32(type) || !count(vsize)) return failed();
    if (type < NC_BYTE || type > last_type || type == NC_STRING) return bad("a variable's type is unknown");
    if (!(wide_offsets ? c.u64(var.begin) : c.u32(var.begin))) return cut();
    // Left unpadded: three shorts count as 6 bytes, so a file that ends right after the last value
    // is not called short.
    var.bytes = times(elements, type_size(type));
    var.type = type;
    vars.push_back(var);
  }

  // Fixed variables end at their start plus their bytes. Record variables share one stride, the
  // sum of their padded record sizes, which must be complete before the end of any of them can be
  // found.
  std::uint64_t end = 0;
  std::uint64_t record_size = 0;
  std::size_t record_vars = 0;
  for (const Var& v : vars) {
    if (!v.record) {
      end = std::max(end, plus(v.begin, v.bytes));
    } else {
      ++record_vars;
      record_size = plus(record_size, padded(v.bytes));
    }
  }
  // With one record variable its records follow each other unpadded.
  if (record_vars == 1) {
    for (const Var& v : vars)
      if (v.record) record_size = v.bytes;
  }
  // The last record starts `numrecs - 1` strides after the first; the test for 0 keeps that from
  // wrapping. With two record variables of 6 and 8 bytes the stride is 8 + 8 = 16, so three
  // records of the first, starting at byte 200, end at 200 + 2 * 16 + 6 = 238. With the 6-byte one
  // alone the stride is 6 and the end 218. An open record count adds nothing to the end.
  if (!streaming && numrecs > 0) {
    for (const Var& v : vars)
      if (v.record) end = std::max(end, plus(plus(v.begin, times(numrecs - 1, record_size)), v.bytes));
  }
  return std::optional<ClassicLayout>(ClassicLayout{end, std::move(vars)});
}

}  // namespace

// Keeps three outcomes apart: a refused header, a file that is not classic-form, and an end
// offset.
Result<std::optional<std::uint64_t>> classic_data_end(const std::string& path) {
  auto layout = classic_layout(path);
  if (!layout) return std::unexpected(std::move(layout.error()));
  if (!*layout) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>((*layout)->end);
}

namespace {

// Every HDF5 identifier open in the process, sorted; called under the lock.
std::vector<hid_t> open_hdf5_identifiers() {
  // Asks for the number first and then fills a list of that size, trimmed to what HDF5 really
  // returned. The sort is needed by the binary search in close_hdf5_identifiers_since.
  std::vector<hid_t> ids;
  const ssize_t count = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL);
  if (count > 0) {
    ids.resize(static_cast<std::size_t>(count));
    const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_ALL, ids.size(), ids.data());
    ids.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  // Drops whatever these queries left on HDF5's error stack, so it is not taken for the failure of
  // a later call.
  H5Eclear2(H5E_DEFAULT);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// netCDF-C 4.9 leaves the HDF5 file of a damaged netCDF-4 file open when its
// open fails; each would keep a descriptor to the end of the process, and a
// later open of the same file would get HDF5's cached metadata instead of
// what the file now holds. Under the lock nothing else opens HDF5 objects,
// so what is new after the failed open is what it left.
void close_hdf5_identifiers_since(const std::vector<hid_t>& before) {
  for (const hid_t id : open_hdf5_identifiers())
    if (!std::binary_search(before.begin(), before.end(), id)) H5Idec_ref(id);
  H5Eclear2(H5E_DEFAULT);
}

}  // namespace

// The checks run in front of nc_open because the library acts on header contents as it opens. File
// gets its id last, so an early return destroys an empty File and closes nothing.
Result<File> File::open_read_only(const std::string& path) {
  // A classic-form header is checked before netCDF-C reads it.
  auto layout = classic_layout(path);
  if (!layout) return std::unexpected(std::move(layout.error()));
  const bool classic = static_cast<bool>(*layout);
  const std::uint64_t end = classic ? (*layout)->end : 0;
  // A netCDF-4 file is an HDF5 file, whose heaps and object headers HDF5
  // reads on trust when netCDF-C asks it.
  if (!classic) {
    if (helper::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd.get() >= 0) {
      auto checked = hdf5::check_structures(fd.get());
      fd.reset();
      if (!checked) return std::unexpected(std::move(checked.error()));
    }
    // netCDF-C reads every group and follows every link as it opens the
    // file, and reads a variable's data wherever the file says it lies.
    if (auto linked = hdf5::check_linked_objects(path); !linked) return std::unexpected(std::move(linked.error()));
  }
  struct stat st {};
  const std::uint64_t size = ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Bytes beyond the declared end are accepted; only missing ones are refused. If the size cannot
  // be read it counts as 0, which refuses a classic file that places data.
  if (classic && size < end)
    return std::unexpected(short_file(std::to_string(size) + " bytes, data up to byte " + std::to_string(end)));
  File file;
  file.size_ = size;
  file.path_ = path;
  file.classic_ = classic;
  // Variable ids are positions in the header, so each variable needs an entry, record variables
  // too. Those get 0 bytes, which stored_array can never match.
  if (*layout) {
    for (const ClassicLayout::Var& v : (*layout)->vars)
      file.stored_.push_back(v.record ? StoredVar{} : StoredVar{v.begin, v.bytes, v.type});
  }
  Lock lock;
  int id = -1;
  // Has to be taken after the lock and before nc_open: taken earlier, objects that another thread
  // opened in between would look like leftovers and be closed.
  const auto before = open_hdf5_identifiers();
  if (const int status = nc_open(path.c_str(), NC_NOWRITE, &id); status != NC_NOERR) {
    close_hdf5_identifiers_since(before);
    return std::unexpected(library_error(status));
  }
  file.id_ = id;
  return file;
}

// Takes the lock itself, so its callers release theirs first. Works on an id that the library gave
// out, and turns the library's answers into a Variable that no longer depends on the library.
Result<Variable> File::describe(int varid) const {
  Lock lock;
  Variable v;
  v.id = varid;
  char name[NC_MAX_NAME + 1] = {};
  nc_type xtype = 0;
  int ndims = 0;
  if (const int s = nc_inq_var(id_, varid, name, &xtype, &ndims, nullptr, nullptr); s != NC_NOERR)
    return std::unexpected(library_error(s));
  // The number sizes the vector below, so it is checked before it is used.
  if (ndims < 0 || ndims > NC_MAX_VAR_DIMS) return std::unexpected(library_error(NC_EMAXDIMS));
  v.name = name;
  v.type = xtype;
  v.base_type = xtype;
  // Numbers above the atomic range are user-defined types. Only a variable-length type has a base
  // type to report; for the other classes `base_type` repeats the type's own id.
  if (xtype > NC_MAX_ATOMIC_TYPE) {
    nc_type base = 0;
    int type_class = 0;
    if (const int s = nc_inq_user_type(id_, xtype, nullptr, nullptr, &base, nullptr, &type_class); s != NC_NOERR)
      return std::unexpected(library_error(s));
    v.type_class = type_class == NC_VLEN ? TypeClass::VariableLength : TypeClass::Other;
    v.base_type = type_class == NC_VLEN ? base : xtype;
  }
  std::vector<int> dimids(static_cast<std::size_t>(ndims));
  if (const int s = nc_inq_vardimid(id_, varid, dimids.data()); s != NC_NOERR) return std::unexpected(library_error(s));
  for (const int d : dimids) {
    char dim_name[NC_MAX_NAME + 1] = {};
    std::size_t length = 0;
    if (const int s = nc_inq_dim(id_, d, dim_name, &length); s != NC_NOERR) return std::unexpected(library_error(s));
    v.dimensions.push_back(Dimension{dim_name, length});
  }
  return v;
}

Result<std::vector<Variable>> File::variables() const {
  int count = 0;
  {
    Lock lock;
    // The first call, with a null list, asks only for the number; the second fills a vector of
    // that size.
    if (const int s = nc_inq_varids(id_, &count, nullptr); s != NC_NOERR) return std::unexpected(library_error(s));
  }
  std::vector<int> ids(static_cast<std::size_t>(count < 0 ? 0 : count));
  {
    Lock lock;
    int again = 0;
    if (const int s = nc_inq_varids(id_, &again, ids.data()); s != NC_NOERR) return std::unexpected(library_error(s));
    if (again != count) return std::unexpected(library_error(NC_EINVAL));
  }
  std::vector<Variable> out;
  out.reserve(ids.size());
  for (const int id : ids) {
    auto v = describe(id);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

Result<std::optional<Variable>> File::find_variable(std::string_view name) const {
  int varid = -1;
  {
    Lock lock;
    // A string_view need not end in a NUL, which the C call requires.
    const std::string text(name);
    const int s = nc_inq_varid(id_, text.c_str(), &varid);
    // A missing name is an ordinary answer here, unlike the other statuses.
    if (s == NC_ENOTVAR) return std::optional<Variable>{};
    if (s != NC_NOERR) return std::unexpected(library_error(s));
  }
  auto v = describe(varid);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<Variable>(std::move(*v));
}

Result<std::optional<Attribute>> File::attribute(int variable, std::string_view name, std::size_t max_count) const {
  Lock lock;
  const std::string text(name);
  Attribute a;
  nc_type xtype = 0;
  std::size_t count = 0;
  const int s = nc_inq_att(id_, variable, text.c_str(), &xtype, &count);
  if (s == NC_ENOTATT) return std::optional<Attribute>{};
  if (s != NC_NOERR) return std::unexpected(library_error(s));
  // Tested before anything is allocated, since the number comes from the file. The message names
  // the owner and the attribute, with "global" for the file's own.
  if (count > max_count) {
    const std::string owner = variable == NC_GLOBAL ? std::string("global") : name_of(id_, variable);
    return std::unexpected(too_large(owner + " attribute " + text));
  }
  a.type = xtype;
  // Keeps the stored number of values, so for text it may exceed the length of `value`: "abc" with
  // one trailing NUL has count 4 and a text of 3.
  a.count = count;
  // Each branch below reads in one form and leaves its status here. A user type matches no branch,
  // so it comes back with type and count but an empty value.
  int status = NC_NOERR;
  if (xtype == NC_CHAR) {
    std::string value(count, '\0');
    status = nc_get_att_text(id_, variable, text.c_str(), value.data());
    while (!value.empty() && value.back() == '\0') value.pop_back();
    a.value = std::move(value);
  } else if (xtype == NC_STRING) {
    std::vector<char*> raw(count, nullptr);
    status = nc_get_att_string(id_, variable, text.c_str(), raw.data());
    if (status == NC_NOERR) {
      std::vector<std::string> texts;
      texts.reserve(count);
      // The library allocated these strings, so they are copied and then given back with
      // nc_free_string. A null entry becomes an empty text.
      for (char* p : raw) texts.emplace_back(p ? p : "");
      nc_free_string(count, raw.data());
      a.value = std::move(texts);
    }
  } else if (xtype == NC_FLOAT || xtype == NC_DOUBLE) {
    std::vector<double> values(count);
    status = nc_get_att_double(id_, variable, text.c_str(), values.data());
    a.value = std::move(values);
  } else if (xtype == NC_UINT64) {
    std::vector<unsigned long long> raw(count);
    status = nc_get_att_ulonglong(id_, variable, text.c_str(), raw.data());
    std::vector<std::int64_t> values;
    values.reserve(count);
    for (const unsigned long long u : raw) values.push_back(static_cast<std::int64_t>(u));
    a.value = std::move(values);
  } else if (is_integer_type(xtype)) {
    std::vector<long long> raw(count);
    status = nc_get_att_longlong(id_, variable, text.c_str(), raw.data());
    a.value = std::vector<std::int64_t>(raw.begin(), raw.end());
  }
  if (status != NC_NOERR) return std::unexpected(library_error(status));
  return std::optional<Attribute>(std::move(a));
}

// Asks for the attribute's number and not its value, so size and type do not matter and nothing is
// allocated for the value.
Result<bool> File::has_attribute(int variable, std::string_view name) const {
  Lock lock;
  const std::string text(name);
  int id = 0;
  const int s = nc_inq_attid(id_, variable, text.c_str(), &id);
  if (s == NC_ENOTATT) return false;
  if (s != NC_NOERR) return std::unexpected(library_error(s));
  return true;
}

Result<std::vector<std::string>> File::attribute_names(int variable) const {
  Lock lock;
  int count = 0;
  if (const int s = nc_inq_varnatts(id_, variable, &count); s != NC_NOERR) return std::unexpected(library_error(s));
  std::vector<std::string> names;
  // Attributes are numbered from 0 without gaps, and nc_inq_attname turns a number into its name;
  // kGlobal works here as a variable id does.
  for (int n = 0; n < count; ++n) {
    char name[NC_MAX_NAME + 1] = {};
    if (const int s = nc_inq_attname(id_, variable, n, name); s != NC_NOERR) return std::unexpected(library_error(s));
    names.emplace_back(name);
  }
  return names;
}

Result<std::vector<double>> File::read_all(const Variable& v, std::uint64_t max_count) const {
  // The count is saturated, so dimensions whose product overflows are still seen as too large
  // instead of passing as a small number.
  const std::uint64_t count = v.element_count();
  if (count > max_count) return std::unexpected(too_large("variable " + v.name));
  std::vector<double> values(static_cast<std::size_t>(count));
  Lock lock;
  if (const int s = nc_get_var_double(id_, v.id, values.data()); s != NC_NOERR)
    return std::unexpected(library_error(s));
  return values;
}

Result<double> File::read_one(const Variable& v, std::span<const std::size_t> index) const {
  // The library takes as many entries from the pointer as the variable has dimensions, so a
  // shorter index would be read past its end. A scalar takes an empty one.
  if (index.size() != v.dimensions.size()) return std::unexpected(library_error(NC_EINVALCOORDS));
  double value = 0;
  Lock lock;
  if (const int s = nc_get_var1_double(id_, v.id, index.data(), &value); s != NC_NOERR)
    return std::unexpected(library_error(s));
  return value;
}

namespace {

// Stops at the maximum, so a huge chunk or chunk count ends up at the cap in chunk_cache_bytes.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

std::uint64_t chunk_cache_bytes(std::uint64_t one_chunk, std::uint64_t chunks_touched) {
  // The cap goes on first and the single chunk second, so one chunk always fits. Chunks of 1 MiB
  // with 10 touched give 10 MiB, with 1000 touched 256 MiB; a single chunk of 300 MiB gives 300
  // MiB.
  return std::max(one_chunk, std::min(saturating_product(one_chunk, chunks_touched), kMostChunkCache));
}

namespace {

// netCDF-C caches at most 64 MiB of a netCDF-4 variable's chunks unless told
// otherwise, and HDF5 inflates a chunk whole for any part of it: a block
// that reads from larger chunks would inflate each of them again for every
// block. So the cache is made to hold the chunks one block touches, and
// blocks that share a chunk inflate it once. (A cache takes memory only as
// chunks are read into it.) Called under the lock; a cache that cannot be
// set leaves the reads as they were.
void hold_chunks_of_block(int ncid, const Variable& v, std::span<const std::size_t> start,
                          std::span<const std::size_t> count) {
  // `start` and `count` are indexed by dimension below; read_block_with has already checked that
  // they have one entry for each. A scalar has no chunks and returns at once.
  std::vector<std::size_t> chunk(v.dimensions.size());
  int storage = 0;
  if (chunk.empty() || nc_inq_var_chunking(ncid, v.id, &storage, chunk.data()) != NC_NOERR || storage != NC_CHUNKED)
    return;
  std::size_t element = 0;
  if (nc_inq_type(ncid, v.type, nullptr, &element) != NC_NOERR || element == 0) return;
  std::uint64_t one_chunk = element;
  std::uint64_t touched = 1;
  for (std::size_t d = 0; d < chunk.size(); ++d) {
    // A zero chunk length would divide by zero, and a zero count would make the last index fall
    // before the first. An empty block reads nothing, so it needs no cache.
    if (chunk[d] == 0 || count[d] == 0) return;
    // Chunk numbers of the first and last value along this dimension. With chunks of 100, a start
    // of 250 and a count of 100, they are 2 and 349 / 100 = 3, so two chunks are touched.
    const std::uint64_t first = start[d] / chunk[d], last = (start[d] + count[d] - 1) / chunk[d];
    touched = saturating_product(touched, last - first + 1);
    one_chunk = saturating_product(one_chunk, chunk[d]);
  }
  const std::uint64_t bytes = chunk_cache_bytes(one_chunk, touched);
  std::size_t size = 0, slots = 0;
  float preemption = 0;
  // The cache only ever grows: one already large enough for this block is left alone, so a small
  // read does not undo what a larger one set.
  if (nc_get_var_chunk_cache(ncid, v.id, &size, &slots, &preemption) != NC_NOERR || bytes <= size ||
      bytes > std::numeric_limits<std::size_t>::max())
    return;
  // One slot for each chunk touched, up to 1048576, and never fewer than the variable has now. The
  // preemption value is passed back unchanged.
  const auto wanted_slots = static_cast<std::size_t>(std::min<std::uint64_t>(touched, 1u << 20));
  nc_set_var_chunk_cache(ncid, v.id, static_cast<std::size_t>(bytes), std::max(slots, wanted_slots), preemption);
}

// Shared body of the four read_block overloads; `get` is the library call for the element type.
// The shape is checked before any pointer is handed over, because the library cannot see how long
// the spans are.
template <class T, class Get>
Result<void> read_block_with(int ncid, bool netcdf4, const Variable& v, std::span<const std::size_t> start,
                             std::span<const std::size_t> count, std::span<T> out, Get get) {
  if (start.size() != v.dimensions.size() || count.size() != v.dimensions.size())
    return std::unexpected(library_error(NC_EINVALCOORDS));
  // A scalar has no counts and needs room for exactly one value.
  std::uint64_t n = 1;
  for (const std::size_t c : count) n *= c;
  if (n != out.size()) return std::unexpected(library_error(NC_EEDGE));
  Lock lock;
  // Must come before the read, under the same lock, to have an effect on this block. Classic-form
  // files have no chunks.
  if (netcdf4) hold_chunks_of_block(ncid, v, start, count);
  if (const int s = get(ncid, v.id, start.data(), count.data(), out.data()); s != NC_NOERR)
    return std::unexpected(library_error(s));
  return {};
}

}  // namespace

Result<void> File::read_block(const Variable& v, std::span<const std::size_t> start, std::span<const std::size_t> count,
                              std::span<std::int64_t> out) const {
  // The library takes long long, which may be a different type from int64_t even at the same
  // width; the assertion covers the width that the cast relies on.
  static_assert(sizeof(long long) == sizeof(std::int64_t));
  return read_block_with(id_, !classic_, v, start, count, out,
                         [](int ncid, int varid, const std::size_t* s, const std::size_t* c, std::int64_t* o) {
                           return nc_get_vara_longlong(ncid, varid, s, c, reinterpret_cast<long long*>(o));
                         });
}

Result<void> File::read_block(const Variable& v, std::span<const std::size_t> start, std::span<const std::size_t> count,
                              std::span<std::uint64_t> out) const {
  // Goes through the unsigned call, since values above the signed maximum would be a range error
  // in the signed one.
  static_assert(sizeof(unsigned long long) == sizeof(std::uint64_t));
  return read_block_with(id_, !classic_, v, start, count, out,
                         [](int ncid, int varid, const std::size_t* s, const std::size_t* c, std::uint64_t* o) {
                           return nc_get_vara_ulonglong(ncid, varid, s, c, reinterpret_cast<unsigned long long*>(o));
                         });
}

Result<void> File::read_block(const Variable& v, std::span<const std::size_t> start, std::span<const std::size_t> count,
                              std::span<float> out) const {
  // The element type is the library's own, so the function is passed directly without a cast.
  return read_block_with(id_, !classic_, v, start, count, out, nc_get_vara_float);
}

Result<void> File::read_block(const Variable& v, std::span<const std::size_t> start, std::span<const std::size_t> count,
                              std::span<double> out) const {
  return read_block_with(id_, !classic_, v, start, count, out, nc_get_vara_double);
}

namespace {

// An HDF5 identifier closed by `close` when it goes; called under the lock.
struct Hdf5Id {
  hid_t id;
  herr_t (*close)(hid_t);
  Hdf5Id(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  Hdf5Id(const Hdf5Id&) = delete;
  Hdf5Id& operator=(const Hdf5Id&) = delete;
  ~Hdf5Id() {
    if (id >= 0) close(id);
  }
};

// The standard HDF5 types of a netCDF atomic type, little- and big-endian.
std::optional<std::pair<hid_t, hid_t>> hdf5_types(int t) {
  switch (t) {
    case NC_BYTE: return std::pair{H5T_STD_I8LE, H5T_STD_I8BE};
    case NC_UBYTE: return std::pair{H5T_STD_U8LE, H5T_STD_U8BE};
    case NC_SHORT: return std::pair{H5T_STD_I16LE, H5T_STD_I16BE};
    case NC_USHORT: return std::pair{H5T_STD_U16LE, H5T_STD_U16BE};
    case NC_INT: return std::pair{H5T_STD_I32LE, H5T_STD_I32BE};
    case NC_UINT: return std::pair{H5T_STD_U32LE, H5T_STD_U32BE};
    case NC_INT64: return std::pair{H5T_STD_I64LE, H5T_STD_I64BE};
    case NC_UINT64: return std::pair{H5T_STD_U64LE, H5T_STD_U64BE};
    case NC_FLOAT: return std::pair{H5T_IEEE_F32LE, H5T_IEEE_F32BE};
    case NC_DOUBLE: return std::pair{H5T_IEEE_F64LE, H5T_IEEE_F64BE};
    default: return std::nullopt;
  }
}

}  // namespace

// Gives an answer only when the range can be confirmed against both the type and the file size;
// whatever does not fit gives nothing, and the caller falls back to read_block.
Result<std::optional<StoredArray>> File::stored_array(const Variable& v) const {
  const std::uint64_t size = type_size(static_cast<std::uint64_t>(v.type));
  if (v.type_class != TypeClass::Atomic || size == 0 || v.type == NC_CHAR) return std::optional<StoredArray>{};
  const std::uint64_t bytes = times(v.element_count(), size);
  // An empty variable has no first value to point at, and the maximum stands for a product that
  // overflowed.
  if (bytes == 0 || bytes == std::numeric_limits<std::uint64_t>::max()) return std::optional<StoredArray>{};
  if (!classic_) return stored_in_hdf5(v);
  if (v.id < 0 || static_cast<std::size_t>(v.id) >= stored_.size()) return std::optional<StoredArray>{};
  const StoredVar& s = stored_[static_cast<std::size_t>(v.id)];
  // The bytes worked out from the library's dimensions must equal those from the header. A record
  // variable is stored with 0 bytes and `bytes` is not 0 here, so it drops out. Testing `begin`
  // first keeps the subtraction from wrapping.
  if (s.bytes != bytes || s.type != static_cast<std::uint64_t>(v.type) || s.begin > size_ || bytes > size_ - s.begin)
    return std::optional<StoredArray>{};
  // Classic-form files store their values big-endian on every platform.
  return std::optional<StoredArray>(StoredArray{s.begin, bytes, true});
}

Result<std::optional<StoredArray>> File::stored_in_hdf5(const Variable& v) const {
  const auto types = hdf5_types(v.type);
  if (!types) return std::optional<StoredArray>{};
  Lock lock;
  int storage = 0;
  // The library is asked first, since it can rule out chunked and compact variables without a
  // second handle.
  if (nc_inq_var_chunking(id_, v.id, &storage, nullptr) != NC_NOERR || storage != NC_CONTIGUOUS)
    return std::optional<StoredArray>{};
  // netCDF-C stores a variable under its own name, unless a dimension of
  // that name is not its only one.
  int dimid = 0;
  // A variable "time" over dimensions x and y, in a file that also has a dimension "time", is
  // therefore looked up as "/_nc4_non_coord_time".
  const bool renamed = nc_inq_dimid(id_, v.name.c_str(), &dimid) == NC_NOERR &&
                       !(v.dimensions.size() == 1 && v.dimensions[0].name == v.name);
  const std::string name = (renamed ? "/_nc4_non_coord_" : "/") + v.name;
  // For the ways out after an HDF5 call: a failed probe is a plain "no", so its entries on the
  // error stack are cleared as well.
  const auto nothing = [] {
    H5Eclear2(H5E_DEFAULT);
    return std::optional<StoredArray>{};
  };
  // A second handle on the file netCDF-C holds open: HDF5 shares the one
  // open file between them.
  const Hdf5Id file(H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (file.id < 0) return nothing();
  const Hdf5Id set(H5Dopen2(file.id, name.c_str(), H5P_DEFAULT), H5Dclose);
  if (set.id < 0) return nothing();
  const Hdf5Id space(H5Dget_space(set.id), H5Sclose);
  const Hdf5Id dcpl(H5Dget_create_plist(set.id), H5Pclose);
  const Hdf5Id stored_type(H5Dget_type(set.id), H5Tclose);
  if (space.id < 0 || dcpl.id < 0 || stored_type.id < 0) return nothing();
  const int rank = H5Sget_simple_extent_ndims(space.id);
  // The ranks must agree before the lengths are compared index by index.
  if (rank < 0 || static_cast<std::size_t>(rank) != v.dimensions.size()) return nothing();
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (H5Sget_simple_extent_dims(space.id, dims.data(), nullptr) < 0) return nothing();
  for (std::size_t d = 0; d < dims.size(); ++d)
    if (dims[d] != v.dimensions[d].length) return nothing();
  // Filtered values are not stored in their plain form, and external storage puts them in another
  // file; in either case an offset into this file would not lead to the values.
  if (H5Pget_layout(dcpl.id) != H5D_CONTIGUOUS || H5Pget_nfilters(dcpl.id) != 0 || H5Pget_external_count(dcpl.id) != 0)
    return nothing();
  // H5Tequal gives a positive number for equal, 0 for different and a negative one for failure, so
  // a failure counts as no match. A type that is neither standard form is refused.
  const bool little = H5Tequal(stored_type.id, types->first) > 0;
  if (!little && H5Tequal(stored_type.id, types->second) <= 0) return nothing();
  const std::uint64_t bytes = times(v.element_count(), type_size(static_cast<std::uint64_t>(v.type)));
  // The offset is undefined while no space has been allocated for the values. The storage size
  // must match exactly, and the range must end within the size taken at opening, since a reader
  // may map it.
  const haddr_t offset = H5Dget_offset(set.id);
  if (offset == HADDR_UNDEF || H5Dget_storage_size(set.id) != bytes || offset > size_ || bytes > size_ - offset)
    return nothing();
  H5Eclear2(H5E_DEFAULT);
  return std::optional<StoredArray>(StoredArray{offset, bytes, !little});
}

}  // namespace oxa::helper::netcdf
