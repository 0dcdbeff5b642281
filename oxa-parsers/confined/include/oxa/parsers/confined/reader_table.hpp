#pragma once
// The readers that run confined, built from their request: the reader
// program builds them here, and so do the tests and benchmarks that run the
// same reader in process beside it. Linked from oxa_parsers_confined_readers,
// which brings the RESQML, geoh5 and netCDF readers with it.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/confined/request.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::confined {

// The reader `request` names. "The reader program was asked for a reader it
// does not hold." for a format that is not read confined.
helper::Result<std::unique_ptr<SinkReader>> build_reader(const ReaderRequest& request);

// The header listing of `file` by `request`'s format, of the geometry type
// its options ask for. "The reader program was asked for a header it does
// not read." for a format that is not read confined.
helper::Result<std::vector<FileHeaderEntry>> list_header(const ReaderRequest& request,
                                                         const std::filesystem::path& folder, const std::string& file);

}  // namespace oxa::parsers::confined
