// The page's calls through the access check and the dispatcher: names,
// argument decoding with its texts, where commands run and where replies go.
#include "tarnwell/main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <sstream>
#include <stdexcept>

#include "fake_server.hpp"
#include "tarnwell/main/bridge.hpp"
#include "tarnwell/main/context.hpp"
#include "tarnwell/main/event_queue.hpp"
#include "temp_home.hpp"

namespace tarnwell {
namespace {

using nlohmann::json;

// Passes the bytes through unchanged in both directions, since these tests are about the calls and
// not about how a password is sealed.
class PlainProtector final : public PasswordProtector {
 public:
  oxa::helper::Result<Bytes> protect(std::string_view secret) override { return Bytes(secret.begin(), secret.end()); }
  std::optional<std::string> unprotect(const Bytes& data) override { return std::string(data.begin(), data.end()); }
};

class NoHeaders final : public ShapefileHeaderReader {
 public:
  oxa::helper::Result<std::vector<FileHeaderEntry>> read_header(const std::filesystem::path&,
                                                                const std::string&) override {
    return std::unexpected(oxa::helper::Report::msg("no headers here"));
  }
};

// Answers from fields; boxes whose text starts with "together" stay open
// until two of them are shown.
class ScriptedDialogs final : public NativeDialogs {
 public:
  std::optional<std::filesystem::path> pick_file(const FileDialogOptions&) override { return file; }
  std::optional<std::filesystem::path> pick_folder() override { return std::nullopt; }
  void show_message(const MessageDialogOptions& options) override {
    // Thrown before the lock is taken and before the text is recorded, so such a box does not
    // appear in shown.
    if (options.message == "throw") throw std::runtime_error("the dialog broke");
    std::unique_lock lock(mutex);
    shown.push_back(options.message);
    changed.notify_all();
    if (options.message.starts_with("together")) {
      ++together;
      changed.notify_all();
      // The wait releases the mutex, which lets a second task enter and raise together to 2. That
      // task's own wait ends at once and its notify wakes the first. If tasks ran one after the
      // other, the first would time out here and be counted.
      if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return together >= 2; })) ++waited_in_vain;
    }
  }
  std::optional<std::filesystem::path> file;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> shown;
  int together = 0;
  int waited_in_vain = 0;
};

struct Answer {
  ReplyOutcome outcome;
  std::thread::id thread;
};

// Runs calls through the real access check, handler, event loop and task runtime, with the server,
// dialogs, protector and header reader replaced. A call is posted to the loop, handled there, and
// its reply fulfils the future that send() returned to the test's thread.
class Dispatcher : public testing::TempHome {
 protected:
  // Sends one page call from the event-loop thread, as the shell does.
  std::future<Answer> send(std::string name, json args) {
    // A promise cannot be copied, while the reply holding it is copied into the posted function.
    // Sharing it lets the copies answer one future and keeps it alive after send() returns. A
    // second reply to the same call would make set_value() throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    CommandReply reply([promise](ReplyOutcome o) { promise->set_value({std::move(o), std::this_thread::get_id()}); });
    loop_.post([this, name = std::move(name), args = std::move(args), reply] {
      handle_page_call({name, args, reply}, {"main", "main", "oxa://localhost"}, context_.authority, invoke_handler,
                       services_);
    });
    return future;
  }
  ReplyOutcome call(std::string name, json args) {
    auto future = send(std::move(name), std::move(args));
    // Blocks the calling thread, so it must not run on the loop thread, which has to handle the
    // call. The limit turns a lost reply into a failed test instead of a hang.
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    return future.get().outcome;
  }
  // Errors travel as JSON too, so the expected text is encoded as a JSON string with its quotes
  // escaped.
  static ReplyOutcome err(std::string_view text) { return {false, json(std::string(text)).dump()}; }

  AppContext context_ = generate_context({});
  ApplicationStates states_;
  testing::FakeConnector connector_;
  PlainProtector protector_;
  NoHeaders headers_;
  ScriptedDialogs dialogs_;
  std::ostringstream progress_;
  // The loop outlives the workers that post to it.
  EventQueue loop_;
  TaskRuntime tasks_;
  // Declared last because members are initialised in the order of declaration and this one is
  // built from those above. The lambda is the way back from a worker to the loop thread.
  CommandServices services_{states_, connector_, protector_, headers_, dialogs_, tasks_,
                            [this](std::function<void()> fn) { loop_.post(std::move(fn)); }, progress_};
};

constexpr std::string_view kStorePasswordMissing =
    "invalid args `store_password` for command `log_in`: command log_in missing required key store_password";

TEST_F(Dispatcher, RefusalsAndArgumentTextsInTableOrder) {
  // Has no store_password, so on its own it is the case of that key missing; the variants below
  // add the key and then have a single wrong value.
  const json full_login = {{"host", "h"}, {"port", 443}, {"user", "u"}, {"password", "p"}, {"cert_path", ""}};
  json port_70000 = full_login, port_negative = full_login, port_fraction = full_login, port_text = full_login;
  port_70000["port"] = 70000;
  port_negative["port"] = -1;
  port_fraction["port"] = 443.5;
  port_text["port"] = "443";
  // Goes through pointers because a braced list of the objects themselves would hold copies, and
  // the key would be added to those.
  for (json* j : {&port_70000, &port_negative, &port_fraction, &port_text}) (*j)["store_password"] = true;
  json flag_as_number = full_login;
  flag_as_number["store_password"] = 1;

  struct Case {
    std::string name;
    json args;
    std::string text;
  };
  // Names must match exactly, including case, and plugin commands get the access refusal instead
  // of "not found". Arguments that are null or not an object count as having no keys. With several
  // keys missing the first in the command's order is named: just a port gives the text for host.
  // Whole floating point numbers such as 2.0 are still refused where an integer is expected.
  const Case cases[] = {
      {"Log_In", full_login, "Command Log_In not found"},
      {"login", json::object(), "Command login not found"},
      {"", nullptr, "Command  not found"},
      {"plugin:window|set_title", {{"title", "x"}}, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:dialog|open", json::object(), "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:dialog|message", {{"message", "hi"}}, "Command plugin:dialog|message not allowed by ACL"},
      {"log_in", full_login, std::string(kStorePasswordMissing)},
      {"log_in", {{"port", 1}}, "invalid args `host` for command `log_in`: command log_in missing required key host"},
      {"log_in", "not an object",
       "invalid args `host` for command `log_in`: command log_in missing required key host"},
      {"log_in", port_70000, "invalid args `port` for command `log_in`: invalid value: integer `70000`, expected u16"},
      {"log_in", port_negative, "invalid args `port` for command `log_in`: invalid value: integer `-1`, expected u16"},
      {"log_in", port_fraction,
       "invalid args `port` for command `log_in`: invalid type: floating point `443.5`, expected u16"},
      {"log_in", port_text, "invalid args `port` for command `log_in`: invalid type: string \"443\", expected u16"},
      {"log_in", flag_as_number,
       "invalid args `store_password` for command `log_in`: invalid type: integer `1`, expected a boolean"},
      {"apply_mask", nullptr,
       "invalid args `new_mask` for command `apply_mask`: command apply_mask missing required key new_mask"},
      {"get_fc_description", {{"selected_fc", 2.0}},
       "invalid args `selected_fc` for command `get_fc_description`: invalid type: floating point `2.0`, expected u64"},
      {"get_fc_description", {{"selected_fc", -2}},
       "invalid args `selected_fc` for command `get_fc_description`: invalid value: integer `-2`, expected u64"},
      {"show_error_list", json::object(),
       "invalid args `errors` for command `show_error_list`: command show_error_list missing required key errors"},
      {"show_error_list", {{"errors", json::array()}},
       "invalid args `errors` for command `show_error_list`: invalid type: sequence, expected a string"},
      {"upload_profiles", {{"selected_srs_index", 0}},
       "invalid args `commit_message` for command `upload_profiles`: command upload_profiles missing required key "
       "commit_message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(call(c.name, c.args), err(c.text));
  }
  // Refused arguments never reach a command: no connection, no login.
  EXPECT_EQ(connector_.connects, 0);
  EXPECT_FALSE(states_.app.lock()->login_credentials);
  EXPECT_TRUE(dialogs_.shown.empty());
}

TEST_F(Dispatcher, AnIntegerIndexReachesTheCommand) {
  const ReplyOutcome answer = call("get_fc_description", {{"selected_fc", 2}});
  EXPECT_FALSE(answer.ok);
  // The command may fail for want of data, so the test just rules out the decoding error that 2.0
  // and -2 get.
  EXPECT_FALSE(json::parse(answer.json).get<std::string>().starts_with("invalid args")) << answer.json;
}

TEST_F(Dispatcher, CommandsAnswerTheirValues) {
  EXPECT_EQ(call("is_logged_in", nullptr), (ReplyOutcome{true, "false"}));
  // The command's own result is the text null, which the reply encodes once more as a JSON string.
  // That is why a chosen path needs two parses below.
  EXPECT_EQ(call("open_file_dialog", nullptr), (ReplyOutcome{true, R"("null")"}));
  dialogs_.file = "/tmp/with \"quote\"\\ and blank.crt";
  const ReplyOutcome chosen = call("open_file_dialog", json::object());
  ASSERT_TRUE(chosen.ok);
  EXPECT_EQ(json::parse(json::parse(chosen.json).get<std::string>()), "/tmp/with \"quote\"\\ and blank.crt");
  EXPECT_EQ(call("show_error_list", {{"errors", "a\nb\n"}}), (ReplyOutcome{true, "null"}));
  EXPECT_EQ(dialogs_.shown, std::vector<std::string>{"a\nb\n"});
  // The stored record as JSON text inside a JSON string.
  const ReplyOutcome stored = call("get_stored_credentials", nullptr);
  ASSERT_TRUE(stored.ok) << stored.json;
  // The temporary home has no file yet, so this is the default record with port 0.
  EXPECT_EQ(json::parse(json::parse(stored.json).get<std::string>())["port"], 0);
}

TEST_F(Dispatcher, ApplyMaskAnswersFileNamesThatAreNotUtf8Lossily) {
  testing::TempDir folder;
  testing::write_text(folder.path() / "ok.shp", "");
  testing::write_text(folder.path() / "odd\xff.shp", "");
  states_.user_data.lock()->user_data = UserData{};
  oxa::api::FeatureClass fc;
  fc.subfeatures.push_back({"line", true, false, false, {}});
  select_feature_class(states_.user_data, states_.user_mask, states_.file_data, fc);
  states_.folder.lock()->folder = folder.path();
  // The mask is itself JSON text inside the arguments. Its one pair of empty strings matches
  // neither file, so both stay in the remaining list.
  const ReplyOutcome answer = call("apply_mask", {{"new_mask", R"([[["", ""]], null, null])"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  auto remaining = json::parse(answer.json)["remaining_files"].get<std::vector<std::string>>();
  // A folder is listed in no fixed order, so the names are sorted first. The byte 0xff comes back
  // as U+FFFD, which is EF BF BD in UTF-8; without that replacement the name could not go into a
  // JSON reply.
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(remaining, (std::vector<std::string>{"odd\xEF\xBF\xBD.shp", "ok.shp"}));
}

TEST_F(Dispatcher, FailedConnectionIsTheCommandsErrorText) {
  connector_.refuse = "Connection refused";
  const json login = {{"host", "h"},     {"port", 443},       {"user", "u"},
                      {"password", "p"}, {"cert_path", ""}, {"store_password", false}};
  EXPECT_EQ(call("log_in", login), err("Connection refused"));
  // One attempt shows that the arguments were decoded and the text came from the connector.
  EXPECT_EQ(connector_.connects, 1);
  EXPECT_EQ(call("is_logged_in", nullptr), (ReplyOutcome{true, "false"}));
}

TEST_F(Dispatcher, AThrowingCommandRejectsWithItsText) {
  EXPECT_EQ(call("show_error_list", {{"errors", "throw"}}), err("the dialog broke"));
}

TEST_F(Dispatcher, TaskRepliesArriveOnTheEventLoopThread) {
  auto task = send("is_logged_in", nullptr);
  auto inline_command = send("update_main_view", nullptr);
  ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(inline_command.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The reply callback noted the thread it ran on. A worker that replied directly, without posting
  // to the loop, would show a different id.
  EXPECT_EQ(task.get().thread, loop_.thread_id());
  EXPECT_EQ(inline_command.get().thread, loop_.thread_id());
}

TEST_F(Dispatcher, TasksRunSideBySideAndEachReplyReachesItsCall) {
  // Each box stays open until the other is shown: both tasks must run at once.
  auto first = send("show_error_list", {{"errors", "together 1"}});
  auto second = send("show_error_list", {{"errors", "together 2"}});
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(first.get().outcome, (ReplyOutcome{true, "null"}));
  EXPECT_EQ(second.get().outcome, (ReplyOutcome{true, "null"}));
  // Run one after the other, the first box would give up after 10 seconds and the second would
  // find together at 2, so both replies would still arrive within the 20 seconds. This counter is
  // what tells that run, with 1, from a parallel one.
  EXPECT_EQ(dialogs_.waited_in_vain, 0);
}

TEST(UploadArguments, OptionalValuesAbsentNullOrGiven) {
  const json required = {{"selected_srs_index", 3},
                         {"commit_message", "m"},
                         {"selected_attributes", "[]"},
                         {"auto_create_attributes", true}};
  // Two forms of leaving a value out: the first object adds no keys, the second sets them to null.
  // Both must decode to empty optionals.
  for (const json& optional : {json::object(), json{{"link_to_lido", nullptr},
                                                    {"gatekind", nullptr},
                                                    {"fixed_exaggeration_value", nullptr}}}) {
    json args = required;
    args.update(optional);
    auto decoded = decode_upload_arguments(args);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->selected_srs_index, 3u);
    EXPECT_FALSE(decoded->link_to_lido);
    EXPECT_FALSE(decoded->gatekind);
    EXPECT_FALSE(decoded->fixed_exaggeration_value);
  }
  json args = required;
  // The integer 5 is accepted for gatekind and becomes 5.0, but the reverse fails: 1.0 for
  // link_to_lido is refused below.
  args.update(json{{"link_to_lido", 4}, {"gatekind", 5}, {"fixed_exaggeration_value", 2.5}});
  auto decoded = decode_upload_arguments(args);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->link_to_lido, std::optional<std::uint64_t>(4));
  EXPECT_EQ(decoded->gatekind, std::optional<double>(5.0));
  EXPECT_EQ(decoded->fixed_exaggeration_value, std::optional<double>(2.5));

  args["link_to_lido"] = 1.0;
  EXPECT_EQ(decode_upload_arguments(args).error(),
            "invalid args `link_to_lido` for command `upload_profiles`: invalid type: floating point `1.0`, expected u64");
  // Cleared again so that its error cannot be reported in place of the one for gatekind.
  args["link_to_lido"] = nullptr;
  args["gatekind"] = "5";
  EXPECT_EQ(decode_upload_arguments(args).error(),
            "invalid args `gatekind` for command `upload_profiles`: invalid type: string \"5\", expected f64");
}

TEST(PageMessage, EnvelopeAndMessageForms) {
  auto m = parse_page_message(R"({"cmd":"log_in","args":{"host":"h"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd, "log_in");
  EXPECT_EQ(m->args, (json{{"host", "h"}}));
  auto no_args = parse_page_message(R"({"cmd":"is_logged_in"})");
  ASSERT_TRUE(no_args);
  // Missing arguments are kept as null, not turned into an empty object.
  EXPECT_TRUE(no_args->args.is_null());
  for (const char* bad : {"", "[]", R"({"cmd":5})", R"({"args":{}})", "{"}) {
    EXPECT_FALSE(parse_page_message(bad)) << bad;
  }
  // The reply's JSON goes in as it is, not as a string. The key tells success from failure, so
  // "ok" with false is a successful call whose value is false.
  EXPECT_EQ(reply_envelope({true, "false"}), R"({"ok":false})");
  EXPECT_EQ(reply_envelope({false, R"("No credentials available")"}), R"({"err":"No credentials available"})");
}

}  // namespace
}  // namespace tarnwell
