/*
 * Turns a text of flat JSON events into one point set, a record at a time. parse cuts a stretch
 * from the stream, has it decoded by a RecordHandler that nlohmann's SAX parser drives, and pushes
 * the point and column values into the sink before cutting the next, so reading needs room for a
 * stretch, not for the file. One SaxonQuake is reused throughout, which works because a decode
 * succeeds only when every key was given and so every field overwritten. The column table serves
 * both the header and the pushed part.
 */
#include "oxa/parsers/sax_quake/sax_quake_parser.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <istream>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "oxa/parsers/error.hpp"
#include "oxa/parsers/fdsn/event_text.hpp"
#include "oxa/parsers/fdsn/fdsn_parser.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::parsers::sax_quake {
namespace {

using geometry::PropertyType;
using geometry::PropertyValue;
using json = nlohmann::json;

// The record's keys in declaration order: the order in which a missing key
// is looked for.
enum Field : std::size_t {
  // The values index kKeys and seen_. An enumerator added here needs its name at the same place in
  // kKeys, its kind in kind_of and a case in the matching accessor; without that case a new text
  // field would land in meldetyp.
  kErgId,
  kErgtimeUtc,
  kErgtimeMez,
  kKoordx,
  kKoordy,
  kTiefeInM,
  kName,
  kUrsache,
  kMeldetyp,
  kRechts4,
  kHoch4,
  kUtmEast,
  kUtmNorth,
  kMagMl,
  kFehlerMag,
  kFehlerHw,
  kFehlerRw,
  kFehlerTiefeInM,
  // Doubles as the mark for no field in hand: field_ holds it while an unknown key's value is read
  // and after a known value is stored.
  kFieldCount,
};

// A list one name short still compiles and leaves the last key empty.
constexpr std::array<std::string_view, kFieldCount> kKeys{
    "erg_id", "ergtime_utc", "ergtime_mez", "koordx",   "koordy",     "tiefe_in_m",
    "name",   "ursache",     "meldetyp",    "rechts4",  "hoch4",      "utm_east",
    "utm_north", "mag_ml",   "fehler_mag",  "fehler_hw", "fehler_rw", "fehler_tiefe_in_m",
};

enum class Kind { Integer, Text, Float, NumberOrText };

// Float takes any JSON number but no text, so a koordx of "12.5" is refused, while mag_ml, which
// falls through to NumberOrText, takes 2.1 and "2.1" alike.
constexpr Kind kind_of(std::size_t field) {
  if (field == kErgId) return Kind::Integer;
  if (field == kErgtimeUtc || field == kErgtimeMez || field == kName || field == kUrsache || field == kMeldetyp)
    return Kind::Text;
  if (field == kKoordx || field == kKoordy || field == kTiefeInM) return Kind::Float;
  return Kind::NumberOrText;
}

constexpr std::string_view expected_text(Kind kind) {
  switch (kind) {
    case Kind::Integer: return "i64";
    case Kind::Text: return "a string";
    case Kind::Float: return "f64";
    case Kind::NumberOrText: return "string or float or u64 or i64";
  }
  return "";
}

// Follows the parser's events through one flat object and fills the record.
class RecordHandler {
 public:
  explicit RecordHandler(SaxonQuake& out) : out_(out) {}

  const std::string& error() const { return error_; }

  bool null() { return other("null"); }
  bool boolean(bool value) { return other(value ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(json::number_integer_t value) {
    if (depth_ == 0) return fail("expected an object");
    if (skipping()) return true;
    return integer(value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (depth_ == 0) return fail("expected an object");
    if (skipping()) return true;
    // 9223372036854775807 still goes on as an integer. 9223372036854775808 no longer fits, so as
    // erg_id it is an error, while as koordx it becomes a double.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      if (kind_of(field_) == Kind::Integer)
        return fail(fmt::format("{}: integer `{}` is beyond the range of i64", kKeys[field_], value));
      return number(static_cast<double>(value));
    }
    return integer(static_cast<std::int64_t>(value));
  }
  // The double that the JSON parser offers is left unused; the value is read again from the
  // number's own text, which must be consumed to its end.
  bool number_float(json::number_float_t, const json::string_t& lexeme) {
    if (depth_ == 0) return fail("expected an object");
    if (skipping()) return true;
    // Nothing is rounded to an integer, not even 5.0. An integer too long for 64 bits also arrives
    // as a floating point and ends here.
    if (kind_of(field_) == Kind::Integer)
      return fail(fmt::format("{}: invalid type: floating point `{}`, expected i64", kKeys[field_], lexeme));
    if (kind_of(field_) == Kind::Text) return other(fmt::format("floating point `{}`", lexeme));
    double value = 0;
    const char* end = lexeme.data() + lexeme.size();
    const auto [ptr, ec] = std::from_chars(lexeme.data(), end, value);
    if (ec != std::errc{} || ptr != end)
      return fail(fmt::format("{}: number `{}` cannot be read", kKeys[field_], lexeme));
    return number(value);
  }
  bool string(json::string_t& value) {
    if (depth_ == 0) return fail("expected an object");
    if (skipping()) return true;
    switch (kind_of(field_)) {
      case Kind::Text: text_field() = value; return done();
      // Assigned even when the result is absent, which clears the number left by the event before.
      case Kind::NumberOrText: optional_field() = fdsn::parse_float_field(value); return done();
      default: return other(fmt::format("string \"{}\"", value));
    }
  }
  bool binary(json::binary_t&) { return other("binary data"); }

  // Only the outermost object is entered. A further one fails even under an unknown key or inside
  // its array: depth_ does not count beyond 1, so the inner keys would be taken for the event's
  // own.
  bool start_object(std::size_t) {
    if (depth_ == 0 && arrays_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 0) return fail("expected an object");
    if (field_ < kFieldCount) return other("map");
    return fail(fmt::format("{}: nested objects are not read", unknown_key_));
  }
  // Missing keys can be told only once the object closes. The scan follows Field, not the text, so
  // an event lacking both name and koordx is reported for koordx.
  bool end_object() {
    depth_ = 0;
    for (std::size_t f = 0; f < kFieldCount; ++f)
      if (!seen_[f]) return fail(fmt::format("missing field `{}`", kKeys[f]));
    return true;
  }
  bool key(json::string_t& key) {
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      if (kKeys[f] != key) continue;
      // An unknown key may occur twice, as no mark is kept for it.
      if (seen_[f]) return fail(fmt::format("duplicate field `{}`", key));
      seen_[f] = true;
      field_ = f;
      return true;
    }
    field_ = kFieldCount;
    unknown_key_ = key;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return fail("expected an object");
    // Arrays are accepted under unknown keys alone. arrays_ counts their nesting: [[1],2] takes it
    // through 1, 2, 1 and 0, and the values inside are skipped until it is back at 0.
    if (arrays_ == 0 && field_ < kFieldCount) return other("sequence");
    ++arrays_;
    return true;
  }
  bool end_array() {
    if (--arrays_ == 0) field_ = kFieldCount;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // A message already set by a callback is more precise and is kept.
    if (error_.empty()) error_ = e.what();
    return false;
  }

 private:
  // Values of unknown keys, and everything inside their arrays, are passed over.
  bool skipping() const { return depth_ == 1 && (arrays_ > 0 || field_ >= kFieldCount); }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool done() {
    field_ = kFieldCount;
    return true;
  }
  // A value of a kind the field does not take.
  bool other(std::string_view what) {
    // null, boolean and binary come here without tests of their own, so the same two stand first
    // as in the number callbacks.
    if (depth_ == 0) return fail("expected an object");
    if (skipping()) return true;
    return fail(fmt::format("{}: invalid type: {}, expected {}", kKeys[field_], what, expected_text(kind_of(field_))));
  }
  bool integer(std::int64_t value) {
    switch (kind_of(field_)) {
      case Kind::Integer: out_.erg_id = value; return done();
      case Kind::Text: return other(fmt::format("integer `{}`", value));
      // Whole numbers suit the fractional fields too: a tiefe_in_m of 500 becomes 500.0.
      default: return number(static_cast<double>(value));
    }
  }
  bool number(double value) {
    if (kind_of(field_) == Kind::Float) {
      float_field() = value;
      return done();
    }
    if (kind_of(field_) == Kind::NumberOrText) {
      optional_field() = value;
      return done();
    }
    return other("number");
  }

  // Precondition: field_ is of kind Text, since the default hands out meldetyp for anything else.
  // float_field and optional_field rely on the caller's kind check in the same way.
  std::string& text_field() {
    switch (field_) {
      case kErgtimeUtc: return out_.ergtime_utc;
      case kErgtimeMez: return out_.ergtime_mez;
      case kName: return out_.name;
      case kUrsache: return out_.ursache;
      default: return out_.meldetyp;
    }
  }
  double& float_field() {
    switch (field_) {
      case kKoordx: return out_.koordx;
      case kKoordy: return out_.koordy;
      default: return out_.tiefe_in_m;
    }
  }
  std::optional<double>& optional_field() {
    switch (field_) {
      case kRechts4: return out_.rechts4;
      case kHoch4: return out_.hoch4;
      case kUtmEast: return out_.utm_east;
      case kUtmNorth: return out_.utm_north;
      case kMagMl: return out_.mag_ml;
      case kFehlerMag: return out_.fehler_mag;
      case kFehlerHw: return out_.fehler_hw;
      case kFehlerRw: return out_.fehler_rw;
      default: return out_.fehler_tiefe_in_m;
    }
  }

  // Written to as values arrive, so a failed decode leaves the record partly changed.
  SaxonQuake& out_;
  // Not reset at the end of an object, so each decode needs a new handler.
  std::array<bool, kFieldCount> seen_{};
  std::size_t field_ = kFieldCount;
  std::string unknown_key_;
  int depth_ = 0;
  int arrays_ = 0;
  std::string error_;
};

struct ColumnSpec {
  std::string_view name;
  ParsedPropertyType type;
};
// Seven keys have no column: koordx, koordy and tiefe_in_m form the point, while rechts4, hoch4,
// utm_east and utm_north are required and decoded but not passed on.
constexpr std::array<ColumnSpec, 11> kColumns{{
    {"ERG_ID", ParsedPropertyType::Int64},
    {"ERGTIME_UTC", ParsedPropertyType::Timestamp},
    {"ERGTIME_MEZ", ParsedPropertyType::Timestamp},
    {"MAG_ML", ParsedPropertyType::Float64},
    {"FEHLER_MAG", ParsedPropertyType::Float64},
    {"FEHLER_HW", ParsedPropertyType::Float64},
    {"FEHLER_RW", ParsedPropertyType::Float64},
    {"FEHLER_TIEFE_IN_M", ParsedPropertyType::Float64},
    {"NAME", ParsedPropertyType::String},
    {"URSACHE", ParsedPropertyType::String},
    {"MELDETYP", ParsedPropertyType::String},
}};

// A type without a case here becomes a string column.
geometry::BufferedProperty empty_column(const ColumnSpec& c) {
  switch (c.type) {
    case ParsedPropertyType::Int64: return geometry::BufferedProperty::new_int64(c.name);
    case ParsedPropertyType::Timestamp: return geometry::BufferedProperty::new_timestamp(c.name);
    case ParsedPropertyType::Float64: return geometry::BufferedProperty::new_float64(c.name);
    default: return geometry::BufferedProperty::new_string(c.name);
  }
}

PropertyValue text_value(const std::string& text) {
  if (text.empty()) return PropertyValue::absent(PropertyType::String);
  return PropertyValue::of<PropertyType::String>(text);
}

}  // namespace

helper::Result<void> decode_saxon_quake(std::string_view bytes, SaxonQuake& into) {
  RecordHandler handler(into);
  // The true refuses anything but white space after the object; the false keeps comments an error.
  if (json::sax_parse(bytes.begin(), bytes.end(), &handler, json::input_format_t::json, true, false)) return {};
  return fail_msg(handler.error().empty() ? std::string("the record cannot be read") : handler.error());
}

helper::Result<SaxonQuake> decode_saxon_quake(std::string_view bytes) {
  SaxonQuake quake;
  if (auto r = decode_saxon_quake(bytes, quake); !r) return std::unexpected(std::move(r.error()));
  return quake;
}

geometry::Point quake_point(const SaxonQuake& quake) {
  // A depth of 500 gives z -500; a depth of 0 gives -0.0, which compares equal to 0.
  return geometry::Point{quake.koordx, quake.koordy, -quake.tiefe_in_m};
}

geometry::GeometryProperties create_quake_columns() {
  geometry::GeometryProperties columns;
  columns.reserve(kColumns.size());
  for (const ColumnSpec& c : kColumns)
    columns.push_back(geometry::GeometryProperty{geometry::FeaturePropertyKind::Vertex, empty_column(c)});
  return columns;
}

helper::Result<void> push_quake(const SaxonQuake& quake, geometry::PointSetWriter& part,
                                std::span<const geometry::PropertyType> declared) {
  // The point goes first and nothing is taken back: if a column below fails, the point and the
  // earlier values have already been pushed.
  if (auto pushed = part.push_point(quake_point(quake)); !pushed) return std::unexpected(std::move(pushed.error()));
  // Must keep the order of kColumns, since the loop uses the position here as the column number.
  // Swapping two Float64 entries would pass the type check unnoticed.
  PropertyValue values[] = {
      PropertyValue::of<PropertyType::Int64>(quake.erg_id),
      PropertyValue::of<PropertyType::Timestamp>(fdsn::parse_rfc3339_utc(quake.ergtime_utc)),
      PropertyValue::of<PropertyType::Timestamp>(fdsn::parse_rfc3339_utc(quake.ergtime_mez)),
      PropertyValue::of<PropertyType::Float64>(quake.mag_ml),
      PropertyValue::of<PropertyType::Float64>(quake.fehler_mag),
      PropertyValue::of<PropertyType::Float64>(quake.fehler_hw),
      PropertyValue::of<PropertyType::Float64>(quake.fehler_rw),
      PropertyValue::of<PropertyType::Float64>(quake.fehler_tiefe_in_m),
      text_value(quake.name),
      text_value(quake.ursache),
      text_value(quake.meldetyp),
  };
  for (std::size_t column = 0; column < std::size(values); ++column) {
    if (!fdsn::column_fits(part, declared, column, values[column].tag())) return fail_msg("Bad prop order.");
    if (auto r = part.push_property_value(column, std::move(values[column])).wait(); !r)
      return std::unexpected(std::move(r.error()));
  }
  return {};
}

helper::Result<void> SaxQuakeParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                           GeometrySink& sink) const {
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));

  geometry::GeometryDescription description;
  description.name = file_name;
  auto columns = create_quake_columns();
  // Taken before the columns are moved into the sink.
  const std::vector<geometry::PropertyType> declared = fdsn::column_types(columns);
  auto collection = sink.start_geometry(std::move(description), std::move(columns));
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto part = (*collection)->create_pointset({}, std::nullopt);
  if (!part) return std::unexpected(std::move(part.error()));

  // Buffers kept across records, so that reading allocates only while a
  // record is larger than every one before it.
  std::string stretch;
  std::string record;
  SaxonQuake quake;
  bool pushed_any = false;
  InputFile& in = **file;
  // For [{"a":1},{"b":2}] the stretches are [ then "a":1}, then "b":2}] and the records built from
  // them {[ then {"a":1} then {"b":2}. The first does not decode and is passed over.
  while (std::getline(in, stretch, '{')) {
    // Empty when the file begins with a brace or two braces adjoin.
    if (stretch.empty()) continue;
    const std::size_t close = stretch.find('}');
    record.assign(1, '{');
    record.append(stretch, 0, close == std::string::npos ? stretch.size() : close + 1);
    if (auto decoded = decode_saxon_quake(record, quake); !decoded) {
      // Whatever precedes the first event (an array's bracket, a title) is passed over.
      if (!pushed_any) continue;
      // After the first event a stretch that does not decode ends the read, with the earlier
      // events already in the sink.
      return std::unexpected(std::move(decoded.error()));
    }
    if (auto r = push_quake(quake, **part, declared); !r) return r;
    pushed_any = true;
  }
  // getline stops alike at the end of the file and on a failed read. Asking here first keeps a
  // failure before the first event from being reported as an empty file.
  if (const auto error = in.read_error())
    return std::unexpected(helper::Report::from(IoError{error}).context("Failed to read the earthquake catalogue"));
  // Also the answer for a file that has text but no event that decodes.
  if (!pushed_any) return fail_msg("This earthquake datafile is empty.");
  return {};
}

helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          const std::string& file_name) {
  if (auto file = open_file_in_root(root, file_name); !file) return std::unexpected(std::move(file.error()));
  FileHeaderEntry entry;
  entry.name = file_name;
  // The same table as in create_quake_columns, so the announced columns match those that parse
  // hands to the sink.
  for (const ColumnSpec& c : kColumns)
    entry.properties.push_back(HeaderProperty{std::string(c.name), geometry::FeaturePropertyKind::Vertex, c.type});
  entry.srs = HeaderSrs{std::string(fdsn::kLongLatProj), fdsn::kLongLatEpsg};
  entry.z_axis = ZAxisKind::Any;
  entry.geometry_type = GeometryType::PointSet;
  return std::vector<FileHeaderEntry>{std::move(entry)};
}

}  // namespace oxa::parsers::sax_quake
