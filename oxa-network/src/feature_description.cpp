/*
 * Converts a feature description from its wire message to the program's own type. A missing box,
 * or a missing part of it, stops the conversion with an error, while an unknown enum number is
 * merely logged and becomes Unknown. The checks come before the name is moved out of the message,
 * because the error quotes that name.
 */
#include "oxa/network/feature_description.hpp"

#include <string_view>

#include "oxa/helper/tracing.hpp"
#include "oxa/network/error.hpp"

namespace oxa::network {
namespace {

// The target is the API module's, where these conversions belong by name.
constexpr std::string_view kTypesTarget = "oxa3_api::feature_class_api::types";

void warn_unknown(std::string_view enumeration, std::int32_t wire) {
  using helper::tracing::Level;
  // Tested first so that the message strings are not built when the warning would be dropped.
  if (!helper::tracing::enabled(Level::Warn, kTypesTarget)) return;
  helper::tracing::emit(Level::Warn, kTypesTarget, "Unknown enum variant for " + std::string(enumeration),
                        {{"value", std::to_string(wire)}});
}

// The wire uses one message for positions and directions; these two helpers sort it into separate
// geometry types.
geometry::Point to_point(const proto::Point& p) { return {p.x(), p.y(), p.z()}; }
geometry::Vec3 to_vec(const proto::Point& p) { return {p.x(), p.y(), p.z()}; }

}  // namespace

// The cast relies on the enumerators having the same numbers as the wire. 10 is converted
// directly, while 11 or -1 logs a warning and gives Unknown, so a new type needs the bound raised
// as well.
FeatureType feature_type_from_proto(std::int32_t wire) {
  if (wire >= 0 && wire <= 10) return static_cast<FeatureType>(wire);
  warn_unknown("FeatureType", wire);
  return FeatureType::Unknown;
}

// Works like feature_type_from_proto, with 0 to 2 as the accepted range.
FeatureLockState feature_lock_state_from_proto(std::int32_t wire) {
  if (wire >= 0 && wire <= 2) return static_cast<FeatureLockState>(wire);
  warn_unknown("FeatureLockState", wire);
  return FeatureLockState::Unknown;
}

helper::Result<FeatureDescription> feature_description_from_proto(proto::FeatureDescription description) {
  // Reads the id and name by reference when called, so it must not be used after the name has been
  // moved out.
  auto incomplete = [&](const char* missing) {
    return std::unexpected(helper::Report::from(
        NetworkError::incomplete_feature_description(description.id(), description.name(), missing)));
  };
  if (!description.has_box()) return incomplete("box");
  const proto::BoundingBox& box = description.box();
  // Only the first missing part is reported: a box without u and w names u.
  if (!box.has_o()) return incomplete("o");
  if (!box.has_u()) return incomplete("u");
  if (!box.has_v()) return incomplete("v");
  if (!box.has_w()) return incomplete("w");

  FeatureDescription out;
  out.name = std::move(*description.mutable_name());
  if (description.has_texture_metadata()) {
    auto& t = *description.mutable_texture_metadata();
    out.texture_metadata = TextureMetadata{std::move(*t.mutable_original_file_name()), t.stored_file_size()};
  }
  if (description.has_additional_metadata()) {
    const auto& a = description.additional_metadata();
    out.additional_metadata = AdditionalMetadata{a.feature_id(), a.vertex_count(), a.is_up_to_date()};
  }
  out.id = description.id();
  out.feature_class_id = description.feature_class_id();
  out.box = geometry::BoundingBox{to_point(box.o()), to_vec(box.u()), to_vec(box.v()), to_vec(box.w())};
  out.feature_is_linked = description.feature_is_linked();
  out.lock_state = feature_lock_state_from_proto(description.lock_state());
  out.feature_type = feature_type_from_proto(description.type());
  return out;
}

}  // namespace oxa::network
