#pragma once
// A sink that changes its file when the reader starts a geometry, as another
// program writing the file at that moment would (once: a reader starts one
// geometry), and the ways such a program writes; everything else goes to a
// discarding sink.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "oxa/testing/reader_kit/discarding_sink.hpp"

namespace oxa::testing::reader_kit {

class ChangingSink : public parsers::GeometrySink {
 public:
  explicit ChangingSink(std::function<void()> change) : change_(std::move(change)) {}

  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::GeometryDescription d,
                                                               geometry::GeometryProperties p) override {
    change();
    return inner_.start_geometry(std::move(d), std::move(p));
  }
  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::GridDescription d,
                                                               geometry::GeometryProperties p) override {
    change();
    return inner_.start_geometry(std::move(d), std::move(p));
  }
  helper::Result<geometry::GeometryCollection*> start_geometry(geometry::SegyDescription d,
                                                               geometry::GeometryProperties p) override {
    change();
    return inner_.start_geometry(std::move(d), std::move(p));
  }
  helper::Result<geometry::GeometryCollection*> start_geometry(const geometry::GocadPartView& part,
                                                               geometry::GeometryProperties p) override {
    change();
    return inner_.start_geometry(part, std::move(p));
  }
  helper::Result<geometry::GeometryCollection*> start_profile(geometry::GeometryDescription d,
                                                              geometry::GeometryProperties p) override {
    change();
    return inner_.start_profile(std::move(d), std::move(p));
  }

 private:
  void change() {
    if (change_) std::exchange(change_, nullptr)();
  }

  std::function<void()> change_;
  DiscardingSink inner_;
};

namespace changes {

inline void write_all(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n <= 0) throw std::runtime_error("writing the changed file failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
}

inline void set_times(const std::filesystem::path& file, const struct timespec& when) {
  const struct timespec times[2] = {when, when};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("setting the file's times failed");
}

// A file at rest was written long before it is read: its times lie far
// back, so that any write while it is read moves them.
inline void backdate(const std::filesystem::path& file) { set_times(file, {978307200, 0}); }  // 2001-01-01

// Writes `bytes` over the file from its start, keeping what lies beyond.
inline void overwrite_in_place(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("opening the changed file failed");
  write_all(fd, bytes, 0);
  ::close(fd);
}

// Empties the file and writes `bytes` into it, as a program saving it anew.
inline void truncate_and_write(const std::filesystem::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("opening the changed file failed");
  write_all(fd, bytes, 0);
  ::close(fd);
}

// Gives the file a new modification time and nothing else.
inline void touch(const std::filesystem::path& file) { set_times(file, {1262304000, 0}); }  // 2010-01-01

}  // namespace changes

}  // namespace oxa::testing::reader_kit
