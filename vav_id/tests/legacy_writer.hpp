#pragma once
// Writes legacy VTK files for the reader's tests, in ASCII or BINARY and in
// the cell-list forms of versions 4.2 and 5.1, and gives with each file the
// document the reader must make of it.
#include <cstdint>
#include <string>
#include <vector>

#include "vav_id/model/document.hpp"

namespace vav_id::testing {

enum class Encoding { Ascii, Binary };

struct LegacyFormat {
  Encoding encoding;
  std::uint32_t major;  // 4 (count-prefixed cells) or 5 (offsets and connectivity)
  std::uint32_t minor;
};

struct Fixture {
  std::string name;
  std::string bytes;
  model::VtkDocument expected;
};

// One fixture per data-set kind, all written in `format`.
std::vector<Fixture> legacy_fixtures(LegacyFormat format);

}  // namespace vav_id::testing
