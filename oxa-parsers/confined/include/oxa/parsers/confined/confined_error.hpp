#pragma once
// How a confined read fails on the program's side: the process's end, its
// output, its start and the settings, each with its fixed text.
#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace oxa::parsers::confined {

// What set the reader's memory ceiling, for the text that names it.
enum class MemorySource : std::uint8_t {
  Setting,    // OXA_READER_MEMORY_LIMIT, or its default
  Machine,    // the machine's memory, below the default
  Inherited,  // the hard address-space limit the program inherited, below both
};

// "2 GiB", "1536 MiB", "100 bytes".
std::string describe_bytes(std::uint64_t bytes);
// "10 min", "90 s", "250 ms".
std::string describe_duration(std::chrono::milliseconds duration);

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

}  // namespace oxa::parsers::confined
