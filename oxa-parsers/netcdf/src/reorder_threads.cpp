/*
 * Cuts a range at tile boundaries, starts threads for the leading pieces and runs the last on the
 * caller.
 */
#include "reorder_threads.hpp"

#include <system_error>
#include <thread>
#include <vector>

namespace oxa::parsers::netcdf::detail {

void in_parts(std::uint64_t begin, std::uint64_t end, std::uint64_t parts,
              const std::function<void(std::uint64_t, std::uint64_t)>& part) {
  const std::uint64_t w0 = begin;
  const std::uint64_t tiles = (end - begin + 15) / 16;
  std::vector<std::jthread> helpers;
  helpers.reserve(static_cast<std::size_t>(parts));
  for (std::uint64_t p = 1; p < parts; ++p) {
    // Rounds down to whole tiles: 0 to 100 in 3 parts has 7 tiles, cut at 32 and 64.
    const std::uint64_t until = w0 + tiles * p / parts * 16;
    try {
      helpers.emplace_back(part, begin, until);
    } catch (const std::system_error&) {
      part(begin, until);  // no thread to spare: done here
    }
    begin = until;
  }
  part(begin, end);
  // Destroying a jthread joins it, so this waits for every helper.
  helpers.clear();
}

}  // namespace oxa::parsers::netcdf::detail
