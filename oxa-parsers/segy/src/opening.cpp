/*
 * Opens a SEG-Y file and brings the caller's settings into metres and the z unit, then derives
 * what the grid and 2D readers need: offsets, sample intervals and metadata. open_segy leads: it
 * maps the file, reads its headers, checks the z-axis, converts the settings and hands back an
 * OpenedSegy that owns file and settings together. The later helpers take that converted state, so
 * they must not convert it again, while values straight from the file's headers still need their
 * own scaling. A separate group of put overloads and DebugRecord writes the settings as text for
 * tracing.
 */
#include "oxa/parsers/segy/opening.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <concepts>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>
#include <system_error>

#include <fmt/format.h>

#include "nubo/segy/read_data.hpp"
#include "oxa/helper/floats.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::parsers::segy {
namespace {

namespace tracing = helper::tracing;
namespace key = geometry::segy_attribute_key;
using nubo::segy::MeasurementSystem;
using nubo::segy::SegyFile;
using nubo::segy::TraceIdentificationCode;

constexpr std::string_view kTarget = "oxa_parsers::segy";
// Used as a divisor, so feet become metres. trace_position in segy_grid.cpp writes the same number
// out for the trace coordinates; the two have to agree, or a converted origin and the traces no
// longer line up.
constexpr double kFeetPerMetre = 3.28084;

// z has a divisor of its own because it may be a time or a depth while x and y are lengths. The
// two overloads serve navigation points and the plain arrays of the settings.
geometry::Point divided(const geometry::Point& p, double fxy, double fz) { return {p.x / fxy, p.y / fxy, p.z / fz}; }
std::array<double, 3> divided(const std::array<double, 3>& p, double fxy, double fz) {
  return {p[0] / fxy, p[1] / fxy, p[2] / fz};
}

// Every other value of the enumeration, an unknown unit included, counts as metres in the callers.
bool feet(MeasurementSystem unit) { return unit == MeasurementSystem::Feet; }

// Pieces of 80 characters (code points) joined by line breaks.
std::string cut_into_lines(const std::string& text) {
  // A break is written just before the character that would be the 81st, not after the 80th, so a
  // text of exactly 80 characters gets none and the result never ends in an added break. 3,200
  // ASCII characters give 40 lines with 39 breaks. Line breaks already in the text count as
  // ordinary characters and do not restart the count.
  std::string out;
  // Each added break follows at least 80 bytes of text, so size / 80 is enough room for them all
  // and the string does not grow again.
  out.reserve(text.size() + text.size() / 80);
  std::size_t in_line = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx. They are copied but not counted, so a break
    // never falls inside a multi-byte character.
    const bool starts_character = (c & 0xC0) != 0x80;
    if (starts_character) {
      if (in_line == 80) {
        out += '\n';
        in_line = 0;
      }
      ++in_line;
    }
    out += text[i];
  }
  return out;
}

// Decides in segy_2d_offset which traces cannot go with a spatial z-axis. Codes outside this list
// are not thereby depth: DepthDomainSeismic is tested separately, and the rest pass with either
// axis.
bool time_domain(TraceIdentificationCode code) {
  return code == TraceIdentificationCode::TimeDomainSeismic || code == TraceIdentificationCode::TimeBreak ||
         code == TraceIdentificationCode::Timing || code == TraceIdentificationCode::TimeVelocityPairs ||
         code == TraceIdentificationCode::TimeDepthPairs;
}

// Revision 0 and 1 files written on PCs are little-endian without saying
// so; read big-endian, their sample format code comes out byte-swapped.
std::optional<std::string> little_endian_hint(const nubo::segy::SegyReadError& error,
                                              const nubo::segy::SegySettings& settings) {
  // A hint makes sense only when the format code was the value that failed to parse and the file
  // was not already being read as little-endian.
  if (error.kind != nubo::segy::SegyReadError::Kind::ParseEnum || error.text != "SampleFormatCode" ||
      settings.override_to_le.value_or(false))
    return std::nullopt;
  const auto code = static_cast<std::uint16_t>(error.a);
  // Swaps the two bytes: a code 5 stored little-endian is read as 0x0500, 1280, and comes back as
  // 5. If the swapped code is no known format either, byte order does not explain the failure and
  // no hint is given.
  const auto swapped = static_cast<std::uint16_t>((code >> 8) | ((code & 0xFF) << 8));
  const auto format = nubo::segy::sample_format_from_code(swapped);
  if (!format) return std::nullopt;
  return fmt::format(
      "Read as little-endian the sample format code is {} ({}): set override_to_le to read the file as "
      "little-endian.",
      swapped, nubo::segy::sample_format_name(*format));
}

// The pieces of a record's debug form: names of enumerations, Some(..) and
// None for optional values, (a, b) for pairs and [a, b, c] for points.
void put(std::string& out, double v) { helper::append_debug_f64(out, v); }
// bool also satisfies std::integral; as an exact match that is not a template, this overload wins
// over the one below, which would otherwise take flags too.
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
template <std::integral T>
void put(std::string& out, T v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
void put(std::string& out, TraceOrder v) { out += nubo::segy::trace_order_name(v); }
void put(std::string& out, SampleFormatCode v) { out += nubo::segy::sample_format_name(v); }
void put(std::string& out, TraceIdentificationCode v) { out += nubo::segy::trace_identification_name(v); }
void put(std::string& out, MeasurementSystem v) { out += nubo::segy::measurement_system_name(v); }
template <class A, class B>
void put(std::string& out, const std::pair<A, B>& v) {
  out += '(';
  put(out, v.first);
  out += ", ";
  put(out, v.second);
  out += ')';
}
void put(std::string& out, const std::array<double, 3>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    put(out, v[i]);
  }
  out += ']';
}
// Stands after the overloads for the values it wraps. Within a template, put(out, *v) finds by
// ordinary lookup what was declared before it, and argument-dependent lookup for a std type such
// as an array does not reach this anonymous namespace. An overload for a new std or built-in type
// therefore belongs above this one.
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *v);
  out += ')';
}

// Declared ahead of DebugRecord so that the put call in its field template can see them; their
// definitions use DebugRecord and so have to follow it.
void put(std::string& out, const SegySettings& s);
void put(std::string& out, const NavigationLine& line);

// `Name { a: .., b: .. }`, fields added in order.
class DebugRecord {
 public:
  // Holds a reference to the caller's string and appends to it at once, so nested records simply
  // write into the same string in turn. The string must outlive the record.
  DebugRecord(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  DebugRecord& field(std::string_view name, const T& value) {
    open(name);
    put(out_, value);
    return *this;
  }
  // A field whose value writes itself.
  template <class Write>
  DebugRecord& field_with(std::string_view name, Write&& write) {
    open(name);
    write(out_);
    return *this;
  }
  // Has to end each chain, as no destructor closes the brace. With no fields the opening brace was
  // never written, and the bare name stands alone.
  void finish() {
    if (fields_ > 0) out_ += " }";
  }

 private:
  void open(std::string_view name) {
    // The counter picks the separator: the first field opens the brace, later ones follow a comma.
    out_ += fields_++ == 0 ? " { " : ", ";
    out_ += name;
    out_ += ": ";
  }
  std::string& out_;
  int fields_ = 0;
};

void put(std::string& out, const SegySettings& s) {
  DebugRecord(out, "SegySettings")
      .field("order_trace_by", s.order_trace_by)
      .field("override_to_le", s.override_to_le)
      .field("override_trace_format", s.override_trace_format)
      .field("override_coordinate_format", s.override_coordinate_format)
      .field("override_trace_id_code", s.override_trace_id_code)
      .field("override_trace_depth_units", s.override_trace_depth_units)
      .field("override_coordinate_units", s.override_coordinate_units)
      .field("override_coordinate_scaling", s.override_coordinate_scaling)
      .field("inline_no_bidx", s.inline_no_bidx)
      .field("crossline_no_bidx", s.crossline_no_bidx)
      .field("x_ensemble_bidx", s.x_ensemble_bidx)
      .field("y_ensemble_bidx", s.y_ensemble_bidx)
      .field("step_by", s.step_by)
      .field("inline_min_max", s.inline_min_max)
      .field("crossline_min_max", s.crossline_min_max)
      .field("origin", s.origin)
      .field("override_dim_x", s.override_dim_x)
      .field("override_dim_y", s.override_dim_y)
      .field("override_dim_z", s.override_dim_z)
      .field("override_u", s.override_u)
      .field("override_v", s.override_v)
      .field("override_sample_interval", s.override_sample_interval)
      .finish();
}

// None, Some(Unparsed("nav.shp")) or Some(Parsed([Point { .. }, ..])).
void put(std::string& out, const NavigationLine& line) {
  if (std::holds_alternative<NavigationLine::None>(line.value)) {
    out += "None";
  } else if (const auto* unparsed = std::get_if<NavigationLine::Unparsed>(&line.value)) {
    out += "Some(Unparsed(";
    geometry::append_debug_quoted(out, unparsed->path);
    out += "))";
  } else if (const auto* parsed = std::get_if<NavigationLine::Parsed>(&line.value)) {
    out += "Some(Parsed([";
    for (std::size_t i = 0; i < parsed->points.size(); ++i) {
      if (i) out += ", ";
      geometry::append_debug(out, parsed->points[i]);
    }
    out += "]))";
  }
}

}  // namespace

// Gives the text both for the debug record and for the error in check_z_axis, so a change here
// alters that message as well.
std::string custom_depth_unit_text(const CustomDepthUnit& unit) {
  if (!unit.temporal) return "No";
  // Units below a ten-thousandth are written with an exponent.
  return fmt::format("Temporal({})", nubo::segy::json_float(*unit.temporal, 1e-4));
}

// The nested lambdas all append to the one string, the inner record being complete before the
// outer one closes.
std::string parser_record_text(std::string_view name, const ExtendedSegySettings& settings) {
  std::string out;
  DebugRecord(out, name)
      .field_with("segy_settings",
                  [&](std::string& o) {
                    DebugRecord(o, "ExtendedSegySettings")
                        .field_with("z_axis_type", [&](std::string& f) { f += z_axis_kind_name(settings.z_axis_type); })
                        .field_with("dimensionality",
                                    [&](std::string& f) {
                                      switch (settings.dimensionality) {
                                        case Dimensionality::TwoD: f += "TwoD"; break;
                                        case Dimensionality::ThreeD: f += "ThreeD"; break;
                                        case Dimensionality::FourD: f += "FourD"; break;
                                      }
                                    })
                        .field_with("custom_depth_unit",
                                    [&](std::string& f) { f += custom_depth_unit_text(settings.custom_depth_unit); })
                        .field("general_segy_settings", settings.general_segy_settings)
                        .field("navigation_line", settings.navigation_line)
                        .finish();
                  })
      .finish();
  return out;
}

// Of the four combinations one is refused: a custom temporal unit on a spatial axis. A temporal
// axis without a custom unit is valid and falls back to the default factors in z_divisor and
// sample_interval.
Result<SegyZAxis> check_z_axis(const ExtendedSegySettings& settings) {
  if (settings.z_axis_type == ZAxisKind::Spatial && settings.custom_depth_unit.temporal) {
    return fail(parser_error::IncompatibleZAxis{
        fmt::format("Cannot apply {} to a spatial z-axis", custom_depth_unit_text(settings.custom_depth_unit))});
  }
  return SegyZAxis{settings.custom_depth_unit, settings.z_axis_type};
}

double coordinate_divisor(const ExtendedSegySettings& settings, const SegyFile& file) {
  const auto unit = settings.general_segy_settings.override_coordinate_units.value_or(file.bin_header.measurement_system);
  return feet(unit) ? kFeetPerMetre : 1.0;
}

double z_divisor(const ExtendedSegySettings& settings, const SegyFile& file) {
  if (settings.z_axis_type == ZAxisKind::Temporal) {
    // Dividing by a negative reciprocal multiplies and flips the sign: with the default -0.001 a z
    // of 1.5 becomes -1500, and with a custom unit t the factor is -t.
    return settings.custom_depth_unit.temporal ? -1.0 / *settings.custom_depth_unit.temporal : -0.001;
  }
  const auto unit = settings.general_segy_settings.override_trace_depth_units.value_or(file.bin_header.measurement_system);
  return feet(unit) ? kFeetPerMetre : 1.0;
}

// Changes the settings in place and leaves no mark that it did, so it must run exactly once: a
// second call would divide everything again. It needs the opened file because its header supplies
// the units that are not overridden. A navigation line that is still unparsed is left as it is.
void convert_settings_units(ExtendedSegySettings& settings, const SegyFile& file) {
  const double fxy = coordinate_divisor(settings, file);
  const double fz = z_divisor(settings, file);
  auto& s = settings.general_segy_settings;
  if (s.origin) s.origin = divided(*s.origin, fxy, fz);
  if (s.override_u) s.override_u = divided(*s.override_u, fxy, fz);
  if (s.override_v) s.override_v = divided(*s.override_v, fxy, fz);
  if (auto* line = std::get_if<NavigationLine::Parsed>(&settings.navigation_line.value)) {
    for (auto& p : line->points) p = divided(p, fxy, fz);
  }
}

// Takes the settings by value, so the caller's copy keeps its original units and can be used for
// the next file. An error on any step returns before an OpenedSegy exists; the descriptors and the
// mapping are released by their owners.
Result<OpenedSegy> open_segy(const std::filesystem::path& root, const std::string& file_name,
                             ExtendedSegySettings settings) {
  auto input = open_file_in_root(root, file_name);
  if (!input) return std::unexpected(std::move(input.error()));
  // The mapping owns its own descriptor; the checked file closes its one.
  const int fd = ::fcntl((*input)->fd(), F_DUPFD_CLOEXEC, 0);
  // errno is read straight away, before another call can overwrite it.
  if (fd < 0) {
    return std::unexpected(
        Report::from(nubo::segy::SegyReadError::map_file(std::error_code(errno, std::generic_category()))));
  }
  auto source = nubo::segy::ByteSource::map_fd(fd);
  if (!source) return std::unexpected(Report::from(std::move(source.error())));
  // The pages are mapped while the trace headers are read.
  source->map_pages_ahead();
  // Gets the settings still unconverted, since the conversion needs the header that this call
  // reads.
  auto file = SegyFile::open(std::move(*source), settings.general_segy_settings);
  if (!file) {
    auto report = Report::from(std::move(file.error()));
    // The error has been moved into the report, so it is looked up there rather than in `file`.
    if (auto hint = little_endian_hint(*report.cause_as<nubo::segy::SegyReadError>(), settings.general_segy_settings))
      report.context(std::move(*hint));
    return std::unexpected(std::move(report));
  }
  // Checked after the file has opened, so an unreadable file is reported ahead of a bad
  // combination of settings.
  auto z_axis = check_z_axis(settings);
  if (!z_axis) return std::unexpected(std::move(z_axis.error()));
  convert_settings_units(settings, *file);
  std::vector<geometry::Point> navigation_points;
  // Turning a path into points is left to the caller; a line that still holds its path is an error
  // here, not an absent line.
  if (const auto* unparsed = std::get_if<NavigationLine::Unparsed>(&settings.navigation_line.value)) {
    return fail_msg(fmt::format("Navigation line at ({}) has not been parsed.", unparsed->path));
  }
  // The points leave the settings already converted. An empty vector stands for no navigation
  // line.
  if (auto* parsed = std::get_if<NavigationLine::Parsed>(&settings.navigation_line.value)) {
    navigation_points = std::move(parsed->points);
  }
  // Comes after the last check, so a file that is refused produces no warnings about its traces.
  report_skipped_traces(*file, file_name);
  return OpenedSegy{std::move(settings.general_segy_settings), std::move(*file), *z_axis,
                    std::move(navigation_points)};
}

// A positive scalar multiplies, a negative one divides and zero means unscaled: 100 gives 100,
// -100 gives 0.01, 0 gives 1.
double scalar_factor(std::int16_t c) {
  if (c > 0) return c;
  if (c < 0) return 1.0 / std::abs(static_cast<double>(c));
  return 1.0;
}

// Returns how far the requested origin lies from where the line starts by itself. The origin is
// expected as open_segy left it, already converted.
Result<std::optional<geometry::Vec3>> segy_2d_offset(const SegyFile& file,
                                                     const std::optional<std::array<double, 3>>& origin,
                                                     const SegyZAxis& z_axis,
                                                     const std::vector<geometry::Point>& navigation_points) {
  // Tested first, so a file without traces is an error only when an offset was asked for.
  if (!origin) return std::nullopt;
  if (file.traces.empty()) {
    return fail(parser_error::InvalidGeometry{"SEGY 2D", "2D SEGY with offset cannot be parsed if there are no traces"});
  }
  auto header = file.trace_header(0);
  if (!header) return std::unexpected(Report::from(std::move(header.error())));
  const nubo::segy::TraceHeader& first = *header;
  const auto code = first.trace_identification_code;
  if (time_domain(code) && z_axis.z_axis_type == ZAxisKind::Spatial) {
    return fail(parser_error::InvalidGeometry{
        "SEGY 2D", fmt::format("Trace with a type of ({}) cannot have an offset when working with a spatial z-axis.",
                               nubo::segy::trace_identification_name(code))});
  }
  if (code == TraceIdentificationCode::DepthDomainSeismic && z_axis.z_axis_type == ZAxisKind::Temporal) {
    return fail(parser_error::InvalidGeometry{
        "SEGY 2D", fmt::format("Trace with a type of ({}) cannot have an offset when working with a temporal z-axis.",
                               nubo::segy::trace_identification_name(code))});
  }
  geometry::Point r;
  // A single point does not make a line, so with fewer than two the start is taken from the first
  // trace's header. The points were converted together with the origin and can be subtracted as
  // they are.
  if (navigation_points.size() >= 2) {
    r = navigation_points.front();
  } else {
    // Header values are raw integers, so scalar and unit are applied here: with a scalar of -100
    // in metres, 123456 becomes 1234.56.
    const double c = scalar_factor(first.coordinate_scalar);
    const double e = scalar_factor(first.elevation_scalar);
    const double m = feet(file.bin_header.measurement_system) ? kFeetPerMetre : 1.0;
    r.x = c / m * static_cast<double>(first.x_ensemble);
    r.y = c / m * static_cast<double>(first.y_ensemble);
    if (z_axis.temporal()) {
      const double d = z_axis.custom_depth_unit.temporal ? -*z_axis.custom_depth_unit.temporal : -1000.0;
      r.z = e / d * static_cast<double>(static_cast<std::uint16_t>(first.uphole_time_at_group));
    } else {
      r.z = e / m * static_cast<double>(first.datum_elevation_at_receiver);
    }
  }
  return geometry::Vec3{(*origin)[0] - r.x, (*origin)[1] - r.y, (*origin)[2] - r.z};
}

// Collects the headers and settings as text attributes. The settings are written as passed in;
// create_grid passes the converted ones, so their origin and steps appear in converted units. A
// header that cannot be turned into JSON fails the whole call.
Result<geometry::FeatureAttributeList> segy_metadata(const SegyFile& file, const SegySettings& settings) {
  using geometry::feature_attribute_value::String;
  geometry::FeatureAttributeList out;
  out.emplace_back(geometry::FeatureAttributeKey(key::TextHeader{}), String{cut_into_lines(file.text_header)});
  auto bin = nubo::segy::bin_header_to_json(file.bin_header);
  if (!bin) return std::unexpected(Report::from(std::move(bin.error())));
  out.emplace_back(geometry::FeatureAttributeKey(key::BinaryHeader{}), String{std::move(*bin)});
  out.emplace_back(geometry::FeatureAttributeKey(key::SegySettings{}), String{nubo::segy::settings_to_json(settings)});
  if (file.tape_label) {
    auto label = nubo::segy::tape_label_to_json(*file.tape_label);
    if (!label) return std::unexpected(Report::from(std::move(label.error())));
    out.emplace_back(geometry::FeatureAttributeKey(key::VolumeLabel{}), String{std::move(*label)});
  }
  // Extended headers are numbered from 0 and kept as they are, without the cutting into lines that
  // the main text header gets.
  for (std::size_t n = 0; n < file.extended_headers.size(); ++n) {
    out.emplace_back(geometry::FeatureAttributeKey(key::ExtraTextHeader{static_cast<std::uint16_t>(n)}),
                     String{file.extended_headers[n]});
  }
  return out;
}

// The distance between neighbouring samples before step_by is applied; create_grid multiplies by
// the step and adds the downward sign.
double sample_interval(const SegyFile& file, const SegySettings& settings, const SegyZAxis& z_axis) {
  // A zero in the header would collapse the grid's z step, so it counts as 1.
  double raw = file.bin_header.sample_interval == 0 ? 1.0 : static_cast<double>(file.bin_header.sample_interval);
  // The override replaces the raw number, not the result, and is still divided below.
  // convert_settings_units leaves it alone for that reason.
  if (settings.override_sample_interval) raw = *settings.override_sample_interval;
  double divisor = 1.0;
  if (z_axis.time_in_header()) {
    // By default 4000 in the header gives 4; on the other branch 10 feet give 3.048.
    divisor = z_axis.custom_depth_unit.temporal ? *z_axis.custom_depth_unit.temporal : 1000.0;
  } else {
    divisor = feet(settings.override_trace_depth_units.value_or(file.bin_header.measurement_system)) ? kFeetPerMetre
                                                                                                      : 1.0;
  }
  return raw / divisor;
}

// Measures by the bytes of data each trace has, not by the sample count in its header. A partial
// sample at the end is dropped: 4,002 bytes of 4-byte samples give 1,000. Without traces the
// result is 0, so it must be called before the trace list is released.
std::uint64_t max_trace_samples(const SegyFile& file) {
  const std::uint64_t width = nubo::segy::sample_width(nubo::segy::sample_format_of(file));
  std::uint64_t longest = 0;
  for (const auto& t : file.traces) longest = std::max<std::uint64_t>(longest, t.data_len);
  return longest / width;
}

void report_skipped_traces(const SegyFile& file, const std::string& file_name) {
  for (const auto& skipped : file.skipped_traces) {
    tracing::emit(tracing::Level::Warn, kTarget, "Trace header left out of the index",
                  {{"file", file_name},
                   {"trace", std::to_string(skipped.position)},
                   {"error", nubo::segy::display(skipped.error)}});
  }
}

}  // namespace oxa::parsers::segy
