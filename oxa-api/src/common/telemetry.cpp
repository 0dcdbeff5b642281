#include "oxa/api/common/telemetry.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "oxa/api/common/trace_context.hpp"
#include "telemetry_internal.hpp"

namespace oxa::api {
namespace {

namespace tracing = helper::tracing;

std::atomic<bool> installed{false};
std::mutex export_mutex;
std::optional<std::filesystem::path> export_directory;

// Sends every event to each of its sinks.
class FanOutSink final : public tracing::Sink {
 public:
  explicit FanOutSink(std::vector<std::shared_ptr<tracing::Sink>> sinks) : sinks_(std::move(sinks)) {}
  void on_event(const tracing::Event& event) override {
    for (const auto& s : sinks_) s->on_event(event);
  }

 private:
  std::vector<std::shared_ptr<tracing::Sink>> sinks_;
};

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, N> id{};
  do {
    for (auto& b : id) b = std::uint8_t(rng());
  } while (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; }));
  return id;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& id) {
  std::string out;
  for (auto b : id) out += fmt::format("{:02x}", b);
  return out;
}

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (std::uint8_t(c) < 0x20) {
      out += fmt::format("\\u{:04x}", int(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The "file://" export. The tracing facade has no span life cycle of its
// own, so every request made inside a facade span becomes one client span: a
// fresh span id under a trace id kept per outermost facade span (per thread),
// written as one JSON file.
class FileExport {
 public:
  FileExport(std::filesystem::path dir, std::string service, TelemetryExecutor* executor)
      : dir_(std::move(dir)), service_(std::move(service)), executor_(executor) {}

  std::optional<SpanContext> context_for_request() {
    const tracing::Span* span = tracing::Span::current();
    if (!span) return std::nullopt;
    std::vector<std::string> names;
    const tracing::Span* root = span;
    for (const tracing::Span* s = span; s; s = s->parent()) {
      names.insert(names.begin(), s->name());
      root = s;
    }
    thread_local const tracing::Span* cached_root = nullptr;
    thread_local std::string cached_name;
    thread_local std::array<std::uint8_t, 16> cached_trace{};
    if (cached_root != root || cached_name != root->name()) {
      cached_root = root;
      cached_name = root->name();
      cached_trace = random_id<16>();
    }
    SpanContext context;
    context.trace_id = cached_trace;
    context.span_id = random_id<8>();
    context.sampled = true;

    std::string spans;
    for (const auto& n : names) {
      if (!spans.empty()) spans += ',';
      spans += json_text(n);
    }
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::string record = fmt::format(
        "{{\"service.name\":{},\"name\":{},\"kind\":\"client\",\"trace_id\":\"{}\",\"span_id\":\"{}\","
        "\"spans\":[{}],\"start_time_unix_nano\":{}}}\n",
        json_text(service_), json_text(span->name()), hex(context.trace_id), hex(context.span_id), spans, now);
    std::filesystem::path file = dir_ / fmt::format("{}-{}.json", hex(context.trace_id), hex(context.span_id));
    auto write = [file, record = std::move(record)] {
      std::ofstream out(file, std::ios::binary);
      out << record;
    };
    if (executor_) executor_->post(std::move(write));
    else write();
    return context;
  }

 private:
  std::filesystem::path dir_;
  std::string service_;
  TelemetryExecutor* executor_;
};

}  // namespace

thread_local TelemetryExecutor* current_telemetry_executor = nullptr;

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = std::uint8_t(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto b = std::uint8_t(text[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool setup_telemetry(const std::string& filter_variable, const std::optional<std::string>& opentelemetry,
                     const std::string& service_name, std::shared_ptr<tracing::Sink> extra_sink) {
  bool expected = false;
  if (!installed.compare_exchange_strong(expected, true)) return false;

  tracing::Filter filter = tracing::Filter::off();
  if (auto directives = unicode_env(filter_variable.c_str()))
    if (auto parsed = tracing::Filter::parse(*directives)) filter = *parsed;
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = !(no_color && *no_color);

  std::vector<std::shared_ptr<tracing::Sink>> sinks{std::make_shared<tracing::StderrSink>(colour)};
  if (extra_sink) sinks.push_back(std::move(extra_sink));

  if (opentelemetry) {
    const std::string& setting = *opentelemetry;
    if (setting.starts_with("otlp://")) {
      std::fputs("SETUP OTLP\n", stderr);
      std::fputs("OTLP export is not part of this program; no spans are exported\n", stderr);
    } else if (setting.starts_with("file://")) {
      std::filesystem::path dir = setting.substr(std::string_view("file://").size());
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      auto exporter = std::make_shared<FileExport>(dir, service_name, current_telemetry_executor);
      set_span_context_provider([exporter] { return exporter->context_for_request(); });
      std::lock_guard lock(export_mutex);
      export_directory = dir;
    } else {
      std::fputs(("Incompatible opentelemetry setup: " + setting).c_str(), stderr);
    }
  }
  tracing::install(std::make_shared<FanOutSink>(std::move(sinks)), filter);
  return true;
}

std::optional<std::filesystem::path> span_export_directory() {
  std::lock_guard lock(export_mutex);
  return export_directory;
}

}  // namespace oxa::api
