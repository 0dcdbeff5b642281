#pragma once
// The bytes a SEG-Y file is read from: borrowed memory, or a read-only memory
// map of a file that the source owns.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "nubo/segy/error.hpp"

namespace nubo::segy {

// The memory the system has available, in bytes: MemAvailable (which
// counts the page cache that can be dropped), else the free pages.
std::uint64_t available_memory();

class ByteSource {
 public:
  // Bytes the caller keeps alive for as long as the source and every file
  // opened from it.
  static ByteSource from_memory(std::span<const std::byte> bytes);
  // Maps the whole file read-only for sequential reading. Takes ownership of
  // `fd` in every case: it is closed when the source goes, or at once on failure.
  // An empty file gives an empty source. A failure is `MapFile`.
  static std::expected<ByteSource, SegyReadError> map_fd(int fd);
  // Opens `path` read-only and maps it; failing to open is `MapFile` too.
  static std::expected<ByteSource, SegyReadError> map_path(const std::filesystem::path& path);

  ByteSource() = default;
  ByteSource(ByteSource&& other) noexcept;
  ByteSource& operator=(ByteSource&& other) noexcept;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  ~ByteSource();

  std::span<const std::byte> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  // The mapped file's descriptor; -1 for bytes in memory.
  int fd() const { return fd_; }

  // Starts reading one byte of every page of the mapping, on a few threads
  // of their own, so that the first pass over the traces finds the pages
  // mapped. Where every first touch of a page is dear (as under some
  // hypervisors) that pass is otherwise slow. Nothing is done for bytes in
  // memory, small files, or files larger than half the memory available
  // (`available_memory`). The threads end when they are done or when the
  // source goes.
  void map_pages_ahead();

  // Lets go of this process's page-table entries for bytes `from` .. `to` of
  // a mapped file, whole pages around them: the pages stay in the page cache
  // and a later read maps them again, but they no longer count as this
  // process's memory. Nothing is done for bytes in memory.
  void release_pages(std::size_t from, std::size_t to) const noexcept;

 private:
  struct Ahead;
  static void unmap(void* p, std::size_t length, std::unique_ptr<Ahead> ahead) noexcept;
  void release() noexcept;

  std::span<const std::byte> bytes_;
  void* map_{nullptr};
  std::size_t map_length_{0};
  int fd_{-1};
  std::unique_ptr<Ahead> ahead_;
};

}  // namespace nubo::segy
