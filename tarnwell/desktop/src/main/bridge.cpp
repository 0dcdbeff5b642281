/*
 * Carries commands between the page and the program as JSON text. The script turns invoke into a
 * message with cmd and args and returns a promise; parse_page_message reads such a message,
 * handle_page_call checks access and runs the handler, and reply_envelope packs the outcome as
 * "ok" or "err", which the script resolves or throws. The two script builders differ in how the
 * text travels: through the webview's message handler or by HTTP POST.
 */
#include "tarnwell/main/bridge.hpp"

#include <fmt/format.h>

namespace tarnwell {

namespace {

// `post` is a function from the message text to a promise of the envelope text.
std::string bridge_script(std::string_view post_function) {
  // Doubled braces stand for single ones, since fmt reads this text; post_function goes in as an
  // argument, so its own braces are left alone. A second run of the script returns at once.
  // window.confirm gives a promise here, so page code must await it.
  return fmt::format(R"JS((function () {{
  "use strict";
  if (window.__OXA__) return;
  const post = {};
  function invoke(cmd, args) {{
    let message;
    try {{
      message = JSON.stringify({{ cmd: String(cmd), args: args === undefined ? null : args }});
    }} catch (error) {{
      return Promise.reject(String(error));
    }}
    return post(message).then(function (text) {{
      const envelope = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(envelope, "ok")) return envelope.ok;
      throw envelope.err;
    }});
  }}
  function component(name) {{
    return function (args) {{
      return invoke("plugin:dialog|" + name, args === undefined ? {{}} : args);
    }};
  }}
  const oxa = Object.freeze({{
    core: Object.freeze({{ invoke: invoke }}),
    dialog: Object.freeze({{
      open: component("open"),
      save: component("save"),
      message: component("message"),
      ask: component("ask"),
      confirm: component("confirm"),
    }}),
  }});
  Object.defineProperty(window, "__OXA__", {{ value: oxa, enumerable: true }});
  window.alert = function (message) {{
    invoke("plugin:dialog|message", {{ message: String(message) }}).catch(function () {{}});
  }};
  window.confirm = async function (message) {{
    return invoke("plugin:dialog|confirm", {{ message: String(message) }});
  }};
}})();
)JS",
                     post_function);
}

}  // namespace

std::string bridge_script_for_webview() {
  // Taken at document start, before any page script can replace it.
  return bridge_script(fmt::format(
      "(function (handler) {{ return function (text) {{ return handler.postMessage(text); }}; }})"
      "(window.webkit.messageHandlers.{})",
      kBridgeHandlerName));
}

std::string bridge_script_for_http(std::string_view invoke_path) {
  // dump quotes and escapes the path, which makes it a JavaScript string literal.
  const std::string path = nlohmann::json(std::string(invoke_path)).dump();
  return bridge_script(fmt::format(
      "(function (fetch) {{ return function (text) {{"
      " return fetch({}, {{ method: \"POST\", headers: {{ \"Content-Type\": \"application/json\" }}, body: text }})"
      ".then(function (r) {{ if (!r.ok) throw \"HTTP \" + r.status; return r.text(); }}); }}; }})"
      "(window.fetch.bind(window))",
      path));
}

CommandResult<PageMessage> parse_page_message(std::string_view text) {
  // The false turns exceptions off; malformed text comes back as a discarded value.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded()) return command_error("invalid command message: not JSON");
  if (!message.is_object()) return command_error("invalid command message: not an object");
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return command_error("invalid command message: no command name");
  PageMessage out;
  out.cmd = cmd->get<std::string>();
  if (const auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
  return out;
}

bool is_page_address(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  const std::string_view rest = uri.substr(kPageOrigin.size());
  // The prefix alone is not enough: the address must end there or go on with "/", so a longer host
  // name or port that begins the same is refused.
  return rest.empty() || rest.front() == '/';
}

std::string reply_envelope(const ReplyOutcome& outcome) {
  // outcome.json is inserted as it is and must already be valid JSON: "null" gives {"ok":null}.
  return fmt::format("{{\"{}\":{}}}", outcome.ok ? "ok" : "err", outcome.json);
}

void handle_page_call(CommandCall call, const CallOrigin& from, const AccessAuthority& authority,
                      const InvokeHandler& handler, CommandServices& services) {
  if (auto refusal = check_access(authority, call.name, from)) {
    call.reply.reject_text(*refusal);
    return;
  }
  // Name and reply are copied before call is moved away, for the rejection below.
  const std::string name = call.name;
  const CommandReply reply = call.reply;
  if (!handler(std::move(call), services)) reply.reject_text(fmt::format("Command {} not found", name));
}

}  // namespace tarnwell
