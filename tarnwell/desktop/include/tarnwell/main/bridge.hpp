#pragma once
// The page's way to the commands. Every page load gets a script that defines
//   window.__OXA__ = { core: { invoke(cmd, args) -> Promise }, dialog: {...} }
// and replaces alert/confirm. `invoke` sends the message text
//   {"cmd": <name>, "args": <value>}
// and receives the envelope text {"ok": <value>} or {"err": <value>}, which
// the script turns into a resolved or rejected promise. The window carries
// the text through a WebKit script message handler with reply; the HTTP test
// mode through a POST to the invoke address.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwell/helper/command.hpp"
#include "tarnwell/main/dispatcher.hpp"
#include "tarnwell/main/permissions.hpp"

namespace tarnwell {

// The only origin the window's web view ever shows.
inline constexpr std::string_view kPageOrigin = "oxa://localhost";

// Whether the web view may show this address: the page's own origin only.
bool is_page_address(std::string_view uri);

// The WebKit script message handler's name.
inline constexpr std::string_view kBridgeHandlerName = "oxa";

// The script for the window (script message handler).
std::string bridge_script_for_webview();
// The script for the HTTP test mode: POSTs to `invoke_path` on its own origin.
std::string bridge_script_for_http(std::string_view invoke_path);

struct PageMessage {
  std::string cmd;
  nlohmann::json args;
};
// "invalid command message: ..." when the text is not such an object.
CommandResult<PageMessage> parse_page_message(std::string_view text);

std::string reply_envelope(const ReplyOutcome& outcome);

// The dispatcher as the shell holds it (`invoke_handler` in the program).
using InvokeHandler = std::function<bool(CommandCall, CommandServices&)>;

// One call from the page: the access check, then the handler. Refusals and
// unknown names are answered at once on the calling thread.
void handle_page_call(CommandCall call, const CallOrigin& from, const AccessAuthority& authority,
                      const InvokeHandler& handler, CommandServices& services);

}  // namespace tarnwell
