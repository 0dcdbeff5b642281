#pragma once
// What a command answers: a value, or the one error text the page shows.
#include <expected>
#include <string>

namespace tarnwell {

template <class T>
using CommandResult = std::expected<T, std::string>;

inline std::unexpected<std::string> command_error(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace tarnwell
