#pragma once
// What crosses into the confined process: one typed request, written by the
// program and read by the reader program here and nowhere else, and the
// exit codes with which a confined process that ends on its own before its
// stream says why answers it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/helper/report.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/file_format.hpp"
#include "oxa/parsers/options.hpp"

namespace oxa::parsers::confined {

// What the confined formats take of the parsing options.
struct ReaderOptions {
  // RESQML: the representation's UUID (hyphenated, lower case); geoh5: the
  // object path; netCDF: nothing.
  std::string subfeature_id;
  // The target feature class's geometry type: for RESQML whether an IJK
  // grid becomes a voxet; for a header listing the type asked for.
  GeometryType geometry = GeometryType::Undefined;

  bool operator==(const ReaderOptions&) const = default;
};

// Which reader the confined process builds, and from what.
struct ReaderRequest {
  FileFormat format = FileFormat::NETCDF;
  ReaderOptions options;

  // The request of a RESQML, geoh5 or netCDF reader, its options checked as
  // the reader's own: "Uuid is obligatory for RESQML parser." (or the UUID
  // parser's message) and "No object selected for parsing of Geoh5
  // archive." when the object is not chosen.
  static helper::Result<ReaderRequest> from_options(FileFormat format, const FileParsingOptions& options);

  bool operator==(const ReaderRequest&) const = default;
};

// A parse streams the sink's calls back; a header listing its entries.
enum class Task : std::uint8_t { Parse = 1, Header = 2 };

// One request: the reader's work on one file, under the program's limits.
struct Request {
  Task task = Task::Parse;
  ReaderRequest reader;
  std::filesystem::path folder;
  std::string file;
  // The address-space ceiling, in bytes.
  std::uint64_t memory_limit = 0;
  // The program's filter: the reader's spans and events it lets through
  // come back.
  helper::tracing::Filter tracing = helper::tracing::Filter::off();
  // The process's environment, one "NAME=value" entry each.
  std::vector<std::string> environment;
  // What the span directives of the program's spans around the read let
  // through: the reader's events are filtered as they are inside them.
  helper::tracing::Level tracing_scope = helper::tracing::Level::Off;
};

// The request's bytes, as the sealed memfd carries them, and back; nothing
// for bytes that are no request.
std::string encode_request(const Request& request);
std::optional<Request> decode_request(std::string_view bytes);

namespace exit_status {

// An allocation failed under the memory ceiling.
inline constexpr int kMemory = 86;
// The process could not set itself up: it has written its cause (a
// CannotConfine report) on its stream when it could, and the program
// gives that cause rather than the number.
inline constexpr int kSetup = 87;

}  // namespace exit_status

}  // namespace oxa::parsers::confined
