/*
 * Surveys the attributes found in the loaded file headers and pairs them with the sub-feature
 * attributes of the user's feature class. update_main_view flattens the class description into
 * candidates, walks the files kind by kind, and lets match decide on the first set value seen for
 * each name. The resulting survey is stored in the shared attribute state and also returned, and
 * to_json_value turns that answer into JSON for the page.
 */
#include "tarnwell/helper/attribute_survey.hpp"

#include "tarnwell/helper/records_json.hpp"
#include "tarnwell/helper/text.hpp"

namespace tarnwell {

namespace {

namespace v = oxa::geometry::feature_attribute_value;
using oxa::api::AttributeDataType;

// A class attribute a file attribute may be matched with; the name is kept
// lower-cased, as the match compares it.
struct Candidate {
  std::string lower_name;
  std::int64_t id = 0;
  AttributeDataType datatype = AttributeDataType::Unknown;
  std::optional<std::string> subkind;
};

// Feature-level attributes come first and carry no subkind, which is how match tells them from
// sub-feature ones.
std::vector<Candidate> candidates_of(const oxa::api::FeatureClass& description) {
  std::vector<Candidate> out;
  for (const auto& a : description.attribute_descriptions) {
    out.push_back({unicode_lower(a.name), a.id, a.datatype, std::nullopt});
  }
  for (const auto& group : description.sub_feature_attribute_descriptions) {
    for (const auto& a : group.descriptions) {
      out.push_back({unicode_lower(a.name), a.id, a.datatype, group.sub_feature_kind});
    }
  }
  return out;
}

// The data type a value fits; none for a timestamp or an unset value.
std::optional<AttributeDataType> fitting_data_type(const oxa::geometry::FeatureAttributeValue& value) {
  if (value.as<v::Integer>()) return AttributeDataType::Int;
  if (value.as<v::Float>()) return AttributeDataType::Float;
  if (value.as<v::String>()) return AttributeDataType::String;
  if (value.as<v::Bool>()) return AttributeDataType::Bool;
  if (value.as<v::Color>()) return AttributeDataType::Color;
  return std::nullopt;
}

// Unlike fitting_data_type this also names timestamps, so a timestamp attribute is surveyed with
// its type but never gets a match.
AttributeType attribute_type_of(const oxa::geometry::FeatureAttributeValue& value) {
  if (value.as<v::Integer>()) return AttributeType::Int;
  if (value.as<v::Float>()) return AttributeType::Float;
  if (value.as<v::String>()) return AttributeType::String;
  if (value.as<v::Bool>()) return AttributeType::Bool;
  if (value.as<v::Color>()) return AttributeType::Color;
  if (value.as<v::TimeStamp>()) return AttributeType::TimeStamp;
  return AttributeType::Unknown;
}

// The first candidate with the same kind, data type and lower-cased name wins. Only names ignore
// case; the kind must be equal exactly. An Int value named "WIDTH" matches an Int attribute
// "Width" of its kind, but not a Float one.
std::optional<MatchedAttribute> match(const std::vector<Candidate>& candidates, const std::string& name,
                                      const oxa::geometry::FeatureAttributeValue& value, const std::string& kind) {
  const auto fits = fitting_data_type(value);
  if (!fits) return std::nullopt;
  const std::string lower = unicode_lower(name);
  for (const auto& c : candidates) {
    // Feature-level attributes never match: the files describe sub-features.
    if (c.subkind && *c.subkind == kind && c.datatype == *fits && c.lower_name == lower) {
      return MatchedAttribute{c.id, kind};
    }
  }
  return std::nullopt;
}

}  // namespace

// Names go through lossy_utf8 because the JSON library by default throws when it dumps a string
// that is not valid UTF-8.
nlohmann::ordered_json to_json_value(const UpdateMainView& view) {
  using json = nlohmann::ordered_json;
  json files = json::array();
  for (const auto& kind : view.subfeature_files) {
    json names = json::array();
    for (const auto& name : kind) names.push_back(lossy_utf8(name));
    files.push_back(std::move(names));
  }
  json attributes = json::array();
  for (const auto& kind : view.attributes) {
    json object = json::object();
    for (const auto& [name, attribute] : kind) object[lossy_utf8(name)] = to_json_value(attribute);
    attributes.push_back(std::move(object));
  }
  json kinds = json::array();
  for (const auto& [name, is_position_line] : view.subfeature_kinds) {
    // A pair such as ["edge", true], not an object, so the kinds keep their order.
    kinds.push_back(json::array({lossy_utf8(name), is_position_line}));
  }
  json out = json::object();
  out["subfeature_files"] = std::move(files);
  out["attributes"] = std::move(attributes);
  out["subfeature_kinds"] = std::move(kinds);
  return out;
}

// Locks user data, then file data, then the attribute state; code that holds several of these must
// keep that order or risk a deadlock. Without a class description the survey still runs, but
// nothing matches and subfeature_kinds stays empty.
UpdateMainView update_main_view(UserDataState& user_data, FileDataState& file_data, AttributeState& attribute) {
  auto users = user_data.lock();
  auto files = file_data.lock();

  UpdateMainView view;
  std::vector<Candidate> candidates;
  if (users->user_data && users->user_data->fc_description) {
    const auto& description = *users->user_data->fc_description;
    candidates = candidates_of(description);
    for (const auto& sub : description.subfeatures) view.subfeature_kinds.emplace_back(sub.name, sub.is_position_line);
  }

  for (const auto& kind : files->kind_files) {
    std::map<std::string, ProfileAttribute> survey;
    std::vector<std::string> names;
    for (const auto& file : kind.files) {
      // Shown lossily in the answer when the name is not UTF-8.
      names.push_back(file.path.filename().native());
      for (const auto& entry : file.headers) {
        for (const auto& a : entry.attributes) {
          // Once a name is known, every further appearance counts, even an unset one, while type
          // and match stay as first found. Unset values before the first set one are skipped:
          // unset, 5, unset gives an Int with 2 appearances.
          if (auto it = survey.find(a.name); it != survey.end()) {
            ++it->second.number_of_appearances;
            continue;
          }
          if (a.value.is_not_set()) continue;
          survey.emplace(a.name, ProfileAttribute{1, match(candidates, a.name, a.value, kind.kind),
                                                  attribute_type_of(a.value)});
        }
      }
    }
    // Pushed for every kind, even one without files, so index i in both lists means the same kind.
    view.subfeature_files.push_back(std::move(names));
    view.attributes.push_back(std::move(survey));
  }

  // Stored while the user and file locks are still held, so neither can change between the survey
  // and its saving.
  attribute.lock()->attributes = view.attributes;
  return view;
}

}  // namespace tarnwell
