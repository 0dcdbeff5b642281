#pragma once
// The parser factory: the reader of a file format with its record filled
// from the parsing options. One visible table names what every format
// number gets; nothing registers itself.
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::api {

class ParserTable;

// What one construction hands a format's row: the options (owned by the
// call), the converted property requests, the z-axis type, and the table,
// through which nested readers are built.
struct ParserRequest {
  parsers::FileFormat format;
  parsers::FileParsingOptions options;
  std::vector<parsers::CrossParseRequest> property_requests;
  parsers::ZAxisKind z_axis;
  const ParserTable& table;
};

using ReaderBuilder = std::function<helper::Result<std::unique_ptr<parsers::SinkReader>>(ParserRequest&)>;

// Format number to reader. `standard()` is the program's table; a caller may
// copy it and replace rows (tests put hand-written readers in).
class ParserTable {
 public:
  static const ParserTable& standard();

  void set(parsers::FileFormat format, ReaderBuilder builder) { rows_[format] = std::move(builder); }
  helper::Result<std::unique_ptr<parsers::SinkReader>> build(ParserRequest& request) const;

 private:
  std::map<parsers::FileFormat, ReaderBuilder> rows_;
};

// The refusal of a format that has no reader: "Parsing of CSV files is not
// supported by this function.".
helper::Report unsupported_format(parsers::FileFormat format);
// The refusal of a format whose reader this build does not have yet:
// "Reading GOCAD files is not available in this version.".
helper::Report reader_not_available(parsers::FileFormat format);

// The reader of `format`, in its upload and its buffered form. The property
// requests are converted first; then the debug event "Construct parser"; then
// the format's row. Both forms take the same steps and fail with the same texts.
helper::Result<std::unique_ptr<parsers::UploadParser>> construct_parser(
    parsers::FileFormat format, parsers::FileParsingOptions options, parsers::ZAxisKind z_axis,
    const ParserTable& table = ParserTable::standard());
helper::Result<std::unique_ptr<parsers::BufferedParser>> construct_buffered_parser(
    parsers::FileFormat format, parsers::FileParsingOptions options, parsers::ZAxisKind z_axis,
    const ParserTable& table = ParserTable::standard());

// Starts the confined readers' server, so that the first file read through
// the factory need not wait for it; with `until_serving`, returns once it
// serves. The application calls it when it opens, before its other threads
// start. A failure is met again, and reported, by the first confined read.
void start_confined_readers(bool until_serving = false);

// Both forms in one: every reader offers both interfaces.
helper::Result<std::unique_ptr<parsers::SinkReader>> construct_reader(parsers::FileFormat format,
                                                                      parsers::FileParsingOptions options,
                                                                      parsers::ZAxisKind z_axis,
                                                                      const ParserTable& table);

}  // namespace oxa::api
