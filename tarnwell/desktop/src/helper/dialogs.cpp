/*
 * Wraps the native dialogs: a picked certificate path returns as JSON text, and an error list is
 * shown as a message.
 */
#include "tarnwell/helper/dialogs.hpp"

#include <nlohmann/json.hpp>

#include "tarnwell/helper/text.hpp"

namespace tarnwell {

std::string open_file_dialog(NativeDialogs& dialogs) {
  FileDialogOptions options;
  options.filters.push_back({"Certificate", {"crt"}});
  const auto chosen = dialogs.pick_file(options);
  // dump() throws on invalid UTF-8, so such a path also yields null.
  if (!chosen || !is_valid_utf8(chosen->native())) return "null";
  return nlohmann::json(chosen->native()).dump();
}

void show_error_list(NativeDialogs& dialogs, const std::string& errors) {
  dialogs.show_message({"Errors", errors, MessageKind::Error});
}

}  // namespace tarnwell
