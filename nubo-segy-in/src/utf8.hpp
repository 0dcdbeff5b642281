#pragma once
// UTF-8 checks with the fault positions our error texts report.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nubo::segy::detail {

struct Utf8Fault {
  std::size_t valid_up_to{};
  std::optional<std::uint8_t> error_len;  // absent: the input ends inside a sequence
};

// The first fault of `bytes`, or nothing when it is all valid UTF-8.
std::optional<Utf8Fault> utf8_fault(std::span<const std::uint8_t> bytes);
// The text with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace nubo::segy::detail
