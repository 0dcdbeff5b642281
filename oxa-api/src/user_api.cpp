/*
 * Converts user messages into UserAccount, mapping rights 0, 1, 2 and 4 to access levels; any
 * other number, such as 3, is passed to warn_unknown_variant and becomes AccessLevel::Unknown.
 */
#include "oxa/api/user_api.hpp"

#include "oxa/api/utils.hpp"

namespace oxa::api {

AccessLevel access_level_from_proto(std::int32_t wire) {
  switch (wire) {
    case 0: return AccessLevel::Blacklist;
    case 1: return AccessLevel::Read;
    case 2: return AccessLevel::Write;
    case 4: return AccessLevel::Admin;
    default: warn_unknown_variant(kUserTarget, "AccessLevel", wire); return AccessLevel::Unknown;
  }
}

UserAccount user_from_proto(network::proto::User user) {
  return {std::move(*user.mutable_name()), user.id(), access_level_from_proto(user.right())};
}

}  // namespace oxa::api
