// The page's command messages as the shell receives them: the envelope,
// then every argument decoder of the dispatcher over the arguments given.
// Nothing runs a command: no log-in, no file dialog, no upload.
#include "fuzz_target.hpp"
#include "tarnwell/main/bridge.hpp"
#include "tarnwell/main/dispatcher.hpp"

OXA_FUZZ_TARGET(page_commands) {
  auto message = tarnwell::parse_page_message(oxa::fuzz::text_of(input));
  if (!message) return;
  const auto& args = message->args;
  (void)tarnwell::decode_log_in_arguments(args);
  (void)tarnwell::decode_upload_arguments(args);
  if (!args.is_object()) return;
  for (const auto& item : args.items()) {
    const std::string& key = item.key();
    (void)tarnwell::decode_text(message->cmd, args, key);
    (void)tarnwell::decode_flag(message->cmd, args, key);
    (void)tarnwell::decode_port(message->cmd, args, key);
    (void)tarnwell::decode_index(message->cmd, args, key);
    (void)tarnwell::decode_optional_index(message->cmd, args, key);
    (void)tarnwell::decode_optional_number(message->cmd, args, key);
  }
  (void)tarnwell::reply_envelope({false, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}
