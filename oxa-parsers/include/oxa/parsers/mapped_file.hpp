#pragma once
// A checked input file mapped read-only into memory, for readers that walk
// large files front to back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "oxa/helper/fd.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::parsers {

class MappedFile {
 public:
  // Maps the whole file read-only, advised for sequential reading. An empty
  // file maps to an empty span. The mapping outlives the caller's
  // descriptor; the file may be closed after mapping, as the mapping keeps a
  // descriptor of its own to check the file with (a process out of
  // descriptors fails here rather than read unchecked). A descriptor that is
  // no regular file fails with InvalidFile.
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

  // Whether every byte read so far was the file's as it was mapped. A file
  // cut short while mapped would end the program on the first read past the
  // cut; instead the mapping reads as zeros from there and is no longer
  // intact. The rest of the page a cut falls in reads as zeros without a
  // fault; the file's length, asked here, tells of that one. A file written
  // while mapped shows the new bytes where it was read after the write, so
  // a file whose identity, length, modification or change time moved since
  // it was mapped is no longer intact either, even if it holds the same
  // bytes again: telling that would mean reading it once more.
  bool intact() const;
  // Nothing while intact; else IncompleteFile ("The file is incomplete")
  // for a file cut short, FileChanged ("The file "x" changed while it was
  // read") for one written, for a reader that must not report what it read.
  helper::Result<void> whole() const;
  // `result` while intact; else the failure of `whole`.
  template <class T>
  helper::Result<T> checked(helper::Result<T> result) const {
    if (auto w = whole(); !w) return std::unexpected(std::move(w.error()));
    return result;
  }

 private:
  // What tells one state of the file from another: which file it is, its
  // length and the times any write or change of it moves.
  struct Stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::int64_t changed_s = 0, changed_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  enum class State { Intact, Cut, Changed, Unchecked };

  // `base`, `mapped`: the mapping; the bytes shown are the `size` from
  // `skip` bytes into it on, `end` the file offset past the last of them.
  MappedFile(void* base, std::size_t mapped, std::size_t skip, std::size_t size, std::uint64_t end, helper::Fd fd,
             Stamp stamp, std::string name);
  static helper::Result<MappedFile> map(int fd, std::string_view name, std::string file_name);
  // A mapping of [offset, offset + length), or of all the file after
  // `offset` for nothing.
  static helper::Result<MappedFile> map_part(int fd, std::string_view name, std::string file_name,
                                             std::uint64_t offset, std::optional<std::size_t> length);
  State state(int* error = nullptr) const;
  void* base_ = nullptr;  // the mapping, from the page the bytes begin in
  std::size_t mapped_ = 0;
  const void* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t end_ = 0;
  int guard_ = -1;  // its slot among the guarded mappings; -1 for none
  helper::Fd fd_;   // the file's, kept to check it with
  Stamp stamp_;     // as mapped
  std::string name_;  // the file's name, for messages
};

}  // namespace oxa::parsers
