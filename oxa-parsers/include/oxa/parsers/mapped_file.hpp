#pragma once
// A checked input file mapped read-only into memory, for readers that walk
// large files front to back.
#include <cstddef>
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

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(data_), size_}; }
  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }
  std::size_t size() const { return size_; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  static helper::Result<MappedFile> map(int fd, std::string_view name);
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace oxa::parsers
