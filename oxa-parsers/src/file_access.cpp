/*
 * Opens input files that must lie inside a given root folder, and chooses the column type for
 * properties read from them. A name is first resolved and checked as a path, then opened component
 * by component without following links, and the type is checked again on what was opened. The
 * result is either a stream that owns the descriptor or, for libraries that want a path, a
 * /proc/self/fd name kept together with the descriptor it depends on. Companion files are looked
 * up in the opened folder before such a path is given out. The property functions at the end are
 * independent of the opening and map file types and requests to buffered columns.
 */
#include "oxa/parsers/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "oxa/helper/fd.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"

namespace oxa::parsers {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "oxa_parsers";

using helper::Fd;

// The default argument is evaluated where os_error is called, so the report points at the failing
// call site. The error number is passed by value because a later system call may overwrite errno.
std::unexpected<Report> os_error(int err, std::source_location where = std::source_location::current()) {
  return std::unexpected(Report::from(IoError{std::error_code(err, std::generic_category())}, where));
}

// The reason goes only into the debug event; the returned error carries just the path.
std::unexpected<Report> invalid_file(const fs::path& file, std::string_view why) {
  const std::string text = path_text(file);
  helper::tracing::event_with(helper::tracing::Level::Debug, kTarget,
                              [&] { return fmt::format("{} {}", text, why); });
  return fail(parser_error::InvalidFile{text});
}

// Component by component: "/data/a" is no prefix of "/data/ab".
bool inside(const fs::path& canonical_root, const fs::path& canonical_file) {
  // Stops at the first differing component; only if the whole root was matched does root_end reach
  // its end. A file equal to the root counts as inside. The comparison is purely textual, so both
  // paths have to be canonical: a remaining \"..\" or link would defeat it.
  const auto [root_end, file_at] =
      std::mismatch(canonical_root.begin(), canonical_root.end(), canonical_file.begin(), canonical_file.end());
  return root_end == canonical_root.end();
}

// Opens `file` (canonical, inside `root`) from the file system's root down,
// one component at a time, refusing links: what is opened is the path that
// was checked, also when a folder above the root is swapped for a link.
helper::Result<Fd> open_beneath(const fs::path& root, const fs::path& file,
                                int last_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) {
  // Nothing here may name a link; a path checked as canonical has none.
  Fd dir(::open(root.root_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_error(errno);
  std::vector<fs::path> parts;
  const auto add = [&parts](const fs::path& part) {
    if (!part.empty() && part != ".") parts.push_back(part);
  };
  // For the root /data/a and the file /data/a/b/c.sfs the parts become data, a, b, c.sfs. The file
  // must already have been found inside the root, otherwise the relative path would contain
  // \"..\".
  for (const auto& part : root.relative_path()) add(part);
  for (const auto& part : file.lexically_relative(root)) add(part);
  // Nothing is left when root and file are both \"/\"; \".\" then opens that folder itself, and
  // parts.back() below stays valid.
  if (parts.empty()) parts.emplace_back(".");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_DIRECTORY matters beside O_NOFOLLOW: with O_PATH alone a link would be opened as the link
    // itself, whereas together they make the call fail.
    Fd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return os_error(errno);
    // The next name is looked up relative to this handle, so folders already passed are not
    // resolved by name a second time.
    dir = std::move(next);
  }
  // Non-blocking by default so that a FIFO swapped in cannot hang the open;
  // the caller clears it.
  Fd fd(::openat(dir.get(), parts.back().c_str(), last_flags));
  if (fd.get() < 0) return os_error(errno);
  return fd;
}

}  // namespace

// Doubled braces are fmt's escape for single ones. ENOENT, for example, gives `Os { code: 2,
// message: \"No such file or directory\" }` on Linux.
std::string debug(const IoError& e) {
  return fmt::format("Os {{ code: {}, message: \"{}\" }}", e.code.value(), e.code.message());
}

// Paths are raw bytes on Linux and need not be UTF-8. The text is used here for messages and
// display; opening works on the path itself.
std::string path_text(const fs::path& path) { return helper::lossy_utf8(path.native()); }

// Takes over the descriptor. The base class is constructed before buffer_ exists, so it starts
// with a null buffer; rdbuf() then attaches the real one and also clears the bad state that the
// null buffer had set.
InputFile::InputFile(int fd, fs::path path) : std::istream(nullptr), path_(std::move(path)) {
  buffer_.fd.reset(fd);
  rdbuf(&buffer_);
}

// Refills only when the held bytes are used up, and returns the next byte without consuming it, as
// the stream buffer contract asks.
InputFile::Buffer::int_type InputFile::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    const ssize_t n = ::read(fd.get(), data.data(), data.size());
    if (n > 0) {
      setg(data.data(), data.data(), data.data() + n);
      return traits_type::to_int_type(data[0]);
    }
    // A signal interrupted the read before any byte arrived, which is neither an end nor a
    // failure, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    // The stream sees end of file both here and at the true end; the stored error is what tells
    // the two apart.
    if (n < 0) error = std::error_code(errno, std::generic_category());
    return traits_type::eof();
  }
}

// Returns fewer bytes than asked for only at the end of the file or after a read error. With a
// buffer of, say, 4096 bytes holding 100, a request for 10000 copies those 100 and reads the other
// 9900 straight into the target.
std::streamsize InputFile::Buffer::xsgetn(char_type* into, std::streamsize count) {
  // What the buffer holds first; then a rest of at least a buffer's size is
  // read without the copy through the buffer, a smaller one through it.
  std::streamsize done = std::min<std::streamsize>(count, egptr() - gptr());
  if (done > 0) {
    std::memcpy(into, gptr(), static_cast<std::size_t>(done));
    gbump(static_cast<int>(done));
  }
  // On entering the loop either the request is met or the buffer is empty, so a direct read cannot
  // jump over bytes that are still held.
  while (done < count) {
    if (count - done < static_cast<std::streamsize>(data.size())) {
      if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
      const std::streamsize take = std::min<std::streamsize>(count - done, egptr() - gptr());
      std::memcpy(into + done, gptr(), static_cast<std::size_t>(take));
      gbump(static_cast<int>(take));
      done += take;
      continue;
    }
    const ssize_t n = ::read(fd.get(), into + done, static_cast<std::size_t>(count - done));
    if (n > 0) {
      // A read may deliver less than asked, so the loop goes on with the rest. The buffer stays
      // empty meanwhile, and the descriptor's offset is exactly the reader's position.
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = std::error_code(errno, std::generic_category());
    break;
  }
  return done;
}

InputFile::Buffer::pos_type InputFile::Buffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                       std::ios_base::openmode) {
  // The descriptor is ahead of the reader by the unread bytes. At offset 4096 with 96 unread the
  // reader stands at 4000; moving by 10 becomes -86 and ends at 4010.
  if (dir == std::ios_base::cur) off -= static_cast<off_type>(egptr() - gptr());
  const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
  const off_t at = ::lseek(fd.get(), static_cast<off_t>(off), whence);
  // A failed seek leaves the buffer as it was, so reading can go on from the old position.
  if (at < 0) return pos_type(off_type(-1));
  // The held bytes belong to the old position and are dropped. A plain tellg also comes through
  // here with an offset of 0, so frequent calls cost a refill each.
  setg(data.data(), data.data(), data.data());
  return pos_type(static_cast<off_type>(at));
}

InputFile::Buffer::pos_type InputFile::Buffer::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

namespace {

// The outcome of the path check, which the opening functions build on. The canonical paths are
// used for access and comparison, the caller's spelling only for messages.
struct CheckedPath {
  std::string root_text;  // as the caller gave it, for messages
  fs::path root;          // canonical
  fs::path file;          // canonical, inside root
};

// The canonical file must lie inside the canonical root and be a regular file.
helper::Result<CheckedPath> check_in_root(const fs::path& root, std::string_view file_name) {
  // An absolute file name replaces the root in this join. It is the inside() test below that holds
  // such a name, or one with \"..\", to the root.
  const fs::path joined = root / fs::path(file_name);
  std::error_code ec;
  // Resolves links and \"..\" and requires the file to exist, so a missing file already ends here
  // with an IoError that names the joined path.
  fs::path file = fs::canonical(joined, ec);
  if (ec) {
    return std::unexpected(
        Report::from(IoError{ec}).context(fmt::format("Failed to canonicalize `{}`", path_text(joined))));
  }
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(Report::from(IoError{ec}));
  // Tested before the file's type, so a folder outside the root is reported as a non-local path
  // and not as an invalid file.
  if (!inside(canonical_root, file)) return fail(parser_error::NonLocalPath{path_text(root), path_text(file)});

  const auto status = fs::status(file, ec);
  // The file was found a moment ago; this catches one that has vanished since or whose status
  // cannot be read.
  if (ec || !fs::exists(status)) return invalid_file(file, "not found");
  if (!fs::is_regular_file(status)) return invalid_file(file, "is no file!");
  return CheckedPath{path_text(root), std::move(canonical_root), std::move(file)};
}

// The checked file opened without following links, blocking again.
helper::Result<Fd> open_checked(const CheckedPath& checked) {
  auto fd = open_beneath(checked.root, checked.file);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  // The type is asked of the descriptor, not of the path, as the name may have come to mean
  // something else since check_in_root().
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return invalid_file(checked.file, "is no file!");
  // The flags are read first so that only O_NONBLOCK is cleared and the others are written back
  // unchanged.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return os_error(errno);
  return std::move(*fd);
}

// A file beside the main one, looked at in the pinned folder without
// following a link; a link is followed by name and its target checked.
// Returns whether it exists.
helper::Result<bool> check_companion(const CheckedPath& checked, int folder, const std::string& name) {
  const fs::path path = checked.file.parent_path() / name;
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW the status would describe the target and the link branch below
  // could not be reached. Only ENOENT means absent; other errors, such as denied access, end the
  // check.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return os_error(errno);
  }
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (ec) return invalid_file(path, "is a link leading nowhere");
    // The target may sit in another folder, as long as it is within the root.
    if (!inside(checked.root, target)) return fail(parser_error::NonLocalPath{checked.root_text, path_text(target)});
    // status() sets ec while the left operand is evaluated, so testing ec afterwards sees its
    // result.
    if (!fs::is_regular_file(fs::status(target, ec)) || ec) return invalid_file(target, "is no file!");
    return true;
  }
  if (!S_ISREG(st.st_mode)) return invalid_file(path, "is no file!");
  return true;
}

}  // namespace

// Checks, opens and wraps the file. release() gives the descriptor up to the InputFile, so it has
// one owner at a time.
helper::Result<std::unique_ptr<InputFile>> open_file_in_root(const fs::path& root, std::string_view file_name) {
  auto checked = check_in_root(root, file_name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto fd = open_checked(*checked);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return std::make_unique<InputFile>(fd->release(), std::move(checked->file));
}

// The path contains the number of this descriptor, so it is usable only while fd_ stays open; the
// three values have to travel together.
LibraryPath::LibraryPath(Fd fd, std::string path, fs::path canonical)
    : fd_(std::move(fd)), path_(std::move(path)), canonical_(std::move(canonical)) {}

// Replaces the descriptor path in a library's message with the real one. With descriptor 7 pinning
// the folder of /data/a/b.shp, \"/proc/self/fd/7/b.shx\" becomes \"/data/a/b.shx\".
std::string LibraryPath::as_user_knows_it(std::string text) const {
  // A pinned folder is handed as "/proc/self/fd/N/name": its companions
  // appear under the same folder prefix.
  const bool pinned_folder = path_ != fmt::format("/proc/self/fd/{}", fd_.get());
  // In the folder case the slash ends the number, so 7 cannot match the start of 71; without the
  // slash the digit test below is needed.
  const std::string handed = pinned_folder ? fmt::format("/proc/self/fd/{}/", fd_.get()) : path_;
  const std::string shown = pinned_folder ? path_text(canonical_.parent_path()) + "/" : path_text(canonical_);
  for (std::size_t at = text.find(handed); at != std::string::npos; at = text.find(handed, at)) {
    const std::size_t end = at + handed.size();
    // "/proc/self/fd/2" is no name of "/proc/self/fd/26".
    if (!pinned_folder && end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
      at = end;
      continue;
    }
    text.replace(at, handed.size(), shown);
    // The search goes on behind the inserted text, so a replacement is not itself searched and the
    // loop comes to an end.
    at += shown.size();
  }
  return text;
}

// The library gets a name for the open descriptor instead of the original path, so it is led to
// the file that was checked even if the path is changed meanwhile.
helper::Result<LibraryPath> open_for_library(const fs::path& root, std::string_view file_name) {
  auto checked = check_in_root(root, file_name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto fd = open_checked(*checked);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Built before the descriptor is moved into the result, as its number is needed here.
  std::string path = fmt::format("/proc/self/fd/{}", fd->get());
  return LibraryPath(std::move(*fd), std::move(path), std::move(checked->file));
}

// Keeps the folder open rather than the file, so that the library can reach the companions beside
// it under the same prefix. The main file and the existing companions are checked before the path
// is handed out.
helper::Result<LibraryPath> open_with_companions_for_library(const fs::path& root, std::string_view file_name,
                                                             std::span<const std::string_view> companion_extensions,
                                                             std::span<const std::string_view> companion_suffixes) {
  auto checked = check_in_root(root, file_name);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const fs::path folder_path = checked->file.parent_path();
  // These flags replace the default ones for the last component: it has to be a folder here, and a
  // readable handle is wanted instead of a mere path handle.
  auto folder = open_beneath(checked->root, folder_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!folder) return std::unexpected(std::move(folder.error()));

  // From here on names are looked up in the pinned folder only.
  const std::string name = checked->file.filename().native();
  struct stat st {};
  // Unlike a companion, the main file may not be missing. A link is not followed and fails the
  // regular file test, since a canonical path should not end in one.
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return invalid_file(checked->file, "is no file!");
  const std::string stem = checked->file.stem().native();
  for (const std::string_view extension : companion_extensions) {
    // The stem has no dot, so the extension must bring it: \"roads.shp\" with \".shx\" looks for
    // \"roads.shx\" and \"roads.SHX\". Mixed case is not tried.
    const std::string lower = stem + helper::to_ascii_lower(extension);
    const std::string upper = stem + helper::to_ascii_upper(extension);
    for (const std::string& companion : {lower, upper}) {
      // An extension equal to the main file's own leads back to that file, which was checked
      // above.
      if (companion == name) continue;
      auto present = check_companion(*checked, folder->get(), companion);
      // Whether the companion exists is not asked further: an absent one is fine, and only a
      // failed check ends the call.
      if (!present) return std::unexpected(std::move(present.error()));
      // An extension without letters has the same spelling twice and needs one look only.
      if (lower == upper) break;
    }
  }
  for (const std::string_view suffix : companion_suffixes) {
    // Suffixes follow the full name, extension included: \"a.gpkg\" and \"-wal\" give
    // \"a.gpkg-wal\".
    auto present = check_companion(*checked, folder->get(), name + std::string(suffix));
    if (!present) return std::unexpected(std::move(present.error()));
  }
  std::string path = fmt::format("/proc/self/fd/{}/{}", folder->get(), name);
  return LibraryPath(std::move(*folder), std::move(path), std::move(checked->file));
}

namespace detail {
// Hands out a raw descriptor that the caller must close. It is still non-blocking, since only
// open_checked() clears that flag.
helper::Result<int> open_beneath_without_links(const fs::path& root, const fs::path& file) {
  auto fd = open_beneath(root, file);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return fd->release();
}
}  // namespace detail

geometry::PropertyType to_property_type(ParsedPropertyType type) {
  using P = geometry::PropertyType;
  switch (type) {
    case ParsedPropertyType::Int64: return P::Int64;
    case ParsedPropertyType::Float32: return P::Float32;
    case ParsedPropertyType::Float64: return P::Float64;
    case ParsedPropertyType::Bool: return P::Bool;
    case ParsedPropertyType::String: return P::String;
    case ParsedPropertyType::VecInt64: return P::VecInt64;
    case ParsedPropertyType::VecFloat32: return P::VecFloat32;
    case ParsedPropertyType::VecFloat64: return P::VecFloat64;
    case ParsedPropertyType::VecBool: return P::VecBool;
    case ParsedPropertyType::Timestamp: return P::Timestamp;
  }
  // Reached only by a value that is no enumerator.
  return P::Int64;
}

helper::Result<geometry::BufferedProperty> resolve_crossparse_property(const CrossParseRequest& request,
                                                                       std::string_view name,
                                                                       ParsedPropertyType native) {
  using T = ParsedPropertyType;
  const T requested = request.requested_type;
  // A type may be read as itself. Beyond that, integers may become either float, Float32 may
  // become Int64 or Float64, and String may become Timestamp. Float64 goes to Int64 but not to
  // Float32, and vector types are not converted.
  const bool allowed = native == requested ||
                       (native == T::Int64 && (requested == T::Float32 || requested == T::Float64)) ||
                       (native == T::Float32 && (requested == T::Int64 || requested == T::Float64)) ||
                       (native == T::Float64 && requested == T::Int64) ||
                       (native == T::String && requested == T::Timestamp);
  if (!allowed) {
    return fail(parser_error::IncompatibleProperties{
        fmt::format("Trying to parse a native {} property as {}. This is not permitted.",
                    parsed_property_type_name(native), parsed_property_type_name(requested))});
  }
  // The caller is expected to have picked the request by name; a mismatch is reported and not
  // silently turned into a column of the wrong name.
  if (name != request.prop_name_in_file) {
    return fail(parser_error::IncompatibleProperties{
        fmt::format("Property names in crossparser do not match ({} vs {})", name, request.prop_name_in_file)});
  }
  return geometry::BufferedProperty::create(to_property_type(requested), name);
}

helper::Result<geometry::BufferedProperty> column_for_file_property(const IsatisFieldDescription& field,
                                                                    std::span<const CrossParseRequest> requests) {
  if (!field.name) {
    geometry::detail::broken_expectation("Isatis field without a name reached the column choice");
  }
  const std::string& name = *field.name;
  // The first request with this name decides; later ones for the same name have no effect.
  const auto request = std::find_if(requests.begin(), requests.end(),
                                    [&](const CrossParseRequest& r) { return r.prop_name_in_file == name; });
  if (request != requests.end()) {
    // Both settings must be present before either is looked at, and Alpha outranks the number
    // format. Numeric with Integer gives Int64; whatever is left stays Float32.
    ParsedPropertyType native = ParsedPropertyType::Float32;
    if (field.value_type != IsatisValueType::Unset && field.number_format != IsatisNumberFormat::Unset) {
      if (field.value_type == IsatisValueType::Alpha) native = ParsedPropertyType::String;
      else if (field.number_format == IsatisNumberFormat::Integer) native = ParsedPropertyType::Int64;
    }
    return resolve_crossparse_property(*request, name, native);
  }
  using P = geometry::PropertyType;
  // Without a request the wider Float64 is the fallback, and Int64 is taken only for fields marked
  // both Numeric and Integer.
  P type = P::Float64;
  if (field.value_type == IsatisValueType::Alpha) type = P::String;
  else if (field.value_type == IsatisValueType::Numeric && field.number_format == IsatisNumberFormat::Integer) {
    type = P::Int64;
  }
  return geometry::BufferedProperty::create(type, name);
}

}  // namespace oxa::parsers
