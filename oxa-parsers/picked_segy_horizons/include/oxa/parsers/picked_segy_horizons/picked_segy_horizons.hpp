#pragma once
// Picked SEG-Y horizons (format PICKED_SEGY_HORIZONS): a text list of picks,
// each a point with its two grid indices, joined into one triangulated
// surface where four picks make a complete grid cell. The spatial reference
// sits in the companion file "<pick file>.crsmeta.xml".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::picked_segy_horizons {

struct Pick {
  std::int64_t i{};
  std::int64_t j{};
  double x{};
  double y{};
  double z{};
  friend bool operator==(const Pick&, const Pick&) = default;
};

class PickedSegyHorizonsParser final : public SinkReader {
 public:
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

// Nothing for a comment line (first character '#'), else the pick of the
// first five white-space separated fields: x, y, z, i, j.
helper::Result<std::optional<Pick>> parse_pick_line(std::string_view line);

// One entry: the pick file as a TIN with the spatial reference of its
// companion file, when that holds one.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          std::string_view file_name, GeometryType requested);

}  // namespace oxa::parsers::picked_segy_horizons
