#pragma once
// The FDSN event reader (format FDSN): an event list in the FDSN text form,
// one event a line with '|' between the fields and '#' before comments, as
// one point set. Each event is a point at its longitude (x), latitude (y)
// and depth (z, in metres, negative downward), with ten or eleven columns:
// the eleventh, "EventType", when the first data line has 14 fields.
#include <cstddef>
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

namespace oxa::parsers::fdsn {

class FdsnParser final : public SinkReader {
 public:
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

// One event line; the texts borrow from the line.
struct FdsnEvent {
  std::string_view event_id;
  geometry::Timestamp time;
  double latitude = 0;
  double longitude = 0;
  double depth_km = 0;
  std::string_view author;
  std::string_view catalog;
  std::string_view contributor;
  std::string_view contributor_id;
  std::string_view mag_type;
  std::optional<double> magnitude;
  std::string_view mag_author;
  std::string_view location_name;
  // Absent on a line of 13 fields.
  std::optional<std::string_view> event_type;
};

// The point of an event: x the longitude, y the latitude (as the longlat
// spatial reference orders them), z the depth in metres below zero.
geometry::Point event_point(const FdsnEvent& event);

// The separators of a line with 13 or 14 fields.
inline constexpr std::size_t kSeparatorsWithoutType = 12;
inline constexpr std::size_t kSeparatorsWithType = 13;

// One line without its line end: an event; nothing for an empty line and for
// a line whose time, latitude, longitude or depth does not read (or whose
// position is not finite); an error for a line of another field count.
// A magnitude that does not read is absent.
helper::Result<std::optional<FdsnEvent>> parse_fdsn_line(std::string_view line);

// The columns of a file whose first data line has `separators` '|':
// ten, or eleven with "EventType" when it has 13.
geometry::GeometryProperties create_fdsn_columns(std::size_t separators);

// The value types of `columns`, in their order, kept by a reader before it
// hands the columns over, so that its pushes can check the part against them.
std::vector<geometry::PropertyType> column_types(const geometry::GeometryProperties& columns);

// Whether `part` has a column at `column`, declared (in `declared`) with the
// type `expected`. A reader fails with "Bad prop order." before a push to a
// column that does not.
bool column_fits(const geometry::PartWriter& part, std::span<const geometry::PropertyType> declared,
                 std::size_t column, geometry::PropertyType expected);

// Appends the event's point and one value to each column of `part` (made by
// create_fdsn_columns, whose types are `declared`). Empty texts are absent
// values, except the event type, which is present whenever the line has one
// and the part has an eleventh column of text.
helper::Result<void> push_fdsn_event(const FdsnEvent& event, geometry::PointSetWriter& part,
                                     std::span<const geometry::PropertyType> declared);

// The one geometry of the file, with its columns, read from the first data
// line only.
helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          const std::string& file_name);

}  // namespace oxa::parsers::fdsn
