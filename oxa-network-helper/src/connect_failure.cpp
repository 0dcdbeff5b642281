/*
 * Cuts a failure text at the earliest known cause phrase, so when one phrase sits inside the
 * sentence of another, the outer one is kept from its start.
 */
#include "connect_failure.hpp"

#include <algorithm>

namespace oxa::network_helper::detail {

std::string_view named_cause(std::string_view detail) {
  std::size_t first = std::string_view::npos;
  for (std::string_view cause : {kCertificateVerifyFailed, kCouldNotResolveHost, kConnectionRefused, kServerAt,
                                 kClosedByThePeer, kResetByThePeer, kConnectTimeout})
    first = std::min(first, detail.find(cause));
  return first == std::string_view::npos ? std::string_view() : detail.substr(first);
}

}  // namespace oxa::network_helper::detail
