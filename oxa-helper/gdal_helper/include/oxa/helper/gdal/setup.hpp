#pragma once
// Start-up set-up of GDAL: PROJ's support data, unpacked from the archive the
// program carries, PROJ's search path, GDAL_DATA and GDAL's message handler.
//
// The program depends on no PROJ installation on the machine: proj.db, the
// init files and the grids it needs all come out of the embedded archive.
#include <cpl_error.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "oxa/helper/report.hpp"

namespace oxa::helper::gdal {

// The target of every log event of this module.
inline constexpr std::string_view kGdalHelperTarget = "oxa_helper::gdal_helper";
// Holds the data version once a data directory is completely unpacked.
inline constexpr std::string_view kVersionFileName = "oxa-version.txt";
// Start of the name of a data directory made in the system's temporary directory.
inline constexpr std::string_view kTempDirPrefix = "nubodata-";

// A directory made by this program in the system's temporary directory. It
// owns the directory: destroying the guard removes it with everything in it
// (a failure of that removal is ignored).
class TempDirGuard {
 public:
  // Makes `prefix` followed by six random ASCII letters or digits, mode 0700,
  // in the system's temporary directory (TMPDIR, else /tmp).
  static Result<TempDirGuard> create(std::string_view prefix);

  TempDirGuard(TempDirGuard&& other) noexcept;
  TempDirGuard& operator=(TempDirGuard&& other) noexcept;
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  ~TempDirGuard();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDirGuard(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();
  std::filesystem::path path_;
};

// The embedded ZIP archive of PROJ's support files (deflated, plain names).
std::span<const std::byte> proj_data_archive();
// The 12-character version of that archive's content, as the version file
// of an unpacked data directory holds it.
std::string_view gdal_data_version();

// An archive together with the version text that names its content.
struct ProjData {
  std::span<const std::byte> archive;
  std::string_view version;
};

// Sets GDAL up for this process, once, at start-up, before GDAL or PROJ is
// used on any other thread:
//  1. the data directory is `target_dir`, or else a fresh "nubodata-XXXXXX"
//     directory in the system's temporary directory;
//  2. under an exclusive lock on its "oxa-version.txt" (waiting for other
//     processes that share the directory), the archive is unpacked there
//     unless the version file already holds exactly the data version, which
//     is written only after every file;
//  3. PROJ's search paths become the data directory, then
//     `additional_proj_path` when given;
//  4. GDAL's option GDAL_DATA is set to `gdal_data_path` when given (left
//     alone otherwise);
//  5. `gdal_message_handler` replaces GDAL's default message handler.
// Returns the temporary directory's guard exactly when `target_dir` was
// absent; the caller keeps it as long as PROJ may read the data. On failure
// a temporary directory is already removed again; a `target_dir` keeps the
// files written so far and its old version text.
Result<std::optional<TempDirGuard>> setup_gdal(std::optional<std::string> additional_proj_path = std::nullopt,
                                               std::optional<std::string> gdal_data_path = std::nullopt,
                                               std::optional<std::filesystem::path> target_dir = std::nullopt);

// The same with another archive and version; for tests.
Result<std::optional<TempDirGuard>> setup_gdal_with(ProjData data, std::optional<std::string> additional_proj_path,
                                                    std::optional<std::string> gdal_data_path,
                                                    std::optional<std::filesystem::path> target_dir);

// GDAL's process-wide message handler: each message becomes one log event
// with target "oxa_helper::gdal_helper". It only logs and keeps no state.
void gdal_message_handler(CPLErr error_class, CPLErrorNum error_number, const char* message);

}  // namespace oxa::helper::gdal
