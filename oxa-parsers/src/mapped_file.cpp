#include "oxa/parsers/mapped_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "oxa/parsers/error.hpp"

namespace oxa::parsers {

helper::Result<MappedFile> MappedFile::map(const InputFile& file) { return map(file.fd(), path_text(file.path())); }

helper::Result<MappedFile> MappedFile::map(int fd) { return map(fd, fmt::format("/proc/self/fd/{}", fd)); }

helper::Result<MappedFile> MappedFile::map(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(helper::Report::from(IoError{std::error_code(errno, std::generic_category())}));
  }
  // A FIFO or device reports no size of its own; mapping it as empty would
  // read as an empty file.
  if (!S_ISREG(st.st_mode)) return fail(parser_error::InvalidFile{std::string(name)});
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return MappedFile(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) {
    return std::unexpected(helper::Report::from(IoError{std::error_code(errno, std::generic_category())}));
  }
  // Only advice: the mapping works without it.
  (void)::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace oxa::parsers
