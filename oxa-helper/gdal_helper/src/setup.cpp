/*
 * Unpacks a ZIP archive of PROJ support data into a directory and then points PROJ's search path,
 * the GDAL_DATA option and GDAL's error handler at what the caller asked for. The directory is
 * either the caller's or a fresh temporary one; a version file inside it, compared under an
 * exclusive lock, decides whether anything has to be unpacked. The process-wide GDAL settings are
 * touched only after the data is in place. Failures travel up as reports that gain a context
 * naming the step. The returned guard owns the temporary directory, so it must live as long as
 * PROJ needs the files; it is empty when the caller named the directory.
 */
#include "oxa/helper/gdal/setup.hpp"

#include <cpl_conv.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ogr_srs_api.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstdint>
#include <random>
#include <system_error>
#include <vector>

#include "oxa/helper/fd.hpp"
#include "oxa/helper/gdal/text.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::helper::gdal {
namespace {

namespace fs = std::filesystem;
namespace tracing = helper::tracing;

// An operating-system failure, shown as "<text> (os error <number>)".
struct OsError {
  std::error_code code;
};
std::string display(const OsError& e) { return fmt::format("{} (os error {})", e.code.message(), e.code.value()); }

// A failure of the ZIP reader, in its own words.
struct ZipError {
  std::string text;
};
std::string display(const ZipError& e) { return e.text; }

// The number has to be an errno value, since the system category supplies its text. Callers pass
// errno before making any other call that could change it.
Report os_error(int number) { return Report::from(OsError{std::error_code(number, std::system_category())}); }
Report os_error(std::error_code code) { return Report::from(OsError{code}); }

std::string shown(const fs::path& path) { return lossy_utf8(path.native()); }

Report nul_byte_error(std::size_t position) {
  return Report::msg(fmt::format("nul byte found in provided data at position: {}", position));
}

// Writes all bytes; 0 or the error number.
int write_all(int fd, const char* data, std::size_t size) {
  // One write may take fewer bytes than asked for. Of 10000 bytes with 4096 accepted, the next
  // round starts 4096 further on with 5904 left.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal arrived before any byte was written, so data and size still describe the rest and
      // the same call is repeated.
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= std::size_t(n);
  }
  return 0;
}

// An entry name is used only as one plain file name inside the data
// directory: no separators, no "." or "..", nothing that leads elsewhere.
bool is_plain_file_name(std::string_view name) {
  // The name "a/b" fails on its slash and ".." on the comparison, while "..a" passes as an
  // ordinary name. The empty name is refused because joining it to the directory would name the
  // directory itself.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Owns a read-only libzip handle over bytes it does not copy, so those bytes must outlive the
// object. Moving leaves null behind, which keeps the handle from being discarded twice.
class ZipArchive {
 public:
  static Result<ZipArchive> open(std::span<const std::byte> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The zero tells libzip not to free the buffer; it stays the caller's.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    // ZIP_CHECKCONS makes opening fail when the archive's headers contradict each other, so that
    // is found before any entry is written.
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (!archive) {
      // The archive takes over the source only when opening succeeds; after a failure the source
      // must still be freed here.
      if (source) zip_source_free(source);
      // The text belongs to the error object, so it is copied into the report before
      // zip_error_fini releases it.
      Report report = Report::from(ZipError{zip_error_strerror(&error)});
      zip_error_fini(&error);
      return std::unexpected(std::move(report));
    }
    zip_error_fini(&error);
    return ZipArchive(archive);
  }
  ZipArchive(ZipArchive&& other) noexcept : archive_(std::exchange(other.archive_, nullptr)) {}
  ZipArchive& operator=(ZipArchive&&) = delete;
  ~ZipArchive() {
    // Discarding closes the handle without trying to write anything back, and releases the source
    // with it.
    if (archive_) zip_discard(archive_);
  }
  zip_t* get() const { return archive_; }

 private:
  explicit ZipArchive(zip_t* archive) : archive_(archive) {}
  zip_t* archive_;
};

class ZipEntry {
 public:
  // Accepts null, the result of a failed zip_fopen. The caller tests get() and the destructor then
  // has nothing to close.
  explicit ZipEntry(zip_file_t* file) : file_(file) {}
  ZipEntry(const ZipEntry&) = delete;
  ZipEntry& operator=(const ZipEntry&) = delete;
  ~ZipEntry() {
    if (file_) zip_fclose(file_);
  }
  zip_file_t* get() const { return file_; }

 private:
  zip_file_t* file_;
};

constexpr std::size_t kWriteBufferSize = 8192;

// Writes one entry into `output`, streamed through one buffer.
Result<void> extract_entry(zip_t* archive, const std::string& name, const fs::path& output,
                           std::array<char, kWriteBufferSize>& buffer) {
  auto write_failure = [&](Report cause) {
    return std::unexpected(std::move(cause).context(fmt::format("Couldn't write file {} in `setup_gdal`", shown(output))));
  };
  // An existing file of that name is emptied and rewritten; the mode 0600 counts only for a file
  // created here.
  Fd file(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    // The object of a member call is evaluated before its arguments, so errno is read before the
    // formatting can disturb it.
    return std::unexpected(
        os_error(errno).context(fmt::format("Couldn't create file {} in `setup_gdal`", shown(output))));
  }
  // The raw flag matches the one used when the name was listed, so the bytes are compared without
  // any change of encoding.
  ZipEntry entry(zip_fopen(archive, name.c_str(), ZIP_FL_ENC_RAW));
  if (!entry.get()) {
    return std::unexpected(Report::from(ZipError{zip_strerror(archive)})
                               .context(fmt::format("Failed to extract `{}` from zip in `setup_gdal`", lossy_utf8(name))));
  }
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    // A damaged entry also ends here: libzip checks the entry's checksum as the data is read and
    // reports a mismatch as a read error.
    if (n < 0) return write_failure(Report::from(ZipError{zip_file_strerror(entry.get())}));
    if (n == 0) break;
    if (const int err = write_all(file.get(), buffer.data(), std::size_t(n)); err != 0) {
      return write_failure(os_error(err));
    }
    written += std::uint64_t(n);
  }
  // Closing may be the first call to report a delayed write error, so it is done explicitly here
  // instead of being left to the destructor.
  if (const int err = file.close(); err != 0) return write_failure(os_error(err));
  // The tests split this text at the arrow to learn which files were unpacked, so its form matters
  // to them.
  tracing::event_with(tracing::Level::Debug, kGdalHelperTarget,
                      [&] { return fmt::format("{} -> {}", shown(output), written); });
  return {};
}

Result<void> unpack(std::span<const std::byte> bytes, const fs::path& dir) {
  auto archive = ZipArchive::open(bytes);
  // Passed on without a context, so the caller sees the ZIP reader's own words as the message.
  if (!archive) return std::unexpected(std::move(archive.error()));
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  std::array<char, kWriteBufferSize> buffer;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(archive->get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (!raw) return std::unexpected(Report::from(ZipError{zip_strerror(archive->get())}));
    const std::string name(raw);
    // Our own archive, yet a name is joined to the directory only when it
    // cannot lead out of it.
    if (!is_plain_file_name(name)) {
      return std::unexpected(Report::msg("the entry name is not a plain file name")
                                 .context(fmt::format("Failed to extract `{}` from zip in `setup_gdal`", lossy_utf8(name))));
    }
    // The first failure ends the loop. Files written before it stay in the directory, and the
    // unchanged version file makes the next call unpack them again.
    if (auto done = extract_entry(archive->get(), name, dir / name, buffer); !done) return done;
  }
  return {};
}

// Steps under the version file's lock: unpack unless the data is current.
Result<void> ensure_unpacked(const ProjData& data, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // Asking about a missing path can leave an error code behind, which must not be taken for a
    // failure of the next step.
    ec.clear();
    fs::create_directories(dir, ec);
    // create_directories says nothing when the path exists as something else.
    if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec) {
      return std::unexpected(
          os_error(ec).context(fmt::format("Couldn't create the directory {} in `setup_gdal`", shown(dir))));
    }
  }
  const fs::path version_path = dir / std::string(kVersionFileName);
  const std::string at = shown(version_path);

  // Opened without truncation, because the old text must survive to be compared. A file created
  // here is empty, which differs from any non-empty version and so leads to unpacking. The one
  // descriptor serves for the lock, the reading and the rewriting.
  Fd version(::open(version_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (version.get() < 0) {
    return std::unexpected(os_error(errno).context(fmt::format("Couldn't open the version file at {} in `setup_gdal`", at)));
  }
  // Another process unpacking into the same directory holds this lock until
  // it has written the version; waiting here means finding its data current.
  while (::flock(version.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return std::unexpected(
          os_error(errno).context(fmt::format("Couldn't lock the version file at {} in `setup_gdal`", at)));
    }
  }

  std::string text;
  std::array<char, 256> chunk;
  for (;;) {
    const ssize_t n = ::read(version.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          os_error(errno).context(fmt::format("Couldn't read the version file at {} in `setup_gdal`", at)));
    }
    if (n == 0) break;
    text.append(chunk.data(), std::size_t(n));
  }
  if (!is_valid_utf8(text)) {
    return std::unexpected(Report::msg("stream did not contain valid UTF-8")
                               .context(fmt::format("Couldn't read the version file at {} in `setup_gdal`", at)));
  }
  // The whole text must match; even a trailing newline counts as another version.
  if (text == data.version) return {};  // closing the file releases the lock

  // The version is rewritten only after every entry has been extracted, so an interrupted or
  // failed unpacking is never mistaken for current data.
  if (auto done = unpack(data.archive, dir); !done) return done;

  // Reading left the offset at the end of the old text. Writing from there after the truncation
  // would put a run of zero bytes in front of the version.
  if (::lseek(version.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(os_error(errno).context(
        fmt::format("Couldn't seek to the beginning of the version file at {} in `setup_gdal`", at)));
  }
  // Without this, a longer old text would keep its tail: 12 new bytes over 16 old ones would leave
  // 4 behind.
  if (::ftruncate(version.get(), 0) != 0) {
    return std::unexpected(
        os_error(errno).context(fmt::format("Couldn't truncate the version file at {} in `setup_gdal`", at)));
  }
  if (const int err = write_all(version.get(), data.version.data(), data.version.size()); err != 0) {
    return std::unexpected(
        os_error(err).context(fmt::format("Couldn't write the version file at {} in `setup_gdal`", at)));
  }
  return {};
}

}  // namespace

// Appends six random characters to the prefix and lets mkdir decide whether the name is free, so
// there is no gap between a check and the creation. Only a taken name leads to another try, at
// most 100 in all.
Result<TempDirGuard> TempDirGuard::create(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(os_error(ec));
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // Both bounds are included, hence the last index, 61 for the 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  constexpr int kAttempts = 100;
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
    fs::path path = base / name;
    if (::mkdir(path.c_str(), 0700) == 0) return TempDirGuard(std::move(path));
    last_error = errno;
    // A missing or unusable base directory would fail the same way under any other name.
    if (last_error != EEXIST) break;
  }
  return std::unexpected(os_error(last_error));
}

// The exchange sets the source's path to empty, which a plain move does not promise. Empty is the
// mark for "nothing to remove", so the source's destructor leaves the directory alone.
TempDirGuard::TempDirGuard(TempDirGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDirGuard& TempDirGuard::operator=(TempDirGuard&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first, since its path is about to be overwritten.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDirGuard::~TempDirGuard() { remove(); }

// Errors are dropped because this runs in the destructor. Clearing the path turns a second call
// into a no-op.
void TempDirGuard::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  path_.clear();
}

Result<std::optional<TempDirGuard>> setup_gdal(std::optional<std::string> additional_proj_path,
                                               std::optional<std::string> gdal_data_path,
                                               std::optional<fs::path> target_dir) {
  return setup_gdal_with(ProjData{proj_data_archive(), gdal_data_version()}, std::move(additional_proj_path),
                         std::move(gdal_data_path), std::move(target_dir));
}

Result<std::optional<TempDirGuard>> setup_gdal_with(ProjData data, std::optional<std::string> additional_proj_path,
                                                    std::optional<std::string> gdal_data_path,
                                                    std::optional<fs::path> target_dir) {
  std::optional<TempDirGuard> guard;
  fs::path dir;
  if (target_dir) {
    // The system calls would silently stop at a zero byte and act on
    // another directory; refuse before touching anything.
    if (const auto nul = target_dir->native().find('\0'); nul != std::string::npos) {
      return std::unexpected(nul_byte_error(nul));
    }
    dir = *target_dir;
  } else {
    auto made = TempDirGuard::create(kTempDirPrefix);
    if (!made) {
      return std::unexpected(std::move(made.error()).context("Failed to create temporary target directory for proj data"));
    }
    guard.emplace(std::move(*made));
    dir = guard->path();
  }
  tracing::event_with(tracing::Level::Debug, kGdalHelperTarget, [] { return std::string("Setup gdal"); },
                      {{"dir", shown(dir)}});

  // On failure `guard` goes out of scope here and takes a temporary directory with it.
  if (auto ready = ensure_unpacked(data, dir); !ready) return std::unexpected(std::move(ready.error()));

  const std::string& dir_text = dir.native();
  if (!is_valid_utf8(dir_text)) return std::unexpected(Report::msg("Invalid path encoding"));
  if (const auto nul = dir_text.find('\0'); nul != std::string::npos) return std::unexpected(nul_byte_error(nul));
  if (additional_proj_path && additional_proj_path->find('\0') != std::string::npos) {
    return std::unexpected(Report::msg("path mustn't contain a nul byte"));
  }
  // The unpacked directory comes first, so it is searched before the additional one; the list ends
  // with a null pointer, as in {dir, "/more/proj", null}. The pointers refer to strings that live
  // until this function returns.
  std::vector<const char*> search_paths{dir_text.c_str()};
  if (additional_proj_path) search_paths.push_back(additional_proj_path->c_str());
  search_paths.push_back(nullptr);
  OSRSetPROJSearchPaths(search_paths.data());

  // Without a value the option is not touched and keeps whatever was set before.
  if (gdal_data_path) {
    if (gdal_data_path->find('\0') != std::string::npos) {
      return std::unexpected(Report::msg("path mustn't contain a nul byte"));
    }
    CPLSetConfigOption("GDAL_DATA", gdal_data_path->c_str());
  }
  CPLSetErrorHandler(gdal_message_handler);
  return guard;
}

// Turns one GDAL message into one tracing event. Warnings, failures and fatal errors also carry a
// "desktop" field, placed before the error code.
void gdal_message_handler(CPLErr error_class, CPLErrorNum error_number, const char* message) {
  using tracing::Level;
  struct Form {
    Level level;
    const char* prefix;
    bool desktop;
  };
  Form form{Level::Trace, "GDAL Note: ", false};
  // Switching on the integer lets values outside the enumeration, such as 9, fall through to the
  // trace-level note along with CE_None.
  switch (int(error_class)) {
    case CE_Debug: form = {Level::Debug, "GDAL Debug: ", false}; break;
    case CE_Warning: form = {Level::Warn, "GDAL Warning: ", true}; break;
    case CE_Failure: form = {Level::Error, "GDAL Error: ", true}; break;
    case CE_Fatal: form = {Level::Error, "GDAL Fatal: ", true}; break;
    default: break;
  }
  if (!tracing::enabled(form.level, kGdalHelperTarget)) return;
  std::vector<tracing::Field> fields;
  if (form.desktop) fields.push_back({"desktop", "true"});
  fields.push_back({"error_code", fmt::format("{}", int(error_number))});
  // The conversion makes a null message an empty text and replaces bytes that are not UTF-8.
  tracing::emit(form.level, kGdalHelperTarget, form.prefix + lossy_utf8(message), std::move(fields));
}

}  // namespace oxa::helper::gdal
