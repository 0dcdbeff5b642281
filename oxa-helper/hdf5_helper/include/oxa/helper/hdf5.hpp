#pragma once
// HDF5 files for the readers: owning handles, one process-wide lock around
// every library call, and datasets that are refused when their data could
// come from anywhere but the one file that was opened (external links,
// external storage, virtual datasets) or when their declared shape is out of
// all proportion to what the file stores.
//
// Files are opened by path; callers hand over the path of a file they have
// already checked and hold open (a "/proc/self/fd/N" path), so HDF5 opens
// what was checked.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/helper/stored_run.hpp"

namespace oxa::helper::hdf5 {

struct Hdf5Error {
  enum class Kind : std::uint8_t {
    OpenFile,         // "Failed to open HDF5 file: <detail>"
    OpenDataset,      // "Failed to open HDF5 dataset <detail>"
    Read,             // "Failed to read HDF5 dataset: <detail>"
    Shape,            // "Failed to read the shape of an HDF5 dataset: <detail>"
    ExternalLink,     // "HDF5 external links are not followed: <detail>"
    ExternalStorage,  // "HDF5 datasets with external storage are refused: <detail>"
    Virtual,          // "HDF5 virtual datasets are refused: <detail>"
    TooLarge,         // "HDF5 dataset too large: <detail>"
    Block,            // "HDF5 block outside the dataset: <detail>"
    OpenGroup,        // "Failed to open HDF5 group <detail>"
    Attribute,        // "Failed to read HDF5 attributes: <detail>"
    Damaged,          // "Damaged HDF5 file: <detail>"
    Chunk,            // "HDF5 chunk too large: <detail>"
  };
  Kind kind{Kind::Read};
  std::string detail;
};
std::string display(const Hdf5Error& e);

// The one lock of every HDF5 call in the process; reentrant, so a helper may
// call another while holding it. Hold it for one call only, never across a
// wait for something else.
std::recursive_mutex& library_lock();

// The innermost message of HDF5's error stack ("unknown HDF5 error" when it
// is empty); the stack is cleared. Call under the lock, right after the
// failed call.
std::string take_error_text();

// Checks what HDF5 reads on trust in the open file `fd`, before HDF5 opens
// it; fails with Damaged. Reads the whole file unless the walk below shows
// that HDF5 reads no heap but those it checked (no region reference,
// virtual dataset or external file list in any object it reaches, no
// object reference but to an object header it walks, no variable-length
// value but those it checks below, and nothing it cannot follow: dense
// storage, shared messages, a superblock extension); then it reads only the
// structures it walks and the collections those values name. netCDF-4
// files as netCDF-C writes them (dimension lists, strings, groups) are read
// so, unless a group or variable has more than 8 members or attributes
// (which HDF5 keeps in dense storage).
// - Global heap collections (where HDF5 keeps variable-length strings and
//   sequences): HDF5 copies objects at the sizes they record, so each must
//   fit its collection and each collection the file; collections made to
//   overlap far beyond any nesting are refused (each is read whole).
// - Local heaps (the names of an old-style group): HDF5 allocates the data
//   segment at its recorded size, and reads it where it is recorded.
// - From the root group on (old-style and compact groups): object header
//   chunks lie in the file and their messages in their chunks, continuation
//   and symbol table messages whole; a group's B-tree and local heap lie in
//   the file; an attribute message decodes as HDF5 decodes it (version, a
//   name of its recorded length, a datatype and a dataspace of known
//   versions and classes within their recorded sizes) and its value fits
//   it; a dataset's datatype decodes so too; a variable-length value (or
//   variable-length member of a compound value) of an attribute, or of a
//   contiguous or compact dataset or its fill value, names a global heap
//   object of the value's own length, which is no longer than the file.
Result<void> check_structures(int fd);

// Every object reachable from the root group of the HDF5 file at `path`,
// looked at through HDF5 before a library that reads the whole file trusts
// it (netCDF-C reads every group and looks through every link when it
// opens a file). Refuses, with the texts of File::dataset: an external link
// or a link of a kind HDF5 does not build in; a group reached by more than
// one link (Damaged), which is how a link back to an ancestor shows; and
// every dataset File::dataset refuses. A file that is no HDF5 file passes.
Result<void> check_linked_objects(const std::string& path);

// An HDF5 identifier that closes itself (under the lock).
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::int64_t id) noexcept : id_(id) {}
  Handle(Handle&& other) noexcept : id_(other.id_) { other.id_ = -1; }
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  std::int64_t id() const noexcept { return id_; }
  bool valid() const noexcept { return id_ >= 0; }

 private:
  void reset() noexcept;
  std::int64_t id_ = -1;
};

// The element types a dataset is read as; HDF5 converts the stored type.
enum class Element : std::uint8_t { Int64, Float64, UInt8, Bool };

class Dataset {
 public:
  // Dimension sizes, slowest first (empty for a scalar).
  const std::vector<std::uint64_t>& shape() const noexcept { return shape_; }
  // The product of the dimension sizes (1 for a scalar).
  std::uint64_t element_count() const noexcept { return elements_; }
  // Bytes the file stores for the data (after compression).
  std::uint64_t storage_size() const noexcept { return storage_; }

  // The whole dataset, row-major. Refused with TooLarge when it holds more
  // than `max_elements` elements or far more than the file stores for it.
  Result<std::vector<std::int64_t>> read_i64(std::uint64_t max_elements) const;
  Result<std::vector<double>> read_f64(std::uint64_t max_elements) const;
  // Bytes as unsigned 8-bit integers; `as_bool` reads through HDF5's
  // boolean enumeration (FALSE = 0, TRUE = 1) instead.
  Result<std::vector<std::uint8_t>> read_u8(std::uint64_t max_elements, bool as_bool) const;

  // Rows [first_row, first_row + out.size() / row_elements) of the first
  // dimension into `out` (all other dimensions whole), for reading large
  // arrays in blocks into a reused buffer.
  Result<void> read_rows(std::uint64_t first_row, std::span<double> out) const;
  Result<void> read_rows(std::uint64_t first_row, std::span<std::int64_t> out) const;
  // Rows [first_row, first_row + rows) converted to the HDF5 memory type
  // `memory` (which the caller keeps open), into `out`, which has room for
  // rows * row_elements() elements of that type.
  Result<void> read_rows_as(std::uint64_t first_row, std::uint64_t rows, std::int64_t memory, void* out) const;
  // Elements in one row (the product of all dimensions but the first).
  std::uint64_t row_elements() const noexcept;
  // Where in a page of the file the rows from `first_row` on start when
  // they are read straight from it (0 otherwise): the kernel copies them
  // fastest into a buffer that starts at the same place in its page.
  std::size_t page_offset(std::uint64_t first_row) const noexcept;
  // Rows per block for reading about `elements` elements at a time: a
  // multiple of the chunk's rows for a chunked dataset (so that blocks that
  // start on a multiple end where chunks end and no chunk is inflated
  // twice), unless a chunk holds millions of elements; at least one row.
  std::uint64_t block_rows(std::uint64_t elements) const noexcept;
  // What the whole reads refuse (TooLarge), for readers that go by rows:
  // more than `max_elements` elements, or far more than the file stores.
  Result<void> check_size(Element element, std::uint64_t max_elements) const;

  // For readers that convert to a memory type of their own: the identifier
  // to hand H5Dread (under the lock), and the check the whole reads above
  // make before they allocate, for elements of `element_bytes` bytes.
  std::int64_t id() const noexcept { return id_.id(); }
  Result<void> check_read(std::uint64_t element_bytes, std::uint64_t max_elements) const;

  // Where the file holds the data, for readers that hand its place on
  // rather than read it: contiguous data held whole in the file, of one of
  // HDF5's standard integer or IEEE float types in either byte order, in a
  // file the reader has named (File::set_name). The run's count is the
  // element count.
  std::optional<StoredRun> stored_run() const;
  // The same for data stored exactly as the HDF5 type `memory` (H5Tequal),
  // which the caller knows to be made of numbers of `number` in this
  // machine's byte order, a compound of them say.
  std::optional<StoredRun> stored_run_as(std::int64_t memory, StoredNumber number) const;

 private:
  friend class File;
  Result<void> read_into(Element element, void* out, std::uint64_t count, std::uint64_t max_elements) const;
  Result<void> read_rows_into(Element element, std::uint64_t first_row, void* out, std::uint64_t count) const;
  void find_raw_data(std::int64_t file, std::uint64_t element_bytes);
  // Rows read straight from the file when their memory type is the stored
  // one; false when they were not (HDF5 reads them then).
  bool read_raw_rows(std::uint64_t first_row, std::uint64_t rows, std::int64_t memory, void* out) const;
  std::optional<StoredRun> place(StoredNumber number, bool big_endian) const;
  Handle id_;
  std::string path_;
  std::string file_name_;
  std::vector<std::uint64_t> shape_;
  std::uint64_t elements_ = 1;
  std::uint64_t storage_ = 0;
  std::uint64_t chunk_rows_ = 0;  // the chunk's first dimension; 0 when not chunked
  // HDF5's conversion buffer for blocks of rows, made on the first block
  // and reused, where HDF5 would allocate and zero one for every read.
  mutable Handle transfer_;
  mutable std::unique_ptr<unsigned char[]> conversion_;
  mutable std::size_t conversion_size_ = 0;
  bool chunked_or_compact_ = false;
  // Contiguous data the file holds whole, as stored: read from the file's
  // descriptor (-1 when not) at its offset, in the stored type, without
  // HDF5's selections when the memory type is that type.
  int raw_fd_ = -1;
  std::uint64_t raw_offset_ = 0;
  std::uint64_t raw_element_bytes_ = 0;  // of the stored type
  Handle stored_type_;
  // The last memory type found to be the stored one, and its size.
  mutable std::int64_t raw_memory_ = -1;
  mutable std::size_t raw_element_ = 0;
};

class Group;

class File {
 public:
  // Opens read-only with default settings otherwise.
  static Result<File> open_read_only(const std::string& path);

  // Opens the dataset at `path` without following external links, and
  // refuses external storage and virtual datasets.
  Result<Dataset> dataset(const std::string& path) const;

  std::int64_t id() const noexcept { return id_.id(); }

  // Opens the group at `path` without following external links.
  Result<Group> group(const std::string& path) const;

  // The file's name in the reader's folder, as the reader was given it;
  // the datasets opened from here on (and through its groups) name it in
  // their stored runs. Without one they have none.
  void set_name(std::string name) { name_ = std::move(name); }

 private:
  friend class Group;
  Handle id_;
  std::string name_;
};

// A group of an open file, opened without following external links.
class Group {
 public:
  std::int64_t id() const noexcept { return id_.id(); }
  // The path it was opened by, for messages.
  const std::string& path() const noexcept { return path_; }

  // The names of the member links whose target is a group, in the order of
  // HDF5's name index as stored; datasets, dangling soft links and other
  // objects are skipped. An external link among the members is refused, and
  // so is a hard link whose object does not read (a damaged file).
  Result<std::vector<std::string>> member_groups() const;
  // The names of the group's own attributes in increasing name order; an
  // attribute message HDF5 cannot decode fails with Attribute.
  Result<std::vector<std::string>> attribute_names() const;

  Result<Group> group(const std::string& name) const;
  // As File::dataset, for the member `name`.
  Result<Dataset> dataset(const std::string& name) const;

 private:
  friend class File;
  static Result<Group> open(std::int64_t file, std::int64_t loc, const std::string& name, std::string path);
  Handle file_;  // a reference of its own to the file
  Handle id_;
  std::string path_;
  std::string file_name_;
};

}  // namespace oxa::helper::hdf5
