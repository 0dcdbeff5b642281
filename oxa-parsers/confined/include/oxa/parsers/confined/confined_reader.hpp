#pragma once
// The readers that rest on libhdf5 and netCDF-C (RESQML, geoh5, netCDF) run
// in a process of their own: it may read the root folder and the libraries
// it loads and nothing else (Landlock), opens no network connection, and
// stops at a memory ceiling and when it hands nothing back for too long. The
// geometry comes back over a pipe and is replayed into the caller's sink, so
// the upload and buffered forms are those of the in-process reader. The
// reader program is started once, as a server that forks one confined
// process per file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/confined/confined_error.hpp"
#include "oxa/parsers/confined/request.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::confined {

inline constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t{16} << 30;
inline constexpr std::chrono::seconds kDefaultTimeLimit{600};

struct MemoryCeiling {
  std::uint64_t bytes = kDefaultMemoryLimit;
  MemorySource source = MemorySource::Setting;
};

struct ConfinementSettings {
  // The reader's address space (RLIMIT_AS); nothing: the default, the lower
  // of kDefaultMemoryLimit and the machine's memory. Either way the hard
  // address-space limit the program inherited bounds it (`memory_ceiling`).
  std::optional<std::uint64_t> memory_limit;
  // The longest the reader may go without handing anything back.
  std::chrono::milliseconds time_limit = kDefaultTimeLimit;
  // The reader program; found by `find_reader_program` when empty.
  std::filesystem::path program;

  // The defaults, changed by OXA_READER_MEMORY_LIMIT (bytes, or with K, M,
  // G or T for binary units: "2G"), OXA_READER_TIME_LIMIT (seconds) and
  // OXA_READER_PROGRAM. A value that cannot be read is an error.
  static helper::Result<ConfinementSettings> from_environment();
};

// The ceiling a reader runs under: the setting (or the default, lowered to
// the machine's memory), lowered to the hard address-space limit this
// process inherited, which no process without CAP_SYS_RESOURCE can raise.
MemoryCeiling memory_ceiling(const ConfinementSettings& settings);
// The same choice from its three inputs, RLIM_INFINITY and 0 for a limit or
// a machine size that is not known.
MemoryCeiling choose_memory_ceiling(std::optional<std::uint64_t> setting, std::uint64_t machine_memory,
                                    std::uint64_t inherited_hard_limit);

// The reader program: OXA_READER_PROGRAM when set, else beside the running
// program, in its installed place (../libexec/oxa-tarnwell/) or in the build
// tree.
helper::Result<std::filesystem::path> find_reader_program(const ConfinementSettings& settings);

// Ends the reader servers once the reads they serve have ended; the next
// confined read starts one again. A server is started on the first confined
// read with a reader program and serves every later one.
void stop_reader_servers();

// Starts the reader server of `settings`' program now, so that the first
// confined read need not wait for its start; with `until_serving`, returns
// once it serves. A failure here is met again, and reported, by the first
// read.
helper::Result<void> start_reader_servers(const ConfinementSettings& settings, bool until_serving = false);

// Whether this kernel offers Landlock. When it does not, the first call says
// once (on standard error) that the reader cannot confine its folder.
bool folder_confinement_available();

// A SinkReader whose reader, the one `request` names, runs in the confined
// process; it never reads in this process.
class ConfinedReader final : public SinkReader {
 public:
  ConfinedReader(ReaderRequest request, ConfinementSettings settings)
      : request_(std::move(request)), settings_(std::move(settings)) {}

  const ReaderRequest& request() const { return request_; }
  const ConfinementSettings& settings() const { return settings_; }

  // A failure of the process names the file; the sink sees only complete
  // calls, so a failed parse leaves the upload to be abandoned as any other.
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;

 private:
  ReaderRequest request_;
  ConfinementSettings settings_;
};

// The header listing of a RESQML, geoh5 or netCDF file, read in the
// confined process.
helper::Result<std::vector<FileHeaderEntry>> confined_header(FileFormat format, const std::filesystem::path& root,
                                                             const std::string& file_name, GeometryType requested,
                                                             const ConfinementSettings& settings);

}  // namespace oxa::parsers::confined
