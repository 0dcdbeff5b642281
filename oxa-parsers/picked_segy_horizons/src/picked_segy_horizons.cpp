/*
 * Picks, one per text line as three positions and two grid indices, become a single triangulated
 * surface. Lines are split and checked one by one, and the picks gather in a map keyed by their
 * index pair. Only when the whole input has been read does the sink receive anything, so a refused
 * line leaves no half-built geometry behind. The header is made independently of the picks: it
 * describes one surface with a temporal z axis and takes its spatial reference from a companion
 * XML file, if there is one.
 */
#include "oxa/parsers/picked_segy_horizons/picked_segy_horizons.hpp"

#include <charconv>
#include <iterator>
#include <limits>
#include <map>
#include <system_error>

#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include "oxa/helper/gdal/gdal.hpp"
#include "oxa/helper/gdal/text.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"

namespace oxa::parsers::picked_segy_horizons {
namespace {

namespace tracing = helper::tracing;
using Key = std::pair<std::int64_t, std::int64_t>;

// Length of a white-space character at the start of `s` (Unicode White_Space), else 0.
std::size_t space_length(std::string_view s) {
  // Needs a non-empty view, which both calls in next_field ensure. The cast matters where char is
  // signed: a lead byte such as 0xC2 would be negative and pass for ASCII below.
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  static constexpr std::string_view kSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto sp : kSpaces)
    if (s.starts_with(sp)) return sp.size();
  return 0;
}

// Returns a view into the caller's text and moves `rest` past it, so fields stay usable only as
// long as the line does. Nothing but white space left gives nullopt.
std::optional<std::string_view> next_field(std::string_view& rest) {
  while (!rest.empty()) {
    const std::size_t n = space_length(rest);
    if (n == 0) break;
    rest.remove_prefix(n);
  }
  if (rest.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < rest.size() && space_length(rest.substr(end)) == 0) {
    end += helper::decode_utf8(rest.substr(end)).length;
  }
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

// Decimal text, also inf, infinity and nan in any case; a leading '+' allowed.
// Beyond the range of a double the value becomes infinite or zero.
Result<double> float_field(std::string_view f) {
  std::string_view s = f;
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  // from_chars takes no '+', so it was removed above. Without the last test "+-3" would then be
  // read as -3.
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return fail_msg("invalid float literal");
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the field: "1.5x" stops at the x and is refused.
  if (end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return fail_msg("invalid float literal");
  // from_chars leaves v untouched here, so the result is worked out from the text: "1e-400" gives
  // 0 and "-1e400" gives minus infinity.
  if (ec == std::errc::result_out_of_range) {
    const auto e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    const bool negative = s.front() == '-';
    v = tiny ? (negative ? -0.0 : 0.0)
             : (negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  return v;
}

// Takes one optional sign and ASCII digits. The digits are checked first, so of the failures
// from_chars can report only the range is left.
Result<std::int64_t> integer_field(std::string_view f) {
  std::string_view digits = f;
  const bool negative = digits.starts_with('-');
  if (digits.starts_with('+') || negative) digits.remove_prefix(1);
  if (digits.empty()) return fail_msg("invalid digit found in string");
  for (char c : digits)
    if (c < '0' || c > '9') return fail_msg("invalid digit found in string");
  std::int64_t v = 0;
  // The minus sign stays in the text, because -9223372036854775808 fits while its digits alone do
  // not. A plus sign has to go, as from_chars refuses it.
  const std::string_view number = negative ? f : digits;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return fail_msg(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  if (ec != std::errc() || end != number.data() + number.size()) return fail_msg("invalid digit found in string");
  return v;
}

}  // namespace

// Three outcomes: a pick, nullopt for a comment, or an error. Only a '#' in the very first column
// makes a comment, and a blank line is an error.
Result<std::optional<Pick>> parse_pick_line(std::string_view line) {
  if (line.starts_with('#')) return std::nullopt;
  std::string_view rest = line;
  std::string_view fields[5];
  // All five fields are cut out before one is converted, so a short line is reported as such even
  // if its numbers are bad too. Text after the fifth field is ignored.
  for (auto& f : fields) {
    auto field = next_field(rest);
    if (!field) return fail_msg("Expect another segment");
    f = *field;
  }
  Pick p;
  double* floats[] = {&p.x, &p.y, &p.z};
  for (int k = 0; k < 3; ++k) {
    auto v = float_field(fields[k]);
    if (!v) return std::unexpected(std::move(v.error()));
    *floats[k] = *v;
  }
  auto i = integer_field(fields[3]);
  if (!i) return std::unexpected(std::move(i.error()));
  auto j = integer_field(fields[4]);
  if (!j) return std::unexpected(std::move(j.error()));
  p.i = *i;
  p.j = *j;
  return p;
}

Result<void> PickedSegyHorizonsParser::parse(const std::filesystem::path& root, const std::string& file_name,
                                             GeometrySink& sink) const {
  tracing::Span span(tracing::Level::Info, "oxa_parsers::picked_segy_horizons", "parse_file");
  auto input = open_file_in_root(root, file_name);
  if (!input) return std::unexpected(std::move(input.error()));
  std::map<Key, Pick> picks;
  std::string line;
  while (std::getline(**input, line)) {
    if (line.ends_with('\r')) line.pop_back();
    // Checked before parsing, so a bad byte also fails the read inside a comment or in ignored
    // trailing text.
    if (!helper::is_valid_utf8(line)) return fail_msg("stream did not contain valid UTF-8");
    auto pick = parse_pick_line(line);
    if (!pick) return std::unexpected(std::move(pick.error()));
    // A later pick with the same indices replaces the earlier one. The map sorts by i, then j,
    // which makes the output independent of the order of the lines.
    if (*pick) picks.insert_or_assign(Key{(*pick)->i, (*pick)->j}, **pick);
  }
  // getline ends the loop alike at the end of the file and on a failed read; without this test a
  // truncated read would pass for a complete one.
  if (const auto error = (*input)->read_error()) return fail_msg(error.message());

  auto collection = sink.start_geometry(geometry::GridDescription{file_name, {}, geometry::Point{}, true}, {});
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto tin = (*collection)->create_tin({}, geometry::GeometryProperties{});
  if (!tin) return std::unexpected(std::move(tin.error()));

  // Each complete cell of four picks once, from its corner with the smallest
  // indices: two triangles, no vertex twice.
  std::map<Key, std::uint64_t> vertices;
  // Numbers a pick on its first use, so picks outside complete cells never reach the sink and
  // neighbouring cells share vertices. The key must be in `picks`, or at() throws.
  auto vertex_of = [&](const Key& k) -> Result<std::uint64_t> {
    if (auto found = vertices.find(k); found != vertices.end()) return found->second;
    const Pick& p = picks.at(k);
    auto index = (*tin)->push_vertex({p.x, p.y, p.z});
    if (!index) return std::unexpected(std::move(index.error()));
    vertices.emplace(k, *index);
    return *index;
  };
  for (const auto& [key, pick] : picks) {
    // Adding 1 to the largest index would overflow, and no cell can start there anyway.
    if (key.first == std::numeric_limits<std::int64_t>::max() || key.second == std::numeric_limits<std::int64_t>::max())
      continue;
    const Key a{key.first, key.second + 1};
    const Key b{key.first + 1, key.second};
    const Key c{key.first + 1, key.second + 1};
    // Neighbours are exactly one index apart: the cell at (10, 20) needs (10, 21), (11, 20) and
    // (11, 21).
    if (!picks.contains(a) || !picks.contains(b) || !picks.contains(c)) continue;
    std::uint64_t idx[4];
    const Key corners[4] = {key, a, b, c};
    for (int q = 0; q < 4; ++q) {
      auto v = vertex_of(corners[q]);
      if (!v) return std::unexpected(std::move(v.error()));
      idx[q] = *v;
    }
    // The two triangles share the edge between corners 1 and 2 and run the same way round.
    if (auto t = (*tin)->push_triangle(idx[0], idx[1], idx[2]); !t) return std::unexpected(std::move(t.error()));
    if (auto t = (*tin)->push_triangle(idx[1], idx[3], idx[2]); !t) return std::unexpected(std::move(t.error()));
  }
  return {};
}

Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root, std::string_view file_name,
                                                  GeometryType) {
  tracing::Span span(tracing::Level::Info, "oxa_parsers::picked_segy_horizons", "parse_header", {{"filename", std::string(file_name)}});
  // Opened only to fail when the pick file cannot be opened; its lines are not checked here.
  if (auto pick_file = open_file_in_root(root, file_name); !pick_file) return std::unexpected(std::move(pick_file.error()));
  FileHeaderEntry entry;
  entry.name = std::string(file_name);
  entry.z_axis = ZAxisKind::Temporal;
  entry.geometry_type = GeometryType::Tin;
  entry.read_offset_start = -1;
  entry.read_offset_end = -1;
  // A companion that cannot be opened just leaves the reference unset, but one that fails while
  // being read, or is not UTF-8, fails the header.
  if (auto companion = open_file_in_root(root, std::string(file_name) + ".crsmeta.xml")) {
    const std::string text{std::istreambuf_iterator<char>(**companion), std::istreambuf_iterator<char>()};
    if (const auto error = (*companion)->read_error()) return fail_msg(error.message());
    if (!helper::is_valid_utf8(text)) return fail_msg("stream did not contain valid UTF-8");
    const auto open = text.find("<WKT>");
    // The 5 is the length of "<WKT>". In "<x><WKT>abc</WKT>" open is 3 and close is 11, so the
    // text taken is 3 characters from position 8.
    const auto close = open == std::string::npos ? open : text.find("</WKT>", open + 5);
    if (close != std::string::npos) {
      helper::gdal::ensure_registered();
      const std::string wkt = text.substr(open + 5, close - open - 5);
      helper::gdal::OwnedSpatialRef srs(OSRNewSpatialReference(nullptr));
      char* lines[] = {const_cast<char*>(wkt.c_str()), nullptr};
      // Text that GDAL cannot import is no error, the entry simply has no reference. The result of
      // the identification is dropped because a missing code only leaves epsg unset.
      if (srs && OSRImportFromESRI(srs.get(), lines) == OGRERR_NONE) {
        (void)OSRAutoIdentifyEPSG(srs.get());
        HeaderSrs found;
        char* proj = nullptr;
        if (OSRExportToProj4(srs.get(), &proj) == OGRERR_NONE && proj) found.proj = helper::gdal::lossy_utf8(proj);
        // GDAL allocated this string, so GDAL must free it; a null pointer is accepted, which
        // covers a failed export.
        CPLFree(proj);
        if (const char* code = OSRGetAuthorityCode(srs.get(), nullptr)) {
          std::int32_t v = 0;
          const std::string_view s(code);
          const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
          // Only a code that is a whole decimal number is kept.
          if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) found.epsg = v;
        }
        entry.srs = found;
      }
    }
  }
  return std::vector<FileHeaderEntry>{std::move(entry)};
}

}  // namespace oxa::parsers::picked_segy_horizons
