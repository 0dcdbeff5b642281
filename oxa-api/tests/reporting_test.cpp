// The one-time reporting and telemetry set-up. Each case runs in a child
// process of its own, since the set-up is process-wide and happens once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "oxa/api/common/ffi.hpp"
#include "oxa/api/common/telemetry.hpp"
#include "oxa/helper/tracing.hpp"
#include "server_fixture.hpp"

namespace oxa::api::test {
namespace {

namespace tracing = helper::tracing;

// Sends standard output into a file for its lifetime (in the child process).
class StdoutCapture {
 public:
  StdoutCapture() : path_(std::filesystem::temp_directory_path() / ("stdout-" + std::to_string(::getpid()))) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
  int saved_;
};

// A case that connects returns its exit code from a lambda, so that the
// clients close before std::exit runs the static destructors.
class Reporting : public ServerFixture {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ServerFixture::SetUp();
  }
  static void set_env(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // In a death test's child: spans exported as files to `dir`, logging at
  // `logging`, and settings that set the reporting up.
  ConnectionSettings exporting_to(const std::filesystem::path& dir, const char* logging) const {
    set_env("OPENTELEMETRY", ("file://" + dir.string()).c_str());
    set_env("LOGGING", logging);
    auto s = settings();
    s.setup_reporting = true;
    return s;
  }
};

TEST_F(Reporting, ThemeFollowsTheFirstSetUpOnly) {
  struct Case {
    const char* no_color;
    ReportTheme theme;
  } cases[] = {{"", ReportTheme::Plain}, {"1", ReportTheme::Plain}, {nullptr, ReportTheme::Coloured}};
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

TEST_F(Reporting, OpenTelemetrySettings) {
  struct Case {
    const char* setting;
    const char* stderr_pattern;
  } cases[] = {
      {"otlp://collector:4317",
       "^SETUP OTLP\nOTLP export to http://collector:4317 is not part of this program; no spans are exported\n$"},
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

TEST(FilterDirectives, ValueIsLoweredAndBadDirectivesAreSkipped) {
  const std::string kLevels = "expected one of off, error, warn, info, debug, trace";
  struct Case {
    const char* value;
    tracing::Level level;
    const char* target;
    bool enabled;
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
      {"oxa3_api[upload]=debug,warn", tracing::Level::Warn, "x", true,
       "ignoring `oxa3_api[upload]=debug`: span and field filters are not supported\n"},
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
}

TEST_F(Reporting, LoggingGoesToStandardOutputAndNotesToStandardError) {
  struct Case {
    const char* logging;  // nullptr: unset
    const char* no_color;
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
  for (const auto& c : cases) {
    EXPECT_EXIT(
        std::exit([&] {
          set_env("OPENTELEMETRY", nullptr);
          set_env("NO_COLOR", c.no_color);
          set_env("LOGGING", c.logging);
          StdoutCapture out;
          auto settings = this->settings();
          settings.setup_reporting = true;
          auto clients = connect(settings);
          // The filter passes the request layer's events, not the stable module's.
          tracing::emit(tracing::Level::Debug, "oxa3_api::stable_api", "hidden");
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

TEST_F(Reporting, FileExportWritesJaegerBatchesAndTraceContext) {
  const auto spans_dir = dir_.path() / "spans" / "new";
  EXPECT_EXIT(
      std::exit([&] {
        const auto settings = exporting_to(spans_dir, "info");
        StdoutCapture out;  // keeps the console lines out of the test's output
        auto clients = connect(settings);
        if (!clients || !telemetry_thread_running()) return 2;
        {
          tracing::Span span("upload_profiles", {{"folder", "a\"b"}});
          tracing::Span inner("send");
          tracing::emit(tracing::Level::Info, "oxa3_api::common", "sending", {{"count", "1"}});
          // NOT_FOUND for the empty name is fine: the request went out.
          (void)clients->stable.user.GetUserByName({});
        }
        auto calls = server_->calls_to("/OxaStableUserApi/GetUserByName");
        if (calls.size() != 1) return 3;
        auto traceparent = calls[0].header("traceparent");
        if (!traceparent || !std::regex_match(*traceparent, std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-01"))) return 4;
        if (calls[0].header("tracestate") != "") return 5;
        // The log-in ran outside any span: no trace context there.
        for (const auto& c : server_->calls_to("/OxaNetworkApi/get_version"))
          if (c.header("traceparent")) return 6;

        // The directory is made at the first export; one file per batch.
        std::filesystem::path file;
        for (int i = 0; i < 500 && file.empty(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator(spans_dir, ec))
            if (std::regex_match(entry.path().filename().string(), std::regex("oxa-client-[0-9]+\\.json")))
              file = entry.path();
        }
        if (file.empty()) return 7;
        std::ifstream in(file);
        auto json = nlohmann::json::parse(in, nullptr, false);
        if (json.is_discarded() || json["data"].size() != 1) return 8;
        const auto& trace = json["data"][0];
        const std::string trace_id = traceparent->substr(3, 32);
        const std::string span_id = traceparent->substr(36, 16);
        if (trace["traceID"] != trace_id || trace["spans"].size() != 2) return 9;
        if (trace["processes"]["p1"]["serviceName"] != "OXA-CLIENT") return 10;
        // Inner spans end first.
        const auto& send = trace["spans"][0];
        const auto& outer = trace["spans"][1];
        if (send["operationName"] != "send" || send["spanID"] != span_id || send["processID"] != "p1") return 11;
        if (outer["operationName"] != "upload_profiles" || !outer["references"].empty()) return 12;
        if (send["references"] != nlohmann::json::parse(R"([{"refType":"CHILD_OF","traceID":")" + trace_id +
                                                       R"(","spanID":")" + outer["spanID"].get<std::string>() +
                                                       R"("}])"))
          return 13;
        if (outer["tags"][0]["key"] != "folder" || outer["tags"][0]["value"] != "a\"b") return 14;
        // Events inside a span are its logs, in order.
        if (send["logs"].empty() || send["logs"][0]["fields"][2]["value"] != "sending") return 15;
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
        for (std::size_t i = 0; i < kSpans; ++i) tracing::Span span("burst");
        std::size_t found = 0;
        for (int i = 0; i < 600 && found < kSpans; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          found = 0;
          std::error_code ec;
          for (const auto& entry : std::filesystem::directory_iterator(spans_dir, ec)) {
            if (!std::regex_match(entry.path().filename().string(), std::regex("oxa-client-[0-9]+\\.json"))) continue;
            std::ifstream in(entry.path());
            auto json = nlohmann::json::parse(in, nullptr, false);
            if (json.is_discarded()) return 3;  // a file seen half written
            for (const auto& trace : json["data"])
              for (const auto& span : trace["spans"]) found += span["operationName"] == "burst";
          }
        }
        return found == kSpans ? 0 : 4;
      }()),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Reporting, WithoutLoggingNothingIsExported) {
  const auto spans_dir = dir_.path() / "spans";
  EXPECT_EXIT(
      std::exit([&] {
        auto clients = connect(exporting_to(spans_dir, nullptr));
        if (!clients || !reporting_initialised()) return 2;
        {
          tracing::Span span("upload_profiles");
          (void)clients->stable.user.GetUserByName({});
        }
        for (const auto& c : server_->calls_to("/OxaStableUserApi/GetUserByName"))
          if (c.header("traceparent") || c.header("tracestate")) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
        set_env("OPENTELEMETRY", ("file://" + spans_dir.string()).c_str());
        set_env("LOGGING", "trace");
        set_env("NO_COLOR", nullptr);
        StdoutCapture out;
        auto settings = this->settings();
        if (settings.setup_reporting) return 8;
        auto clients = connect(settings);
        if (!clients) return 2;
        {
          tracing::Span span("upload_profiles");
          tracing::emit(tracing::Level::Error, "oxa3_api::common", "dropped");
          (void)clients->stable.user.GetUserByName({});
        }
        if (reporting_initialised() || telemetry_thread_running() || span_export_directory()) return 3;
        if (tracing::enabled(tracing::Level::Error, "oxa3_api::common")) return 4;
        for (const auto& c : server_->calls())
          if (c.header("traceparent") || c.header("tracestate")) return 5;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (std::filesystem::exists(spans_dir)) return 6;
        return (out.text().empty() ? 0 : 7);
      }()),
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace oxa::api::test
