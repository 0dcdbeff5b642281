#pragma once
// Buffers laid out for the reads of blocks of an HDF5 array.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace oxa::parsers::resqml::kernels {

// Room for `n` values of T whose first starts where the file's values of a
// block start in their page, as far as whole values allow (`page_offset`):
// a block read from the file is then copied page for page.
template <class T>
class PageAlignedBlock {
 public:
  static constexpr std::size_t kPage = 4096;

  PageAlignedBlock(std::size_t n, std::size_t page_offset)
      : storage_(std::make_unique_for_overwrite<T[]>(n + kPage / sizeof(T))) {
    const std::size_t at = reinterpret_cast<std::uintptr_t>(storage_.get()) % kPage;
    const std::size_t shift = (page_offset + kPage - at) % kPage;
    data_ = storage_.get() + (shift % sizeof(T) == 0 ? shift / sizeof(T) : 0);
  }

  T* data() const { return data_; }

 private:
  std::unique_ptr<T[]> storage_;
  T* data_ = nullptr;
};

}  // namespace oxa::parsers::resqml::kernels
