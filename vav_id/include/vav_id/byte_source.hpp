#pragma once
// All input of the library comes through one byte source: a file mapped
// read-only, bytes the source owns, or bytes it borrows from the caller.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "vav_id/io_error.hpp"

namespace vav_id {

class ByteSource {
 public:
  // Maps the file read-only for one sequential pass; files that cannot be
  // mapped (pipes, devices) are read into memory instead. The file is closed
  // before this returns; the mapping lives as long as the source.
  static std::expected<ByteSource, IoError> open(const std::filesystem::path& path);
  // The same for a file the caller has opened; `fd` stays the caller's.
  static std::expected<ByteSource, IoError> from_descriptor(int fd);
  // Owns `bytes`.
  static ByteSource from_bytes(std::vector<std::uint8_t> bytes);
  // Borrows `bytes`, which must outlive the source.
  static ByteSource borrow(std::span<const std::uint8_t> bytes);

  ByteSource(ByteSource&& other) noexcept;
  ByteSource& operator=(ByteSource&& other) noexcept;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  ~ByteSource();

  std::span<const std::uint8_t> bytes() const noexcept { return view_; }

 private:
  ByteSource() = default;
  void release() noexcept;

  std::span<const std::uint8_t> view_;
  std::vector<std::uint8_t> owned_;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
};

}  // namespace vav_id
