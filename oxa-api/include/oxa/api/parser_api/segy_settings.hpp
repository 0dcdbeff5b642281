#pragma once
// The record of the SEG-Y readers, made from the parsing options, and the
// navigation line read from its file.
#include <string>

#include "nubo/segy/error.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/segy_settings.hpp"

namespace oxa::api {

// The defaults when the options carry no SEG-Y settings, else the validated
// settings; the navigation line stays Unparsed.
helper::Result<parsers::ExtendedSegySettings> segy_parser_from_options(const parsers::FileParsingOptions& options,
                                                                       parsers::ZAxisKind z_axis);

// Defaults and range checks, field by field; the first failure ends it, as a
// report whose cause is the SEG-Y library's `SegyReadError`.
helper::Result<parsers::SegySettings> validate_segy_settings(const parsers::SegyImportSettings& settings);

// Reads an Unparsed navigation line with the in-memory reader its extension
// names ("sfs", "sfsp", "ts", "pl", "vs", "bin", "shp"; lower case only) and
// keeps the points of the first part. Other states are left as they are.
helper::Result<void> navigation_line_from_file(parsers::ExtendedSegySettings& settings,
                                               const ParserTable& table = ParserTable::standard());

}  // namespace oxa::api
