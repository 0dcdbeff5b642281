/*
 * Reads HDF5 files through the C library and returns either values or a typed error carrying a
 * message. Opening a dataset checks its layout, element size, shape and chunks from metadata and
 * records what later reads use; whole reads then compare the declared size with the stored size
 * before allocating. Reads by rows go straight to the file descriptor when the stored bytes
 * already are the values wanted, and through HDF5 otherwise. Ids live in reference-counted
 * handles, and calls into the library run under one recursive mutex, which methods take again when
 * they call one another. Callers reading by rows run the size checks themselves, since the row
 * methods test just the row range.
 */
#include "oxa/helper/hdf5.hpp"

#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "structures.hpp"

namespace oxa::helper::hdf5 {

// The detail of the two kinds without a colon, OpenDataset and OpenGroup, already holds the quoted
// path and the reason. The switch has no default, so the final return serves a value that matches
// no enumerator.
std::string display(const Hdf5Error& e) {
  using K = Hdf5Error::Kind;
  switch (e.kind) {
    case K::OpenFile: return "Failed to open HDF5 file: " + e.detail;
    case K::OpenDataset: return "Failed to open HDF5 dataset " + e.detail;
    case K::Read: return "Failed to read HDF5 dataset: " + e.detail;
    case K::Shape: return "Failed to read the shape of an HDF5 dataset: " + e.detail;
    case K::ExternalLink: return "HDF5 external links are not followed: " + e.detail;
    case K::ExternalStorage: return "HDF5 datasets with external storage are refused: " + e.detail;
    case K::Virtual: return "HDF5 virtual datasets are refused: " + e.detail;
    case K::TooLarge: return "HDF5 dataset too large: " + e.detail;
    case K::Block: return "HDF5 block outside the dataset: " + e.detail;
    case K::OpenGroup: return "Failed to open HDF5 group " + e.detail;
    case K::Attribute: return "Failed to read HDF5 attributes: " + e.detail;
    case K::Damaged: return "Damaged HDF5 file: " + e.detail;
    case K::Chunk: return "HDF5 chunk too large: " + e.detail;
  }
  return "HDF5 error";
}

namespace {

// Arrays of at most this many bytes are read whatever the file stores; above
// it the data may not be more than this many times what is stored, so that
// a tiny file declaring a huge shape (filled with its fill value) is refused
// before anything is allocated.
constexpr std::uint64_t kAlwaysAllowedBytes = 64ull << 20;
// Deflate reaches a little over 1000:1 on constant data.
constexpr std::uint64_t kMaxExpansion = 2048;
// HDF5 converts through a buffer of at least one stored element, sized by the
// datatype message: a damaged one declared elements of 4 GiB. No value in the
// files these readers take comes near this size.
constexpr std::size_t kMaxStoredElementBytes = 64u << 10;
// HDF5 reads a chunk whole (and inflates a compressed one whole) whatever
// part of it a read wants. A chunk may exceed its dataset's data, as one of
// an extendible dataset does, up to this many bytes, or up to twice the
// dataset's data. A chunk of the dataset's own size may be of any size: the
// reads' bound on data against stored bytes and the reader's memory ceiling
// bound it.
constexpr std::uint64_t kChunkMarginBytes = 16ull << 20;
// HDF5's chunk cache per dataset unless told otherwise.
constexpr std::uint64_t kDefaultChunkCacheBytes = 1ull << 20;
// HDF5's own size of the buffer it converts values in; elements are far
// smaller (see kMaxStoredElementBytes).
constexpr std::size_t kConversionBytes = std::size_t{1} << 20;
// Blocks of rows are made whole chunks only up to this many elements.
constexpr std::uint64_t kMaxChunkBlockElements = 4ull << 20;

// The mutex comes back unlocked and the caller locks it. It must be recursive:
// check_linked_objects holds it while calling File::dataset, and a Handle released inside a locked
// method locks it again. C++ runs the initialiser of a function-local static once even when
// threads race here, so library setup is done before a caller gets the mutex.
std::recursive_mutex& lock_and_init() {
  static std::recursive_mutex mutex;
  static const bool initialised = [] {
    std::lock_guard guard(mutex);
    H5open();
    // Errors are taken from the stack by the callers; nothing is printed.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    return true;
  }();
  (void)initialised;
  return mutex;
}

using Guard = std::lock_guard<std::recursive_mutex>;

}  // namespace

// Walking downward starts at the API function that was called, so entry 0 is the outermost and its
// description becomes the text. The stack is cleared afterwards: a second call for the same
// failure gives "unknown HDF5 error". Call it right after the failing call, under the lock,
// because further HDF5 calls can replace the stack.
std::string take_error_text() {
  std::string text;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned n, const H5E_error2_t* err, void* data) -> herr_t {
        auto* out = static_cast<std::string*>(data);
        if (n == 0 && err->desc) *out = err->desc;
        return 0;
      },
      &text);
  H5Eclear2(H5E_DEFAULT);
  if (text.empty()) text = "unknown HDF5 error";
  return text;
}

namespace {

using detail::error;

// External links are never traversed: a package must not reach other files.
herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*) {
  // A negative return makes HDF5 fail the traversal, and with it the open or lookup that met the
  // link.
  return -1;
}

// The native types belong to the library and must not be closed. Bool has no such type, hence -1;
// read_into builds one with bool_type and owns it for the length of the read.
hid_t memory_type(Element element) {
  switch (element) {
    case Element::Int64: return H5T_NATIVE_INT64;
    case Element::Float64: return H5T_NATIVE_DOUBLE;
    case Element::UInt8: return H5T_NATIVE_UINT8;
    case Element::Bool: return -1;
  }
  return -1;
}

// Size of a value in memory after conversion, not in the file: a dataset stored as 16-bit integers
// still counts 8 bytes an element when read as Int64.
std::size_t element_size(Element element) {
  return element == Element::Int64 || element == Element::Float64 ? 8 : 1;
}

// HDF5's boolean: an 8-bit enumeration FALSE = 0, TRUE = 1.
Handle bool_type() {
  // Members are inserted by pointer to a value of the base type, so v has to stay an 8-bit integer
  // like H5T_NATIVE_INT8. The returned Handle owns the type.
  Handle t(H5Tenum_create(H5T_NATIVE_INT8));
  std::int8_t v = 0;
  H5Tenum_insert(t.id(), "FALSE", &v);
  v = 1;
  H5Tenum_insert(t.id(), "TRUE", &v);
  return t;
}

}  // namespace

// Outside the anonymous namespace so that other code calling HDF5 can take the same mutex; the
// first call also sets the library up.
std::recursive_mutex& library_lock() { return lock_and_init(); }

namespace {

// Dividing first finds the overflow without causing it: for a = 2^40 and b = 2^30 the quotient is
// 2^24 - 1, b is larger, and the maximum comes back. A later factor of zero still gives zero, so
// an empty dimension yields zero bytes even after saturation.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The chunk of a chunked dataset, from its creation list `dcpl`, against the
// dataset's shape and the bounds above; before any chunk is read.
Result<void> check_chunk(hid_t dcpl, const std::vector<std::uint64_t>& shape, std::uint64_t element_bytes,
                         const std::string& path) {
  hsize_t dims[H5S_MAX_RANK] = {};
  const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, dims);
  if (rank < 0) return std::unexpected(error(Hdf5Error::Kind::Shape, take_error_text()));
  std::uint64_t chunk = element_bytes;
  for (int i = 0; i < rank; ++i) chunk = saturating_product(chunk, dims[i]);
  std::uint64_t data = element_bytes;
  for (const std::uint64_t n : shape) data = saturating_product(data, n);
  // Halving the chunk avoids doubling the data, which could overflow. A chunk of 32 MiB passes for
  // 16 MiB of data (16 > 16 is false) and is refused for 10 MiB. One of 12 MiB passes whatever the
  // data, by the margin.
  if (chunk > kChunkMarginBytes && chunk / 2 > data)
    return std::unexpected(error(Hdf5Error::Kind::Chunk,
                                 fmt::format("\"{}\" is stored in chunks of {} bytes for {} bytes of data", path, chunk, data)));
  return {};
}

}  // namespace

// The id held so far is released first, then the other handle is left at -1 so that one reference
// is dropped once. Without the self test, assigning a handle to itself would release the id it is
// meant to keep.
Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

Handle::~Handle() { reset(); }

// Drops one reference, so the object stays open while another Handle counts on the same id, as a
// Group does with its file. An empty or moved-from handle returns before the lock and does not
// touch the library.
void Handle::reset() noexcept {
  if (id_ < 0) return;
  Guard guard(library_lock());
  H5Idec_ref(id_);
  id_ = -1;
}

// name_ is not set here. It matters to Dataset::stored_run, which answers nothing for a dataset
// whose file name is empty.
Result<File> File::open_read_only(const std::string& path) {
  Guard guard(library_lock());
  File file;
  file.id_ = Handle(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  if (!file.id_.valid()) return std::unexpected(error(Hdf5Error::Kind::OpenFile, take_error_text()));
  return file;
}

// Opens the dataset, then judges it from metadata alone: layout, external storage, element size,
// shape and chunk, in that order, so a refusal comes before any value is read. The storage size
// and the raw data position are filled in last, since they need the shape and the final dataset
// id.
Result<Dataset> File::dataset(const std::string& path) const {
  Guard guard(library_lock());
  Handle access(H5Pcreate(H5P_DATASET_ACCESS));
  H5Pset_elink_cb(access.id(), refuse_external_link, nullptr);
  Dataset d;
  d.path_ = path;
  d.file_name_ = name_;
  d.id_ = Handle(H5Dopen2(id_.id(), path.c_str(), access.id()));
  if (!d.id_.valid()) {
    // Saved before the link queries below, whose own errors would replace the reason the open
    // failed.
    std::string text = take_error_text();
    // Tell a refused external link apart from a missing dataset.
    const Handle lapl(H5Pcreate(H5P_LINK_ACCESS));
    H5L_info_t info{};
    if (H5Lexists(id_.id(), path.c_str(), lapl.id()) > 0 && H5Lget_info(id_.id(), path.c_str(), &info, lapl.id()) >= 0 &&
        info.type == H5L_TYPE_EXTERNAL) {
      H5Eclear2(H5E_DEFAULT);
      return std::unexpected(error(Hdf5Error::Kind::ExternalLink, path));
    }
    H5Eclear2(H5E_DEFAULT);
    return std::unexpected(error(Hdf5Error::Kind::OpenDataset, fmt::format("\"{}\": {}", path, text)));
  }
  const Handle create(H5Dget_create_plist(d.id_.id()));
  if (!create.valid()) return std::unexpected(error(Hdf5Error::Kind::Shape, take_error_text()));
  const H5D_layout_t layout = H5Pget_layout(create.id());
  // A virtual dataset takes its values from other datasets, possibly in other files, and external
  // storage keeps the raw bytes in separate files. Either would lead a read outside this file.
  if (layout == H5D_VIRTUAL) return std::unexpected(error(Hdf5Error::Kind::Virtual, path));
  if (H5Pget_external_count(create.id()) != 0) return std::unexpected(error(Hdf5Error::Kind::ExternalStorage, path));
  d.chunked_or_compact_ = layout != H5D_CONTIGUOUS;

  const Handle stored(H5Dget_type(d.id_.id()));
  // H5Tget_size gives 0 on failure, so a type that could not be fetched and one without a size end
  // in the same refusal.
  const std::size_t element_bytes = stored.valid() ? H5Tget_size(stored.id()) : 0;
  if (element_bytes == 0) return std::unexpected(error(Hdf5Error::Kind::Shape, take_error_text()));
  if (element_bytes > kMaxStoredElementBytes) {
    return std::unexpected(error(Hdf5Error::Kind::TooLarge, fmt::format("\"{}\" stores elements of {} bytes", path, element_bytes)));
  }

  const Handle space(H5Dget_space(d.id_.id()));
  const int rank = space.valid() ? H5Sget_simple_extent_ndims(space.id()) : -1;
  if (rank < 0) return std::unexpected(error(Hdf5Error::Kind::Shape, take_error_text()));
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(space.id(), dims.data(), nullptr) < 0)
    return std::unexpected(error(Hdf5Error::Kind::Shape, take_error_text()));
  d.shape_.assign(dims.begin(), dims.end());
  // Starting from one makes a scalar, which has no dimensions, count as one element.
  d.elements_ = 1;
  for (auto n : d.shape_) {
    // Tests the product before forming it, so elements_ cannot wrap to a small number that would
    // pass the size checks. With 2^33 counted and a next dimension of 2^32 the limit is 2^32 - 1,
    // and the dataset is refused. The test for zero prevents a division by zero.
    if (n != 0 && d.elements_ > std::numeric_limits<std::uint64_t>::max() / n) {
      return std::unexpected(error(Hdf5Error::Kind::TooLarge, fmt::format("\"{}\" declares more elements than can be counted", path)));
    }
    d.elements_ *= n;
  }
  if (layout == H5D_CHUNKED) {
    if (auto ok = check_chunk(create.id(), d.shape_, element_bytes, path); !ok) return std::unexpected(std::move(ok.error()));
    hsize_t chunk[H5S_MAX_RANK] = {};
    const int chunk_rank = H5Pget_chunk(create.id(), H5S_MAX_RANK, chunk);
    std::uint64_t chunk_bytes = element_bytes;
    for (int i = 0; i < chunk_rank; ++i) chunk_bytes = saturating_product(chunk_bytes, chunk[i]);
    // Rows in one chunk along the first dimension; block_rows rounds to it.
    d.chunk_rows_ = chunk_rank > 0 ? chunk[0] : 0;
    // A chunk larger than HDF5's cache is inflated again for every read that
    // touches it; the cache is made to hold one (the check above bounds it).
    if (chunk_bytes > kDefaultChunkCacheBytes) {
      H5Pset_chunk_cache(access.id(), H5D_CHUNK_CACHE_NSLOTS_DEFAULT, static_cast<std::size_t>(chunk_bytes),
                         H5D_CHUNK_CACHE_W0_DEFAULT);
      Handle reopened(H5Dopen2(id_.id(), path.c_str(), access.id()));
      if (!reopened.valid()) return std::unexpected(error(Hdf5Error::Kind::OpenDataset, fmt::format("\"{}\": {}", path, take_error_text())));
      d.id_ = std::move(reopened);
    }
  }
  // Bytes the file has allocated for the data, after compression for a compressed dataset and 0
  // when nothing was written. The size checks compare the declared bytes with it.
  d.storage_ = H5Dget_storage_size(d.id_.id());
  // A contiguous layout puts the values in one run, so one offset is enough to reach any row.
  if (layout == H5D_CONTIGUOUS) d.find_raw_data(id_.id(), element_bytes);
  return d;
}

// Finds whether rows can be read with pread instead of H5Dread. An early return is no error:
// raw_fd_ is left untouched, and reads go through HDF5.
void Dataset::find_raw_data(std::int64_t file, std::uint64_t element_bytes) {
  // Only data that lies whole in the file: HDF5 gives fill values for data
  // never written and reports data past the end itself.
  const haddr_t offset = H5Dget_offset(id_.id());
  // The overflow test has to come before the product in the last condition. That product must
  // equal the stored size exactly: 1000 elements of 8 bytes need 8000 stored bytes.
  if (offset == HADDR_UNDEF || element_bytes == 0 || elements_ > std::numeric_limits<std::uint64_t>::max() / element_bytes ||
      storage_ != elements_ * element_bytes) {
    H5Eclear2(H5E_DEFAULT);
    return;
  }
  // The descriptor is the sec2 driver's (another driver's handle is no
  // descriptor), open as long as the dataset keeps the file open.
  const Handle access(H5Fget_access_plist(file));
  void* handle = nullptr;
  if (!access.valid() || H5Pget_driver(access.id()) != H5FD_SEC2 || H5Fget_vfd_handle(file, access.id(), &handle) < 0 ||
      handle == nullptr) {
    H5Eclear2(H5E_DEFAULT);
    return;
  }
  // The descriptor stays HDF5's; it is borrowed here and must not be closed.
  const int fd = *static_cast<int*>(handle);
  struct stat st {};
  // The offset is compared with the file size first, so the subtraction cannot wrap. In a file of
  // 4096 bytes, data at 2048 may take up to 2048 bytes.
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < offset ||
      static_cast<std::uint64_t>(st.st_size) - offset < storage_)
    return;
  stored_type_ = Handle(H5Dget_type(id_.id()));
  if (!stored_type_.valid()) {
    H5Eclear2(H5E_DEFAULT);
    return;
  }
  // Set after every test has passed. Other methods take raw_fd_ >= 0 as the sign that the offset,
  // the element size and stored_type_ are filled too.
  raw_fd_ = fd;
  raw_offset_ = offset;
  raw_element_bytes_ = element_bytes;
}

namespace {

// Pairs a library-owned HDF5 type with the number kind and byte order reported for it; the id is
// not released here.
struct StandardNumber {
  hid_t type;
  StoredNumber number;
  bool big_endian;
};

}  // namespace

// Describes where the raw values lie, for a caller that wants to reach them without HDF5. There is
// no answer when the data is not one raw run in the file, when the file name is unknown, or when
// the stored type equals none of the standard ones listed.
std::optional<StoredRun> Dataset::stored_run() const {
  if (raw_fd_ < 0 || file_name_.empty()) return std::nullopt;
  std::optional<StandardNumber> found;
  {
    // The H5T names are macros that call into the library to get their ids, so even building the
    // table needs the lock. The scope ends before place, which makes no HDF5 call.
    Guard guard(library_lock());
    const StandardNumber standard[] = {
        {H5T_IEEE_F64LE, StoredNumber::Float64, false}, {H5T_IEEE_F64BE, StoredNumber::Float64, true},
        {H5T_IEEE_F32LE, StoredNumber::Float32, false}, {H5T_IEEE_F32BE, StoredNumber::Float32, true},
        {H5T_STD_I64LE, StoredNumber::Int64, false},    {H5T_STD_I64BE, StoredNumber::Int64, true},
        {H5T_STD_I32LE, StoredNumber::Int32, false},    {H5T_STD_I32BE, StoredNumber::Int32, true},
        {H5T_STD_U32LE, StoredNumber::UInt32, false},   {H5T_STD_U32BE, StoredNumber::UInt32, true},
        {H5T_STD_I16LE, StoredNumber::Int16, false},    {H5T_STD_I16BE, StoredNumber::Int16, true},
        {H5T_STD_U16LE, StoredNumber::UInt16, false},   {H5T_STD_U16BE, StoredNumber::UInt16, true},
        {H5T_STD_I8LE, StoredNumber::Int8, false},      {H5T_STD_I8BE, StoredNumber::Int8, true},
        {H5T_STD_U8LE, StoredNumber::UInt8, false},     {H5T_STD_U8BE, StoredNumber::UInt8, true},
    };
    for (const StandardNumber& s : standard) {
      // A negative answer means the comparison failed; it counts as not equal, and its error is
      // cleared so that a later take_error_text does not report it.
      const htri_t equal = H5Tequal(stored_type_.id(), s.type);
      if (equal < 0) H5Eclear2(H5E_DEFAULT);
      if (equal > 0) {
        found = s;
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  return place(found->number, found->big_endian);
}

// Serves a caller that has its own memory type: the stored type must equal it exactly. The run is
// reported in the host's byte order, so memory has to be a type in native order and number has to
// describe that same type.
std::optional<StoredRun> Dataset::stored_run_as(std::int64_t memory, StoredNumber number) const {
  if (raw_fd_ < 0) return std::nullopt;
  {
    Guard guard(library_lock());
    const htri_t equal = H5Tequal(stored_type_.id(), memory);
    if (equal < 0) H5Eclear2(H5E_DEFAULT);
    if (equal <= 0) return std::nullopt;
  }
  return place(number, std::endian::native == std::endian::big);
}

// Asks the open descriptor, not the name, for device and inode, so a caller opening the file by
// name can compare them to see whether it got the same file. The offset is in bytes, the count in
// elements.
std::optional<StoredRun> Dataset::place(StoredNumber number, bool big_endian) const {
  struct stat st {};
  if (file_name_.empty() || ::fstat(raw_fd_, &st) != 0) return std::nullopt;
  StoredRun run;
  run.file = file_name_;
  run.device = static_cast<std::uint64_t>(st.st_dev);
  run.inode = static_cast<std::uint64_t>(st.st_ino);
  run.offset = raw_offset_;
  run.count = elements_;
  run.number = number;
  run.big_endian = big_endian;
  return run;
}

// Position of a row's first byte within a 4096-byte page, or 0 without raw access. With data at
// 2048 and rows of 100 doubles, row 10 starts at 2048 + 8000 = 10048, which is 1856 into its page.
// The row is not checked against the shape.
std::size_t Dataset::page_offset(std::uint64_t first_row) const noexcept {
  if (raw_fd_ < 0) return 0;
  return static_cast<std::size_t>((raw_offset_ + first_row * row_elements() * raw_element_bytes_) % 4096);
}

// Walks the links below the root and reports the first object it refuses. Datasets on hard links
// go through File::dataset, so its checks apply to them here, ahead of any reader. A path that
// HDF5 does not recognise as its own format counts as success and is left to whoever reads it.
Result<void> check_linked_objects(const std::string& path) {
  Guard guard(library_lock());
  if (H5Fis_hdf5(path.c_str()) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return {};
  }
  auto file = File::open_read_only(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The C callback can return just a number, so the reason for a refusal travels back in here.
  // Returning 1 stops the walk, 0 goes on.
  struct Visit {
    const File* file;
    hid_t access;
    std::optional<Report> refused;
  };
  const Handle lapl(H5Pcreate(H5P_LINK_ACCESS));
  H5Pset_elink_cb(lapl.id(), refuse_external_link, nullptr);
  Visit visit{&*file, lapl.id(), std::nullopt};
  // HDF5 visits each group once however many links lead to it, and never
  // follows soft or external links.
  const herr_t status = H5Lvisit(
      file->id(), H5_INDEX_NAME, H5_ITER_NATIVE,
      [](hid_t root, const char* name, const H5L_info_t* info, void* data) -> herr_t {
        auto* v = static_cast<Visit*>(data);
        const std::string where = "/" + std::string(name);
        if (info->type == H5L_TYPE_EXTERNAL) {
          v->refused = error(Hdf5Error::Kind::ExternalLink, where);
          return 1;
        }
        if (info->type != H5L_TYPE_HARD && info->type != H5L_TYPE_SOFT) {
          v->refused = error(Hdf5Error::Kind::Damaged, fmt::format("the link {} is of an unknown kind", where));
          return 1;
        }
        H5O_info_t object{};
        if (H5Oget_info_by_name2(root, name, &object, H5O_INFO_BASIC, v->access) < 0) {
          H5Eclear2(H5E_DEFAULT);  // a dangling soft link: the reader says what it misses
          return 0;
        }
        // rc counts the hard links to the object, so 1 is the normal value. A second hard link, or
        // a soft link that resolves to a group, would give the same group two paths; a hard link
        // from a group back to one of its ancestors shows up this way too.
        if (object.type == H5O_TYPE_GROUP && (info->type == H5L_TYPE_SOFT || object.rc > 1)) {
          v->refused = error(Hdf5Error::Kind::Damaged, fmt::format("the group {} is reached by more than one link", where));
          return 1;
        }
        // Soft links to datasets are passed over. The nested call locks the mutex again, which the
        // recursive type allows.
        if (object.type == H5O_TYPE_DATASET && info->type == H5L_TYPE_HARD) {
          if (auto d = v->file->dataset(where); !d) {
            v->refused = std::move(d.error());
            return 1;
          }
        }
        return 0;
      },
      &visit);
  // Looked at before the status, because a stopped walk returns a positive status and the precise
  // reason is in refused. A negative status means that HDF5 itself failed.
  if (visit.refused) return std::unexpected(std::move(*visit.refused));
  if (status < 0) return std::unexpected(error(Hdf5Error::Kind::OpenGroup, fmt::format("\"/\": {}", take_error_text())));
  return {};
}

// Turns a wish for so many elements into whole rows, and into whole chunks where chunks are small
// enough, so that successive blocks do not split a chunk. For 1,000,000 elements in rows of 100
// that is 10,000 rows; with chunks of 3000 rows it becomes 9000. A wish for 1000 rows becomes
// 3000, so the result can exceed what was asked. It is at least one row, even when rows are empty.
std::uint64_t Dataset::block_rows(std::uint64_t elements) const noexcept {
  const std::uint64_t per_row = std::max<std::uint64_t>(1, row_elements());
  const std::uint64_t rows = std::max<std::uint64_t>(1, elements / per_row);
  if (chunk_rows_ == 0 || saturating_product(chunk_rows_, per_row) > kMaxChunkBlockElements) return rows;
  return std::max<std::uint64_t>(1, rows / chunk_rows_) * chunk_rows_;
}

// Product of the dimensions after the first: 1 for a one-dimensional dataset or a scalar, and 0
// when an inner dimension is zero, which callers must test before dividing.
std::uint64_t Dataset::row_elements() const noexcept {
  std::uint64_t n = 1;
  for (std::size_t i = 1; i < shape_.size(); ++i) n *= shape_[i];
  return n;
}

// Reads the whole dataset, so out must have room for element_count() values of the memory type.
// That is not checked here: read_all sizes the vector and runs check_size beforehand.
Result<void> Dataset::read_into(Element element, void* out, std::uint64_t count, std::uint64_t max_elements) const {
  Guard guard(library_lock());
  // Declared outside the branch so that the boolean type stays open until H5Dread is done with it.
  Handle bools;
  hid_t type = memory_type(element);
  if (element == Element::Bool) {
    bools = bool_type();
    type = bools.id();
  }
  if (H5Dread(id_.id(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, count == 0 ? nullptr : out) < 0)
    return std::unexpected(error(Hdf5Error::Kind::Read, take_error_text()));
  (void)max_elements;
  return {};
}

namespace {

Result<void> check_size(const Dataset& d, const std::string& path, Element element, std::uint64_t max_elements) {
  const std::uint64_t n = d.element_count();
  if (n > max_elements)
    return std::unexpected(error(Hdf5Error::Kind::TooLarge,
                                 fmt::format("\"{}\" holds {} elements, at most {} expected", path, n, max_elements)));
  const std::uint64_t bytes = n * element_size(element);
  const std::uint64_t stored = d.storage_size();
  // For 100 MiB of values the quotient is 51200, so 40 KiB stored is refused and 60 KiB passes.
  // Dividing the declared bytes avoids multiplying the stored ones, which could overflow. A
  // dataset with nothing stored is refused above the always-allowed size.
  if (bytes > kAlwaysAllowedBytes && (stored == 0 || bytes / kMaxExpansion > stored))
    return std::unexpected(error(Hdf5Error::Kind::TooLarge,
                                 fmt::format("\"{}\" declares {} bytes but stores only {}", path, bytes, stored)));
  return {};
}

// The size check comes before the vector is made, since constructing it allocates and zeroes the
// full declared size. T must have the width that element_size gives for the element, because the
// read writes through an untyped pointer.
template <class T>
Result<std::vector<T>> read_all(const Dataset& d, const std::string& path, Element element,
                                std::uint64_t max_elements,
                                Result<void> (Dataset::*read)(Element, void*, std::uint64_t, std::uint64_t) const) {
  if (auto ok = check_size(d, path, element, max_elements); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<T> values(d.element_count());
  if (auto ok = (d.*read)(element, values.data(), values.size(), max_elements); !ok)
    return std::unexpected(std::move(ok.error()));
  return values;
}

}  // namespace

// The memory type is fixed, so stored numbers of another width or byte order are converted by HDF5
// during the read.
Result<std::vector<std::int64_t>> Dataset::read_i64(std::uint64_t max_elements) const {
  return read_all<std::int64_t>(*this, path_, Element::Int64, max_elements, &Dataset::read_into);
}

Result<std::vector<double>> Dataset::read_f64(std::uint64_t max_elements) const {
  return read_all<double>(*this, path_, Element::Float64, max_elements, &Dataset::read_into);
}

// With as_bool the memory type is the FALSE/TRUE enumeration, which HDF5 matches to a stored
// enumeration by member name and not by value.
Result<std::vector<std::uint8_t>> Dataset::read_u8(std::uint64_t max_elements, bool as_bool) const {
  return read_all<std::uint8_t>(*this, path_, as_bool ? Element::Bool : Element::UInt8, max_elements,
                                &Dataset::read_into);
}

// Converts a count of elements into rows. Empty rows are refused before the remainder is taken,
// which would divide by zero. With rows of 3 elements, a count of 12 reads 4 rows and a count of
// 10 is refused.
Result<void> Dataset::read_rows_into(Element element, std::uint64_t first_row, void* out, std::uint64_t count) const {
  const std::uint64_t per_row = row_elements();
  if (shape_.empty() || per_row == 0 || count % per_row != 0)
    return std::unexpected(error(Hdf5Error::Kind::Block, fmt::format("\"{}\": not whole rows", path_)));
  return read_rows_as(first_row, count / per_row, memory_type(element), out);
}

Result<void> Dataset::read_rows_as(std::uint64_t first_row, std::uint64_t rows, std::int64_t memory, void* out) const {
  const std::uint64_t per_row = row_elements();
  if (shape_.empty() || per_row == 0)
    return std::unexpected(error(Hdf5Error::Kind::Block, fmt::format("\"{}\": not whole rows", path_)));
  // Written as a subtraction because first_row + rows could overflow. For 10 rows, starting at 8
  // leaves 2, so asking for 3 is refused; starting at 10 is accepted with zero rows.
  if (first_row > shape_[0] || rows > shape_[0] - first_row)
    return std::unexpected(error(Hdf5Error::Kind::Block,
                                 fmt::format("\"{}\": rows {}+{} of {}", path_, first_row, rows, shape_[0])));
  if (rows == 0) return {};
  // The direct read may give up after filling part of out. That does no harm, because the HDF5
  // read below writes the full range again.
  if (raw_fd_ >= 0 && read_raw_rows(first_row, rows, memory, out)) return {};
  Guard guard(library_lock());
  const Handle file_space(H5Dget_space(id_.id()));
  // Despite its name, block goes in as the count argument, with stride and block size left null:
  // it is the number of elements taken along each dimension, the whole extent in all but the
  // first.
  std::vector<hsize_t> start(shape_.size(), 0), block(shape_.begin(), shape_.end());
  start[0] = first_row;
  block[0] = rows;
  if (H5Sselect_hyperslab(file_space.id(), H5S_SELECT_SET, start.data(), nullptr, block.data(), nullptr) < 0)
    return std::unexpected(error(Hdf5Error::Kind::Read, take_error_text()));
  const hsize_t n = rows * per_row;
  // Memory is described as one flat run of rows * per_row elements, so the rows land back to back
  // in out. The number must equal that of the file selection, or H5Dread fails.
  const Handle memory_space(H5Screate_simple(1, &n, nullptr));
  // The buffer holds the whole dataset converted, up to HDF5's own size: a
  // buffer of that size for a small dataset is mapped and unmapped afresh.
  const std::uint64_t memory_bytes = std::max<std::size_t>(1, H5Tget_size(memory));
  const std::uint64_t needed = std::min<std::uint64_t>(saturating_product(elements_, memory_bytes), kConversionBytes);
  // The transfer list and its buffer are kept between calls, under the lock, and replaced when a
  // memory type needs more room. For 1000 doubles 8000 bytes are needed; larger datasets stop at
  // kConversionBytes.
  if (!transfer_.valid() || conversion_size_ < needed) {
    const Handle stored(H5Dget_type(id_.id()));
    if (!stored.valid()) return std::unexpected(error(Hdf5Error::Kind::Read, take_error_text()));
    // HDF5 converts in place, so an element's slot must fit the wider of its stored and memory
    // forms.
    const std::uint64_t element = std::max<std::uint64_t>(memory_bytes, H5Tget_size(stored.id()));
    const auto bytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(saturating_product(elements_, element), kConversionBytes));
    auto buffer = std::make_unique_for_overwrite<unsigned char[]>(bytes);
    if (!transfer_.valid()) transfer_ = Handle(H5Pcreate(H5P_DATASET_XFER));
    if (!transfer_.valid() || H5Pset_buffer(transfer_.id(), bytes, buffer.get(), nullptr) < 0)
      return std::unexpected(error(Hdf5Error::Kind::Read, take_error_text()));
    // The transfer list keeps a bare pointer to the buffer. The old buffer is therefore freed
    // after the list has been given the new one; the other order would leave the list pointing at
    // freed memory.
    conversion_ = std::move(buffer);
    conversion_size_ = bytes;
  }
  if (H5Dread(id_.id(), memory, memory_space.id(), file_space.id(), transfer_.id(), out) < 0)
    return std::unexpected(error(Hdf5Error::Kind::Read, take_error_text()));
  return {};
}

// Returns false when the stored type differs from the memory type or a read falls short, and the
// caller then goes through HDF5. It does not check the range; read_rows_as has done so.
bool Dataset::read_raw_rows(std::uint64_t first_row, std::uint64_t rows, std::int64_t memory, void* out) const {
  if (memory != raw_memory_) {
    Guard guard(library_lock());
    // Equal types mean the same width, format and byte order, so the file's bytes can be copied to
    // out without conversion.
    if (H5Tequal(stored_type_.id(), memory) <= 0) {
      H5Eclear2(H5E_DEFAULT);
      return false;
    }
    raw_memory_ = memory;
    raw_element_ = H5Tget_size(memory);
  }
  const std::size_t element = raw_element_;
  // The rows lie inside the data, which lies inside the file (checked on
  // opening); a read cut short by a file shrunk since is left to HDF5.
  const std::uint64_t row_bytes = row_elements() * element;
  const std::uint64_t length = rows * row_bytes;
  // With data at 2048 and rows of 4 doubles, row 3 starts at 2048 + 3 * 32 = 2144.
  const std::uint64_t at = raw_offset_ + first_row * row_bytes;
  auto* bytes = static_cast<unsigned char*>(out);
  for (std::uint64_t got = 0; got < length;) {
    // pread may return fewer bytes than asked, hence the loop. It takes its own offset and leaves
    // the descriptor's position alone, which matters because HDF5 uses the same descriptor.
    const ssize_t n = ::pread(raw_fd_, bytes + got, length - got, static_cast<off_t>(at + got));
    if (n <= 0) return false;
    got += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The span's length decides how many rows are read and must be a whole number of them.
Result<void> Dataset::read_rows(std::uint64_t first_row, std::span<double> out) const {
  return read_rows_into(Element::Float64, first_row, out.data(), out.size());
}

Result<void> Dataset::check_size(Element element, std::uint64_t max_elements) const {
  // The namespace is spelled out because the plain name would find this member function and not
  // the free one.
  return hdf5::check_size(*this, path_, element, max_elements);
}

Result<void> Dataset::read_rows(std::uint64_t first_row, std::span<std::int64_t> out) const {
  return read_rows_into(Element::Int64, first_row, out.data(), out.size());
}

// Works like check_size, but the caller gives the element width, which can be anything, so the
// product is tested for overflow before it is formed. A width of zero gives zero bytes and passes
// the size tests.
Result<void> Dataset::check_read(std::uint64_t element_bytes, std::uint64_t max_elements) const {
  const std::uint64_t n = element_count();
  if (n > max_elements)
    return std::unexpected(error(Hdf5Error::Kind::TooLarge,
                                 fmt::format("\"{}\" holds {} elements, at most {} expected", path_, n, max_elements)));
  if (element_bytes != 0 && n > std::numeric_limits<std::uint64_t>::max() / element_bytes)
    return std::unexpected(error(Hdf5Error::Kind::TooLarge, fmt::format("\"{}\" declares too many bytes", path_)));
  const std::uint64_t bytes = n * element_bytes;
  if (bytes > kAlwaysAllowedBytes && (storage_ == 0 || bytes / kMaxExpansion > storage_))
    return std::unexpected(error(Hdf5Error::Kind::TooLarge,
                                 fmt::format("\"{}\" declares {} bytes but stores only {}", path_, bytes, storage_)));
  return {};
}

namespace {

// Avoids a doubled slash: "/" and "a" give "/a", while "/a" and "b" give "/a/b". An empty parent
// leaves the name as it is.
std::string member_path(const std::string& parent, const std::string& name) {
  if (parent.empty() || parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

}  // namespace

// name is resolved from loc, which may be the file or another group. path is the full path, kept
// for messages and for building the paths of members.
Result<Group> Group::open(std::int64_t file, std::int64_t loc, const std::string& name, std::string path) {
  Guard guard(library_lock());
  Handle access(H5Pcreate(H5P_GROUP_ACCESS));
  H5Pset_elink_cb(access.id(), refuse_external_link, nullptr);
  Group g;
  g.id_ = Handle(H5Gopen2(loc, name.c_str(), access.id()));
  if (!g.id_.valid()) {
    std::string text = take_error_text();
    // Tell a refused external link apart from a missing group.
    const Handle lapl(H5Pcreate(H5P_LINK_ACCESS));
    H5Pset_elink_cb(lapl.id(), refuse_external_link, nullptr);
    H5L_info_t info{};
    // H5Lget_info describes the link itself and not its target, so it can tell an external link
    // even though opening through it was refused.
    if (H5Lexists(loc, name.c_str(), lapl.id()) > 0 && H5Lget_info(loc, name.c_str(), &info, lapl.id()) >= 0 &&
        info.type == H5L_TYPE_EXTERNAL) {
      H5Eclear2(H5E_DEFAULT);
      return std::unexpected(error(Hdf5Error::Kind::ExternalLink, path));
    }
    H5Eclear2(H5E_DEFAULT);
    return std::unexpected(error(Hdf5Error::Kind::OpenGroup, fmt::format("\"{}\": {}", path, text)));
  }
  // The id is shared with whoever passed it in, and the Handle will drop one reference when it
  // goes. Adding one here balances that and lets the group outlive the File it came from. It
  // happens after the open succeeded, so the error returns have nothing to undo.
  H5Iinc_ref(file);
  g.file_ = Handle(file);
  g.path_ = std::move(path);
  return g;
}

Result<Group> File::group(const std::string& path) const {
  auto g = Group::open(id_.id(), id_.id(), path, path);
  // The name is handed on so that datasets opened through the group can still answer stored_run.
  if (g) g->file_name_ = name_;
  return g;
}

Result<Group> Group::group(const std::string& name) const {
  auto g = Group::open(file_.id(), id_.id(), name, member_path(path_, name));
  if (g) g->file_name_ = file_name_;
  return g;
}

// Borrows File::dataset, and with it all its checks, through a temporary File that shares the file
// id and looks the dataset up by full path. The extra reference is given back when the temporary
// goes; the open dataset keeps the file open after that.
Result<Dataset> Group::dataset(const std::string& name) const {
  File file;
  {
    Guard guard(library_lock());
    H5Iinc_ref(file_.id());
    file.id_ = Handle(file_.id());
  }
  file.name_ = file_name_;
  return file.dataset(member_path(path_, name));
}

// Lists direct members that are groups, including those reached by a soft link; datasets and other
// objects are skipped. An external link or a damaged member fails the whole call, so a caller does
// not get a partial list.
Result<std::vector<std::string>> Group::member_groups() const {
  struct Walk {
    hid_t access;
    std::vector<std::string> names;
    std::string external;
    std::string damaged;
    std::string why;
  };
  Guard guard(library_lock());
  const Handle lapl(H5Pcreate(H5P_LINK_ACCESS));
  H5Pset_elink_cb(lapl.id(), refuse_external_link, nullptr);
  Walk walk{lapl.id(), {}, {}, {}, {}};
  hsize_t index = 0;
  const herr_t status = H5Literate(
      id_.id(), H5_INDEX_NAME, H5_ITER_NATIVE, &index,
      [](hid_t group, const char* name, const H5L_info_t* info, void* data) -> herr_t {
        auto* w = static_cast<Walk*>(data);
        if (info->type == H5L_TYPE_EXTERNAL) {
          w->external = name;
          return 1;
        }
        H5O_info_t object{};
        if (H5Oget_info_by_name2(group, name, &object, H5O_INFO_BASIC, w->access) < 0) {
          // A dangling soft link is no member; an object a hard link names
          // is there, so one that does not read is damage, not absence.
          if (info->type != H5L_TYPE_HARD) {
            H5Eclear2(H5E_DEFAULT);
            return 0;
          }
          w->damaged = name;
          w->why = take_error_text();
          return 1;
        }
        if (object.type == H5O_TYPE_GROUP) w->names.emplace_back(name);
        return 0;
      },
      &walk);
  // These come before the status test because the callback stops with 1, which is not negative. An
  // empty string means that nothing of the kind was met.
  if (!walk.external.empty())
    return std::unexpected(error(Hdf5Error::Kind::ExternalLink, member_path(path_, walk.external)));
  if (!walk.damaged.empty())
    return std::unexpected(
        error(Hdf5Error::Kind::OpenGroup, fmt::format("\"{}\": {}", member_path(path_, walk.damaged), walk.why)));
  if (status < 0)
    return std::unexpected(error(Hdf5Error::Kind::OpenGroup, fmt::format("\"{}\": {}", path_, take_error_text())));
  // A member of a local object is not moved implicitly on return, so without std::move the names
  // would be copied.
  return std::move(walk.names);
}

Result<std::vector<std::string>> Group::attribute_names() const {
  Guard guard(library_lock());
  std::vector<std::string> names;
  // HDF5 lists through a table that it releases unsoundly when an attribute
  // message fails to decode. Looking for a name no attribute has decodes
  // every message without such a table, so a damaged one fails here.
  if (H5Aexists(id_.id(), "\x7f\x7f no attribute is named so \x7f\x7f") < 0)
    return std::unexpected(error(Hdf5Error::Kind::Attribute, fmt::format("\"{}\": {}", path_, take_error_text())));
  hsize_t index = 0;
  // Names come in increasing order, unlike the native order used in member_groups, so the list
  // does not depend on how the file stores its attributes.
  const herr_t status = H5Aiterate2(
      id_.id(), H5_INDEX_NAME, H5_ITER_INC, &index,
      [](hid_t, const char* name, const H5A_info_t*, void* data) -> herr_t {
        static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        return 0;
      },
      &names);
  if (status < 0)
    return std::unexpected(error(Hdf5Error::Kind::Attribute, fmt::format("\"{}\": {}", path_, take_error_text())));
  return names;
}

}  // namespace oxa::helper::hdf5
