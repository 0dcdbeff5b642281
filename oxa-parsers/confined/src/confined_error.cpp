/*
 * Words the confined reader's errors for people. to_string() picks a sentence by the kind of error
 * held and has the two describe functions write limits in the largest unit that divides them
 * exactly, so no figure is rounded.
 */
#include "oxa/parsers/confined/confined_error.hpp"

#include <string.h>

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace oxa::parsers::confined {

std::string ConfinedError::to_string() const {
  namespace e = confined_error;
  // The last branch takes whatever kind is left and needs its name and value, so a new kind
  // without those members fails to compile until it gets a branch here.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, e::MemoryLimit>) {
          switch (v.source) {
            case MemorySource::Machine:
              return fmt::format("The reader stopped: the memory limit of {}, the machine's memory, was reached",
                                 describe_bytes(v.bytes));
            case MemorySource::Inherited:
              return fmt::format(
                  "The reader stopped: the memory limit of {}, the address-space limit the program inherited, was "
                  "reached",
                  describe_bytes(v.bytes));
            case MemorySource::Setting: break;
          }
          return fmt::format("The reader stopped: the memory limit of {} was reached", describe_bytes(v.bytes));
        }
        else if constexpr (std::is_same_v<V, e::TimeLimit>)
          return fmt::format("The reader stopped: the time limit of {} without progress was reached",
                             describe_duration(v.limit));
        else if constexpr (std::is_same_v<V, e::Signal>) {
          // Both calls return null for a number without a name: 9 gives "SIGKILL (Killed)", while
          // the real-time signal 40 gives "SIG40 (unknown)".
          const char* name = sigabbrev_np(v.number);
          const char* text = sigdescr_np(v.number);
          return fmt::format("The reader stopped: signal SIG{} ({})", name ? name : std::to_string(v.number).c_str(),
                             text ? text : "unknown");
        } else if constexpr (std::is_same_v<V, e::ExitStatus>)
          return fmt::format("The reader stopped with exit status {}", v.status);
        else if constexpr (std::is_same_v<V, e::DamagedOutput>)
          return fmt::format("The reader's output is damaged: {}", v.what);
        else if constexpr (std::is_same_v<V, e::NotStarted>)
          return fmt::format("The reader program \"{}\" could not be started: {}", v.program, v.reason);
        else if constexpr (std::is_same_v<V, e::ProgramNotFound>)
          return "The reader program oxa-tarnwell-reader was found neither beside the program nor in the build tree";
        else if constexpr (std::is_same_v<V, e::CannotConfine>)
          return fmt::format("The reader cannot confine its folder: {}", v.reason);
        else if constexpr (std::is_same_v<V, e::FileChanged>)
          return fmt::format("The file \"{}\" changed while it was read", v.file);
        else
          return fmt::format("The setting {} cannot be read: \"{}\"", v.name, v.value);
      },
      value_);
}

// Divides by 1024 while nothing is lost: 1610612736 becomes 1572864 KiB, then 1536 MiB, and stops
// there, as 1536 is no multiple of 1024. 5000 stays "5000 bytes", and zero is "0 bytes".
std::string describe_bytes(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 5> units{"bytes", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // The first test ends the climb at TiB, so 2048 TiB keeps that unit.
  while (unit + 1 < units.size() && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{} {}", bytes, units[unit]);
}

// The largest unit is tried first: 120000 ms is "2 min", 90000 ms is "90 s" and 1500 ms stays
// "1500 ms". Zero divides evenly and reads "0 min".
std::string describe_duration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 60000 == 0) return fmt::format("{} min", ms / 60000);
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}
}  // namespace oxa::parsers::confined
