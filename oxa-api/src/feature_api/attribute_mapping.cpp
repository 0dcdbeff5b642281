/*
 * Works out which server attribute id belongs to each pair of attribute key and optional
 * subfeature kind. A description is fetched for a class or a feature and turned into a mapping by
 * rules that depend on its type and tags. A mapping given by the user then replaces most of that
 * result, and the final one can be flattened into the list form used for uploads. Fetch failures
 * are logged and handed back to the caller as errors.
 */
#include "oxa/api/feature_api/attribute_mapping.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "call_frame.hpp"
#include "oxa/helper/tracing.hpp"

namespace oxa::api {
namespace {

namespace proto = network::proto;
using geometry::FeatureAttributeKey;
using helper::tracing::Level;

constexpr std::string_view kMappingTarget = "oxa3_api::feature_api::intern";
// Feature type and tag numbers of the protocol that decide the mapping.
constexpr std::int32_t kProfileType = 7;
constexpr std::int32_t kSegy2dType = 9;
constexpr std::int32_t kSegy3dType = 10;
constexpr std::int32_t kShpCollectionTag = 5;

bool is_subfeature_kind(const FeatureAttributeKey& key) {
  return key.as<geometry::feature_attribute_key::SubfeatureKind>() != nullptr;
}

// Renders entries in the map's own iteration order, for example {(K, Some("a")): 12, (K, None):
// 12} when K stands for the printed key.
std::string debug_mapping(const AttributeMapping& mapping) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, id] : mapping) {
    if (!first) out += ", ";
    first = false;
    out += "(";
    geometry::append_debug(out, key.first);
    out += key.second ? fmt::format(", Some(\"{}\")", *key.second) : std::string(", None");
    out += fmt::format("): {}", id);
  }
  return out + "}";
}

// An absent mapping prints as None and an empty one as Some([]); the two must stay distinct
// because get_attribute_mapping treats them differently.
std::string debug_user_mapping(const std::optional<std::vector<parsers::AttributeMap>>& mapping) {
  if (!mapping) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < mapping->size(); ++i) {
    const auto& m = (*mapping)[i];
    if (i) out += ", ";
    out += fmt::format("AttributeMap {{ name: \"{}\", id: {}, subfeature_kind: {} }}", m.name, m.id,
                       m.subfeature_kind ? fmt::format("Some(\"{}\")", *m.subfeature_kind) : std::string("None"));
  }
  return out + "])";
}

void error_event(const helper::Report& report) {
  if (helper::tracing::enabled(Level::Error, kMappingTarget))
    helper::tracing::emit(Level::Error, kMappingTarget, "", {{"error", report.message()}});
}

// Does not test the level itself, so callers check enabled() first, which also spares them
// building the strings.
void debug_event(std::string message, std::string field, std::string value) {
  helper::tracing::emit(Level::Debug, kMappingTarget, std::move(message), {{std::move(field), std::move(value)}});
}

// The caller must keep the returned value in a local variable, since the span lasts as long as
// that object. When the level is off the result is empty and no span is built.
std::optional<helper::tracing::Span> info_span(std::string name, std::vector<helper::tracing::Field> fields) {
  if (!helper::tracing::span_may_enter(Level::Info, kMappingTarget)) return std::nullopt;
  return std::optional<helper::tracing::Span>(std::in_place, Level::Info, kMappingTarget, std::move(name),
                                              std::move(fields));
}

helper::Result<proto::FeatureClassDescription> fetch_description(const MappingTarget& target,
                                                                 const ApiClients& clients) {
  proto::IdRequest request;
  request.set_id(target.id);
  // The id is a class id in the first case and a feature id in the second, so the kind decides
  // which service can resolve it.
  if (target.kind == MappingTarget::Kind::Class)
    return detail::take_reply(clients.stable.feature_class.GetFeatureClassDescription(request));
  return detail::take_reply(clients.internal.feature_class.get_fc_description_of_feature(request));
}

}  // namespace

std::string debug(const MappingTarget& target) {
  return fmt::format("{}({})", target.kind == MappingTarget::Kind::Class ? "Class" : "Feature", target.id);
}

// The shapefile collection tag is tested before the SEG-Y types, so a tagged description of type 9
// or 10 takes the first branch. A type of 12 counts as 0 and, without the tag, gives an empty
// mapping.
AttributeMapping attribute_mapping_of_description(const proto::FeatureClassDescription& description) {
  // Numbers outside the protocol's types count as point sets.
  const std::int32_t type = description.type() >= 0 && description.type() <= 10 ? description.type() : 0;
  const bool shp_collection = std::ranges::find(description.tags(), kShpCollectionTag) != description.tags().end();
  if (shp_collection || type == kProfileType) {
    const bool debug_on = helper::tracing::enabled(Level::Debug, kMappingTarget);
    if (debug_on) {
      debug_event("Fcd", "feature_class_description", description.ShortDebugString());
      std::string attributes;
      for (const auto& a : description.feature_attribute_descriptions()) attributes += a.ShortDebugString() + "; ";
      debug_event("Attributes", "attributes", attributes);
    }
    // This is only a size hint. A profile with 3 attributes of its own and two groups of 2
    // reserves 7, yet a subfeature-kind attribute adds one further entry per distinct subfeature
    // name.
    std::size_t room = static_cast<std::size_t>(description.feature_attribute_descriptions_size());
    for (const auto& sub : description.sub_feature_attribute_descriptions())
      room += static_cast<std::size_t>(sub.feature_attribute_descriptions_size());
    AttributeMapping mapping;
    mapping.reserve(room);
    // For a tagged collection of another type, the description's own attributes are left out and
    // just the grouped ones below are mapped.
    if (type == kProfileType) {
      for (const auto& a : description.feature_attribute_descriptions()) {
        auto key = FeatureAttributeKey::from_attribute_name(a.name());
        // The same id is entered under each subfeature's name and once more without a name: with
        // subfeatures "a" and "b" and id 12, three entries hold 12. The loop copies the key, so it
        // has to run before the key is moved into the last entry.
        if (is_subfeature_kind(key))
          for (const auto& s : description.subfeatures()) mapping.insert_or_assign({key, s.name()}, a.id());
        mapping.insert_or_assign({std::move(key), std::nullopt}, a.id());
      }
    }
    // Running after the profile's own attributes, these entries overwrite an earlier id for the
    // same key and kind; among duplicates here the later one wins.
    for (const auto& sub : description.sub_feature_attribute_descriptions())
      for (const auto& d : sub.feature_attribute_descriptions())
        mapping.insert_or_assign({FeatureAttributeKey::from_attribute_name(d.name()), sub.sub_feature_kind()}, d.id());
    if (debug_on) debug_event("Get mapping", "mapping", debug_mapping(mapping));
    return mapping;
  }
  if (type == kSegy2dType || type == kSegy3dType)
    return collect_attribute_mapping({description.feature_attribute_descriptions().begin(),
                                      description.feature_attribute_descriptions().end()});
  return {};
}

helper::Result<AttributeMapping> get_attribute_mapping_for_class(const MappingTarget& target,
                                                                 const ApiClients& clients) {
  auto span = info_span("get_attribute_mapping_for_class", {{"id", debug(target)}});
  auto description = fetch_description(target, clients);
  if (!description) {
    error_event(description.error());
    return std::unexpected(std::move(description.error()));
  }
  return attribute_mapping_of_description(*description);
}

// Nests the class lookup's span inside its own, and a failed lookup is logged by both functions.
helper::Result<AttributeMapping> get_attribute_mapping(
    const MappingTarget& target, const ApiClients& clients,
    const std::optional<std::vector<parsers::AttributeMap>>& user_mapping) {
  auto span = info_span("get_attribute_mapping", {{"id", debug(target)}, {"user_mapping", debug_user_mapping(user_mapping)}});
  auto class_mapping = get_attribute_mapping_for_class(target, clients);
  if (!class_mapping) {
    error_event(class_mapping.error());
    return std::unexpected(std::move(class_mapping.error()));
  }
  // Without a user mapping the class mapping passes through unchanged. An empty user mapping still
  // counts as given, and then just the class's subfeature-kind entries remain.
  if (!user_mapping) return class_mapping;
  AttributeMapping merged;
  merged.reserve(user_mapping->size());
  for (const auto& m : *user_mapping)
    merged.insert_or_assign({FeatureAttributeKey::from_attribute_name(m.name), m.subfeature_kind},
                            static_cast<std::int64_t>(m.id));
  // Subfeature-kind entries are merged last so that the class's ids win. If user and class give
  // ids 4 and 7 for the same pair, a subfeature-kind key ends with 7 and any other key with 4.
  for (auto& [key, id] : *class_mapping)
    if (is_subfeature_kind(key.first)) merged.insert_or_assign(key, id);
  return merged;
}

// Each map entry becomes one record of key, subfeature kind and id, in the map's iteration order.
network::sending_geometry::AttributeMapping to_upload_mapping(const AttributeMapping& mapping) {
  network::sending_geometry::AttributeMapping out;
  out.reserve(mapping.size());
  for (const auto& [key, id] : mapping) out.push_back({key.first, key.second, id});
  return out;
}

}  // namespace oxa::api
