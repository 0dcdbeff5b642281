#pragma once
// geoh5 projects: the listing of the objects of a project as header entries,
// and the reader of one object as a point set, multi-line or triangulated
// surface with its attributes and properties.
#include <filesystem>
#include <string>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::geoh5 {

// Every object of the project whose kind fits `requested`; each entry's
// object path is the identifier the parser takes.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& folder,
                                                          const std::string& file_name, GeometryType requested);

class Geoh5Parser final : public SinkReader {
 public:
  // The object identifier, "/GEOSCIENCE/Groups/<group ID>/Objects/<object ID>".
  explicit Geoh5Parser(std::string object_path) : object_path_(std::move(object_path)) {}
  // From `subfeature_id`: "No object selected for parsing of Geoh5 archive."
  // when it is absent.
  static helper::Result<Geoh5Parser> from_options(const FileParsingOptions& options);

  const std::string& object_path() const { return object_path_; }

  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;

 private:
  std::string object_path_;
};

}  // namespace oxa::parsers::geoh5
