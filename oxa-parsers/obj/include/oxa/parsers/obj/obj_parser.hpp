#pragma once
// The OBJ reader (format OBJ): every model of a Wavefront OBJ file, or the
// ones of one name, as TIN parts of one geometry, turned into the target's
// axis convention, with the texture coordinates as the columns tex_u and
// tex_v. Material libraries are looked up beside the OBJ file, inside the
// root folder.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "obj_loader/obj_loader.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers {

class ObjParser final : public SinkReader {
 public:
  // Only the models of this name; absent: every model.
  std::optional<std::string> model_name;
  // Added to every vertex after the axis change.
  std::array<double, 3> shift{0.0, 0.0, 0.0};
  // The axis that points up in the file, and the handedness of its axes.
  UpAxis up_axis{UpAxis::Z};
  CoordinateOrientation coordinate_orientation{CoordinateOrientation::RightHanded};

  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

namespace obj {

// One entry per model of the file, with its material's colour and the
// texture files that exist; empty unless `requested` is Tin or Undefined.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          std::string_view file_name, GeometryType requested);

// The options with which both the header and the parse load a file: models
// without name are named after the file name without its ".obj" endings.
obj_loader::ObjLoadOptions load_options(std::string_view file_name);

// Loads `file_name` inside `root`, fetching its material libraries beside
// it through the root-folder check. The outer error is the open's; the
// inner one the loader's.
helper::Result<std::expected<obj_loader::ObjLoad, obj_loader::ObjLoadError>> load_file(
    const std::filesystem::path& root, std::string_view file_name);

}  // namespace obj

}  // namespace oxa::parsers
