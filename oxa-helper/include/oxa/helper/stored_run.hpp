#pragma once
// Where a file holds a run of plain numbers as they are, one after the other:
// what a reader hands on in place of the numbers when whoever takes them can
// read the file itself (the confined reader's program does).
#include <cstddef>
#include <cstdint>
#include <string>

namespace oxa::helper {

// How each number of a run is stored; the codes cross the confined reader's
// pipe.
enum class StoredNumber : std::uint8_t {
  Int8 = 1,
  UInt8 = 2,
  Int16 = 3,
  UInt16 = 4,
  Int32 = 5,
  UInt32 = 6,
  Int64 = 7,
  Float32 = 8,
  Float64 = 9,
};

// Bytes of one number; 0 for a code that is none of the above.
constexpr std::size_t stored_size(StoredNumber number) {
  switch (number) {
    case StoredNumber::Int8:
    case StoredNumber::UInt8: return 1;
    case StoredNumber::Int16:
    case StoredNumber::UInt16: return 2;
    case StoredNumber::Int32:
    case StoredNumber::UInt32:
    case StoredNumber::Float32: return 4;
    case StoredNumber::Int64:
    case StoredNumber::Float64: return 8;
  }
  return 0;
}

struct StoredRun {
  // The file as the reader was given it in its folder: the name asked for,
  // or a name relative to the folder that the file read names.
  std::string file;
  // The file's identity when the reader opened it, so that a file replaced
  // since is not read in its place.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Of the first number.
  std::uint64_t offset = 0;
  // Numbers, or the items they make (points, primitives) where so said.
  std::uint64_t count = 0;
  StoredNumber number = StoredNumber::Float64;
  bool big_endian = false;
};

}  // namespace oxa::helper
