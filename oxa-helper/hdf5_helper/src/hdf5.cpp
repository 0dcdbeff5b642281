#include "oxa/helper/hdf5.hpp"

#include <hdf5.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <utility>

namespace oxa::helper::hdf5 {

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

Report error(Hdf5Error::Kind kind, std::string detail) { return Report::from(Hdf5Error{kind, std::move(detail)}); }

// External links are never traversed: a package must not reach other files.
herr_t refuse_external_link(const char*, const char*, const char*, const char*, unsigned*, hid_t, void*) {
  return -1;
}

hid_t memory_type(Element element) {
  switch (element) {
    case Element::Int64: return H5T_NATIVE_INT64;
    case Element::Float64: return H5T_NATIVE_DOUBLE;
    case Element::UInt8: return H5T_NATIVE_UINT8;
    case Element::Bool: return -1;
  }
  return -1;
}

std::size_t element_size(Element element) {
  return element == Element::Int64 || element == Element::Float64 ? 8 : 1;
}

// HDF5's boolean: an 8-bit enumeration FALSE = 0, TRUE = 1.
Handle bool_type() {
  Handle t(H5Tenum_create(H5T_NATIVE_INT8));
  std::int8_t v = 0;
  H5Tenum_insert(t.id(), "FALSE", &v);
  v = 1;
  H5Tenum_insert(t.id(), "TRUE", &v);
  return t;
}

}  // namespace

std::recursive_mutex& library_lock() { return lock_and_init(); }

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, -1);
  }
  return *this;
}

Handle::~Handle() { reset(); }

void Handle::reset() noexcept {
  if (id_ < 0) return;
  Guard guard(library_lock());
  H5Idec_ref(id_);
  id_ = -1;
}

Result<File> File::open_read_only(const std::string& path) {
  Guard guard(library_lock());
  File file;
  file.id_ = Handle(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  if (!file.id_.valid()) return std::unexpected(error(Hdf5Error::Kind::OpenFile, take_error_text()));
  return file;
}

Result<Dataset> File::dataset(const std::string& path) const {
  Guard guard(library_lock());
  Handle access(H5Pcreate(H5P_DATASET_ACCESS));
  H5Pset_elink_cb(access.id(), refuse_external_link, nullptr);
  Dataset d;
  d.path_ = path;
  d.id_ = Handle(H5Dopen2(id_.id(), path.c_str(), access.id()));
  if (!d.id_.valid()) {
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
  if (layout == H5D_VIRTUAL) return std::unexpected(error(Hdf5Error::Kind::Virtual, path));
  if (H5Pget_external_count(create.id()) != 0) return std::unexpected(error(Hdf5Error::Kind::ExternalStorage, path));
  d.chunked_or_compact_ = layout != H5D_CONTIGUOUS;

  const Handle stored(H5Dget_type(d.id_.id()));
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
  d.elements_ = 1;
  for (auto n : d.shape_) {
    if (n != 0 && d.elements_ > std::numeric_limits<std::uint64_t>::max() / n) {
      return std::unexpected(error(Hdf5Error::Kind::TooLarge, fmt::format("\"{}\" declares more elements than can be counted", path)));
    }
    d.elements_ *= n;
  }
  d.storage_ = H5Dget_storage_size(d.id_.id());
  return d;
}

std::uint64_t Dataset::row_elements() const noexcept {
  std::uint64_t n = 1;
  for (std::size_t i = 1; i < shape_.size(); ++i) n *= shape_[i];
  return n;
}

Result<void> Dataset::read_into(Element element, void* out, std::uint64_t count, std::uint64_t max_elements) const {
  Guard guard(library_lock());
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
  if (bytes > kAlwaysAllowedBytes && (stored == 0 || bytes / kMaxExpansion > stored))
    return std::unexpected(error(Hdf5Error::Kind::TooLarge,
                                 fmt::format("\"{}\" declares {} bytes but stores only {}", path, bytes, stored)));
  return {};
}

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

Result<std::vector<std::int64_t>> Dataset::read_i64(std::uint64_t max_elements) const {
  return read_all<std::int64_t>(*this, path_, Element::Int64, max_elements, &Dataset::read_into);
}

Result<std::vector<double>> Dataset::read_f64(std::uint64_t max_elements) const {
  return read_all<double>(*this, path_, Element::Float64, max_elements, &Dataset::read_into);
}

Result<std::vector<std::uint8_t>> Dataset::read_u8(std::uint64_t max_elements, bool as_bool) const {
  return read_all<std::uint8_t>(*this, path_, as_bool ? Element::Bool : Element::UInt8, max_elements,
                                &Dataset::read_into);
}

Result<void> Dataset::read_rows_into(Element element, std::uint64_t first_row, void* out, std::uint64_t count) const {
  const std::uint64_t per_row = row_elements();
  if (shape_.empty() || per_row == 0 || count % per_row != 0)
    return std::unexpected(error(Hdf5Error::Kind::Block, fmt::format("\"{}\": not whole rows", path_)));
  const std::uint64_t rows = count / per_row;
  if (first_row > shape_[0] || rows > shape_[0] - first_row)
    return std::unexpected(error(Hdf5Error::Kind::Block,
                                 fmt::format("\"{}\": rows {}+{} of {}", path_, first_row, rows, shape_[0])));
  if (rows == 0) return {};
  Guard guard(library_lock());
  const Handle file_space(H5Dget_space(id_.id()));
  std::vector<hsize_t> start(shape_.size(), 0), block(shape_.begin(), shape_.end());
  start[0] = first_row;
  block[0] = rows;
  if (H5Sselect_hyperslab(file_space.id(), H5S_SELECT_SET, start.data(), nullptr, block.data(), nullptr) < 0)
    return std::unexpected(error(Hdf5Error::Kind::Read, take_error_text()));
  const hsize_t n = count;
  const Handle memory_space(H5Screate_simple(1, &n, nullptr));
  if (H5Dread(id_.id(), memory_type(element), memory_space.id(), file_space.id(), H5P_DEFAULT, out) < 0)
    return std::unexpected(error(Hdf5Error::Kind::Read, take_error_text()));
  return {};
}

Result<void> Dataset::read_rows(std::uint64_t first_row, std::span<double> out) const {
  return read_rows_into(Element::Float64, first_row, out.data(), out.size());
}

Result<void> Dataset::check_size(Element element, std::uint64_t max_elements) const {
  return hdf5::check_size(*this, path_, element, max_elements);
}

Result<void> Dataset::read_rows(std::uint64_t first_row, std::span<std::int64_t> out) const {
  return read_rows_into(Element::Int64, first_row, out.data(), out.size());
}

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

std::string member_path(const std::string& parent, const std::string& name) {
  if (parent.empty() || parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

}  // namespace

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
    if (H5Lexists(loc, name.c_str(), lapl.id()) > 0 && H5Lget_info(loc, name.c_str(), &info, lapl.id()) >= 0 &&
        info.type == H5L_TYPE_EXTERNAL) {
      H5Eclear2(H5E_DEFAULT);
      return std::unexpected(error(Hdf5Error::Kind::ExternalLink, path));
    }
    H5Eclear2(H5E_DEFAULT);
    return std::unexpected(error(Hdf5Error::Kind::OpenGroup, fmt::format("\"{}\": {}", path, text)));
  }
  H5Iinc_ref(file);
  g.file_ = Handle(file);
  g.path_ = std::move(path);
  return g;
}

Result<Group> File::group(const std::string& path) const { return Group::open(id_.id(), id_.id(), path, path); }

Result<Group> Group::group(const std::string& name) const {
  return Group::open(file_.id(), id_.id(), name, member_path(path_, name));
}

Result<Dataset> Group::dataset(const std::string& name) const {
  File file;
  {
    Guard guard(library_lock());
    H5Iinc_ref(file_.id());
    file.id_ = Handle(file_.id());
  }
  return file.dataset(member_path(path_, name));
}

Result<std::vector<std::string>> Group::member_groups() const {
  struct Walk {
    hid_t access;
    std::vector<std::string> names;
    std::string external;
  };
  Guard guard(library_lock());
  const Handle lapl(H5Pcreate(H5P_LINK_ACCESS));
  H5Pset_elink_cb(lapl.id(), refuse_external_link, nullptr);
  Walk walk{lapl.id(), {}, {}};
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
          H5Eclear2(H5E_DEFAULT);  // a dangling soft link is no member
          return 0;
        }
        if (object.type == H5O_TYPE_GROUP) w->names.emplace_back(name);
        return 0;
      },
      &walk);
  if (!walk.external.empty())
    return std::unexpected(error(Hdf5Error::Kind::ExternalLink, member_path(path_, walk.external)));
  if (status < 0)
    return std::unexpected(error(Hdf5Error::Kind::OpenGroup, fmt::format("\"{}\": {}", path_, take_error_text())));
  return std::move(walk.names);
}

Result<std::vector<std::string>> Group::attribute_names() const {
  Guard guard(library_lock());
  std::vector<std::string> names;
  hsize_t index = 0;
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

namespace {

std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// One collection: "GCOL", version 1, three reserved bytes, its size (a
// length), then objects of index (2 bytes), reference count (2), reserved
// (4), size (a length) and data padded to 8 bytes; index 0 is free space,
// whose size covers its header.
constexpr std::uint64_t kSmallestCollection = 4096;

Result<void> check_collection(const unsigned char* file, std::uint64_t file_size, std::uint64_t at, std::size_t lengths) {
  const std::uint64_t header = 8 + lengths;
  if (at + header > file_size)
    return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("global heap at {} is cut off", at)));
  const std::uint64_t size = little_endian(file + at + 8, lengths);
  if (size < header || size > file_size - at)
    return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("global heap at {} does not fit the file", at)));
  const std::uint64_t object_header = 8 + lengths;
  std::uint64_t q = header;
  while (q < size && size - q >= object_header) {
    const unsigned char* o = file + at + q;
    const std::uint64_t index = little_endian(o, 2);
    const std::uint64_t object_size = little_endian(o + 8, lengths);
    const std::uint64_t left = size - q;
    std::uint64_t need = 0;
    if (index == 0) {
      need = object_size;
      if (need < object_header || need > left)
        return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("free space of the global heap at {}", at)));
    } else {
      if (object_size > left || object_header + ((object_size + 7) & ~std::uint64_t{7}) > left)
        return std::unexpected(error(Hdf5Error::Kind::Damaged,
                                     fmt::format("object {} of the global heap at {} does not fit it", index, at)));
      need = object_header + ((object_size + 7) & ~std::uint64_t{7});
    }
    q += need;
  }
  return {};
}

// A local heap (the names of an old-style group): "HEAP", version 0, three
// reserved bytes, then the size of its data segment (a length). HDF5
// allocates that size before it reads the segment.
Result<void> check_local_heap(const unsigned char* file, std::uint64_t file_size, std::uint64_t at, std::size_t lengths) {
  if (little_endian(file + at + 8, lengths) > file_size)
    return std::unexpected(error(Hdf5Error::Kind::Damaged, fmt::format("local heap at {} is larger than the file", at)));
  return {};
}

}  // namespace

Result<void> check_global_heaps(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 16) return {};  // HDF5 reports what it cannot open
  const auto size = static_cast<std::uint64_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return {};
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  // The size of a length, from a superblock at the start of the file.
  std::size_t lengths = 8;
  static constexpr unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(bytes, kSignature, 8) == 0) lengths = bytes[8] < 2 ? bytes[14] : bytes[10];
  Result<void> result;
  if (lengths == 2 || lengths == 4 || lengths == 8) {
    const unsigned char* p = bytes;
    const unsigned char* end = bytes + size;
    while (result && (p = static_cast<const unsigned char*>(::memmem(p, static_cast<std::size_t>(end - p), "GCOL", 4)))) {
      const auto at = static_cast<std::uint64_t>(p - bytes);
      // Version 1, zero reserved bytes and at least the smallest size HDF5
      // gives a collection; raw data that happens to read "GCOL" is not one.
      // (HDF5 itself fails on a header cut off by the end of the file.)
      if (at + 8 + lengths <= size && p[4] == 1 && p[5] == 0 && p[6] == 0 && p[7] == 0 &&
          little_endian(p + 8, lengths) >= kSmallestCollection)
        result = check_collection(bytes, size, at, lengths);
      p += 4;
    }
    p = bytes;
    while (result && (p = static_cast<const unsigned char*>(::memmem(p, static_cast<std::size_t>(end - p), "HEAP", 4)))) {
      const auto at = static_cast<std::uint64_t>(p - bytes);
      if (at + 8 + lengths <= size && p[4] == 0 && p[5] == 0 && p[6] == 0 && p[7] == 0)
        result = check_local_heap(bytes, size, at, lengths);
      p += 4;
    }
  }
  ::munmap(mapped, size);
  return result;
}

}  // namespace oxa::helper::hdf5
