#pragma once
// The page's commands by name: argument decoding, the states each command
// gets, where it runs, and how its result becomes the reply.
//
// Calls arrive on the event-loop thread. `apply_mask` and `update_main_view`
// run there at once; the other nine run on the worker pool and their reply is
// posted back to the event-loop thread.
#include <cstdint>
#include <functional>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnwell/helper/command.hpp"
#include "tarnwell/helper/dialogs.hpp"
#include "tarnwell/helper/header_entry.hpp"
#include "tarnwell/helper/states.hpp"
#include "tarnwell/helper/upload.hpp"
#include "tarnwell/login/credentials.hpp"
#include "tarnwell/login/password_protector.hpp"
#include "tarnwell/main/task_runtime.hpp"
#include "tarnwell/server/server_api.hpp"

namespace tarnwell {

// The settled outcome of one call: the JSON text of the value the page's
// promise resolves with (`ok`) or is rejected with.
struct ReplyOutcome {
  bool ok = false;
  std::string json;
  friend bool operator==(const ReplyOutcome&, const ReplyOutcome&) = default;
};
// For test failure messages.
inline void PrintTo(const ReplyOutcome& o, std::ostream* os) { *os << (o.ok ? "ok " : "err ") << o.json; }

// One-shot: the first outcome goes to the sink, later ones are dropped. A
// reply may be copied into the task that answers it.
class CommandReply {
 public:
  using Sink = std::function<void(ReplyOutcome)>;
  explicit CommandReply(Sink sink);

  void send(ReplyOutcome outcome) const;
  void resolve_json(std::string json_text) const { send({true, std::move(json_text)}); }
  // Rejects with the text as a JSON string.
  void reject_text(std::string_view text) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct CommandCall {
  std::string name;
  nlohmann::json args;  // an object keyed by argument name; anything else counts as no keys
  CommandReply reply;
};

// What the commands are given besides their arguments. Everything referenced
// must outlive every task, which in the program means the process.
struct CommandServices {
  ApplicationStates& states;
  ServerConnector& connector;
  PasswordProtector& protector;
  ShapefileHeaderReader& headers;
  NativeDialogs& dialogs;
  TaskRuntime& tasks;
  // Runs a function on the event-loop thread (from any thread).
  std::function<void(std::function<void()>)> post_to_event_loop;
  // The upload's progress lines.
  std::ostream& progress;
};

// True when the name is one of the eleven commands: the call has then been
// answered, or will be by its task. False for any other name, with the reply
// left untouched.
bool invoke_handler(CommandCall call, CommandServices& services);

// --- argument decoding ------------------------------------------------------
// Each gives the key's value or "invalid args `key` for command `cmd`: reason".

CommandResult<std::string> decode_text(std::string_view command, const nlohmann::json& args, std::string_view key);
CommandResult<bool> decode_flag(std::string_view command, const nlohmann::json& args, std::string_view key);
CommandResult<std::uint16_t> decode_port(std::string_view command, const nlohmann::json& args, std::string_view key);
CommandResult<std::uint64_t> decode_index(std::string_view command, const nlohmann::json& args,
                                          std::string_view key);
CommandResult<std::optional<std::uint64_t>> decode_optional_index(std::string_view command,
                                                                  const nlohmann::json& args, std::string_view key);
CommandResult<std::optional<double>> decode_optional_number(std::string_view command, const nlohmann::json& args,
                                                            std::string_view key);

// The argument records of the two commands with many keys, in table order.
CommandResult<Credentials> decode_log_in_arguments(const nlohmann::json& args);
CommandResult<UploadArguments> decode_upload_arguments(const nlohmann::json& args);

}  // namespace tarnwell
