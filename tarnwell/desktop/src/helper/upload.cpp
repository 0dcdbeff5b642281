/*
 * Uploads the found profiles to the server under one new commit. The request is checked first
 * against the user data and the page's JSON; then come the commit, the missing attributes, and for
 * each profile its feature and optional link, since later calls use the ids returned by earlier
 * ones. Shared state is copied under short locks, which are released before the server calls. A
 * profile that cannot be prepared or created is noted in the result and the loop goes on, whereas
 * a failed commit, attribute or link ends the command.
 */
#include "tarnwell/helper/upload.hpp"

#include <algorithm>
#include <map>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "tarnwell/helper/profile_files.hpp"
#include "tarnwell/helper/records_json.hpp"
#include "tarnwell/helper/text.hpp"
#include "tarnwell/login/login.hpp"

namespace tarnwell {

namespace {

using json = nlohmann::ordered_json;

// One [name, ProfileAttribute] pair of the page's attribute choice.
struct ChosenAttribute {
  std::string name;
  ProfileAttribute attribute;
};

std::unexpected<std::string> bad_selection(std::string_view why) {
  return command_error(fmt::format("Invalid attribute selection: {}", why));
}

// The page's `selected_attributes`: per sub-feature kind a list of
// [name, ProfileAttribute] pairs. Read whole before anything is created.
CommandResult<std::vector<std::vector<ChosenAttribute>>> read_selected_attributes(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return bad_selection(parsed.error());
  if (!parsed->is_array()) return bad_selection("expected one list per sub-feature kind");
  std::vector<std::vector<ChosenAttribute>> out;
  for (const auto& kind : *parsed) {
    if (!kind.is_array()) return bad_selection("expected a list of [name, attribute] pairs");
    // A list is added even when it stays empty, because its position decides which sub-feature
    // kind it belongs to. Dropping an empty first list would shift the second kind's attributes to
    // the first.
    auto& chosen = out.emplace_back();
    for (const auto& pair : kind) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
        return bad_selection("expected a [name, attribute] pair");
      }
      auto attribute = profile_attribute_from_json(pair[1]);
      if (!attribute) return bad_selection(attribute.error());
      // Ids are later cast to std::uint64_t, where -1 would become 18446744073709551615.
      if (attribute->matched_attribute && attribute->matched_attribute->id < 0) {
        return bad_selection(fmt::format("attribute id {} is negative", attribute->matched_attribute->id));
      }
      chosen.push_back({pair[0].get<std::string>(), std::move(*attribute)});
    }
  }
  return out;
}

// What the command takes from UserData, copied under one hold of the lock.
struct ClassChoice {
  std::int32_t user_id = 0;
  std::optional<std::int64_t> parent_node;
  std::int64_t feature_class_id = 0;
  std::int32_t srs_id = 0;
  std::vector<std::string> kind_names;
};

CommandResult<ClassChoice> class_choice(const UploadArguments& arguments, UserDataState& user_data) {
  auto users = user_data.lock();
  if (!users->user_data) return command_error("Missing user credentials");
  // A reference into the locked state, valid only while users is held; whatever is needed later is
  // copied into out.
  const UserData& data = *users->user_data;
  ClassChoice out;
  out.user_id = data.user_id;
  if (arguments.link_to_lido) {
    // The index comes from the request, so it is checked before use: index 3 is refused for a list
    // of three. Without an index parent_node stays empty, and no link is made later.
    if (*arguments.link_to_lido >= data.lido_ids.size()) {
      return command_error(fmt::format("Lido entry {} is not in the list of {} entries", *arguments.link_to_lido,
                                       data.lido_ids.size()));
    }
    out.parent_node = data.lido_ids[*arguments.link_to_lido];
  }
  if (!data.fc_description) return command_error("No feature class selected!");
  if (arguments.selected_srs_index >= data.srs_definitions.size()) {
    return command_error(fmt::format("SRS entry {} is not in the list of {} entries", arguments.selected_srs_index,
                                     data.srs_definitions.size()));
  }
  out.srs_id = data.srs_definitions[arguments.selected_srs_index].id();
  out.feature_class_id = data.fc_description->id;
  for (const auto& sub : data.fc_description->subfeatures) out.kind_names.push_back(sub.name);
  // With no kinds there would be nothing to pair the attribute lists with, so this is refused
  // before anything reaches the server.
  if (out.kind_names.empty()) return command_error("The selected feature class has no sub-feature kinds");
  return out;
}

}  // namespace

nlohmann::ordered_json to_json_value(const UploadResult& result) {
  json messages = json::array();
  // Makes each message valid UTF-8 before it enters the JSON value, whatever bytes a profile name
  // brought along.
  for (const auto& m : result.error_messages) messages.push_back(lossy_utf8(m));
  json out = json::object();
  out["num_create_profiles"] = result.num_create_profiles;
  out["num_input_profiles"] = result.num_input_profiles;
  out["error_messages"] = std::move(messages);
  return out;
}

CommandResult<UploadResult> upload_profiles(const UploadArguments& arguments, AppState& app, UserDataState& user_data,
                                            FileDataState& file_data, ServerConnector& connector,
                                            std::ostream& progress) {
  // Everything the request could get wrong is refused before the commit, so
  // that a bad request leaves nothing behind on the server.
  auto choice = class_choice(arguments, user_data);
  if (!choice) return std::unexpected(std::move(choice.error()));
  auto selected = read_selected_attributes(arguments.selected_attributes);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // Lists and kinds are paired by position, and a surplus on either side is ignored: three lists
  // against two kinds use the first two.
  const std::size_t kinds_paired = std::min(selected->size(), choice->kind_names.size());
  // Checks the same attributes that the creation loop below would create. Without the option
  // unmatched attributes are skipped there, so their type does not matter.
  if (arguments.auto_create_attributes) {
    for (std::size_t i = 0; i < kinds_paired; ++i) {
      for (const auto& [name, attribute] : (*selected)[i]) {
        if (!attribute.matched_attribute && attribute.attribute_type == AttributeType::Unknown) {
          return command_error(fmt::format("Attribute {} has the type Unknown and cannot be created", name));
        }
      }
    }
  }

  auto session = connected_clients(app, connector);
  if (!session) return std::unexpected(std::move(session.error()));
  ServerSession& server = **session;

  // From here on the server has been changed. An early return further down leaves the commit, and
  // whatever was created under it, in place.
  auto commit = server.create_commit(arguments.commit_message);
  if (!commit) return command_error(display_text(commit.error()));

  std::vector<oxa::parsers::AttributeMap> mapping;
  // An attribute is created once per lower-cased name and kind; a second
  // pair that would create it again is mapped to the same id.
  std::map<std::pair<std::string, std::string>, std::int64_t> created_attributes;
  for (std::size_t i = 0; i < kinds_paired; ++i) {
    const std::string& kind = choice->kind_names[i];
    for (const auto& [name, attribute] : (*selected)[i]) {
      if (attribute.matched_attribute) {
        mapping.push_back({name, static_cast<std::uint64_t>(attribute.matched_attribute->id),
                           attribute.matched_attribute->subkind});
        continue;
      }
      // Without the option an unmatched attribute gets no mapping entry and no message.
      if (!arguments.auto_create_attributes) continue;
      // The server gets the lower-cased name, while the mapping keeps the name as the page sent
      // it. If "Depth" and "DEPTH" of one kind both lower to "depth", they give one new attribute
      // and two mapping entries.
      std::string lower = unicode_lower(name);
      // The key holds its own copy of lower, which is moved into the description below.
      auto key = std::pair(lower, kind);
      if (auto it = created_attributes.find(key); it != created_attributes.end()) {
        mapping.push_back({name, static_cast<std::uint64_t>(it->second), kind});
        continue;
      }
      progress << "creating " << name << std::endl;
      oxa::api::NewAttributeDescription description;
      description.name = std::move(lower);
      description.datatype = attribute_data_type(attribute.attribute_type);
      description.sub_feature_kind = kind;
      // i is the position of the kind, so all attributes created for one kind get the same
      // ordering value.
      description.ordering = static_cast<std::int32_t>(i);
      auto added = server.add_feature_attribute(choice->feature_class_id, std::move(description));
      if (!added) return command_error(display_text(added.error()));
      // Recorded only once the server has returned an id, so each entry in the map can be reused
      // for a later pair.
      created_attributes.emplace(std::move(key), added->id);
      mapping.push_back({name, static_cast<std::uint64_t>(added->id), kind});
    }
  }

  std::vector<FoundProfile> profiles;
  bool exaggeration_from_attribute = false;
  {
    // The inner block releases the lock before prepare_profile_upload is handed file_data. The
    // loop below works on the copy, so later changes to found_profiles do not affect which
    // profiles it visits.
    auto files = file_data.lock();
    profiles = files->found_profiles;
    exaggeration_from_attribute = files->exaggeration_from_attribute;
  }

  UploadResult result;
  // On a normal return this equals num_create_profiles plus the number of messages, as each
  // skipped profile adds exactly one: five found with two failures gives three created and two
  // messages.
  result.num_input_profiles = profiles.size();
  for (const auto& profile : profiles) {
    progress << "Preparing creation of profile " << profile.name << std::endl;
    // A fixed value from the request wins, then the profile's own value if attributes are the
    // source, and otherwise 1.0 stands.
    std::optional<double> exaggeration = 1.0;
    if (arguments.fixed_exaggeration_value) {
      exaggeration = arguments.fixed_exaggeration_value;
    } else if (exaggeration_from_attribute) {
      // The value comes from the profile's own header entry; a profile
      // without one is reported rather than given another profile's value.
      if (!profile.exaggeration) {
        result.error_messages.push_back(fmt::format("{}: {}", profile.name, "No exaggeration value found"));
        continue;
      }
      exaggeration = profile.exaggeration;
    }
    // Each profile gets the whole mapping, with the attributes of all paired kinds.
    auto request = prepare_profile_upload(profile.name, exaggeration, arguments.gatekind, choice->kind_names, file_data,
                                          choice->srs_id, choice->feature_class_id, commit->id, mapping);
    if (!request) {
      result.error_messages.push_back(fmt::format("{}: {}", profile.name, request.error()));
      continue;
    }
    progress << "Creating profile ..." << std::endl;
    auto feature = server.create_feature(*request);
    if (!feature) {
      result.error_messages.push_back(fmt::format("{}: {}", profile.name, display_text(feature.error())));
      continue;
    }
    ++result.num_create_profiles;
    if (choice->parent_node) {
      auto link = server.create_link_adjacency(*choice->parent_node, static_cast<std::int64_t>(feature->feature.id),
                                               oxa::api::TargetType::Geometry, choice->user_id, 0);
      // Returning here gives up the counts and messages gathered so far, while the features
      // already created remain on the server.
      if (!link) return command_error(display_text(link.error()));
    }
    progress << "Profile created!" << std::endl;
  }
  return result;
}

}  // namespace tarnwell
