#pragma once
// The reader of a geological profile (format COMPOSITE_PROFILE_PARSER): a
// position-line file and any number of part files, each read by a reader of
// its own format, become one geometry. The parts are placed along the
// position line and come first, in reading order; the position line itself
// is the last part.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::profile_parser {

inline constexpr std::string_view kDefaultPositionLineSubfeatureKind = "Position Line";
inline constexpr double kDefaultGatingMargin = 0.05;

// One ready reader of a part file.
struct ProfileSubParser {
  std::string subfeature_kind;
  std::string file_name;
  std::unique_ptr<BufferedParser> parser;
  CoordinateSpace coordinate_space{CoordinateSpace::Paper2d};
};

class ProfileParser final : public SinkReader {
 public:
  // Defaults: ScaleWithMargin(0.05), "Position Line", exaggeration 1.0,
  // position-line index 0, no sub-parsers, no position-line reader.
  static ProfileParser create(std::string model_name);

  // `file_name` is the position-line file; every part file is opened by its
  // own reader relative to `root`.
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;

  ProfileGating gating = ProfileGating::scale_with_margin(kDefaultGatingMargin);
  std::string position_line_subfeature_kind{kDefaultPositionLineSubfeatureKind};
  std::string model_name;
  double exaggeration = 1.0;
  std::uint64_t position_line_idx = 0;
  std::vector<ProfileSubParser> sub_parsers;
  std::unique_ptr<BufferedParser> position_line_parser;
};

// The buffered construction of the parser factory, handed in by the caller:
// the factory lives above this library.
using BufferedParserFactory = std::function<helper::Result<std::unique_ptr<BufferedParser>>(
    FileFormat format, const FileParsingOptions& options, ZAxisKind z_axis)>;

// Sets a profile parser up from the options: fails with "No model name set"
// without `model_name`, and with "No parser setup for the position line kind
// `{}` found" when no setting has the position-line kind. The first setting of
// that kind gives the position-line reader; every setting of another kind, in
// order, a sub-parser. A reader the factory cannot build ends the set-up with
// the factory's error.
helper::Result<std::unique_ptr<ProfileParser>> make_profile_parser(const FileParsingOptions& options,
                                                                   ZAxisKind z_axis,
                                                                   const BufferedParserFactory& factory);

// Sets the attribute "m_subfeature_kind" of the list: the first such entry
// gets the new text in place, else the entry is appended.
void set_subfeature_kind_attribute(geometry::FeatureAttributeList& attributes, std::string kind);

}  // namespace oxa::parsers::profile_parser
