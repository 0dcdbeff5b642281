/*
 * Turns the leading '#' lines of an export into an IsatisHeader and derives from it the kind of
 * grid, its axes and the column types. read_header maps the file, copies those lines and hands
 * them to BlockReader, whose one cursor runs over grid, file and field blocks; check_blocks then
 * refuses headers that cannot be imported. The free functions further down work on the finished
 * header, and parse_header strings them together to list a file without reading its rows. Field
 * ids are one-based cell positions, so sorting the fields does not change which cell they mean.
 */
#include "oxa/parsers/isatis/header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "oxa/geometry/property_column.hpp"
#include "oxa/helper/floats.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/error.hpp"
#include "oxa/parsers/file_access.hpp"
#include "oxa/parsers/scanners.hpp"
#include "text.hpp"

namespace oxa::parsers::isatis {
namespace {

constexpr std::string_view kTarget = "oxa_parsers::isatis";

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// An unquoted word ends at the first byte outside this set. "X_unit=m/s" therefore gives the unit
// "m", and the "/s" left over ends the whole reading, since it begins no block.
constexpr bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}
// The symbols a quoted csv_separator or csv_decimal_symbol may hold. Blanks and tabs are not among
// them, so such an item does not match.
constexpr bool is_symbol_char(char c) {
  return c == ',' || c == '-' || c == '_' || c == '.' || c == '*' || c == '#' || c == ';' || c == ':';
}

std::optional<IsatisAxis> axis_of(char c) {
  switch (c) {
    case 'X': case 'x': return IsatisAxis::X;
    case 'Y': case 'y': return IsatisAxis::Y;
    case 'Z': case 'z': return IsatisAxis::Z;
    default: return std::nullopt;
  }
}

// A recursive-descent reader of the header blocks. An item that does not
// match leaves the position where it was; `broken` marks a text that cannot
// be read at all (a quoted text without its end, bytes that are not UTF-8),
// after which every block is dropped.
class BlockReader {
 public:
  // Keeps only a view: the text has to outlive the reader. The strings put into the header are
  // copies and do not depend on it.
  explicit BlockReader(std::string_view text) : s_(text) {}

  // File blocks in what the last read kept.
  std::size_t file_blocks() const { return file_blocks_; }

  IsatisHeader read() {
    IsatisHeader header;
    std::vector<IsatisFieldInfo> fields;
    while (p_ < s_.size() && !broken_) {
      // A block that fails may leave the cursor behind its '#', so the attempts below go back to
      // this position before they try the next kind.
      const std::size_t start = p_;
      if (IsatisGridInfo grid; grid_block(grid)) {
        // A later grid block replaces an earlier one as a whole, whereas file blocks are merged
        // value by value.
        header.grid_info = std::move(grid);
      } else if (broken_) {
        break;
      } else if (IsatisFileInfo file; (p_ = start, file_block(file))) {
        merge(header.file_info, file);
        ++file_blocks_;
      } else if (broken_) {
        break;
      } else if (IsatisFieldInfo field; (p_ = start, field_block(field))) {
        // Leaves ffff set on each field that is read here, because the data reader dereferences it
        // without a test.
        if (!field.ffff) field.ffff = std::string();
        fields.push_back(std::move(field));
      } else if (broken_) {
        break;
      } else if (p_ = start; lit("#")) {
        // A '#' that opens no known block is stepped over alone. This consumes at least one byte,
        // so the loop makes progress.
        skip_blanks();
        continue;
      } else {
        // Text that is neither a block nor a '#' ends the reading, and the blocks before it are
        // kept. In the "#.." that read_header appends, the '#' is stepped over and the first '.'
        // ends up here.
        break;
      }
      skip_blanks();
    }
    // A broken text gives an empty header even if good blocks came before, and the count is
    // cleared to agree with it.
    if (broken_) {
      file_blocks_ = 0;
      return IsatisHeader{};
    }
    header.fields = std::move(fields);
    return header;
  }

 private:
  // Takes over only what the later block sets, so with two blocks the last given value wins for
  // each entry. The strings are moved out of `from`.
  static void merge(IsatisFileInfo& into, IsatisFileInfo& from) {
    if (from.nskip) into.nskip = from.nskip;
    if (from.directory) into.directory = std::move(from.directory);
    if (from.file) into.file = std::move(from.file);
    if (from.csv_separator) into.csv_separator = from.csv_separator;
    if (from.csv_decimal_symbol) into.csv_decimal_symbol = from.csv_decimal_symbol;
  }

  bool at_end() const { return p_ >= s_.size(); }
  // Gives '\0' at the end of the text, so callers can compare a byte without testing the bounds
  // first.
  char peek() const { return at_end() ? '\0' : s_[p_]; }
  // Moves the cursor only on a match, and compares letter case exactly.
  bool lit(std::string_view word) {
    if (s_.substr(p_).starts_with(word)) {
      p_ += word.size();
      return true;
    }
    return false;
  }
  // Line ends count as blanks, so the items of one block may spread over several lines. The count
  // returned lets callers insist on at least one blank.
  std::size_t skip_blanks() {
    const std::size_t from = p_;
    while (!at_end() && is_blank(s_[p_])) ++p_;
    return p_ - from;
  }

  // blanks ',' blanks | blanks ';' blanks+ '#' blanks
  bool separator() {
    const std::size_t start = p_;
    skip_blanks();
    if (lit(",")) {
      skip_blanks();
      return true;
    }
    // This form carries a block over to the next '#' line: in "dx=5 ;\n# dy=5" the cursor ends at
    // "dy". A ';' with '#' directly behind it is no separator, and the cursor goes back to the
    // start.
    if (lit(";") && skip_blanks() > 0 && lit("#")) {
      skip_blanks();
      return true;
    }
    p_ = start;
    return false;
  }

  std::optional<std::int64_t> integer() {
    auto r = parse_signed_decimal(s_.substr(p_));
    if (!r) return std::nullopt;
    // `rest` is the unread tail of the text, so its length gives the new cursor.
    p_ = s_.size() - r->rest.size();
    return r->value;
  }

  std::optional<double> floating() {
    // The number is measured first and then parsed from exactly those bytes, so a ',' or blank
    // behind it stays for separator(). The cursor moves only once the value is known to be good.
    const std::size_t n = float_prefix_length(s_.substr(p_));
    if (n == 0) return std::nullopt;
    auto v = parse_whole_f64(s_.substr(p_, n));
    if (!v) return std::nullopt;
    p_ += n;
    return v;
  }

  std::optional<std::string> word() {
    const std::size_t from = p_;
    while (!at_end() && is_word_char(s_[p_])) ++p_;
    if (p_ == from) return std::nullopt;
    return std::string(s_.substr(from, p_ - from));
  }

  std::optional<std::string> quoted() {
    if (!lit("\"")) return std::nullopt;
    // There is no escape: the first '"' closes the text. The search crosses line ends, so a
    // forgotten quote swallows text up to the next '"', and only when none follows is the header
    // marked broken.
    const std::size_t end = s_.find('"', p_);
    if (end == std::string_view::npos) {
      broken_ = true;
      return std::nullopt;
    }
    std::string_view text = s_.substr(p_, end - p_);
    p_ = end + 1;
    if (!is_valid_utf8(text)) {
      broken_ = true;
      return std::nullopt;
    }
    return std::string(text);
  }

  // ---- grid block
  bool grid_block(IsatisGridInfo& grid) {
    if (!lit("#")) return false;
    skip_blanks();
    if (!lit("structure=grid")) return false;
    std::size_t items = 0;
    for (;;) {
      const std::size_t start = p_;
      // A separator counts only with a known item behind it. Otherwise the cursor goes back in
      // front of the separator, which opens no block, so an unknown item also stops read() there.
      if (!separator() || !grid_item(grid)) {
        if (broken_) return false;
        p_ = start;
        break;
      }
      ++items;
    }
    // A "structure=grid" without a single readable item is not a grid block.
    return items > 0;
  }

  bool grid_item(IsatisGridInfo& g) {
    const std::size_t start = p_;
    // Called mostly for its rewind, with the result ignored: "X_unit=" and "X0=" begin with the
    // same letter, so each alternative has to start again from the first byte of the item.
    auto retry = [&] {
      p_ = start;
      return false;
    };
    // unit
    if (auto axis = axis_of(peek())) {
      ++p_;
      if (lit("_unit=")) {
        // A quoted unit with nothing inside still counts as given, and has_plane and grid_kind ask
        // only whether a unit is there.
        std::optional<std::string> value = peek() == '"' ? quoted() : word();
        if (broken_) return false;
        if (value) {
          (*axis == IsatisAxis::X ? g.x_unit : *axis == IsatisAxis::Y ? g.y_unit : g.z_unit) = std::move(value);
          return true;
        }
      }
      retry();
    }
    // sorting
    if (lit("sorting=")) {
      std::vector<IsatisSortingEntry> entries;
      for (;;) {
        // Remembers the place before the blanks, so that a sign without an axis letter, or the
        // separator after the last entry, is left unread. "+X +Y +Z" gives three entries.
        const std::size_t at = p_;
        skip_blanks();
        const char sign = peek();
        if (sign == '+' || sign == '-') {
          ++p_;
          if (auto axis = axis_of(peek())) {
            ++p_;
            entries.push_back({*axis, sign});
            continue;
          }
        }
        p_ = at;
        break;
      }
      if (!entries.empty()) {
        // A second "sorting=" adds to the first. check_blocks looks at the leading entries only.
        g.sorting.insert(g.sorting.end(), entries.begin(), entries.end());
        return true;
      }
      retry();
    }
    // origin
    if (auto axis = axis_of(peek())) {
      ++p_;
      if (lit("0=")) {
        // Blanks are allowed after the '=' but not before it, here as for cell sizes, counts and
        // angles.
        skip_blanks();
        if (auto v = floating()) {
          (*axis == IsatisAxis::X ? g.x0 : *axis == IsatisAxis::Y ? g.y0 : g.z0) = v;
          return true;
        }
      }
      retry();
    }
    // cell size
    if (lit("d")) {
      if (auto axis = axis_of(peek())) {
        ++p_;
        if (lit("=")) {
          skip_blanks();
          if (auto v = floating()) {
            (*axis == IsatisAxis::X ? g.dx : *axis == IsatisAxis::Y ? g.dy : g.dz) = v;
            return true;
          }
        }
      }
      retry();
    }
    // node count
    if (lit("n")) {
      if (auto axis = axis_of(peek())) {
        ++p_;
        if (lit("=")) {
          skip_blanks();
          // The count is taken as it stands, negative ones included; IsatisParser::parse refuses
          // those before it makes a grid.
          if (auto v = integer()) {
            (*axis == IsatisAxis::X ? g.nx : *axis == IsatisAxis::Y ? g.ny : g.nz) = v;
            return true;
          }
        }
      }
      retry();
    }
    // angle
    for (auto [key, member] : {std::pair{"theta=", &g.theta}, std::pair{"phi=", &g.phi}, std::pair{"psi=", &g.psi}}) {
      if (lit(key)) {
        skip_blanks();
        // Angles stay in degrees in the header, and grid_axes converts them.
        if (auto v = floating()) {
          *member = v;
          return true;
        }
        retry();
      }
    }
    return false;
  }

  // ---- file block
  bool file_block(IsatisFileInfo& file) {
    if (!lit("#")) return false;
    skip_blanks();
    std::size_t items = 0;
    for (;;) {
      // Items of a file block may stand on '#' lines of their own without ',' or ';' between them.
      // After "# csv_file=Y" the '#' of a following "# field=1" is taken on trial; as "field" is
      // no file item, the cursor returns here and leaves that '#' to the field block.
      const std::size_t start = p_;
      if (!separator()) {
        skip_blanks();
        if (!lit("#")) p_ = start;
      }
      while (!at_end() && (is_blank(s_[p_]) || s_[p_] == '#')) ++p_;
      if (!file_item(file)) {
        if (broken_) return false;
        p_ = start;
        break;
      }
      ++items;
    }
    return items > 0;
  }

  bool file_item(IsatisFileInfo& f) {
    const std::size_t start = p_;
    if (lit("FILE SAVING:")) {
      if (skip_blanks() > 0 && lit("Directory:")) {
        skip_blanks();
        // The directory may hold single blanks, as only two blanks before "File:" end it. That
        // mark is 7 bytes long, which is the step taken below.
        const std::size_t end = s_.find("  File:", p_);
        if (end != std::string_view::npos) {
          const std::string_view directory = s_.substr(p_, end - p_);
          p_ = end + 7;
          skip_blanks();
          const std::size_t from = p_;
          while (!at_end() && (is_word_char(s_[p_]) || s_[p_] == ' ')) ++p_;
          if (p_ > from) {
            // Only the directory needs this test: the file name consists of ASCII letters, digits,
            // '-', '_', '.' and blanks by the loop above.
            if (!is_valid_utf8(directory)) {
              broken_ = true;
              return false;
            }
            f.directory = std::string(directory);
            f.file = std::string(s_.substr(from, p_ - from));
            skip_blanks();
            return true;
          }
        }
      }
      p_ = start;
      return false;
    }
    // The answer is checked but not stored. The item still counts, so a block holding nothing else
    // is a file block although it leaves IsatisFileInfo at its defaults.
    if (lit("csv_file=")) {
      if (peek() == 'Y' || peek() == 'N') {
        ++p_;
        skip_blanks();
        return true;
      }
      p_ = start;
      return false;
    }
    for (auto [key, member] : {std::pair{"csv_separator=", &f.csv_separator},
                               std::pair{"csv_decimal_symbol=", &f.csv_decimal_symbol}}) {
      if (!lit(key)) continue;
      if (lit("\"")) {
        const std::size_t from = p_;
        while (!at_end() && is_symbol_char(s_[p_])) ++p_;
        // Several symbols may stand between the quotes, but only the first is kept: ",;" gives
        // ','.
        if (p_ > from && lit("\"")) {
          *member = s_[from];
          skip_blanks();
          return true;
        }
      }
      p_ = start;
      return false;
    }
    if (lit("nskip=")) {
      skip_blanks();
      if (auto v = integer()) {
        f.nskip = v;
        skip_blanks();
        return true;
      }
      p_ = start;
      return false;
    }
    return false;
  }

  // ---- field block
  bool field_block(IsatisFieldInfo& field) {
    if (!lit("#")) return false;
    skip_blanks();
    if (!lit("field=")) return false;
    // The id must follow the '=' directly. A field block without it, or without any item after it,
    // is not accepted.
    auto id = integer();
    if (!id) return false;
    field.id = id;
    std::size_t items = 0;
    for (;;) {
      const std::size_t start = p_;
      if (!separator() || !field_item(field)) {
        if (broken_) return false;
        p_ = start;
        break;
      }
      ++items;
    }
    return items > 0;
  }

  // "type=" and "f_type=" share this list, so either key can set the kind or the format. An
  // unknown word is accepted and changes nothing.
  static void apply_type_word(IsatisFieldInfo& f, std::string_view w) {
    if (w == "numeric") f.kind = IsatisFieldKind::numeric;
    else if (w == "alpha") f.kind = IsatisFieldKind::alpha;
    else if (w == "Integer") f.format = IsatisFieldFormat::Integer;
    else if (w == "Decimal") f.format = IsatisFieldFormat::Decimal;
    else if (w == "Exponent") f.format = IsatisFieldFormat::Exponent;
    else if (w == "Free") f.format = IsatisFieldFormat::Free;
  }

  bool field_item(IsatisFieldInfo& f) {
    const std::size_t start = p_;
    auto fail_here = [&] {
      p_ = start;
      return false;
    };
    for (std::string_view key : {"type=", "f_type="}) {
      if (!lit(key)) continue;
      skip_blanks();
      auto w = word();
      if (!w) return fail_here();
      skip_blanks();
      apply_type_word(f, *w);
      return true;
    }
    if (lit("name=")) {
      skip_blanks();
      auto q = quoted();
      if (!q) return fail_here();
      skip_blanks();
      f.name = std::move(q);
      return true;
    }
    for (auto [key, member, trailing] : {std::tuple{"bitlength=", &f.bitlength, false},
                                         std::tuple{"f_length=", &f.f_length, false},
                                         std::tuple{"f_digits=", &f.f_digits, true}}) {
      if (!lit(key)) continue;
      skip_blanks();
      auto v = integer();
      if (!v) return fail_here();
      if (trailing) skip_blanks();
      *member = v;
      return true;
    }
    for (auto [key, member] : {std::pair{"unit=", &f.unit}, std::pair{"ffff=", &f.ffff},
                               std::pair{"description=", &f.description}}) {
      if (!lit(key)) continue;
      skip_blanks();
      auto q = quoted();
      if (!q) return fail_here();
      skip_blanks();
      *member = std::move(q);
      return true;
    }
    return false;
  }

  std::string_view s_;
  // Stays at or below s_.size(); past it, substr would throw.
  std::size_t p_ = 0;
  // Once set it stays set, and file_blocks_ keeps counting as well, so one reader serves for one
  // read().
  bool broken_ = false;
  std::size_t file_blocks_ = 0;
};

Report message(std::string text) { return Report::msg(std::move(text)); }

// The minimum for any grid. Angles are optional, but both units are required.
bool has_plane(const IsatisGridInfo& g) {
  return g.x0 && g.y0 && g.dx && g.dy && g.nx && g.ny && g.x_unit && g.y_unit;
}

}  // namespace

IsatisHeader parse_header_text(std::string_view text) { return BlockReader(text).read(); }

// The vertical unit decides: with it z0, dz and nz must all be given, without it none of them may
// be. A header with z0=0 but no z_unit is thus refused, because presence counts and not the value.
helper::Result<GeometryType> grid_kind(const IsatisGridInfo& g) {
  if (!has_plane(g)) return std::unexpected(message("Got no grid geometry, this is not supported by OXA yet"));
  const bool vertical = g.z_unit.has_value();
  const bool any = g.z0 || g.dz || g.nz;
  const bool all = g.z0 && g.dz && g.nz;
  if ((vertical && !all) || (!vertical && any))
    return std::unexpected(message("Got an inconsistent grid definition. The file is likely corrupted"));
  return vertical ? GeometryType::Voxet : GeometryType::ElevationGrid;
}

namespace {

// The checks run in order and the first failure is reported. A missing file block is only logged,
// since the data reader has defaults for the separator and the decimal symbol.
helper::Result<void> check_blocks(const IsatisHeader& header, bool file_block_seen) {
  const IsatisGridInfo& g = header.grid_info;
  auto kind = grid_kind(g);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (header.fields.empty()) return std::unexpected(message("missing or unparsable field-infos"));
  if (!file_block_seen) {
    helper::tracing::event_with(helper::tracing::Level::Debug, kTarget, [] {
      return std::string("missing or unparsable file-infos. Maybe missing csv_file=Y ?");
    });
  }
  const bool voxet = *kind == GeometryType::Voxet;
  const std::size_t axes = voxet ? 3 : 2;
  // Entries beyond the needed axes are not looked at, so an elevation grid sorted "+X +Y +Z"
  // passes too.
  if (g.sorting.size() < axes) return std::unexpected(message("missing at least one grid sorting dimension"));
  const IsatisAxis order[] = {IsatisAxis::X, IsatisAxis::Y, IsatisAxis::Z};
  for (std::size_t i = 0; i < axes; ++i) {
    // The data reader sends rows on in file order without rearranging them, so another sorting
    // would put values on the wrong nodes.
    if (g.sorting[i].axis != order[i] || g.sorting[i].sign != '+')
      return std::unexpected(message("grid sorting dimensions incorrect (only Sorting = +X +Y +Z is allowed)"));
  }
  // One such field refuses the file, even if it has no name and would give no column.
  for (const auto& f : header.fields) {
    if (f.format == IsatisFieldFormat::Free)
      return fail(parser_error::InvalidSyntax{"f_type=Free - this mode not supported"});
  }
  return {};
}

}  // namespace

helper::Result<void> check_header(const IsatisHeader& header) {
  // Only the finished header is at hand here, so a file block with nothing but "csv_file=Y" looks
  // absent. That changes the debug event and not the result.
  return check_blocks(header, !(header.file_info == IsatisFileInfo{}));
}

helper::Result<HeaderRead> read_header(const std::filesystem::path& root, std::string_view file_name) {
  auto file = open_file_in_root(root, file_name);
  if (!file) return std::unexpected(std::move(file.error()));
  auto mapped = MappedFile::map(**file);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  const std::string_view text = mapped->text();
  // The header is every line that begins with '#'; the first other line is data.
  std::size_t end = 0;
  // Only a '#' in the first column continues the header: an empty line or an indented '#' ends it.
  // `end` becomes the offset of the first data byte and is returned as data_start.
  while (end < text.size() && text[end] == '#') {
    const std::size_t nl = text.find('\n', end);
    end = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  // A copy, as the closing text has to be appended and the mapped file is not changed. It must
  // live as long as `blocks`, which only views it.
  std::string header_text(text.substr(0, end));
  if (auto whole = mapped->checked(helper::Result<void>()); !whole) return std::unexpected(std::move(whole.error()));
  // The extra '#' closes the last block; the dots end the block list.
  header_text += "#..";
  BlockReader blocks(header_text);
  // blocks.read() has to run before file_blocks() is asked, since the count is made while reading.
  HeaderRead read{blocks.read(), std::move(*mapped), end};
  if (auto checked = check_blocks(read.header, blocks.file_blocks() > 0); !checked)
    return std::unexpected(std::move(checked.error()));
  return read;
}

void sort_fields_by_id(std::vector<IsatisFieldInfo>& fields) {
  for (const auto& f : fields) {
    // The comparison below dereferences the ids, so they are tested first. Fields from BlockReader
    // have one.
    if (!f.id) geometry::detail::broken_expectation("can not parse this field when no id is given");
  }
  // Stable, so fields with the same id keep their file order: for ids 2, 1, 2 the first 2 stays
  // ahead of the second. The data reader relies on this when it picks the field that gives the
  // heights.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const IsatisFieldInfo& a, const IsatisFieldInfo& b) { return *a.id < *b.id; });
}

std::optional<std::int64_t> elevation_field_index(const IsatisGridInfo& g, const std::vector<IsatisFieldInfo>& fields) {
  // The same presence rules as for an elevation grid in grid_kind; a voxet has no elevation field,
  // whatever its fields are called.
  if (!has_plane(g) || g.z_unit || g.z0 || g.dz || g.nz) return std::nullopt;
  for (const auto& f : fields) {
    if (f.name == "elevation_data") {
      // The first field of that name decides, even if it has no id. The result is zero-based: id 3
      // gives 2.
      if (!f.id) return std::nullopt;
      // Wrapping, as ids are not range-checked.
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(*f.id) - 1);
    }
  }
  return std::nullopt;
}

GridAxes grid_axes(const IsatisGridInfo& g) {
  constexpr double kDegree = 0.017453292519943295;
  // Sine and cosine of right angles leave residues near 6e-17 instead of 0. Whatever the helper
  // holds equal to zero becomes exactly 0.0.
  auto snap = [](double v) {
    return helper::float_greater_or_equal(v, 0.0) && helper::float_greater_or_equal(0.0, v) ? 0.0 : v;
  };
  const double theta = g.theta.value_or(0.0) * kDegree;
  const double phi = g.phi.value_or(0.0) * kDegree;
  const double psi = g.psi.value_or(0.0) * kDegree;
  const double st = snap(std::sin(theta)), ct = snap(std::cos(theta));
  const double sf = snap(std::sin(phi)), cf = snap(std::cos(phi));
  const double sp = snap(std::sin(psi)), cp = snap(std::cos(psi));
  // Without dz the third axis gets length 1 rather than being a zero vector.
  const double dx = g.dx.value_or(0.0), dy = g.dy.value_or(0.0), dz = g.dz.value_or(1.0);
  // The columns of the rotation by psi about x, then phi about y, then theta about z, each scaled
  // by its cell size. With theta=90, the other angles 0, dx=10 and dy=5, the first axis is (0, 10,
  // 0) and the second (-5, 0, 0).
  return GridAxes{
      geometry::Vec3{dx * (cf * ct), dx * (cf * st), dx * (0.0 - sf)},
      geometry::Vec3{dy * (sp * sf * ct - cp * st), dy * (sp * sf * st + cp * ct), dy * (cf * sp)},
      geometry::Vec3{dz * (cp * sf * ct + sp * st), dz * (cp * sf * st - sp * ct), dz * (cf * cp)},
  };
}

std::vector<HeaderProperty> field_attributes(const std::vector<IsatisFieldInfo>& sorted_fields,
                                             std::optional<std::int64_t> elevation_index) {
  std::vector<HeaderProperty> out;
  for (const auto& f : sorted_fields) {
    // The data reader leaves out the same fields, so both give the columns in the same order.
    if (!f.name || !f.id) continue;
    if (elevation_index && is_elevation_id(*f.id, *elevation_index)) continue;
    // Float64 is the fallback: a field with f_type=Integer but without type=numeric is listed as
    // Float64.
    ParsedPropertyType type = ParsedPropertyType::Float64;
    if (f.kind == IsatisFieldKind::alpha) type = ParsedPropertyType::String;
    else if (f.kind == IsatisFieldKind::numeric && f.format == IsatisFieldFormat::Integer) type = ParsedPropertyType::Int64;
    out.push_back({*f.name, geometry::FeaturePropertyKind::Vertex, type});
  }
  return out;
}

std::string geometry_name(std::string_view file_name) {
  // Only the last suffix is cut: "a.b.csv" gives "a.b".
  const std::size_t dot = file_name.rfind('.');
  return std::string(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
}

helper::Result<std::vector<FileHeaderEntry>> parse_header(const std::filesystem::path& root,
                                                          std::string_view file_name) {
  auto read = read_header(root, file_name);
  if (!read) return std::unexpected(std::move(read.error()));
  // read_header has already passed this test; it is repeated here to get the kind itself.
  auto kind = grid_kind(read->header.grid_info);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const auto elevation = elevation_field_index(read->header.grid_info, read->header.fields);
  sort_fields_by_id(read->header.fields);
  FileHeaderEntry entry;
  entry.name = geometry_name(file_name);
  entry.properties = field_attributes(read->header.fields, elevation);
  entry.geometry_type = *kind;
  entry.z_axis = ZAxisKind::Any;
  std::vector<FileHeaderEntry> out;
  out.push_back(std::move(entry));
  return out;
}

}  // namespace oxa::parsers::isatis
