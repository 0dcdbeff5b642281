#pragma once
// The listings of the Lido tree, on the internal Lido service: the whole list
// in the server's order, or the first failure (nothing partial).
#include <vector>

#include "oxa/api/common/api_clients.hpp"
#include "oxa/api/lido_api/types.hpp"
#include "oxa/helper/report.hpp"

namespace oxa::api {

helper::Result<std::vector<LidoNode>> list_all_elements2(const ApiClients& clients);
helper::Result<std::vector<LidoLink>> list_all_element_links2(const ApiClients& clients);

}  // namespace oxa::api
