// The one-time reporting and telemetry set-up. Each case runs in a child
// process of its own, since the set-up is process-wide and happens once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "oxa/api/common/ffi.hpp"
#include "oxa/api/common/telemetry.hpp"
#include "oxa/helper/tracing.hpp"
#include "server_fixture.hpp"

namespace oxa::api::test {
namespace {

namespace tracing = helper::tracing;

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
    bool thread;
  } cases[] = {
      {"otlp://collector:4317", "^SETUP OTLP\nOTLP export is not part of this program; no spans are exported\n$", true},
      {"jaeger", "^Incompatible opentelemetry setup: jaeger$", true},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          set_env("OPENTELEMETRY", c.setting);
          set_env("LOGGING", nullptr);
          init_reporting_once();
          std::exit(telemetry_thread_running() == c.thread && !span_export_directory() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.stderr_pattern)
        << c.setting;
  }
}

TEST_F(Reporting, LoggingFilterSendsEventsToStandardError) {
  EXPECT_EXIT(
      {
        set_env("OPENTELEMETRY", nullptr);
        set_env("NO_COLOR", "1");
        set_env("LOGGING", "oxa3_api::common=debug,off");
        auto settings = this->settings();
        settings.setup_reporting = true;
        auto clients = connect(settings);
        // The filter passes the request layer's events, not the stable module's.
        tracing::emit(tracing::Level::Debug, "oxa3_api::stable_api", "hidden");
        std::exit(clients ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "DEBUG oxa3_api::common: Use user/password for authentication");
  EXPECT_EXIT(
      {
        set_env("OPENTELEMETRY", nullptr);
        set_env("LOGGING", "not a level");
        auto settings = this->settings();
        settings.setup_reporting = true;
        auto clients = connect(settings);
        std::exit(clients ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(Reporting, FileExportAddsTraceContextInsideSpans) {
  const auto spans_dir = dir_.path() / "spans";
  EXPECT_EXIT(
      {
        set_env("OPENTELEMETRY", ("file://" + spans_dir.string()).c_str());
        set_env("LOGGING", nullptr);
        auto settings = this->settings();
        settings.setup_reporting = true;
        auto clients = connect(settings);
        if (!clients || !telemetry_thread_running()) std::exit(2);
        {
          tracing::Span span("upload_profiles");
          if (!clients->stable.user.GetUserByName({})) {
            // NOT_FOUND for the empty name is fine: the request went out.
          }
        }
        auto calls = server_->calls_to("/OxaStableUserApi/GetUserByName");
        if (calls.size() != 1) std::exit(3);
        auto traceparent = calls[0].header("traceparent");
        if (!traceparent || !std::regex_match(*traceparent, std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-01"))) std::exit(4);
        if (calls[0].header("tracestate") != "") std::exit(5);
        // The log-in ran outside any span: no trace context there.
        for (const auto& c : server_->calls_to("/OxaNetworkApi/get_version"))
          if (c.header("traceparent")) std::exit(6);
        // The span's file names its ids.
        auto file = spans_dir / (traceparent->substr(3, 32) + "-" + traceparent->substr(36, 16) + ".json");
        for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("\"service.name\":\"OXA-CLIENT\"") == std::string::npos) std::exit(7);
        if (text.find("\"name\":\"upload_profiles\"") == std::string::npos) std::exit(8);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxa::api::test
