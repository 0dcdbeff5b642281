#pragma once
// Opening input files inside a root folder, and deciding how a property of a
// file may be read.
#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include "oxa/geometry/buffered_property.hpp"
#include "oxa/helper/fd.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::parsers {

// An operating-system error as the cause of a report.
struct IoError {
  std::error_code code;
};
inline std::string display(const IoError& e) { return e.code.message(); }
std::string debug(const IoError& e);

// A path in its text form for messages; bytes that are not valid UTF-8
// become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A read-only input file behind an 8192-byte buffer. Owns its descriptor and
// closes it when destroyed.
class InputFile final : public std::istream {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  InputFile(int fd, std::filesystem::path path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The canonical path that was checked and opened.
  const std::filesystem::path& path() const { return path_; }
  // The descriptor, for readers that map the file.
  int fd() const { return buffer_.fd.get(); }
  // The error of the read that ended the stream early, if one did; a stream
  // that ended at the end of the file has none.
  std::error_code read_error() const { return buffer_.error; }

 private:
  struct Buffer final : std::streambuf {
    helper::Fd fd;
    std::error_code error;
    std::array<char, kBufferSize> data{};
    int_type underflow() override;
    // Large reads go straight into the caller's memory.
    std::streamsize xsgetn(char_type* into, std::streamsize count) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
  };
  Buffer buffer_;
  std::filesystem::path path_;
};

// Opens `file_name` relative to `root` (an absolute name replaces the root)
// for reading, when its canonical path lies inside the canonical root. The
// file that is opened is the canonical path that was checked: it is opened
// one component at a time without following links, so a link swapped in
// after the check cannot lead out of the root.
helper::Result<std::unique_ptr<InputFile>> open_file_in_root(const std::filesystem::path& root,
                                                             std::string_view file_name);

// A checked file for a library that opens files by path itself (GDAL, HDF5,
// netCDF). The library is handed `path()`, which names the file through a
// descriptor held here ("/proc/self/fd/N", or "/proc/self/fd/N/name" for a
// pinned folder), so the library opens what was checked, not whatever a
// link swapped into the checked path leads to. Keep the object alive for as
// long as the library uses the path.
class LibraryPath {
 public:
  // What to hand the library.
  const std::string& path() const { return path_; }
  // The checked file, for messages.
  const std::filesystem::path& canonical_path() const { return canonical_; }
  // The held descriptor: the file itself, or its pinned folder.
  int fd() const { return fd_.get(); }
  // `text` (a library's message) with every name under the handed path
  // ("/proc/self/fd/N", the main file or a companion beside it in the pinned
  // folder) written as the user knows the file: its checked path.
  std::string as_user_knows_it(std::string text) const;

 private:
  friend helper::Result<LibraryPath> open_for_library(const std::filesystem::path&, std::string_view);
  friend helper::Result<LibraryPath> open_with_companions_for_library(const std::filesystem::path&, std::string_view,
                                                                      std::span<const std::string_view>,
                                                                      std::span<const std::string_view>);
  LibraryPath(helper::Fd fd, std::string path, std::filesystem::path canonical);
  helper::Fd fd_;
  std::string path_;
  std::filesystem::path canonical_;
};

// The checks of open_file_in_root, then the file stays open and the library
// is handed "/proc/self/fd/N" of it. For libraries that read one file.
helper::Result<LibraryPath> open_for_library(const std::filesystem::path& root, std::string_view file_name);

// For libraries that open files beside the main one by name (the shapefile
// driver opens "x.shx", "x.dbf", ... beside "x.shp"): the main file is
// checked as by open_file_in_root, its folder is pinned (opened without
// following links) and the library is handed "/proc/self/fd/N/name". Every
// companion present, the main file's name with one of
// `companion_extensions` (".dbf", ...; each tried in lower and upper case,
// as the drivers do) or the whole name followed by one of
// `companion_suffixes` (SQLite's "-wal", ...), must be a regular file inside
// the root: a link leading out of it fails with NonLocalPath, a folder, FIFO,
// socket or device, or a link leading nowhere, with InvalidFile. A FIFO
// handed on would block the library's open for good.
helper::Result<LibraryPath> open_with_companions_for_library(const std::filesystem::path& root,
                                                             std::string_view file_name,
                                                             std::span<const std::string_view> companion_extensions,
                                                             std::span<const std::string_view> companion_suffixes = {});

namespace detail {
// Opens `file` for reading by walking from the file system's root one
// component at a time without following any link; both paths must be
// canonical and `file` must lie inside `root`. A link anywhere on the way,
// the root's own folders included, makes the open fail.
helper::Result<int> open_beneath_without_links(const std::filesystem::path& root, const std::filesystem::path& file);
}  // namespace detail

// The property type of the same name.
geometry::PropertyType to_property_type(ParsedPropertyType type);

// Whether a property of the file, of type `native`, may be read as the
// request asks (types first, then the name), and the empty column it is
// read into: the requested type, named `name`. The column serves both
// reader forms: the in-memory property itself, and the declaration from
// which the upload form makes its property buffer.
helper::Result<geometry::BufferedProperty> resolve_crossparse_property(const CrossParseRequest& request,
                                                                       std::string_view name,
                                                                       ParsedPropertyType native);

// A field of an Isatis file as far as the column choice reads it.
enum class IsatisValueType : std::uint8_t { Numeric = 0, Alpha = 1, Unset = 2 };
enum class IsatisNumberFormat : std::uint8_t { Integer = 0, Decimal = 1, Exponent = 2, Free = 3, Unset = 4 };
struct IsatisFieldDescription {
  std::optional<std::string> name;
  IsatisValueType value_type{IsatisValueType::Unset};
  IsatisNumberFormat number_format{IsatisNumberFormat::Unset};
};

// The column for one Isatis field: through the first request that names it,
// else by the field's own type. The field must have a name.
helper::Result<geometry::BufferedProperty> column_for_file_property(const IsatisFieldDescription& field,
                                                                    std::span<const CrossParseRequest> requests);

}  // namespace oxa::parsers
