/*
 * Fills the confinement settings from environment variables. An unset or empty variable leaves the
 * default in place, and a memory or time limit that cannot be used is returned as a BadSetting
 * with the variable's name and text.
 */
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "oxa/parsers/confined/confined_reader.hpp"
#include "stop.hpp"

namespace oxa::parsers::confined {
namespace {

std::optional<std::uint64_t> parse_bytes(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  std::string_view unit(end, text.data() + text.size() - end);
  // Units count in powers of 1024: 2G, 2GB and 2GiB all give 2 << 30 = 2147483648. A lone B is not
  // stripped, so 5B is refused.
  if (unit.ends_with("iB")) unit.remove_suffix(2);
  else if (unit.ends_with("B") && unit.size() == 2) unit.remove_suffix(1);
  int shift = 0;
  if (unit.empty()) shift = 0;
  else if (unit == "K") shift = 10;
  else if (unit == "M") shift = 20;
  else if (unit == "G") shift = 30;
  else if (unit == "T") shift = 40;
  else return std::nullopt;
  // Compared before the shift so that no bits are lost: with T the largest value is 16777215.
  if (value == 0 || value > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return value << shift;
}

}  // namespace

helper::Result<ConfinementSettings> ConfinementSettings::from_environment() {
  ConfinementSettings s;
  if (const char* v = std::getenv("OXA_READER_MEMORY_LIMIT"); v && *v) {
    auto bytes = parse_bytes(v);
    if (!bytes) return std::unexpected(program_side::stop(confined_error::BadSetting{"OXA_READER_MEMORY_LIMIT", v}));
    s.memory_limit = *bytes;
  }
  if (const char* v = std::getenv("OXA_READER_TIME_LIMIT"); v && *v) {
    std::uint32_t seconds = 0;
    const std::string_view text(v);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The number must fill the whole text, so 90s is refused, and lie between 1 and 86400.
    if (ec != std::errc{} || end != text.data() + text.size() || seconds == 0 || seconds > 24 * 3600)
      return std::unexpected(program_side::stop(confined_error::BadSetting{"OXA_READER_TIME_LIMIT", v}));
    s.time_limit = std::chrono::seconds(seconds);
  }
  if (const char* v = std::getenv("OXA_READER_PROGRAM"); v && *v) s.program = v;
  return s;
}
}  // namespace oxa::parsers::confined
