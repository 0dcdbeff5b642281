/*
 * Turns a named command with JSON arguments into a C++ call, and its result into one JSON reply.
 * invoke_handler looks the name up in kCommands; the row's function decodes its arguments, calls
 * the command with the shared services and builds a ReplyOutcome for the reply's sink. Inline rows
 * do this on the calling thread, Task rows on a spawned task that posts the finished outcome to
 * the event loop. Decoding errors, command errors and exceptions end as rejected outcomes whose
 * text is a JSON string.
 */
#include "tarnwell/main/dispatcher.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <limits>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "oxa/helper/floats.hpp"
#include "oxa/helper/report.hpp"
#include "tarnwell/helper/attribute_survey.hpp"
#include "tarnwell/helper/folder_scan.hpp"
#include "tarnwell/helper/main_view.hpp"
#include "tarnwell/login/login.hpp"
#include "tarnwell/login/login_state.hpp"

namespace tarnwell {

using nlohmann::json;

// --- reply ------------------------------------------------------------------

struct CommandReply::Shared {
  // Shared by all copies of a CommandReply, so that between them they answer at most once.
  Sink sink;
  std::atomic<bool> sent{false};
};

CommandReply::CommandReply(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

void CommandReply::send(ReplyOutcome outcome) const {
  // exchange lets one caller through, even when copies are used on different threads. Later sends
  // are dropped silently.
  if (shared_->sent.exchange(true)) return;
  // Moved out so that the sink and what it captured are released after this single use.
  auto sink = std::move(shared_->sink);
  if (sink) sink(std::move(outcome));
}

void CommandReply::reject_text(std::string_view text) const {
  // The replace handler puts U+FFFD in place of invalid UTF-8, on which dump would otherwise
  // throw.
  send({false, json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace)});
}

// --- argument decoding ------------------------------------------------------

namespace {

// Names a JSON value for an error message, with its content if it is a scalar: 70000 gives
// "integer `70000`", an array just "sequence".
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", oxa::helper::debug_f64(v.get<double>()));
    case json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::unexpected<std::string> arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return command_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

std::unexpected<std::string> wrong_type(std::string_view command, std::string_view key, const json& v,
                                        std::string_view expected) {
  return arg_error(command, key, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// For a value of the right type but outside the range, unlike wrong_type. Port 70000 gives
// "invalid args `port` for command `log_in`: invalid value: integer `70000`, expected u16".
std::unexpected<std::string> wrong_value(std::string_view command, std::string_view key, const json& v,
                                         std::string_view expected) {
  return arg_error(command, key, fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

// The key's value, or none when the key is absent (or the arguments are no object).
const json* find_key(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The pointer leads into args and is valid only while args lives unchanged. A present null counts
// as found; the type checks of the callers then reject it.
CommandResult<const json*> required(std::string_view command, const json& args, std::string_view key) {
  const json* v = find_key(args, key);
  if (!v) return arg_error(command, key, fmt::format("command {} missing required key {}", command, key));
  return v;
}

CommandResult<std::uint64_t> as_unsigned(std::string_view command, std::string_view key, const json& v,
                                         std::uint64_t max, std::string_view expected) {
  // Parsed text keeps non-negative integers unsigned; values built in code
  // may hold them signed.
  if (v.is_number_integer()) {
    // The sign is tested before the unsigned read: -1 would become 18446744073709551615 and pass
    // the limit that decode_index sets.
    if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return wrong_value(command, key, v, expected);
    const auto n = v.get<std::uint64_t>();
    if (n > max) return wrong_value(command, key, v, expected);
    return n;
  }
  return wrong_type(command, key, v, expected);  // fractions included, also 2.0
}

}  // namespace

CommandResult<std::string> decode_text(std::string_view command, const json& args, std::string_view key) {
  auto v = required(command, args, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_string()) return wrong_type(command, key, **v, "a string");
  return (*v)->get<std::string>();
}

CommandResult<bool> decode_flag(std::string_view command, const json& args, std::string_view key) {
  auto v = required(command, args, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!(*v)->is_boolean()) return wrong_type(command, key, **v, "a boolean");
  return (*v)->get<bool>();
}

CommandResult<std::uint16_t> decode_port(std::string_view command, const json& args, std::string_view key) {
  auto v = required(command, args, key);
  if (!v) return std::unexpected(std::move(v.error()));
  // The limit of 65535 keeps the cast below lossless; port 0 is accepted.
  auto n = as_unsigned(command, key, **v, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint16_t>(*n);
}

CommandResult<std::uint64_t> decode_index(std::string_view command, const json& args, std::string_view key) {
  auto v = required(command, args, key);
  if (!v) return std::unexpected(std::move(v.error()));
  return as_unsigned(command, key, **v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

CommandResult<std::optional<std::uint64_t>> decode_optional_index(std::string_view command, const json& args,
                                                                  std::string_view key) {
  const json* v = find_key(args, key);
  // Absent and null both mean "not given"; a value of the wrong type is still an error.
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  auto n = as_unsigned(command, key, *v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::uint64_t>{*n};
}

CommandResult<std::optional<double>> decode_optional_number(std::string_view command, const json& args,
                                                            std::string_view key) {
  const json* v = find_key(args, key);
  if (!v || v->is_null()) return std::optional<double>{};
  // Integers pass too: 3 becomes 3.0.
  if (!v->is_number()) return wrong_type(command, key, *v, "f64");
  return std::optional<double>{v->get<double>()};
}

// All six keys are required, but decode_text accepts an empty string, so cert_path must be sent
// even when it is empty.
CommandResult<Credentials> decode_log_in_arguments(const json& args) {
  constexpr std::string_view cmd = "log_in";
  OXA_TRY_ASSIGN(host, decode_text(cmd, args, "host"));
  OXA_TRY_ASSIGN(port, decode_port(cmd, args, "port"));
  OXA_TRY_ASSIGN(user, decode_text(cmd, args, "user"));
  OXA_TRY_ASSIGN(password, decode_text(cmd, args, "password"));
  OXA_TRY_ASSIGN(cert_path, decode_text(cmd, args, "cert_path"));
  OXA_TRY_ASSIGN(store_password, decode_flag(cmd, args, "store_password"));
  return Credentials{std::move(host), port, std::move(user), std::move(password), std::move(cert_path),
                     store_password};
}

// Only link_to_lido, gatekind and fixed_exaggeration_value may be missing or null.
CommandResult<UploadArguments> decode_upload_arguments(const json& args) {
  constexpr std::string_view cmd = "upload_profiles";
  OXA_TRY_ASSIGN(srs, decode_index(cmd, args, "selected_srs_index"));
  OXA_TRY_ASSIGN(message, decode_text(cmd, args, "commit_message"));
  OXA_TRY_ASSIGN(attributes, decode_text(cmd, args, "selected_attributes"));
  OXA_TRY_ASSIGN(auto_create, decode_flag(cmd, args, "auto_create_attributes"));
  OXA_TRY_ASSIGN(lido, decode_optional_index(cmd, args, "link_to_lido"));
  OXA_TRY_ASSIGN(gatekind, decode_optional_number(cmd, args, "gatekind"));
  OXA_TRY_ASSIGN(exaggeration, decode_optional_number(cmd, args, "fixed_exaggeration_value"));
  return UploadArguments{srs, std::move(message), std::move(attributes), auto_create, lido, gatekind, exaggeration};
}

// --- the command table ------------------------------------------------------

namespace {

ReplyOutcome resolved(const json& value) {
  // A value that cannot be written as JSON (text that is not UTF-8) is the
  // serializer's failure, not a garbled reply.
  try {
    return {true, value.dump()};
  } catch (const json::exception& e) {
    return {false, json(std::string(e.what())).dump(-1, ' ', false, json::error_handler_t::replace)};
  }
}
// A separate overload, because ordered_json keeps its keys in insertion order and a conversion to
// json would sort them.
ReplyOutcome resolved(const nlohmann::ordered_json& value) {
  try {
    return {true, value.dump()};
  } catch (const nlohmann::ordered_json::exception& e) {
    return {false, json(std::string(e.what())).dump(-1, ' ', false, json::error_handler_t::replace)};
  }
}
ReplyOutcome rejected(std::string_view text) {
  return {false, json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace)};
}

// to_json runs only on success. It may return either JSON type, since resolved has an overload for
// both.
template <class T, class ToJson>
ReplyOutcome from_result(CommandResult<T> result, ToJson to_json) {
  if (!result) return rejected(result.error());
  return resolved(to_json(*result));
}
// A command without a value still needs valid JSON in its reply, hence "null".
ReplyOutcome from_result(CommandResult<void> result) {
  if (!result) return rejected(result.error());
  return {true, "null"};
}
// The three commands whose value is JSON text resolve with it as a string.
ReplyOutcome from_text_result(CommandResult<std::string> result) {
  return from_result(std::move(result), [](const std::string& text) { return json(text); });
}

// Declares var and leaves the enclosing function with a rejected reply if it holds an error, so it
// fits only functions that return ReplyOutcome. Afterwards *var is the value. It expands to two
// statements and must not be the body of an if without braces.
#define TARNWELL_ARG(var, expr) \
  auto var = (expr);            \
  if (!var) return rejected(var.error())

ReplyOutcome run_is_logged_in(const json&, CommandServices& s) { return {true, is_logged_in(s.states.app) ? "true" : "false"}; }

ReplyOutcome run_get_stored_credentials(const json&, CommandServices& s) {
  return from_text_result(get_stored_credentials(s.protector));
}

ReplyOutcome run_log_in(const json& args, CommandServices& s) {
  TARNWELL_ARG(credentials, decode_log_in_arguments(args));
  // A successful login may still carry a note, which resolves as a string; null means that there
  // is none.
  return from_result(log_in(*credentials, s.states.app, s.connector, s.protector),
                     [](const std::optional<std::string>& note) { return note ? json(*note) : json(nullptr); });
}

ReplyOutcome run_setup_main_view(const json&, CommandServices& s) {
  return from_result(setup_main_view(s.states.app, s.states.user_data, s.connector),
                     [](const SetupMainView& v) { return to_json_value(v); });
}

ReplyOutcome run_get_fc_description(const json& args, CommandServices& s) {
  TARNWELL_ARG(selected_fc, decode_index("get_fc_description", args, "selected_fc"));
  // This picks the overload for CommandResult<void>: on success the page receives only null.
  return from_result(get_fc_description(*selected_fc, s.states.app, s.states.user_data, s.states.file_data,
                                        s.states.user_mask, s.connector));
}

ReplyOutcome run_open_folder_dialog(const json&, CommandServices& s) {
  return from_text_result(open_folder_dialog(s.dialogs, s.states.folder, s.states.user_mask, s.states.file_data,
                                             s.states.user_data, s.headers));
}

ReplyOutcome run_apply_mask(const json& args, CommandServices& s) {
  TARNWELL_ARG(new_mask, decode_text("apply_mask", args, "new_mask"));
  return from_result(apply_mask(*new_mask, s.states.folder, s.states.user_mask, s.states.file_data,
                                s.states.user_data, s.headers),
                     [](const ProcessFolderResult& r) { return to_json_value(r); });
}

ReplyOutcome run_update_main_view(const json&, CommandServices& s) {
  return resolved(to_json_value(update_main_view(s.states.user_data, s.states.file_data, s.states.attribute)));
}

ReplyOutcome run_upload_profiles(const json& args, CommandServices& s) {
  TARNWELL_ARG(arguments, decode_upload_arguments(args));
  return from_result(upload_profiles(*arguments, s.states.app, s.states.user_data, s.states.file_data, s.connector,
                                     s.progress),
                     [](const UploadResult& r) { return to_json_value(r); });
}

ReplyOutcome run_open_file_dialog(const json&, CommandServices& s) {
  // dump throws on text that is not UTF-8; run_guarded turns that into a rejected reply.
  return {true, json(open_file_dialog(s.dialogs)).dump()};
}

ReplyOutcome run_show_error_list(const json& args, CommandServices& s) {
  TARNWELL_ARG(errors, decode_text("show_error_list", args, "errors"));
  show_error_list(s.dialogs, *errors);
  return {true, "null"};
}

// Inline blocks the thread that calls invoke_handler until the command is done; Task leaves that
// thread free.
enum class Runs { Inline, Task };

// run must not keep a reference to args, which belongs to the call or to the task's closure and
// ends with it.
struct CommandRow {
  std::string_view name;
  Runs runs;
  ReplyOutcome (*run)(const json& args, CommandServices& services);
};

// The count must match the rows: with more rows than 11 this does not compile, with fewer the rest
// would have an empty name and a null run.
constexpr std::array<CommandRow, 11> kCommands{{
    {"is_logged_in", Runs::Task, run_is_logged_in},
    {"get_stored_credentials", Runs::Task, run_get_stored_credentials},
    {"log_in", Runs::Task, run_log_in},
    {"setup_main_view", Runs::Task, run_setup_main_view},
    {"get_fc_description", Runs::Task, run_get_fc_description},
    {"open_folder_dialog", Runs::Task, run_open_folder_dialog},
    {"apply_mask", Runs::Inline, run_apply_mask},
    {"update_main_view", Runs::Inline, run_update_main_view},
    {"upload_profiles", Runs::Task, run_upload_profiles},
    {"open_file_dialog", Runs::Task, run_open_file_dialog},
    {"show_error_list", Runs::Task, run_show_error_list},
}};

// Whatever a command throws becomes its error text.
ReplyOutcome run_guarded(const CommandRow& row, const json& args, CommandServices& services) {
  // An exception that got past this point would skip the send, and the page would get no answer.
  try {
    return row.run(args, services);
  } catch (const std::exception& e) {
    return rejected(e.what());
  } catch (...) {
    return rejected(fmt::format("command {} failed", row.name));
  }
}

}  // namespace

// Returns false only for an unknown name, and then leaves the reply unused so that the caller can
// reject it. True means that the call was taken on, not that the command succeeded.
bool invoke_handler(CommandCall call, CommandServices& services) {
  const CommandRow* row = nullptr;
  // The loop runs to the end, so if a name were listed twice, the later row would win.
  for (const auto& r : kCommands) {
    if (r.name == call.name) row = &r;
  }
  if (!row) return false;
  if (row->runs == Runs::Inline) {
    call.reply.send(run_guarded(*row, call.args, services));
    return true;
  }
  // row points into the static table and stays valid, but services is captured by reference and
  // must outlive the spawned task. args and reply are moved in because call ends with this
  // function.
  services.tasks.spawn([row, args = std::move(call.args), reply = std::move(call.reply), &services]() mutable {
    ReplyOutcome outcome = run_guarded(*row, args, services);
    // Posted so that the sink runs on the event loop and not on the task's thread. The closure
    // owns reply and outcome, as the task may have ended by then.
    services.post_to_event_loop(
        [reply = std::move(reply), outcome = std::move(outcome)]() mutable { reply.send(std::move(outcome)); });
  });
  return true;
}

}  // namespace tarnwell
