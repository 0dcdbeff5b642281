#pragma once
// netCDF files for the readers: owning handles and one process-wide lock
// around every library call, the close included.
//
// netCDF-4 files are HDF5 files, and netCDF-C reads them through the same
// HDF5 library that the HDF5 helper uses under its own lock. So every call
// here takes the HDF5 lock first and then the netCDF lock, always in that
// order: the HDF5 helper never takes the netCDF lock, so the two cannot
// deadlock, and HDF5 never runs for both helpers at once.
//
// Files are opened by path; callers hand over the path of a file they have
// already checked and hold open (a "/proc/self/fd/N" path), so netCDF-C
// opens what was checked (and never a URL).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oxa/helper/report.hpp"

namespace oxa::helper::netcdf {

struct NetcdfError {
  enum class Kind : std::uint8_t {
    Library,   // the library's own text for `status`
    TooLarge,  // "netCDF value too large: <detail>"
    Short,     // "netCDF file shorter than its header says: <detail>"
    Damaged,   // "Damaged netCDF header: <detail>"
  };
  Kind kind{Kind::Library};
  int status = 0;
  std::string detail;
};
std::string display(const NetcdfError& e);

// The netCDF lock alone; reentrant. Hold `Lock` instead for library calls.
std::recursive_mutex& library_lock();

// Both locks for one library call: HDF5's, then netCDF's. Hold it for one
// call only, never across a wait for something else.
class Lock {
 public:
  Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> hdf5_;
  std::lock_guard<std::recursive_mutex> netcdf_;
};

// The id of the global attributes in `File::attribute`.
inline constexpr int kGlobal = -1;

// Type numbers as netCDF-C has them.
namespace type {
inline constexpr int Byte = 1, Char = 2, Short = 3, Int = 4, Float = 5, Double = 6, UByte = 7, UShort = 8,
                     UInt = 9, Int64 = 10, UInt64 = 11, String = 12;
}  // namespace type
// A user-defined type's class.
enum class TypeClass : std::uint8_t { Atomic, VariableLength, Other };

bool is_integer_type(int nc_type);

struct Dimension {
  std::string name;
  std::uint64_t length = 0;  // the current length of an unlimited one
};

struct Variable {
  int id = -1;
  std::string name;
  int type = 0;                 // an atomic type number, or a user type's id
  TypeClass type_class{TypeClass::Atomic};
  int base_type = 0;            // of a variable-length type; else `type`
  std::vector<Dimension> dimensions;

  // The product of the dimension lengths (1 for a scalar), saturated.
  std::uint64_t element_count() const;
};

// An attribute's value in the widest form of its kind.
struct Attribute {
  int type = 0;
  std::size_t count = 0;
  // Integers of any width (unsigned 64-bit ones as their bits), floats
  // (32-bit ones widened), NC_CHAR text (trailing NULs dropped), NC_STRING
  // texts, or nothing for user types.
  std::variant<std::monostate, std::vector<std::int64_t>, std::vector<double>, std::string, std::vector<std::string>>
      value;

  // The one text: an NC_CHAR value, or an NC_STRING attribute of one text.
  std::optional<std::string_view> single_text() const;
  std::optional<std::int64_t> single_integer() const;
  std::optional<double> single_float() const;
};

// Where the data of a classic-form file ends as its header declares it;
// nothing when the bytes do not start a classic-form header. Refused with
// Short when the header itself is cut off, with Damaged when a count, name,
// type or dimension in it is out of range (netCDF-C trusts them).
Result<std::optional<std::uint64_t>> classic_data_end(const std::string& path);

// Where the values of a variable lie in the file as one array of their
// stored type, the last dimension fastest, so that a reader may take them
// from a mapping of the file rather than copy them through the library.
struct StoredArray {
  std::uint64_t offset = 0;  // of the first value, from the start of the file
  std::uint64_t bytes = 0;   // within the file's size
  bool big_endian = false;
};

class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens read-only. A classic-form file (CDF-1, CDF-2, CDF-5) must hold
  // every variable's data that its header places: netCDF-C would read the
  // missing end of a file cut short as zeros. A netCDF-4 file must keep its
  // data inside itself and its groups in a tree (hdf5::check_linked_objects).
  static Result<File> open_read_only(const std::string& path);

  // The variables of the root group in the file's order.
  Result<std::vector<Variable>> variables() const;
  // The variable of that name in the root group, or nothing.
  Result<std::optional<Variable>> find_variable(std::string_view name) const;

  // The attribute of that name of a variable (kGlobal: of the file), or
  // nothing when there is none. Attributes of more than `max_count` values
  // are refused with TooLarge.
  Result<std::optional<Attribute>> attribute(int variable, std::string_view name,
                                             std::size_t max_count = 1u << 20) const;
  // Whether a variable (kGlobal: the file) has an attribute of that name.
  Result<bool> has_attribute(int variable, std::string_view name) const;
  // The attribute names of a variable (kGlobal: of the file) in order.
  Result<std::vector<std::string>> attribute_names(int variable) const;

  // Every value as 64-bit floats; refused with TooLarge beyond `max_count`.
  Result<std::vector<double>> read_all(const Variable& v, std::uint64_t max_count) const;
  // One value at an index tuple (one entry per dimension).
  Result<double> read_one(const Variable& v, std::span<const std::size_t> index) const;
  // The block of `count` values from `start` (one entry per dimension each),
  // row-major, into `out` (whose size is the product of `count`). The
  // library converts the stored type.
  Result<void> read_block(const Variable& v, std::span<const std::size_t> start, std::span<const std::size_t> count,
                          std::span<std::int64_t> out) const;
  // Unsigned 64-bit values as they are, beyond the signed range too.
  Result<void> read_block(const Variable& v, std::span<const std::size_t> start, std::span<const std::size_t> count,
                          std::span<std::uint64_t> out) const;
  Result<void> read_block(const Variable& v, std::span<const std::size_t> start, std::span<const std::size_t> count,
                          std::span<float> out) const;
  Result<void> read_block(const Variable& v, std::span<const std::size_t> start, std::span<const std::size_t> count,
                          std::span<double> out) const;

  // Where an atomic variable's values lie, when the file holds them as one
  // array of the variable's own type: the variable of a classic-form file
  // that is not a record variable; the variable of a netCDF-4 file in the
  // root group stored contiguously, unfiltered and already written, in a
  // standard integer or IEEE type of either byte order. Nothing otherwise
  // (read those with read_block).
  Result<std::optional<StoredArray>> stored_array(const Variable& v) const;

  int id() const noexcept { return id_; }
  // The file's size in bytes when it was opened.
  std::uint64_t size_bytes() const noexcept { return size_; }

 private:
  void close() noexcept;
  Result<Variable> describe(int variable) const;
  Result<std::optional<StoredArray>> stored_in_hdf5(const Variable& v) const;
  int id_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
  bool classic_ = false;
  // Per variable id of a classic-form file: where its values start, their
  // bytes and type (0 bytes: a record variable).
  struct StoredVar {
    std::uint64_t begin = 0;
    std::uint64_t bytes = 0;
    std::uint64_t type = 0;
  };
  std::vector<StoredVar> stored_;
};

// The bytes of a netCDF-4 variable's chunks its cache holds while a block
// is read, from the size of one chunk and the number the block touches: all
// of them, so that blocks sharing a chunk inflate it once, but never more
// than kMostChunkCache unless one chunk alone is larger, since HDF5 inflates
// a chunk whole for any part of it. A file of small compressed chunks then
// cannot make the cache hold its whole variable at once.
inline constexpr std::uint64_t kMostChunkCache = std::uint64_t{256} << 20;
std::uint64_t chunk_cache_bytes(std::uint64_t one_chunk, std::uint64_t chunks_touched);

}  // namespace oxa::helper::netcdf
