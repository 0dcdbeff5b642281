/*
 * Converts between JSON text and the attribute records that the page and the application exchange.
 * parse_json_strict turns text into a value tree and refuses repeated keys; the from_json
 * functions then check such a tree field by field, while to_json_value and dump_json go the other
 * way. Reading a record passes through fields_of, which accepts an object or an array in field
 * order. Failures come back as error values with a message, and the first wrong field ends the
 * read.
 */
#include "tarnwell/helper/records_json.hpp"

#include <fmt/format.h>

#include "tarnwell/helper/text.hpp"

#include <limits>
#include <set>
#include <vector>

namespace tarnwell {

using json = nlohmann::ordered_json;

CommandResult<json> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  std::string duplicate_key;
  // Keeps one set of keys per object still open, so only a repeat within the same object counts:
  // {"a":{"a":1}} passes, while {"a":1,"a":2} is refused.
  json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate) {
          // Only the first repeat is remembered and parsing goes on, so a syntax error further
          // along is reported in place of the duplicate.
          duplicate = true;
          duplicate_key = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps the parsed value; false would make the parser drop it from the result.
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), check);
    if (duplicate) return command_error(fmt::format("duplicate field `{}`", duplicate_key));
    return value;
  } catch (const json::exception& e) {
    return command_error(e.what());
  }
}

// An indent of -1 gives a single line. The replace handler writes U+FFFD for invalid UTF-8, where
// the default handler would throw.
std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json to_json_value(const MatchedAttribute& m) {
  json out = json::object();
  out["id"] = m.id;
  // An absent subkind is written as null, so the key is present either way;
  // matched_attribute_from_json reads null and a missing key alike.
  out["subkind"] = m.subkind ? json(*m.subkind) : json(nullptr);
  return out;
}

json to_json_value(const ProfileAttribute& p) {
  json out = json::object();
  out["number_of_appearances"] = p.number_of_appearances;
  out["matched_attribute"] = p.matched_attribute ? to_json_value(*p.matched_attribute) : json(nullptr);
  out["attribute_type"] = std::string(attribute_type_name(p.attribute_type));
  return out;
}

namespace {

// The fields of a record, by name from an object or by position from an array.
struct Fields {
  // Both members are references, so the value and the list of names must outlive this object.
  const json& value;
  const std::vector<std::string_view>& names;
  // A null pointer means the field is absent, which is not the same as a pointer to a JSON null.
  // The callers decide for each field which of the two they accept.
  const json* get(std::size_t index) const {
    if (value.is_array()) return index < value.size() ? &value[index] : nullptr;
    auto it = value.find(names[index]);
    return it == value.end() ? nullptr : &*it;
  }
};

// The array form needs one element per name, so an optional field has to be written out as null
// there: [7, null] is a MatchedAttribute and [7] is refused. Keys of an object are not checked
// here; a missing one shows up in get, and an unknown one is ignored.
CommandResult<Fields> fields_of(const json& value, const std::vector<std::string_view>& names, std::string_view what) {
  if (value.is_object()) return Fields{value, names};
  if (value.is_array()) {
    if (value.size() != names.size()) {
      return command_error(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), what,
                                       names.size()));
    }
    return Fields{value, names};
  }
  return command_error(fmt::format("invalid type, expected struct {}", what));
}

}  // namespace

CommandResult<MatchedAttribute> matched_attribute_from_json(const json& value) {
  static const std::vector<std::string_view> names = {"id", "subkind"};
  auto fields = fields_of(value, names, "MatchedAttribute");
  if (!fields) return std::unexpected(fields.error());
  MatchedAttribute out;
  const json* id = fields->get(0);
  if (id == nullptr) return command_error("missing field `id`");
  if (id->is_number_integer()) {
    out.id = id->get<std::int64_t>();
    // The parser stores non-negative integers as unsigned, and the conversion above wraps those
    // beyond the int64 range. 9223372036854775808 would turn negative, so it is refused here.
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return command_error("invalid value for field `id`, expected i64");
    }
  } else {
    return command_error("invalid type for field `id`, expected i64");
  }
  if (const json* sub = fields->get(1); sub != nullptr && !sub->is_null()) {
    if (!sub->is_string()) return command_error("invalid type for field `subkind`, expected a string");
    out.subkind = sub->get<std::string>();
  }
  return out;
}

CommandResult<ProfileAttribute> profile_attribute_from_json(const json& value) {
  static const std::vector<std::string_view> names = {"number_of_appearances", "matched_attribute", "attribute_type"};
  auto fields = fields_of(value, names, "ProfileAttribute");
  if (!fields) return std::unexpected(fields.error());
  ProfileAttribute out;
  const json* count = fields->get(0);
  if (count == nullptr) return command_error("missing field `number_of_appearances`");
  // Refuses -1, 1.0 and "1" in one test, since the parser marks only non-negative integers as
  // unsigned. A value built in code from a signed integer is refused too, even when it is
  // positive.
  if (!count->is_number_unsigned()) return command_error("invalid type for field `number_of_appearances`, expected u64");
  out.number_of_appearances = count->get<std::uint64_t>();
  if (const json* m = fields->get(1); m != nullptr && !m->is_null()) {
    // The nested record may itself be an object or an array, whichever form the outer one has, and
    // its error is passed on unchanged.
    auto matched = matched_attribute_from_json(*m);
    if (!matched) return std::unexpected(matched.error());
    out.matched_attribute = std::move(*matched);
  }
  const json* type = fields->get(2);
  if (type == nullptr) return command_error("missing field `attribute_type`");
  if (!type->is_string()) return command_error("invalid type for field `attribute_type`, expected a string");
  // The name must match exactly, including case, so "int" is an unknown variant.
  auto parsed = attribute_type_from_name(type->get_ref<const std::string&>());
  if (!parsed) {
    return command_error(fmt::format("unknown variant `{}`, expected one of `Int`, `Float`, `Bool`, `String`, `Color`, "
                                     "`Constrained`, `TimeStamp`, `Unknown`",
                                     lossy_utf8(type->get_ref<const std::string&>())));
  }
  out.attribute_type = *parsed;
  return out;
}

}  // namespace tarnwell
