#pragma once
// JSON forms of the records the page and the commands exchange.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwell/helper/command.hpp"
#include "tarnwell/helper/states.hpp"

namespace tarnwell {

// Parses JSON text, refusing an object that holds a key twice.
CommandResult<nlohmann::ordered_json> parse_json_strict(std::string_view text);

// JSON text that never throws: text that is not UTF-8 is written lossily.
std::string dump_json(const nlohmann::ordered_json& value);

nlohmann::ordered_json to_json_value(const MatchedAttribute& m);
nlohmann::ordered_json to_json_value(const ProfileAttribute& p);

// Keys in any order, unknown keys ignored, `matched_attribute` and `subkind`
// may be missing or null; an array of the fields in declaration order is
// accepted as well.
CommandResult<MatchedAttribute> matched_attribute_from_json(const nlohmann::ordered_json& value);
CommandResult<ProfileAttribute> profile_attribute_from_json(const nlohmann::ordered_json& value);

}  // namespace tarnwell
