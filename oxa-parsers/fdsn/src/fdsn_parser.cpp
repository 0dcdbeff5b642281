/*
 * Reads '|'-separated event lines and streams them, one at a time, into a single point set. The
 * first line that is no comment fixes the columns of the whole file by its number of separators.
 * FdsnParser::parse then declares the columns, opens the part, and sends each line, that first one
 * included, through parse_fdsn_line and push_fdsn_event. parse_header takes the same first steps
 * but stops after the first data line. The Column values, kColumns and the pushes share one order
 * and must change together.
 */
#include "oxa/parsers/fdsn/fdsn_parser.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <istream>

#include <fmt/format.h>

#include "oxa/helper/text.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/fdsn/event_text.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::parsers::fdsn {
namespace {

using geometry::PropertyType;
using geometry::PropertyValue;

// The columns in the order of the header, the declarations and the pushes.
enum Column : std::size_t {
  kEventId,
  kTime,
  kAuthor,
  kCatalog,
  kContributor,
  kContributorId,
  kMagType,
  kMagnitude,
  kMagAuthor,
  kLocationName,
  // Must stay last: a file with 12 separators declares only the ten columns before it, and
  // push_fdsn_event ends its loop here when the part has no such column.
  kEventType,
};

struct ColumnSpec {
  std::string_view name;
  ParsedPropertyType type;
};
// Entry i describes Column i. The declared columns and the header entries are both built from this
// table, so their names and types agree. Latitude, longitude and depth are missing because they go
// into the point.
constexpr std::array<ColumnSpec, 11> kColumns{{
    {"EventID", ParsedPropertyType::String},
    {"Time", ParsedPropertyType::Timestamp},
    {"Author", ParsedPropertyType::String},
    {"Catalog", ParsedPropertyType::String},
    {"Contributor", ParsedPropertyType::String},
    {"ContributorID", ParsedPropertyType::String},
    {"MagType", ParsedPropertyType::String},
    {"Magnitude", ParsedPropertyType::Float64},
    {"MagAuthor", ParsedPropertyType::String},
    {"EventLocationName", ParsedPropertyType::String},
    {"EventType", ParsedPropertyType::String},
}};

// Types without a case of their own become text columns, so a new type in kColumns needs a case
// here.
geometry::BufferedProperty empty_column(const ColumnSpec& c) {
  switch (c.type) {
    case ParsedPropertyType::Timestamp: return geometry::BufferedProperty::new_timestamp(c.name);
    case ParsedPropertyType::Float64: return geometry::BufferedProperty::new_float64(c.name);
    default: return geometry::BufferedProperty::new_string(c.name);
  }
}

// Any count other than 13 gives ten columns, so parse and parse_header reject bad counts before
// they rely on this.
std::size_t column_count(std::size_t separators) { return separators == kSeparatorsWithType ? 11 : 10; }

// Only a '#' in the very first position makes a comment; after a blank it is part of a data line.
bool is_comment(std::string_view line) { return !line.empty() && line.front() == '#'; }

// Lines of the file one at a time, into a buffer kept across lines.
class LineReader {
 public:
  explicit LineReader(InputFile& file) : file_(file) {}

  // The next line without its end; nothing at the end of the file.
  helper::Result<std::optional<std::string_view>> next() {
    // getline fails both at the end of the file and on a read error. Without the question to
    // read_error, a broken read would pass for a shorter file.
    if (!std::getline(file_, line_)) {
      if (const auto error = file_.read_error()) return std::unexpected(helper::Report::from(IoError{error}));
      return std::nullopt;
    }
    // getline removes only the '\n'. The '\r' of a "\r\n" line end would otherwise become part of
    // the last field, and a blank line would not count as empty.
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    // This runs before anyone looks for a '#', so invalid bytes in a comment fail the read as
    // well.
    if (!helper::is_valid_utf8(line_)) return fail_msg(std::string(kNotUtf8));
    // The view points into `line_`, which the next call overwrites. Whatever borrows from it must
    // be used up before then.
    return std::string_view(line_);
  }

  // The first line that is no comment; nothing when there is none.
  helper::Result<std::optional<std::string_view>> first_data_line() {
    while (true) {
      auto line = next();
      // An error, the end of the file and a data line all end the search, and the caller tells
      // them apart. An empty line is no comment, so it ends the search too.
      if (!line || !*line || !is_comment(**line)) return line;
    }
  }

 private:
  InputFile& file_;
  std::string line_;
};

std::unexpected<helper::Report> bad_first_line(std::size_t separators) {
  return fail_msg(fmt::format("Invalid FDSN file, expected 12 or 13 columns but got {}", separators));
}

// Counts every '|', as the format is read without quoting or escapes. Thirteen fields have 12
// separators.
std::size_t separators_of(std::string_view line) { return static_cast<std::size_t>(std::ranges::count(line, '|')); }

bool valid_separator_count(std::size_t n) { return n == kSeparatorsWithoutType || n == kSeparatorsWithType; }

// The absent value still names the type String, which push_fdsn_event compares with the declared
// column. A present text is copied, so it does not depend on the line buffer.
PropertyValue text_value(std::string_view text) {
  if (text.empty()) return PropertyValue::absent(PropertyType::String);
  return PropertyValue::of<PropertyType::String>(std::string(text));
}

}  // namespace

geometry::Point event_point(const FdsnEvent& event) {
  // Depth is in kilometres, positive downward, so 29 km becomes z = -29,000 m and a negative depth
  // lies above zero.
  return geometry::Point{event.longitude, event.latitude, event.depth_km * -1000.0};
}

helper::Result<std::optional<FdsnEvent>> parse_fdsn_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  const std::size_t separators = separators_of(line);
  // Each line is judged by itself, not against the first one, so a file may mix lines of 13 and 14
  // fields.
  if (!valid_separator_count(separators)) return fail_msg(fmt::format("Aborting due to malformed line: \"{}\"", line));

  std::array<std::string_view, 14> fields{};
  std::string_view rest = line;
  // Runs once more than there are separators, at most 14 times, which the count check above keeps
  // within `fields`. The last field has no bar after it and takes all of `rest`; two bars in a row
  // give an empty field.
  for (std::size_t i = 0; i <= separators; ++i) {
    const std::size_t bar = rest.find('|');
    fields[i] = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  }

  const auto time = parse_event_time(fields[1]);
  const auto latitude = parse_float_field(fields[2]);
  const auto longitude = parse_float_field(fields[3]);
  const auto depth = parse_float_field(fields[4]);
  // Nothing here means that the caller skips the line and reads on. The finite check that follows
  // is needed because parse_float_field accepts "inf" and "nan".
  if (!time || !latitude || !longitude || !depth) return std::nullopt;
  // A point at no finite place cannot be stored or drawn.
  if (!std::isfinite(*latitude) || !std::isfinite(*longitude) || !std::isfinite(*depth)) return std::nullopt;

  FdsnEvent event;
  event.event_id = fields[0];
  event.time = *time;
  event.latitude = *latitude;
  event.longitude = *longitude;
  event.depth_km = *depth;
  event.author = fields[5];
  event.catalog = fields[6];
  event.contributor = fields[7];
  event.contributor_id = fields[8];
  event.mag_type = fields[9];
  event.magnitude = parse_float_field(fields[10]);
  event.mag_author = fields[11];
  event.location_name = fields[12];
  // Set even when the field is empty, so that an empty event type differs from a line that has
  // none.
  if (separators == kSeparatorsWithType) event.event_type = fields[13];
  return event;
}

geometry::GeometryProperties create_fdsn_columns(std::size_t separators) {
  geometry::GeometryProperties columns;
  const std::size_t n = column_count(separators);
  columns.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    columns.push_back(geometry::GeometryProperty{geometry::FeaturePropertyKind::Vertex, empty_column(kColumns[i])});
  }
  return columns;
}

std::vector<geometry::PropertyType> column_types(const geometry::GeometryProperties& columns) {
  std::vector<geometry::PropertyType> types;
  types.reserve(columns.size());
  for (const auto& c : columns) types.push_back(c.property.property_type());
  return types;
}

bool column_fits(const geometry::PartWriter& part, std::span<const geometry::PropertyType> declared,
                 std::size_t column, geometry::PropertyType expected) {
  // Both sizes are tested before `declared` is indexed; the order of the conditions keeps that
  // access in range.
  return column < part.property_count() && column < declared.size() && declared[column] == expected;
}

helper::Result<void> push_fdsn_event(const FdsnEvent& event, geometry::PointSetWriter& part,
                                     std::span<const geometry::PropertyType> declared) {
  // The point goes in first, then one value for each column. A failure further down returns
  // without taking the point back, and parse ends with that error.
  if (auto pushed = part.push_point(event_point(event)); !pushed) return std::unexpected(std::move(pushed.error()));
  auto value_of = [&event](std::size_t column) -> PropertyValue {
    switch (column) {
      case kEventId: return text_value(event.event_id);
      case kTime: return PropertyValue::of<PropertyType::Timestamp>(event.time);
      case kAuthor: return text_value(event.author);
      case kCatalog: return text_value(event.catalog);
      case kContributor: return text_value(event.contributor);
      case kContributorId: return text_value(event.contributor_id);
      case kMagType: return text_value(event.mag_type);
      case kMagnitude: return PropertyValue::of<PropertyType::Float64>(event.magnitude);
      case kMagAuthor: return text_value(event.mag_author);
      case kLocationName: return text_value(event.location_name);
      default:
        // Present, empty or not, whenever the line has the field.
        if (!event.event_type) return PropertyValue::absent(PropertyType::String);
        return PropertyValue::of<PropertyType::String>(std::string(*event.event_type));
    }
  };
  // Goes over all eleven columns whatever the part declares; the eleventh is sorted out by the
  // check inside.
  for (std::size_t column = 0; column < kColumns.size(); ++column) {
    PropertyValue value = value_of(column);
    if (!column_fits(part, declared, column, value.tag())) {
      // A file whose first line has no event type has ten columns, and a
      // later line's event type is not kept.
      if (column == kEventType) break;
      return fail_msg("Bad prop order.");
    }
    // Each push is waited for before the next one starts, so a failure stops the row at its own
    // column.
    if (auto r = part.push_property_value(column, std::move(value)).wait(); !r)
      return std::unexpected(std::move(r.error()));
  }
  return {};
}

helper::Result<void> FdsnParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                       GeometrySink& sink) const {
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  // The reader keeps a reference to the open file, so `file` must outlive it.
  LineReader lines(**file);
  auto first = lines.first_data_line();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return fail_msg("Empty fdsn file");
  const std::size_t separators = separators_of(**first);
  if (!valid_separator_count(separators)) return bad_first_line(separators);

  geometry::GeometryDescription description;
  description.name = file_name;
  auto columns = create_fdsn_columns(separators);
  // Taken before the columns are moved into start_geometry, since the moved-from list can no
  // longer be relied on for the types.
  const std::vector<geometry::PropertyType> declared = column_types(columns);
  auto collection = sink.start_geometry(std::move(description), std::move(columns));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto part = (*collection)->create_pointset({}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));

  // The first data line has already been read to count its separators. Starting with it keeps its
  // event, which a call to next() would lose.
  std::optional<std::string_view> line = *first;
  while (line) {
    if (!is_comment(*line)) {
      auto event = parse_fdsn_line(*line);
      if (!event) return std::unexpected(std::move(event.error()));
      if (*event) {
        // The event borrows its texts from the line buffer, so it is pushed before lines.next()
        // below refills that buffer.
        if (auto pushed = push_fdsn_event(**event, **part, declared); !pushed) return pushed;
      }
    }
    auto next = lines.next();
    if (!next) return std::unexpected(std::move(next.error()));
    // Only the end of the file gives an empty optional. A blank line is a present, empty view,
    // which parse_fdsn_line skips.
    line = *next;
  }
  return {};
}

helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          const std::string& file_name) {
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  LineReader lines(**file);
  auto first = lines.first_data_line();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return fail_msg("Invalid or empty FDSN file");
  const std::size_t separators = separators_of(**first);
  if (!valid_separator_count(separators)) return bad_first_line(separators);

  FileHeaderEntry entry;
  entry.name = file_name;
  const std::size_t n = column_count(separators);
  // The names come from kColumns and the separator count alone; the titles in the file's own '#'
  // line are not looked at.
  for (std::size_t i = 0; i < n; ++i)
    entry.properties.push_back(
        HeaderProperty{std::string(kColumns[i].name), geometry::FeaturePropertyKind::Vertex, kColumns[i].type});
  entry.srs = HeaderSrs{std::string(kLongLatProj), kLongLatEpsg};
  entry.z_axis = ZAxisKind::Any;
  entry.geometry_type = GeometryType::PointSet;
  return std::vector<FileHeaderEntry>{std::move(entry)};
}

}  // namespace oxa::parsers::fdsn
