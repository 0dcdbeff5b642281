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
#include "oxa/parsers/confined/request.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::confined {

inline constexpr std::uint64_t kDefaultMemoryLimit = std::uint64_t{16} << 30;
inline constexpr std::chrono::seconds kDefaultTimeLimit{600};

// What set the reader's memory ceiling, for the text that names it.
enum class MemorySource : std::uint8_t {
  Setting,    // OXA_READER_MEMORY_LIMIT, or its default
  Machine,    // the machine's memory, below the default
  Inherited,  // the hard address-space limit the program inherited, below both
};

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

// "2 GiB", "1536 MiB", "100 bytes".
std::string describe_bytes(std::uint64_t bytes);
// "10 min", "90 s", "250 ms".
std::string describe_duration(std::chrono::milliseconds duration);

// The ceiling a reader runs under: the setting (or the default, lowered to
// the machine's memory), lowered to the hard address-space limit this
// process inherited, which no process without CAP_SYS_RESOURCE can raise.
MemoryCeiling memory_ceiling(const ConfinementSettings& settings);
// The same choice from its three inputs, RLIM_INFINITY and 0 for a limit or
// a machine size that is not known.
MemoryCeiling choose_memory_ceiling(std::optional<std::uint64_t> setting, std::uint64_t machine_memory,
                                    std::uint64_t inherited_hard_limit);

namespace confined_error {
struct MemoryLimit {
  std::uint64_t bytes{};
  MemorySource source = MemorySource::Setting;
};
struct TimeLimit { std::chrono::milliseconds limit{}; };
struct Signal { int number{}; };
struct ExitStatus { int status{}; };
struct DamagedOutput { std::string what; };
struct NotStarted { std::string program; std::string reason; };
struct ProgramNotFound {};
struct CannotConfine { std::string reason; };
struct BadSetting { std::string name; std::string value; };
// A file whose runs the program reads itself is no longer the one the
// reader opened, or holds less than it did.
struct FileChanged { std::string file; };
}  // namespace confined_error

class ConfinedError {
 public:
  // In the order of their numbers (0 to 9).
  using Variant = std::variant<confined_error::MemoryLimit, confined_error::TimeLimit, confined_error::Signal,
                               confined_error::ExitStatus, confined_error::DamagedOutput, confined_error::NotStarted,
                               confined_error::ProgramNotFound, confined_error::CannotConfine,
                               confined_error::BadSetting, confined_error::FileChanged>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  ConfinedError(V v) : value_(std::move(v)) {}  // NOLINT: variants convert implicitly

  const Variant& value() const { return value_; }
  template <class V>
  const V* as() const { return std::get_if<V>(&value_); }

  // "The reader stopped: the memory limit of 2 GiB was reached", "The reader
  // stopped: signal SIGSEGV (Segmentation fault)" ...
  std::string to_string() const;

 private:
  Variant value_;
};

inline std::string display(const ConfinedError& e) { return e.to_string(); }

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

// The reader program's main: `serve`, the control socket on descriptor 3
// (how the program starts it; see serving.hpp). Each request (request.hpp)
// is read and answered in a process of its own, the pipe on descriptor 3;
// the reader's spans and events that the request's tracing filter lets
// through come back to the program. `after_confinement` runs once the
// process is confined, before the reader (tests make the reader misbehave
// there).
int run_reader_host(int argc, char** argv, void (*after_confinement)(const std::filesystem::path& root) = nullptr);

}  // namespace oxa::parsers::confined
