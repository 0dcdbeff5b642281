#pragma once
// A checked input file mapped read-only into memory, for readers that walk
// large files front to back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::parsers {

class MappedFile {
 public:
  // Maps the whole file read-only, advised for sequential reading. An empty
  // file maps to an empty span. The mapping outlives the descriptor; the file
  // may be closed after mapping. A descriptor that is no regular file fails
  // with InvalidFile.
  static helper::Result<MappedFile> map(const InputFile& file);
  static helper::Result<MappedFile> map(int fd);
  // Maps the `length` bytes from `offset` on alone, for readers that walk a
  // large file a window at a time: bytes() is the window, intact while the
  // file holds all of it; what the file does not hold reads as zeros.
  static helper::Result<MappedFile> map_window(int fd, std::uint64_t offset, std::size_t length);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }
  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }
  std::size_t size() const { return size_; }

  // Whether every byte read so far was the file's. A file cut short while
  // mapped would end the program on the first read past the cut; instead the
  // mapping reads as zeros from there and is no longer intact. The rest of
  // the page a cut falls in reads as zeros without a fault; the file's
  // length, asked here, tells of that one.
  bool intact() const;
  // `result` while intact; else IncompleteFile ("The file is incomplete"),
  // for a reader that must not report what it read from the zeros.
  template <class T>
  helper::Result<T> checked(helper::Result<T> result) const {
    if (intact()) return result;
    return incomplete();
  }

 private:
  // `base`, `mapped`: the mapping; the bytes shown begin `skip` bytes into
  // it; `end`: the file offset past the last of them.
  MappedFile(void* base, std::size_t mapped, std::size_t skip, std::size_t size, std::uint64_t end, int fd);
  static helper::Result<MappedFile> map(int fd, std::string_view name);
  static std::unexpected<helper::Report> incomplete();
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  const void* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t end_ = 0;
  int guard_ = -1;  // its slot among the guarded mappings; -1 for none
  int fd_ = -1;     // the file's, kept to ask its length
};

}  // namespace oxa::parsers
