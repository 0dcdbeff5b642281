#pragma once
// The program's side of the runs that the confined reader hands on where
// the file stores them (oxa/geometry/stored_run.hpp): the files it names,
// opened by the program as the reader opened them, and each run read from
// there in blocks and converted as the reader would have converted it.
// libhdf5 and netCDF-C never run here: a run is plain numbers at an offset.
// What the reader names is checked, as everything it sends: a file must be
// the one asked for or lie inside the folder, be the file the reader opened
// (device and inode), and hold every byte of each run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "oxa/helper/page_memory.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/helper/stored_run.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/mapped_file.hpp"

namespace oxa::parsers::confined::wire {

// The numbers of a run are taken where the file's pages hold them, from a
// window of the file mapped for reading, whenever they are in this
// machine's byte order at an offset of their own alignment: converted from
// there, or handed on as they lie when they are stored as wanted. Others
// are read into a buffer first. A file cut short while mapped reads as
// zeros past the cut; `held` says whether it did.
//
// What the request named: the runs may lie in this file, or in any file
// inside this folder (as the reader may read).
struct RunPlace {
  std::filesystem::path folder;
  std::string file;
};

// The most files one read's runs may name.
inline constexpr std::size_t kMaxRunFiles = 64;
// Items per block, as the readers read them.
inline constexpr std::size_t kRunBlockItems = std::size_t{1} << 16;
// Bytes of a file mapped at a time.
inline constexpr std::size_t kRunWindowBytes = std::size_t{4} << 20;

// How a run or a file was refused.
struct RunRefusal {
  // The stream says what no honest reader says: the stream is damaged.
  std::optional<std::string> damage;
  // The file cannot be read as the reader read it: the read fails so.
  std::optional<helper::Report> report;
};

class StoredReads {
 public:
  // `place`: nothing when the reader may name no file.
  explicit StoredReads(const RunPlace* place) : place_(place) {}

  // The reader's next file, numbered from 0 in the order named.
  std::optional<RunRefusal> add_file(const std::string& name, std::uint64_t device, std::uint64_t inode);
  std::size_t file_count() const { return files_.size(); }
  // The name the reader gave a file it named.
  const std::string& file_name(std::uint32_t file) const { return files_.at(file).name; }

  // Checks that `run` (its file by number in `file`) is whole: a known
  // file, a known number type, `count * per_item` numbers that the file
  // holds from the run's offset on.
  std::optional<RunRefusal> check(std::uint32_t file, const helper::StoredRun& run, std::uint64_t per_item) const;

  // Numbers [first, first + n) of a checked run, converted, at `*out`:
  // where the file holds them or in a buffer of this object's, valid until
  // the next call. int64_t for any integer (sign or zero extended), double
  // for Float64 and Float32, float for Float32.
  template <class T>
  std::optional<RunRefusal> numbers(std::uint32_t file, const helper::StoredRun& run, std::uint64_t first,
                                    std::size_t n, const T*& out);
  // Vertex numbers [first, first + n) of a checked run of integers, widened
  // as signed numbers as `numbers` does; `below` says whether each is
  // below `vertices`.
  std::optional<RunRefusal> vertex_numbers(std::uint32_t file, const helper::StoredRun& run, std::uint64_t first,
                                           std::size_t n, std::uint64_t vertices, const std::uint64_t*& out,
                                           bool& below);
  // After the numbers of the last call were handed on: whether they were
  // the file's, or it was cut short meanwhile and they read as zeros.
  std::optional<RunRefusal> held() const;

 private:
  struct File {
    std::unique_ptr<InputFile> input;
    std::string name;
    std::uint64_t size = 0;
  };
  // The numbers in this machine's byte order at `*raw`.
  std::optional<RunRefusal> read(std::uint32_t file, const helper::StoredRun& run, std::uint64_t first,
                                 std::size_t n, const unsigned char*& raw);
  // [at, at + bytes) of a file where the mapping holds it, the window moved
  // there when it does not; nothing when the file cannot be mapped.
  const unsigned char* mapped(std::uint32_t file, std::uint64_t at, std::size_t bytes);

  struct Window {
    std::optional<MappedFile> map;
    std::uint32_t file = 0;
    std::uint64_t from = 0;
  };

  const RunPlace* place_;
  std::vector<File> files_;
  Window window_;
  // The numbers read from the file, placed in their page as in the file's
  // (the kernel copies such a read fastest), and the numbers converted.
  helper::PageOffsetBuffer raw_;
  helper::PageOffsetBuffer converted_;
};

extern template std::optional<RunRefusal> StoredReads::numbers<std::int64_t>(std::uint32_t, const helper::StoredRun&,
                                                                            std::uint64_t, std::size_t,
                                                                            const std::int64_t*&);
extern template std::optional<RunRefusal> StoredReads::numbers<double>(std::uint32_t, const helper::StoredRun&,
                                                                      std::uint64_t, std::size_t, const double*&);
extern template std::optional<RunRefusal> StoredReads::numbers<float>(std::uint32_t, const helper::StoredRun&,
                                                                     std::uint64_t, std::size_t, const float*&);

}  // namespace oxa::parsers::confined::wire
