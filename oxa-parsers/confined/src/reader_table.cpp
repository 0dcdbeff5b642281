/*
 * Ties each file format to the code that reads it through one constant table, whose rows pair a
 * function that makes the reader with one that lists a file's header. build_reader and list_header
 * find the row by the request's format, call through it and hand back its result or error
 * unchanged. A format without a row becomes an error. Nothing is kept between calls, so neither
 * function depends on the other having run.
 */
#include "oxa/parsers/confined/reader_table.hpp"

#include <algorithm>
#include <array>

#include "oxa/parsers/geoh5/geoh5.hpp"
#include "oxa/parsers/netcdf/netcdf_parser.hpp"
#include "oxa/parsers/resqml/import/header.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"
#include "oxa/parsers/resqml/uuid.hpp"

namespace oxa::parsers::confined {
namespace {

using Built = helper::Result<std::unique_ptr<SinkReader>>;
using Listed = helper::Result<std::vector<FileHeaderEntry>>;

// Plain function pointers, so the lambdas in the rows can capture nothing: what a reader needs has
// to arrive through the options.
struct Row {
  FileFormat format;
  Built (*reader)(const ReaderOptions& options);
  Listed (*header)(const std::filesystem::path& folder, const std::string& file, GeometryType requested);
};

// Each format read confined: its reader and its header listing.
constexpr std::array<Row, 3> kRows{{
    {FileFormat::RESQML,
     [](const ReaderOptions& o) -> Built {
       // The options carry the id as text, so it is parsed here, and a malformed one gives an
       // error before any parser is made.
       auto uuid = resqml::parse_uuid(o.subfeature_id);
       if (!uuid) return std::unexpected(helper::Report::msg(uuid.error()));
       return std::make_unique<resqml::ResqmlParser>(o.geometry, *uuid);
     },
     [](const std::filesystem::path& folder, const std::string& file, GeometryType requested) -> Listed {
       return resqml::parse_header(folder, file, requested);
     }},
    {FileFormat::GEOH5,
     [](const ReaderOptions& o) -> Built { return std::make_unique<geoh5::Geoh5Parser>(o.subfeature_id); },
     [](const std::filesystem::path& folder, const std::string& file, GeometryType requested) -> Listed {
       return geoh5::parse_header(folder, file, requested);
     }},
    {FileFormat::NETCDF, [](const ReaderOptions&) -> Built { return std::make_unique<NetcdfParser>(); },
     [](const std::filesystem::path& folder, const std::string& file, GeometryType) -> Listed {
       return netcdf::parse_header(folder, file);
     }},
}};

// Null when no row has the format, so callers test it before use. Otherwise it points into kRows,
// which lasts as long as the program.
const Row* row_of(FileFormat format) {
  const auto* row = std::ranges::find(kRows, format, &Row::format);
  return row == kRows.end() ? nullptr : row;
}

}  // namespace

helper::Result<std::unique_ptr<SinkReader>> build_reader(const ReaderRequest& request) {
  const Row* row = row_of(request.format);
  if (!row) return std::unexpected(helper::Report::msg("The reader program was asked for a reader it does not hold."));
  return row->reader(request.options);
}

helper::Result<std::vector<FileHeaderEntry>> list_header(const ReaderRequest& request,
                                                         const std::filesystem::path& folder, const std::string& file) {
  const Row* row = row_of(request.format);
  if (!row) return std::unexpected(helper::Report::msg("The reader program was asked for a header it does not read."));
  return row->header(folder, file, request.options.geometry);
}

}  // namespace oxa::parsers::confined
