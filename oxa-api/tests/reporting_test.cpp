// The one-time reporting and telemetry set-up. Each case runs in a child
// process of its own, since the set-up is process-wide and happens once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "oxa/api/common/ffi.hpp"
#include "oxa/api/common/telemetry.hpp"
#include "oxa/helper/tracing.hpp"
#include "server_fixture.hpp"
#include "trace_collector.hpp"

namespace oxa::api::test {
namespace {

namespace tracing = helper::tracing;

// Where the tests' own spans are, as the desktop's would be.
constexpr std::string_view kDesktop = "tarnwell::desktop";

// Sends standard output into a file for its lifetime (in the child process).
class StdoutCapture {
 public:
  // The process id in the name keeps children that run at the same time apart. Flushing comes
  // before the switch, or text still buffered from earlier would end up in the file.
  StdoutCapture() : path_(std::filesystem::temp_directory_path() / ("stdout-" + std::to_string(::getpid()))) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  // The flush has to come before descriptor 1 is put back, so that buffered text still goes to the
  // file and not to the real output.
  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  // Can be called while the capture is active: the flush moves buffered text into the file, which
  // is then read from its start through a stream of its own.
  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
  // A duplicate of the original descriptor 1, owned here until the destructor restores and closes
  // it.
  int saved_;
};

// A case that connects returns its exit code from a lambda, so that the
// clients close before std::exit runs the static destructors.
class Reporting : public ServerFixture {
 protected:
  void SetUp() override {
    // In this style the child starts the test binary afresh instead of continuing from a fork, so
    // it has no set-up or threads left over from the parent. It has to be chosen before the first
    // EXPECT_EXIT of the case.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ServerFixture::SetUp();
  }
  // A null value removes the variable, while "" leaves it set but empty. NO_COLOR is tested with
  // both, and they give different results.
  static void set_env(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // In a death test's child: spans exported as files to `dir`, logging at
  // `logging`, and settings that set the reporting up.
  ConnectionSettings exporting_to(const std::filesystem::path& dir, const char* logging) const {
    // Both variables are written before the settings are handed back, because connect with these
    // settings does the one-time set-up and later changes to the environment have no effect.
    set_env("OPENTELEMETRY", ("file://" + dir.string()).c_str());
    set_env("LOGGING", logging);
    auto s = settings();
    s.setup_reporting = true;
    return s;
  }

  // Each child runs the fixture again and ends by std::exit: its CA, server
  // files and captured output go in here.
  oxa::testing::TempDirForChildren children_;
};

// Each child initialises once, checks the theme and a rendered report, then turns NO_COLOR round
// and names an export directory before initialising again. With "1" first and unset afterwards,
// the theme has to stay Plain.
TEST_F(Reporting, ThemeFollowsTheFirstSetUpOnly) {
  struct Case {
    const char* no_color;
    // For reports an empty NO_COLOR already means Plain. The console log is different: there an
    // empty value keeps the colours, as a later case shows.
    ReportTheme theme;
  } cases[] = {{"", ReportTheme::Plain}, {"1", ReportTheme::Plain}, {nullptr, ReportTheme::Coloured}};
  // The escape character in the rendered text stands for colour: it has to be there for Coloured
  // and absent for Plain, while both messages of the report appear either way.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          set_env("NO_COLOR", c.no_color);
          set_env("OPENTELEMETRY", nullptr);
          set_env("LOGGING", nullptr);
          init_reporting_once();
          bool ok = reporting_initialised() && report_theme() == c.theme && !telemetry_thread_running();
          std::string rendered = render_report(helper::Report::msg("no route").context("log-in failed"));
          ok = ok && (rendered.find('\x1b') != std::string::npos) == (c.theme == ReportTheme::Coloured);
          ok = ok && rendered.find("log-in failed") != std::string::npos && rendered.find("no route") != std::string::npos;
          // Later calls change nothing, whatever the environment says now.
          set_env("NO_COLOR", c.no_color ? nullptr : "");
          set_env("OPENTELEMETRY", "file:///nonexistent");
          init_reporting_once();
          ensure_reporting();
          ok = ok && report_theme() == c.theme && !telemetry_thread_running() && !span_export_directory();
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.no_color ? c.no_color : "(unset)");
  }
}

// The telemetry thread has to run in each row, even where the setting was refused, and no export
// directory may be set, since none of the rows asks for files.
TEST_F(Reporting, OpenTelemetrySettings) {
  struct Case {
    const char* setting;
    // Anchored at both ends, so an extra line on standard error fails the row. This is how the
    // first row shows that a failing export stays silent.
    const char* stderr_pattern;
  } cases[] = {
      // Nobody answers there: the export fails on its own thread, silently.
      {"otlp://collector.invalid:4317", "^SETUP OTLP\n$"},
      // An address that cannot be used: named, and the program goes on without export.
      {"otlp://", "^SETUP OTLP\nNo OTLP export to http://: no host\n$"},
      {"otlp://collector:port", "^SETUP OTLP\nNo OTLP export to http://collector:port: invalid port `port`\n$"},
      // The scheme is compared byte for byte.
      {"OTLP://collector:4317", "^Incompatible opentelemetry setup: OTLP://collector:4317$"},
      {"abc", "^Incompatible opentelemetry setup: abc$"},
      {"jaeger", "^Incompatible opentelemetry setup: jaeger$"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          set_env("OPENTELEMETRY", c.setting);
          set_env("LOGGING", "info");
          set_env("NO_COLOR", "1");
          init_reporting_once();
          // Console logging still works without an export.
          StdoutCapture out;
          tracing::emit(tracing::Level::Info, "oxa3_api::common", "still here");
          std::exit(telemetry_thread_running() && !span_export_directory() &&
                            out.text().find("INFO oxa3_api::common: still here") != std::string::npos
                        ? 0
                        : 1);
        },
        ::testing::ExitedWithCode(0), c.stderr_pattern)
        << c.setting;
  }
}

TEST(CollectorAddress, HostAndPortOfTheHttpAddress) {
  struct Case {
    const char* endpoint;
    // With nullopt the row expects a failure and compares the error text; otherwise the text is
    // not looked at.
    std::optional<CollectorAddress> address;
    // Ports 0 and 65536 lie just outside the usable range of 1 to 65535. An IPv6 host without
    // brackets is refused with the part before the last colon named as the host.
    const char* error;
  } cases[] = {
      {"http://collector:4317", CollectorAddress{"collector", 4317}, ""},
      {"http://127.0.0.1:4317/v1/traces", CollectorAddress{"127.0.0.1", 4317}, ""},
      {"http://[::1]:4317", CollectorAddress{"::1", 4317}, ""},
      {"http://collector", CollectorAddress{"collector", 80}, ""},
      {"http://[::1]", CollectorAddress{"::1", 80}, ""},
      {"http://", std::nullopt, "no host"},
      {"http://:4317", std::nullopt, "no host"},
      {"http://collector:", std::nullopt, "empty port"},
      {"http://collector:0", std::nullopt, "invalid port `0`"},
      {"http://collector:65536", std::nullopt, "invalid port `65536`"},
      {"http://collector:43x7", std::nullopt, "invalid port `43x7`"},
      {"http://::1:4317", std::nullopt, "invalid host `::1`"},
      {"http://[::1", std::nullopt, "unclosed [ in the host"},
      {"http://user@collector:4317", std::nullopt, "user names are not supported"},
      {"https://collector:4317", std::nullopt, "the address does not start with http://"},
  };
  for (const auto& c : cases) {
    auto got = collector_address(c.endpoint);
    if (c.address) {
      // Has to be an assertion that stops the test, as the next check dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.endpoint << ": " << got.error();
      EXPECT_EQ(*got, *c.address) << c.endpoint;
    } else {
      ASSERT_FALSE(got.has_value()) << c.endpoint;
      EXPECT_EQ(got.error(), c.error) << c.endpoint;
    }
  }
}

// The value is split at commas and each piece stands or falls alone: `info,oxa3_api=loud` loses
// its second piece, so oxa3_api is still logged at info through the first. If no piece is left,
// even errors are filtered out.
TEST(FilterDirectives, ValueIsLoweredAndBadDirectivesAreSkipped) {
  // Shared tail of the notes on a bad level, so a change in that wording is made in one place.
  const std::string kLevels = "expected one of off, error, warn, info, debug, trace";
  struct Case {
    const char* value;
    tracing::Level level;
    // A directive also covers the modules below its target. With `oxa3_api=trace,warn`,
    // oxa3_api::stable_api gets trace, while oxa_geometry falls back to warn and its info event is
    // refused.
    const char* target;
    bool enabled;
    // One line for each skipped directive, in their order, quoting the lowered text with
    // surrounding spaces removed. Commas inside braces do not split:
    // `[upload{file=a.sgy,part}]=debug` counts as a single valid directive and leaves no note.
    std::string notes;
  } cases[] = {
      {"OXA3_API::COMMON=DEBUG", tracing::Level::Debug, "oxa3_api::common", true, ""},
      {"Oxa3_Api=Trace,WARN", tracing::Level::Trace, "oxa3_api::stable_api", true, ""},
      {"Oxa3_Api=Trace,WARN", tracing::Level::Info, "oxa_geometry", false, ""},
      {"info,oxa3_api=loud", tracing::Level::Info, "oxa3_api", true,
       "ignoring `oxa3_api=loud`: invalid level `loud`, " + kLevels + "\n"},
      {"oxa3_api=,debug", tracing::Level::Debug, "x", true, "ignoring `oxa3_api=`: invalid level ``, " + kLevels + "\n"},
      {"oxa3_api=loud", tracing::Level::Error, "oxa3_api", false,
       "ignoring `oxa3_api=loud`: invalid level `loud`, " + kLevels + "\n"},
      // A span part parses; only inside its spans does it let more through.
      {"oxa3_api[upload]=debug,warn", tracing::Level::Warn, "x", true, ""},
      {"oxa3_api[upload]=debug,warn", tracing::Level::Debug, "oxa3_api", false, ""},
      {"oxa3_api[upload=debug,warn", tracing::Level::Warn, "x", true,
       "ignoring `oxa3_api[upload=debug`: unclosed `[`\n"},
      {"[UPLOAD{FILE=A.SGY,PART}]=DEBUG,[{X=1}]=LOUD", tracing::Level::Error, "x", false,
       "ignoring `[{x=1}]=loud`: invalid level `loud`, " + kLevels + "\n"},
      {"a=x, b=y", tracing::Level::Error, "a", false,
       "ignoring `a=x`: invalid level `x`, " + kLevels + "\nignoring `b=y`: invalid level `y`, " + kLevels + "\n"},
      {"ÄÖ=LOUD", tracing::Level::Error, "x", false, "ignoring `äö=loud`: invalid level `loud`, " + kLevels + "\n"},
      {"", tracing::Level::Error, "x", false, ""},
      {"OFF", tracing::Level::Error, "x", false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_filter_directives(c.value);
    EXPECT_EQ(parsed.filter.enabled(c.level, c.target), c.enabled) << c.value << " " << c.target;
    EXPECT_EQ(parsed.notes, c.notes) << c.value;
  }
  // Span names, field names and values are lowered with the rest.
  const auto upper = parse_filter_directives("OXA3_API[UPLOAD{FILE=A.SGY}]=DEBUG");
  // Printing the filter shows what was kept after lowering, including the span's name, field and
  // value.
  EXPECT_EQ(upper.filter.to_string(), "oxa3_api[upload{file=a.sgy}]=debug");
  // The span lies in oxa3_api::feature_api, below the directive's target, and its name and field
  // match, so debug applies inside it.
  EXPECT_EQ(upper.filter.span_level("oxa3_api::feature_api", "upload", {{"file", "a.sgy"}}), tracing::Level::Debug);
}

// Both streams are checked for each row: log lines have to be on standard output, and notes about
// bad directives on standard error. The log line looked for is written by the log-in itself.
TEST_F(Reporting, LoggingGoesToStandardOutputAndNotesToStandardError) {
  struct Case {
    const char* logging;  // nullptr: unset
    const char* no_color;
    // The first row spells out the whole line, with a UTC time to the microsecond; the later rows
    // look for just the part that they are about.
    const char* stdout_pattern;
    const char* stderr_pattern;
  } cases[] = {
      {"OXA3_API::COMMON=DEBUG,OFF", "1",
       "(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{6}Z DEBUG oxa3_api::common: Use user/password for authentication\n",
       "^$"},
      {"oxa3_api::common=debug,oxa3_api::stable_api=loud", "1", "DEBUG oxa3_api::common: Use user/password",
       "^ignoring `oxa3_api::stable_api=loud`: invalid level `loud`[^\n]*\n$"},
      // An empty NO_COLOR leaves the colours on.
      {"oxa3_api::common=debug", "", "\x1b\\[34mDEBUG\x1b\\[0m", "^$"},
      {"not a level", "1", "^$", "^$"},
      {nullptr, "1", "^$", "^$"},
  };
  // A value such as `not a level` is expected to give neither log lines nor a note, the same as an
  // unset variable.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        std::exit([&] {
          // The environment has to be complete before connect, which does the set-up in this
          // child.
          set_env("OPENTELEMETRY", nullptr);
          set_env("NO_COLOR", c.no_color);
          set_env("LOGGING", c.logging);
          StdoutCapture out;
          // The local variable hides the fixture's method of the same name, hence the `this->`.
          auto settings = this->settings();
          settings.setup_reporting = true;
          auto clients = connect(settings);
          // The filter passes the request layer's events, not the stable module's.
          tracing::emit(tracing::Level::Debug, "oxa3_api::stable_api", "hidden");
          // Read while the capture is still in place, because its destructor deletes the file.
          const std::string text = out.text();
          return (clients && std::regex_search(text, std::regex(c.stdout_pattern)) &&
                            text.find("hidden") == std::string::npos
                        ? 0
                        : 1);
        }()),
        ::testing::ExitedWithCode(0), c.stderr_pattern)
        << (c.logging ? c.logging : "(unset)");
  }
}

// Makes two nested spans with a request inside, then compares three views of them: the request's
// trace header, the exported file and the nesting in the code. Each failing step has its own exit
// code, which tells where the child stopped.
TEST_F(Reporting, FileExportWritesJaegerBatchesAndTraceContext) {
  // Two levels that do not exist yet, so the export has to create the parent directory as well.
  const auto spans_dir = dir_.path() / "spans" / "new";
  EXPECT_EXIT(
      std::exit([&] {
        const auto settings = exporting_to(spans_dir, "info");
        StdoutCapture out;  // keeps the console lines out of the test's output
        auto clients = connect(settings);
        // A child without the telemetry thread could never export, so it stops here instead of
        // polling until the time runs out.
        if (!clients || !telemetry_thread_running()) return 2;
        {
          // The quote in the value checks the escaping in the JSON file. The block around the
          // spans ends them before the export is awaited; `inner` is declared last and so ends
          // first.
          tracing::Span span(tracing::Level::Info, kDesktop, "upload_profiles", {{"folder", "a\"b"}});
          tracing::Span inner(tracing::Level::Info, kDesktop, "send");
          // Belongs to `send`, the innermost open span. The exported file must show it as that
          // span's first log, with the message in the third field.
          tracing::emit(tracing::Level::Info, "oxa3_api::common", "sending", {{"count", "1"}});
          // NOT_FOUND for the empty name is fine: the request went out.
          (void)clients->stable.user.GetUserByName({});
        }
        auto calls = server_->calls_to("/OxaStableUserApi/GetUserByName");
        if (calls.size() != 1) return 3;
        // The four parts are a version, 32 hex digits of trace id, 16 of span id, and flags, where
        // 01 marks the trace as sampled.
        auto traceparent = calls[0].header("traceparent");
        if (!traceparent || !std::regex_match(*traceparent, std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-01"))) return 4;
        // The header has to be present and empty. A missing header compares unequal to "" and
        // fails too.
        if (calls[0].header("tracestate") != "") return 5;
        // The log-in ran outside any span: no trace context there.
        for (const auto& c : server_->calls_to("/OxaNetworkApi/get_version"))
          if (c.header("traceparent")) return 6;

        // The directory is made at the first export; one file per batch.
        std::filesystem::path file;
        // Polls for up to 500 × 10 ms = 5 seconds, because the telemetry thread writes the file in
        // its own time.
        for (int i = 0; i < 500 && file.empty(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Until the first export the directory does not exist. With an error code the iteration
          // is then simply empty, where the other form would throw.
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator(spans_dir, ec))
            if (std::regex_match(entry.path().filename().string(), std::regex("oxa-client-[0-9]+\\.json")))
              file = entry.path();
        }
        if (file.empty()) return 7;
        std::ifstream in(file);
        // With exceptions turned off, malformed text gives a discarded value, which the next check
        // turns into an exit code.
        auto json = nlohmann::json::parse(in, nullptr, false);
        if (json.is_discarded() || json["data"].size() != 1) return 8;
        const auto& trace = json["data"][0];
        // The trace id starts after `00-` at offset 3 and takes 32 characters; one dash later, at
        // offset 36, the span id takes 16.
        const std::string trace_id = traceparent->substr(3, 32);
        const std::string span_id = traceparent->substr(36, 16);
        if (trace["traceID"] != trace_id || trace["spans"].size() != 2) return 9;
        if (trace["processes"]["p1"]["serviceName"] != "OXA-CLIENT") return 10;
        // Inner spans end first.
        const auto& send = trace["spans"][0];
        const auto& outer = trace["spans"][1];
        // The id sent with the request has to be that of `send`, the span open at the time of the
        // call, and not that of the outer one.
        if (send["operationName"] != "send" || send["spanID"] != span_id || send["processID"] != "p1") return 11;
        // No references marks the outer span as the root of the trace.
        if (outer["operationName"] != "upload_profiles" || !outer["references"].empty()) return 12;
        if (send["references"] != nlohmann::json::parse(R"([{"refType":"CHILD_OF","traceID":")" + trace_id +
                                                       R"(","spanID":")" + outer["spanID"].get<std::string>() +
                                                       R"("}])"))
          return 13;
        // After parsing, the value must be the original text again, with its quote.
        if (outer["tags"][0]["key"] != "folder" || outer["tags"][0]["value"] != "a\"b") return 14;
        // Events inside a span are its logs, in order.
        if (send["logs"].empty() || send["logs"][0]["fields"][2]["value"] != "sending") return 15;
        // The inner span lies within the outer one, so it cannot have lasted longer; equal
        // durations are allowed.
        if (outer["duration"].get<std::int64_t>() < send["duration"].get<std::int64_t>()) return 16;
        return 0;
      }()),
      ::testing::ExitedWithCode(0), "");
}

// More spans than a batch holds leave in several batches within the same
// second; each file is whole when it appears, and none replaces another.
TEST_F(Reporting, BatchesOfTheSameSecondAreAllKept) {
  const auto spans_dir = dir_.path() / "spans";
  EXPECT_EXIT(
      std::exit([&] {
        const auto settings = exporting_to(spans_dir, "info");
        StdoutCapture out;
        auto clients = connect(settings);
        if (!clients || !telemetry_thread_running()) return 2;
        constexpr std::size_t kSpans = 1100;  // more than two batches
        // Each span ends in the same iteration that starts it, so the spans reach the export as a
        // quick burst and are not nested.
        for (std::size_t i = 0; i < kSpans; ++i) tracing::Span span(tracing::Level::Info, kDesktop, "burst");
        std::size_t found = 0;
        // Polls for up to 6 seconds and stops as soon as the spans are all there.
        for (int i = 0; i < 600 && found < kSpans; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Every pass reads the whole directory again, so the count has to restart or files seen
          // earlier would be counted twice.
          found = 0;
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator(spans_dir, ec)) {
            if (!std::regex_match(entry.path().filename().string(), std::regex("oxa-client-[0-9]+\\.json"))) continue;
            std::ifstream in(entry.path());
            auto json = nlohmann::json::parse(in, nullptr, false);
            // A file that does not parse is a failure at once and not a reason to try again, since
            // a file must be whole from the moment it has its final name.
            if (json.is_discarded()) return 3;  // a file seen half written
            for (const auto& trace : json["data"])
              for (const auto& span : trace["spans"]) found += span["operationName"] == "burst";
          }
        }
        // Equality catches both directions: too few when a file replaced another or spans were
        // dropped, too many when a span was written twice.
        return found == kSpans ? 0 : 4;
      }()),
      ::testing::ExitedWithCode(0), "");
}

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;

// Turns the raw bytes of an id into lower-case digits, the form used in the traceparent header;
// the bytes 0a ff become `0aff`.
std::string hex_of(const std::string& bytes) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not become negative numbers and print with a sign.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The string value of `key` among the attributes, or nullopt.
std::optional<std::string> attribute(const google::protobuf::RepeatedPtrField<otlp_common::KeyValue>& attributes,
                                     const std::string& key) {
  // The first match wins. A value of another type than string reads as an empty string, which
  // differs from the nullopt of a missing key.
  for (const auto& kv : attributes)
    if (kv.key() == key) return kv.value().string_value();
  return std::nullopt;
}

// In a death test's child: fails the case with its reason on standard error.
int fail(int code, const std::string& why) {
  // The reason shows up in the test's output when the child's exit code is wrong. Passing children
  // must not reach this, as their standard error is matched as a whole.
  std::fprintf(stderr, "%s\n", why.c_str());
  return code;
}

TEST_F(Reporting, OtlpExportSendsSpansToTheCollector) {
  EXPECT_EXIT(
      std::exit([&] {
        // Declared before the clients, so it is destroyed after them and is still there while they
        // close.
        TraceCollector collector;
        // The collector's port is known only once it exists, so the address is built here in the
        // child.
        set_env("OPENTELEMETRY", fmt::format("otlp://127.0.0.1:{}", collector.port()).c_str());
        set_env("LOGGING", "info");
        set_env("NO_COLOR", "1");
        StdoutCapture out;
        auto s = settings();
        s.setup_reporting = true;
        auto clients = connect(s);
        if (!clients || !telemetry_thread_running()) return fail(2, "no connection");
        {
          // While this is the only open span, the events below become its own; `inner` is opened
          // after them.
          tracing::Span outer(tracing::Level::Info, kDesktop, "upload_profiles", {{"folder", "/data/a"}});
          // Below the filter: not an event of the span.
          tracing::emit(tracing::Level::Debug, "oxa3_api::common", "hidden");
          // Four more than a span keeps: `step 0` to `step 15` stay and the other four are just
          // counted.
          for (int i = 0; i < 20; ++i)
            tracing::emit(tracing::Level::Info, "oxa3_api::common", fmt::format("step {}", i), {{"n", std::to_string(i)}});
          std::vector<tracing::Field> fields;
          // The same limit for attributes: f0 to f15 are kept, f16 to f19 add 4 to the dropped
          // count.
          for (int i = 0; i < 20; ++i) fields.push_back({fmt::format("f{}", i), std::to_string(i)});
          tracing::Span inner(tracing::Level::Info, kDesktop, "send", fields);
          (void)clients->stable.user.GetUserByName({});
        }
        auto calls = server_->calls_to("/OxaStableUserApi/GetUserByName");
        if (calls.size() != 1) return fail(3, "no request");
        auto traceparent = calls[0].header("traceparent");
        if (!traceparent || !std::regex_match(*traceparent, std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-01")))
          return fail(4, "traceparent " + traceparent.value_or("<none>"));
        // As with the file export, an absent tracestate fails here, since the header has to be
        // sent with an empty value.
        if (calls[0].header("tracestate") != "") return fail(5, "tracestate");
        const std::string trace_id = traceparent->substr(3, 32);
        const std::string span_id = traceparent->substr(36, 16);

        // The spans may come in one request or in two. The wait ends after 10 seconds at the
        // latest, and the count is checked further down.
        auto received = collector.wait_for_spans(2, std::chrono::seconds(10));
        std::vector<otlp_trace::Span> spans;
        for (const auto& r : received) {
          if (r.request.resource_spans_size() != 1) return fail(6, "resource spans");
          const auto& rs = r.request.resource_spans(0);
          // The service name is looked up in each request, because every batch has to say by
          // itself where it comes from.
          if (attribute(rs.resource().attributes(), "service.name") != "OXA-CLIENT") return fail(7, "service.name");
          for (const auto& ss : rs.scope_spans()) {
            if (ss.scope().name() != "OXA-CLIENT") return fail(8, "scope " + ss.scope().name());
            // Appending in order of arrival keeps the order in which the spans ended, which the
            // checks by index below depend on.
            spans.insert(spans.end(), ss.spans().begin(), ss.spans().end());
          }
        }
        if (spans.size() != 2) return fail(10, fmt::format("{} spans", spans.size()));
        // Inner spans end first.
        const auto& send = spans[0];
        const auto& outer = spans[1];
        if (send.name() != "send" || outer.name() != "upload_profiles") return fail(11, "names");
        // Ids travel as raw bytes over OTLP but as hex digits in the header, so they are converted
        // before the comparison.
        if (hex_of(send.trace_id()) != trace_id || hex_of(outer.trace_id()) != trace_id) return fail(12, "trace ids");
        if (hex_of(send.span_id()) != span_id) return fail(13, "span id of the request's span");
        // Parent and child can be compared as raw bytes, since both come from the export. An empty
        // parent id marks the root.
        if (send.parent_span_id() != outer.span_id() || !outer.parent_span_id().empty()) return fail(14, "parents");
        // Eight raw bytes are the 16 hex digits of the header.
        if (outer.span_id().size() != 8 || outer.span_id() == send.span_id()) return fail(15, "span ids");
        if (outer.attributes_size() != 1 || attribute(outer.attributes(), "folder") != "/data/a")
          return fail(16, "outer attributes");
        // At most 16 attributes and 16 events per span; the rest is counted.
        if (send.attributes_size() != 16 || send.dropped_attributes_count() != 4 ||
            attribute(send.attributes(), "f15") != "15" || attribute(send.attributes(), "f16"))
          return fail(17, fmt::format("send attributes {} dropped {}", send.attributes_size(),
                                      send.dropped_attributes_count()));
        if (outer.events_size() != 16 || outer.dropped_events_count() != 4)
          return fail(18, fmt::format("outer events {} dropped {}", outer.events_size(), outer.dropped_events_count()));
        // An event carries its level and target as attributes beside its own fields, and its
        // message as the name.
        const auto& first = outer.events(0);
        if (first.name() != "step 0" || attribute(first.attributes(), "level") != "INFO" ||
            attribute(first.attributes(), "target") != "oxa3_api::common" || attribute(first.attributes(), "n") != "0")
          return fail(19, "first event " + first.ShortDebugString());
        // Shows that the earliest events are kept and the later ones dropped, not the other way
        // round.
        if (outer.events(15).name() != "step 15") return fail(20, "last event kept");
        if (send.kind() != otlp_trace::Span::SPAN_KIND_INTERNAL) return fail(21, "kind");
        // The inner span's times must lie within the outer one's; equal times pass, as the clock
        // may not advance between two steps.
        if (send.start_time_unix_nano() == 0 || send.end_time_unix_nano() < send.start_time_unix_nano() ||
            outer.start_time_unix_nano() > send.start_time_unix_nano() ||
            outer.end_time_unix_nano() < send.end_time_unix_nano())
          return fail(22, "times");
        return 0;
      }()),
      ::testing::ExitedWithCode(0), "^SETUP OTLP\n$");
}

// A span directive filters both the console and the export: inside the
// span whose field matches, events of any target down to its level are
// written and are the exported span's logs; the span with another value is
// neither entered nor exported, and its requests carry no trace context.
TEST_F(Reporting, SpanDirectivesFilterTheConsoleAndTheExportAlike) {
  const auto spans_dir = dir_.path() / "by-span";
  EXPECT_EXIT(
      std::exit([&] {
        set_env("NO_COLOR", "1");
        // The directive is lowered as it is read, yet it has to match the folder `/Data/A` below,
        // so the case of a field's value does not matter for the match.
        const auto settings = exporting_to(spans_dir, "WARN,[UPLOAD_PROFILES{FOLDER=/DATA/A}]=DEBUG");
        StdoutCapture out;
        auto clients = connect(settings);
        if (!clients || !telemetry_thread_running()) return fail(2, "no connection");
        // Outside a matching span just the plain `warn` part applies, so this debug event must not
        // appear.
        tracing::emit(tracing::Level::Debug, "oxa3_api::common", "before any span");
        // The first folder matches the directive and the second does not; otherwise both rounds do
        // the same.
        for (const char* folder : {"/Data/A", "/data/b"}) {
          tracing::Span span(tracing::Level::Info, kDesktop, "upload_profiles", {{"folder", folder}});
          // A target that no directive names: inside the matching span it is the span's level that
          // lets the event through.
          tracing::emit(tracing::Level::Debug, "oxa_parsers::segy", fmt::format("reading {}", folder));
          // Trace is below the span's debug level, so this stays hidden even in the matching
          // round.
          tracing::emit(tracing::Level::Trace, "oxa_parsers::segy", fmt::format("detail {}", folder));
          (void)clients->stable.user.GetUserByName({});
        }
        const auto calls = server_->calls_to("/OxaStableUserApi/GetUserByName");
        if (calls.size() != 2) return fail(3, "requests");
        // The calls are in the order of the loop, so index 0 is the matching folder. Both requests
        // arrive; they differ in the trace header.
        if (!calls[0].header("traceparent") || calls[1].header("traceparent"))
          return fail(4, "trace context only inside the matching span");

        const std::string text = out.text();
        // The console puts the span's name and fields before the target, with the folder in its
        // original spelling.
        if (!std::regex_search(text, std::regex("DEBUG upload_profiles\\{folder=/Data/A\\}: oxa_parsers::segy: "
                                                "reading /Data/A\n")))
          return fail(5, "console: " + text);
        // Searching for `/data/b` covers both events of the second round at once.
        for (const char* hidden : {"before any span", "/data/b", "detail"})
          if (text.find(hidden) != std::string::npos) return fail(6, std::string("console shows ") + hidden);

        nlohmann::json exported;
        // Ends as soon as a file has been read. A malformed one gives a discarded value, which is
        // not null, so it also ends the loop and fails below.
        for (int i = 0; i < 500 && exported.is_null(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator(spans_dir, ec)) {
            if (!std::regex_match(entry.path().filename().string(), std::regex("oxa-client-[0-9]+\\.json"))) continue;
            std::ifstream in(entry.path());
            exported = nlohmann::json::parse(in, nullptr, false);
          }
        }
        if (exported.is_discarded() || exported.is_null()) return fail(7, "no export");
        std::vector<nlohmann::json> spans;
        for (const auto& trace : exported["data"])
          for (const auto& span : trace["spans"]) spans.push_back(span);
        // One span in total: the second folder's span must be missing from the export, not just
        // come without logs.
        if (spans.size() != 1) return fail(8, exported.dump());
        const auto& span = spans[0];
        if (span["operationName"] != "upload_profiles" || span["tags"][0]["value"] != "/Data/A")
          return fail(9, span.dump());
        // Collected as a set, because the request made inside the span may add log entries of its
        // own.
        std::set<std::string> logs;
        for (const auto& log : span["logs"]) logs.insert(log["fields"][2]["value"].get<std::string>());
        if (!logs.contains("reading /Data/A") || logs.contains("detail /Data/A")) return fail(10, span.dump());
        return 0;
      }()),
      ::testing::ExitedWithCode(0), "^$");
}

// Spans are exported by the directives that filter events, at their level
// and in their target: a span that the filter leaves out is not exported and
// gives the requests made inside it no trace context.
TEST_F(Reporting, SpansAreExportedByTheDirectivesOfTheirTarget) {
  const auto spans_dir = dir_.path() / "filtered";
  EXPECT_EXIT(
      std::exit([&] {
        // One directive for one target; spans anywhere else have no level that would let them
        // through.
        const auto settings = exporting_to(spans_dir, "oxa3_api=info");
        StdoutCapture out;
        auto clients = connect(settings);
        if (!clients || !telemetry_thread_running()) return fail(2, "no connection");
        struct Case {
          tracing::Level level;
          const char* target;
          const char* name;
          // Expected both for the export and for the trace header of the request made inside the
          // span.
          bool exported;
        };
        // The first row passes. The others each miss in one way: another library's target, a level
        // below info, and the desktop's own target.
        const Case cases[] = {
            {tracing::Level::Info, "oxa3_api::feature_api", "create_feature2", true},
            {tracing::Level::Info, "oxa_parsers::resqml", "parse_file", false},
            {tracing::Level::Debug, "oxa3_api::feature_api", "detail", false},
            {tracing::Level::Info, "tarnwell::desktop", "upload_profiles", false},
        };
        std::set<std::string> wanted;
        for (const Case& c : cases) {
          {
            tracing::Span span(c.level, c.target, c.name);
            // No user has an empty name: the server's answer shows the call reached it.
            const auto answer = clients->stable.user.GetUserByName({});
            // The server's own message proves that the request arrived, so a missing trace header
            // cannot come from a call that was never sent.
            if (answer || answer.error().message != "User  not found")
              return fail(5, std::string("the server's answer inside ") + c.name);
          }
          // The server's list grows with each round, so the latest request is at its end.
          const auto calls = server_->calls_to("/OxaStableUserApi/GetUserByName");
          if (calls.empty() || calls.back().header("traceparent").has_value() != c.exported)
            return fail(3, std::string("trace context inside ") + c.name);
          if (c.exported) wanted.insert(c.name);
        }
        std::set<std::string> names;
        // std::includes needs sorted ranges, which std::set provides. The loop waits for the
        // wanted names alone; unwanted ones are looked for afterwards.
        for (int i = 0; i < 500 && !std::includes(names.begin(), names.end(), wanted.begin(), wanted.end()); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          names.clear();
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator(spans_dir, ec)) {
            if (!std::regex_match(entry.path().filename().string(), std::regex("oxa-client-[0-9]+\\.json"))) continue;
            std::ifstream in(entry.path());
            auto json = nlohmann::json::parse(in, nullptr, false);
            // Skipped for this pass and read again in the next one, as this case is about which
            // spans are exported.
            if (json.is_discarded()) continue;
            for (const auto& trace : json["data"])
              for (const auto& span : trace["spans"]) names.insert(span["operationName"].get<std::string>());
          }
        }
        // Checks both directions: a wanted span that is missing and an unwanted one that was
        // written.
        for (const Case& c : cases)
          if (names.contains(c.name) != c.exported) return fail(4, std::string("exported: ") + c.name);
        return 0;
      }()),
      ::testing::ExitedWithCode(0), "");
}

// An unset LOGGING filters out each span, so nothing is left to send. The collector's address is
// still accepted, as the expected `SETUP OTLP` shows.
TEST_F(Reporting, OtlpWithoutLoggingSendsNothing) {
  EXPECT_EXIT(
      std::exit([&] {
        TraceCollector collector;
        set_env("OPENTELEMETRY", fmt::format("otlp://127.0.0.1:{}", collector.port()).c_str());
        set_env("LOGGING", nullptr);
        auto s = settings();
        s.setup_reporting = true;
        auto clients = connect(s);
        if (!clients || !reporting_initialised()) return fail(2, "no connection");
        {
          tracing::Span span(tracing::Level::Info, kDesktop, "upload_profiles");
          (void)clients->stable.user.GetUserByName({});
        }
        // With no span let through, neither header may be sent, not even an empty tracestate.
        for (const auto& c : server_->calls_to("/OxaStableUserApi/GetUserByName"))
          if (c.header("traceparent") || c.header("tracestate")) return fail(3, "trace context sent");
        // Here an empty result is the pass: the collector gets 1.5 seconds in which a single span
        // would be a failure.
        auto received = collector.wait_for_spans(1, std::chrono::milliseconds(1500));
        return received.empty() ? 0 : fail(4, "spans exported");
      }()),
      ::testing::ExitedWithCode(0), "^SETUP OTLP\n$");
}

// A socket that listens and never answers: the connection is made, the
// collector stays silent.
class SilentListener {
 public:
  // Binds to port 0 on the loopback address, so the system picks a free port and getsockname then
  // tells which one. Connections complete through the listen queue, although accept is never
  // called.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address holds the port in network byte order.
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  // Owned by this object; closing it also drops the connections still waiting in the queue.
  int fd_;
  std::uint16_t port_ = 0;
};

// The export fails on its own thread: the caller's requests, spans and trace
// context are as with a working collector, and spans beyond the queue's room
// are dropped instead of held.
TEST_F(Reporting, UnreachableCollectorChangesNothingForTheCaller) {
  // Two ways to fail: a closed port refuses the connection right away, while a silent one accepts
  // it and lets the export wait for an answer.
  enum class Peer { Closed, Silent };
  for (Peer peer : {Peer::Closed, Peer::Silent}) {
    EXPECT_EXIT(
        std::exit([&] {
          SilentListener silent;
          // The listener exists in both runs, but its port is used only for the silent one.
          const std::uint16_t port = peer == Peer::Closed ? oxa::testing::closed_port() : silent.port();
          set_env("OPENTELEMETRY", fmt::format("otlp://127.0.0.1:{}", port).c_str());
          set_env("LOGGING", "info");
          set_env("NO_COLOR", "1");
          StdoutCapture out;
          auto s = settings();
          s.setup_reporting = true;
          auto clients = connect(s);
          if (!clients) return fail(2, "no connection");
          // Three rounds spread the load, so that later spans are made while earlier batches are
          // failing or waiting.
          for (int round = 0; round < 3; ++round) {
            // Adds 3000 finished spans a round, 9000 in all.
            for (int i = 0; i < 3000; ++i) tracing::Span burst(tracing::Level::Info, kDesktop, "burst", {{"i", std::to_string(i)}});
            // Opened after the burst, so the request's trace header has to be right even when the
            // queue may already be full.
            tracing::Span span(tracing::Level::Info, kDesktop, "upload_profiles");
            // NOT_FOUND for the empty name is fine: the request went out.
            (void)clients->stable.user.GetUserByName({});
            std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a batch goes out meanwhile
          }
          auto calls = server_->calls_to("/OxaStableUserApi/GetUserByName");
          // One request a round; a caller held up or failed by the export would change this count.
          if (calls.size() != 3) return fail(4, "requests");
          for (const auto& c : calls)
            if (!c.header("traceparent") || c.header("tracestate") != "") return fail(5, "trace context");
          return 0;
        }()),
        ::testing::ExitedWithCode(0), "^SETUP OTLP\n$")
        << (peer == Peer::Closed ? "closed port" : "silent listener");
  }
}

TEST_F(Reporting, WithoutLoggingNothingIsExported) {
  const auto spans_dir = dir_.path() / "spans";
  EXPECT_EXIT(
      std::exit([&] {
        // The null LOGGING is the point of the case: an export directory is named, but the filter
        // lets no span through.
        auto clients = connect(exporting_to(spans_dir, nullptr));
        if (!clients || !reporting_initialised()) return 2;
        {
          tracing::Span span(tracing::Level::Info, kDesktop, "upload_profiles");
          (void)clients->stable.user.GetUserByName({});
        }
        for (const auto& c : server_->calls_to("/OxaStableUserApi/GetUserByName"))
          if (c.header("traceparent") || c.header("tracestate")) return 3;
        // An absence can only be shown by waiting; the 1.5 seconds leave the telemetry thread time
        // for an export that should not happen.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // The export creates the directory when it first writes, so a missing directory means that
        // nothing was written.
        return (std::filesystem::exists(spans_dir) ? 4 : 0);
      }()),
      ::testing::ExitedWithCode(0), "^$");
}

// The desktop log-in leaves the report switch off: whatever the environment
// says, no sink is installed, no header is added and nothing is written.
TEST_F(Reporting, LogInWithTheSwitchOffSetsNothingUp) {
  const auto spans_dir = dir_.path() / "spans";
  EXPECT_EXIT(
      std::exit([&] {
        // The environment asks for as much as it can, a file export and logging at trace level, so
        // that the switch alone is what keeps things quiet.
        set_env("OPENTELEMETRY", ("file://" + spans_dir.string()).c_str());
        set_env("LOGGING", "trace");
        set_env("NO_COLOR", nullptr);
        StdoutCapture out;
        auto settings = this->settings();
        // Checks that the settings come with the switch off, since the rest of the case depends on
        // it.
        if (settings.setup_reporting) return 8;
        auto clients = connect(settings);
        if (!clients) return 2;
        {
          tracing::Span span(tracing::Level::Info, kDesktop, "upload_profiles");
          // Even an error has to vanish: with nothing set up there is no one to receive it, on the
          // console or elsewhere.
          tracing::emit(tracing::Level::Error, "oxa3_api::common", "dropped");
          (void)clients->stable.user.GetUserByName({});
        }
        if (reporting_initialised() || telemetry_thread_running() || span_export_directory()) return 3;
        // Asked at the highest level, so a no here covers the lower levels as well.
        if (tracing::enabled(tracing::Level::Error, "oxa3_api::common")) return 4;
        // Looks at every recorded call, including those of the log-in, and not just at the one
        // made inside the span.
        for (const auto& c : server_->calls())
          if (c.header("traceparent") || c.header("tracestate")) return 5;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (std::filesystem::exists(spans_dir)) return 6;
        // Read last, after the wait, so that late output would be caught as well.
        return (out.text().empty() ? 0 : 7);
      }()),
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace oxa::api::test
