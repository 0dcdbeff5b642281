// A mapped file whose pages are read ahead on threads of their own: the
// bytes stay the file's, and a source moved or let go while they are read
// stops them, also when its mapping is large enough to be unmapped aside.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "nubo/segy/byte_source.hpp"

namespace nubo::segy {
namespace {

TEST(ByteSource, PagesReadAheadChangeNoByteAndStopWhenTheSourceGoes) {
  // The middle size ends one byte into a page: the pages read ahead stop at the file's end.
  for (const std::size_t size : {std::size_t{20} << 20, (std::size_t{20} << 20) + 4097, std::size_t{80} << 20}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    const int fd = fileno(file.get());
    // Sparse but for a marked byte near the start, the middle and the end.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    const std::pair<std::size_t, char> marks[] = {{1, 'a'}, {size / 2 + 7, 'b'}, {size - 1, 'c'}};
    for (const auto& [at, value] : marks) ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(at)), 1);

    for (const bool read_through : {false, true}) {
      auto source = ByteSource::map_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      ASSERT_TRUE(source) << source.error().message();
      source->map_pages_ahead();
      source->map_pages_ahead();  // a second call starts nothing more
      ByteSource moved = std::move(*source);
      EXPECT_TRUE(source->bytes().empty());
      if (!read_through) continue;  // let go while its pages are being read
      const auto bytes = moved.bytes();
      ASSERT_EQ(bytes.size(), size);
      for (const auto& [at, value] : marks) EXPECT_EQ(bytes[at], static_cast<std::byte>(value));
      // Elsewhere the holes read as zeros; a stride off the page size samples
      // every part of the pages.
      std::size_t set = 0;
      for (std::size_t at = 0; at < size; at += 4099) {
        const bool marked = std::ranges::any_of(marks, [&](const auto& m) { return m.first == at; });
        set += !marked && bytes[at] != std::byte{0};
      }
      EXPECT_EQ(set, 0u);
    }
  }
}

}  // namespace
}  // namespace nubo::segy
