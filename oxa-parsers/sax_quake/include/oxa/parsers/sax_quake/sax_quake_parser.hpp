#pragma once
// The earthquake catalogue reader (format SAXQUAKE): a catalogue written as
// flat JSON objects, one per event, as one point set. The file is not read
// as one JSON document: it is cut at every '{' and each stretch, up to its
// first '}', is decoded as one event, so an array of events, events one per
// line and events with any other text between them read alike (an event
// holding a nested object or a brace inside a text does not decode). Each
// event is a point at `koordx` (x, the longitude), `koordy` (y, the
// latitude) and minus `tiefe_in_m` (z), with eleven columns.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/geometry/collection.hpp"
#include "oxa/geometry/geometry_header.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/header_entry.hpp"
#include "oxa/parsers/parser.hpp"

namespace oxa::parsers::sax_quake {

class SaxQuakeParser final : public SinkReader {
 public:
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

// One event as the catalogue writes it. Every key is required; the
// optional numbers are absent only when written as a text that is no
// number (the empty text among them).
struct SaxonQuake {
  std::int64_t erg_id = 0;
  std::string ergtime_utc;
  std::string ergtime_mez;
  double koordx = 0;
  double koordy = 0;
  double tiefe_in_m = 0;
  std::string name;
  std::string ursache;
  std::string meldetyp;
  std::optional<double> rechts4;
  std::optional<double> hoch4;
  std::optional<double> utm_east;
  std::optional<double> utm_north;
  std::optional<double> mag_ml;
  std::optional<double> fehler_mag;
  std::optional<double> fehler_hw;
  std::optional<double> fehler_rw;
  std::optional<double> fehler_tiefe_in_m;
  friend bool operator==(const SaxonQuake&, const SaxonQuake&) = default;
};

// Decodes `bytes`, which must hold exactly one JSON object followed by
// nothing but blanks, tabs and line ends, into `into` (whose texts keep
// their room for the next record). Keys are matched exactly; unknown keys
// are skipped; a missing key (the first in declaration order), a key given
// twice, a value of the wrong kind and a broken object are errors whose
// text names the key where one is concerned.
helper::Result<void> decode_saxon_quake(std::string_view bytes, SaxonQuake& into);
helper::Result<SaxonQuake> decode_saxon_quake(std::string_view bytes);

// The point of an event: x `koordx` (longitude), y `koordy` (latitude),
// z minus `tiefe_in_m`.
geometry::Point quake_point(const SaxonQuake& quake);

// The eleven columns, in the order of the header and the pushes.
geometry::GeometryProperties create_quake_columns();

// Appends the event's point and one value to each column of `part` (made by
// create_quake_columns, whose types are `declared`; a column missing or of
// another type fails with "Bad prop order."). Times that do not read as
// RFC 3339 and empty texts are absent values.
helper::Result<void> push_quake(const SaxonQuake& quake, geometry::PointSetWriter& part,
                                std::span<const geometry::PropertyType> declared);

// The one geometry of the file with its eleven columns. The file is opened
// but not read.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          const std::string& file_name);

}  // namespace oxa::parsers::sax_quake
