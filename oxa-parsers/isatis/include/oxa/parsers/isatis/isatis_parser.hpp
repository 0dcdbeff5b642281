#pragma once
// The Isatis grid reader (format ISATIS): one grid export, a header of '#'
// lines and one CSV row per grid node, as one voxet or, without a vertical
// axis, one elevation grid whose heights come from the field
// "elevation_data". Every other named field becomes a column.
#include <filesystem>
#include <string>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::isatis {

class IsatisParser final : public SinkReader {
 public:
  // Fields to read as another type than their own, by name.
  std::vector<CrossParseRequest> crossparse_properties;

  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

}  // namespace oxa::parsers::isatis
