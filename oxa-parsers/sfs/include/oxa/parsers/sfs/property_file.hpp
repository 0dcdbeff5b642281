#pragma once
// The companion property file of an SFS geometry file: its name, its head
// (a names line, a types line, then "(") and the value kinds its values
// section is read with.
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxa/geometry/property_column.hpp"
#include "oxa/helper/report.hpp"
#include "oxa/parsers/options.hpp"
#include "oxa/parsers/sfs/grammar.hpp"

namespace oxa::parsers::sfs {

// The type words of a types line.
enum class SfsPropertyType : std::uint8_t { Float64 = 0, Float32 = 1, Int64 = 2, Bool = 3, String = 4 };

struct PropertyHeadEntry {
  std::string name;
  SfsPropertyType type{SfsPropertyType::Float64};
  friend bool operator==(const PropertyHeadEntry&, const PropertyHeadEntry&) = default;
};

// "model_12.sfs" -> "model_property_12.sfs", "model.sfs" ->
// "model_property.sfs"; fails with "Invalid filename (no extension)" when
// the name holds no ".".
helper::Result<std::string> property_file_name(std::string_view geometry_file_name);

// "float", "float 8 bytes", "float 4 bytes", "int", "bool", "string";
// anything else fails with "Unknown property type detected.".
helper::Result<std::vector<SfsPropertyType>> parse_property_types(std::span<const std::string_view> words);

// The tokens of a names or types line: ';'-separated names of identifier
// characters, up to the first that is not followed by ';' or a line end.
std::vector<std::string_view> property_tokens(std::string_view line);

// Reads the head and leaves `in` right behind the "(" that opens the values.
helper::Result<std::vector<PropertyHeadEntry>> read_property_head(std::istream& in);

// The first request naming the property, or nullptr.
const CrossParseRequest* find_property_by_name(std::span<const CrossParseRequest> requests, std::string_view name);

// The column type a property gets without a request, the type a header lists
// it with, and the native type a request is checked against.
geometry::PropertyType default_column_type(SfsPropertyType type);
ParsedPropertyType header_property_type(SfsPropertyType type);
ParsedPropertyType crossparse_file_kind(SfsPropertyType type);

// The value kind of each column; fails with "SFS parser supports only Long
// Float, Int, Sting and Bool properties." for a type outside the five.
helper::Result<std::vector<SfsValueKind>> map_property_types(std::span<const geometry::PropertyType> columns);

}  // namespace oxa::parsers::sfs
