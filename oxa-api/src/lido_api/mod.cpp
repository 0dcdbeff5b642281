/*
 * Fetches complete lists from the LIDO service, each call under its own span and with
 * collect_converted applying the element converter.
 */
#include "oxa/api/lido_api/mod.hpp"

#include "../call_frame.hpp"

namespace oxa::api {

helper::Result<std::vector<LidoNode>> list_all_elements2(const ApiClients& clients) {
  OperationSpan span(kLidoApiTarget, "list_all_elements2");
  return detail::collect_converted<LidoNode>(clients.internal.lido.ListAllElements(), lido_element_from_proto);
}

helper::Result<std::vector<LidoLink>> list_all_element_links2(const ApiClients& clients) {
  OperationSpan span(kLidoApiTarget, "list_all_element_links2");
  // This converter gives a plain LidoLink, whereas lido_element_from_proto returns a Result and
  // can fail.
  return detail::collect_converted<LidoLink>(clients.internal.lido.ListAllElementLinks(),
                                             [](const proto::NodeLink& link) { return node_link_from_proto(link); });
}

}  // namespace oxa::api
