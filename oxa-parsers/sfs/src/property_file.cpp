/*
 * Finds and reads the head of a companion property file and translates its column types for the
 * other parts of the parser. The head is a line of names, a line of types and an opening
 * parenthesis; read_property_head checks all three and leaves the stream at the first value. The
 * switches below it map a file type to a column type, a header type or a cross-parse type, and
 * map_property_types turns the final column types into the kinds the value scanner expects.
 */
#include "oxa/parsers/sfs/property_file.hpp"

#include "oxa/helper/text.hpp"
#include "oxa/parsers/scanners.hpp"
#include "oxa/parsers/sfs/error.hpp"

namespace oxa::parsers::sfs {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional "+" and digits that fit 64 bits.
bool is_unsigned_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // A lone "+" has no digits left at this point and is no number.
  if (text.empty()) return false;
  for (char c : text)
    if (!is_digit(c)) return false;
  auto r = parse_unsigned_decimal(text);
  return r && r->rest.empty();
}

helper::Result<std::string> read_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // getline drops the line break; without end of file there was one, so it is put back and the
  // line reads as it stands in the file.
  if (!in.eof()) line.push_back('\n');
  if (in.bad()) return fail(SfsErrorKind::ReadFailed);
  // getline sets the fail bit when it finds nothing to read. It is cleared so that an empty rest
  // counts as an empty line, which the caller then refuses by its content.
  in.clear(in.rdstate() & ~std::ios::failbit);
  // Lax: property files whose head lines only have the shape of UTF-8 have always imported.
  if (!helper::is_lax_utf8(line)) return fail(SfsErrorKind::LineNotUtf8);
  return line;
}

}  // namespace

// A trailing number stays at the end of the name: "model_12.sfs" gives "model_property_12.sfs",
// while "model.sfs" gives "model_property.sfs" and "model_a.sfs" gives "model_a_property.sfs". A
// name without a dot fails.
helper::Result<std::string> property_file_name(std::string_view f) {
  const std::size_t dot = f.rfind('.');
  if (dot == std::string_view::npos) return fail(SfsErrorKind::NoExtension);
  const std::string_view extension = f.substr(dot);
  const std::size_t underscore = f.rfind('_');
  // An underscore behind the last dot belongs to the extension and must not be taken for the start
  // of a number.
  if (underscore != std::string_view::npos && underscore < dot) {
    const std::string_view number = f.substr(underscore + 1, dot - underscore - 1);
    if (is_unsigned_number(number)) {
      std::string out(f.substr(0, underscore));
      out += "_property_";
      out += number;
      out += extension;
      return out;
    }
  }
  std::string out(f.substr(0, dot));
  out += "_property";
  out += extension;
  return out;
}

// Gives one type for each word, in the same order. The match is exact and case-sensitive, a plain
// "float" means 8 bytes, and one unknown word fails the whole list.
helper::Result<std::vector<SfsPropertyType>> parse_property_types(std::span<const std::string_view> words) {
  std::vector<SfsPropertyType> out;
  out.reserve(words.size());
  for (std::string_view w : words) {
    if (w == "float" || w == "float 8 bytes") out.push_back(SfsPropertyType::Float64);
    else if (w == "float 4 bytes") out.push_back(SfsPropertyType::Float32);
    else if (w == "int") out.push_back(SfsPropertyType::Int64);
    else if (w == "bool") out.push_back(SfsPropertyType::Bool);
    else if (w == "string") out.push_back(SfsPropertyType::String);
    else return fail(SfsErrorKind::UnknownPropertyType);
  }
  return out;
}

// Stops at the first text that is no identifier token and ignores what is left of the line. The
// result holds views, so the line must outlive it.
std::vector<std::string_view> property_tokens(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    auto token = identifier_token(line);
    if (!token) break;
    out.push_back(token->value);
    line = token->rest;
  }
  return out;
}

helper::Result<std::vector<PropertyHeadEntry>> read_property_head(std::istream& in) {
  auto names_line = read_line(in);
  if (!names_line) return std::unexpected(std::move(names_line.error()));
  auto types_line = read_line(in);
  if (!types_line) return std::unexpected(std::move(types_line.error()));
  // The parenthesis must be the first character of the third line; white space before it is not
  // skipped.
  const auto paren = in.get();
  if (in.bad()) return fail(SfsErrorKind::ReadFailed);
  if (paren != '(') return fail(SfsErrorKind::MissingLeftParen);
  const auto names = property_tokens(*names_line);
  const auto words = property_tokens(*types_line);
  if (names.empty() || words.empty()) return fail(SfsErrorKind::InvalidPropertyFile);
  // Names and types are paired by position, so unequal counts leave no sound pairing.
  if (names.size() != words.size())
    return fail(SfsErrorKind::CountsDiffer);
  auto types = parse_property_types(words);
  if (!types) return std::unexpected(std::move(types.error()));
  std::vector<PropertyHeadEntry> out;
  out.reserve(names.size());
  // The names are copied, because the views point into lines that end with this function.
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back({std::string(names[i]), (*types)[i]});
  return out;
}

// With several requests for one name the first wins. The pointer leads into the caller's span and
// is null when nothing matches.
const CrossParseRequest* find_property_by_name(std::span<const CrossParseRequest> requests, std::string_view name) {
  for (const auto& r : requests)
    if (r.prop_name_in_file == name) return &r;
  return nullptr;
}

geometry::PropertyType default_column_type(SfsPropertyType type) {
  switch (type) {
    case SfsPropertyType::Float64: return geometry::PropertyType::Float64;
    case SfsPropertyType::Float32: return geometry::PropertyType::Float32;
    case SfsPropertyType::Int64: return geometry::PropertyType::Int64;
    case SfsPropertyType::Bool: return geometry::PropertyType::Bool;
    case SfsPropertyType::String: return geometry::PropertyType::String;
  }
  return geometry::PropertyType::Float64;
}

ParsedPropertyType header_property_type(SfsPropertyType type) {
  switch (type) {
    case SfsPropertyType::Float64: return ParsedPropertyType::Float64;
    case SfsPropertyType::Float32: return ParsedPropertyType::Float32;
    case SfsPropertyType::Int64: return ParsedPropertyType::Int64;
    case SfsPropertyType::Bool: return ParsedPropertyType::Bool;
    case SfsPropertyType::String: return ParsedPropertyType::String;
  }
  return ParsedPropertyType::Float64;
}

// Unlike the two mappings above, this one reports both float widths as Float32.
ParsedPropertyType crossparse_file_kind(SfsPropertyType type) {
  switch (type) {
    case SfsPropertyType::Float64:
    case SfsPropertyType::Float32: return ParsedPropertyType::Float32;
    case SfsPropertyType::Int64: return ParsedPropertyType::Int64;
    case SfsPropertyType::Bool: return ParsedPropertyType::Bool;
    case SfsPropertyType::String: return ParsedPropertyType::String;
  }
  return ParsedPropertyType::Float32;
}

// Keeps the column order, which the value scanner relies on. A column type outside these five is
// an error, as there is no value kind to read it with.
helper::Result<std::vector<SfsValueKind>> map_property_types(std::span<const geometry::PropertyType> columns) {
  std::vector<SfsValueKind> out;
  out.reserve(columns.size());
  for (auto type : columns) {
    switch (type) {
      case geometry::PropertyType::Int64: out.push_back(SfsValueKind::Int64); break;
      case geometry::PropertyType::Float64: out.push_back(SfsValueKind::Float64); break;
      case geometry::PropertyType::Float32: out.push_back(SfsValueKind::Float32); break;
      case geometry::PropertyType::Bool: out.push_back(SfsValueKind::Bool); break;
      case geometry::PropertyType::String: out.push_back(SfsValueKind::String); break;
      default:
        return std::unexpected(
            fail(SfsErrorKind::UnsupportedColumnType));
    }
  }
  return out;
}

}  // namespace oxa::parsers::sfs
