#include "oxa/helper/unicode.hpp"
#include "oxa/helper/text.hpp"
#include "oxa/api/common/telemetry.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "oxa/api/common/trace_context.hpp"
#include "oxa/network_helper/channel.hpp"
#include "otlp_trace_service.pb.h"
#include "telemetry_internal.hpp"

namespace oxa::api {
namespace {

namespace tracing = helper::tracing;
namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_collector = opentelemetry::proto::collector::trace::v1;

// Per span: the OTLP export keeps 16 events and 16 attributes, the file
// export the tracer provider's usual 128 of each.
constexpr std::size_t kOtlpMaxEvents = 16;
constexpr std::size_t kOtlpMaxAttributes = 16;
constexpr std::size_t kDefaultMaxEvents = 128;
constexpr std::size_t kDefaultMaxAttributes = 128;

std::atomic<bool> installed{false};
std::mutex export_mutex;
std::optional<std::filesystem::path> export_directory;

// Sends every event to each of its sinks, in order.
class FanOutSink final : public tracing::Sink {
 public:
  explicit FanOutSink(std::vector<std::shared_ptr<tracing::Sink>> sinks) : sinks_(std::move(sinks)) {}
  void on_event(const tracing::Event& event) override {
    for (const auto& s : sinks_) s->on_event(event);
  }

 private:
  std::vector<std::shared_ptr<tracing::Sink>> sinks_;
};

std::int64_t micros_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// "2026-12-16T08:32:33.123456Z"
std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  const std::int64_t us = micros_since_epoch(t);
  std::time_t seconds = std::time_t(us / 1'000'000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, us % 1'000'000);
}

// One line per event on standard output: time, level, the enclosing spans
// with their fields, target, message and the other fields.
class ConsoleSink final : public tracing::Sink {
 public:
  explicit ConsoleSink(bool colour) : colour_(colour) {}

  void on_event(const tracing::Event& event) override {
    std::string line = style("2", utc_timestamp(std::chrono::system_clock::now()));
    line += ' ';
    const char* code = event.level == tracing::Level::Error  ? "31"
                       : event.level == tracing::Level::Warn ? "33"
                       : event.level == tracing::Level::Info ? "32"
                       : event.level == tracing::Level::Debug ? "34"
                                                              : "35";
    line += style(code, fmt::format("{:>5}", tracing::level_name(event.level)));
    line += ' ';
    // The sink runs on the emitting thread, so its spans are the current ones.
    std::vector<const tracing::Span*> spans;
    for (const tracing::Span* s = tracing::Span::current(); s; s = s->parent()) spans.push_back(s);
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
      line += style("1", (*it)->name());
      if (!(*it)->fields().empty()) {
        line += '{';
        bool first = true;
        for (const auto& f : (*it)->fields()) {
          if (!first) line += ' ';
          first = false;
          line += f.name;
          line += '=';
          line += f.value;
        }
        line += '}';
      }
      line += ':';
    }
    if (!spans.empty()) line += ' ';
    line += style("2", event.target + ":");
    line += ' ';
    line += event.message;
    for (const auto& f : event.fields) {
      line += ' ';
      line += f.name;
      line += '=';
      line += f.value;
    }
    line += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::string style(const char* code, const std::string& text) const {
    return colour_ ? fmt::format("\x1b[{}m{}\x1b[0m", code, text) : text;
  }
  std::mutex mutex_;
  bool colour_;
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

std::string json_tag(std::string_view key, std::string_view value) {
  return fmt::format("{{\"key\":{},\"type\":\"string\",\"value\":{}}}", json_text(key), json_text(value));
}

using Clock = std::chrono::system_clock;
using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// A span as it left its thread, in no exporter's form yet.
struct FinishedSpan {
  struct Log {
    Clock::time_point time;
    tracing::Level level;
    std::string target;
    std::string message;
    std::vector<tracing::Field> fields;
  };
  TraceId trace_id{};
  SpanId span_id{};
  std::optional<SpanId> parent;
  std::string name;
  Clock::time_point start;
  Clock::time_point end;
  std::vector<tracing::Field> attributes;
  std::uint32_t dropped_attributes = 0;
  std::vector<Log> logs;
  std::uint32_t dropped_logs = 0;
};

// Sends one batch somewhere; runs on the batch thread only.
class SpanBatchExporter {
 public:
  virtual ~SpanBatchExporter() = default;
  virtual void export_batch(const std::vector<FinishedSpan>& batch) = 0;
};

// Finished spans wait here and go out in batches, on a thread of the export's
// own. The queue is bounded: while an exporter is slow or its peer is gone,
// further spans are dropped instead of piling up. What waits when the process
// ends is lost.
class BatchSpanProcessor {
 public:
  explicit BatchSpanProcessor(std::unique_ptr<SpanBatchExporter> exporter)
      : exporter_(std::move(exporter)), thread_([this] { run(); }) {}

  void push(FinishedSpan span) {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueue) return;  // dropped, as a full batch queue does
    queue_.push_back(std::move(span));
    if (queue_.size() >= kMaxBatch) wake_.notify_one();
  }

  // At the process's end: no export starts any more, and one under way gets
  // a moment to end, so that it does not run into the static objects of the
  // libraries it calls while they are destroyed. What waits is lost.
  void stop() {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  void wait_until_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, kExitWait, [&] { return !exporting_; });
  }

 private:
  static constexpr std::size_t kMaxQueue = 2048;
  static constexpr std::size_t kMaxBatch = 512;
  static constexpr auto kDelay = std::chrono::seconds(1);
  static constexpr auto kExitWait = std::chrono::seconds(2);

  void run() {
    std::vector<FinishedSpan> batch;
    bool registered = false;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        exporting_ = false;
        idle_.notify_all();
        wake_.wait_for(lock, kDelay, [&] { return stopping_ || queue_.size() >= kMaxBatch; });
        if (stopping_) return;
        const std::size_t n = std::min(queue_.size(), kMaxBatch);
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
        queue_.erase(queue_.begin(), queue_.begin() + n);
        exporting_ = !batch.empty();
      }
      if (batch.empty()) continue;
      exporter_->export_batch(batch);
      // Registered once the first export has made the libraries' static
      // objects, so that the stop runs before they are destroyed.
      if (!registered) register_exit_stop();
      registered = true;
    }
  }

  void register_exit_stop();

  std::unique_ptr<SpanBatchExporter> exporter_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::vector<FinishedSpan> queue_;
  bool stopping_ = false;
  bool exporting_ = false;
  std::thread thread_;
};

// Every processor that has exported, stopped together when the process ends;
// never destroyed, as the stop runs among the static destructors.
struct ExitStops {
  std::mutex mutex;
  std::vector<BatchSpanProcessor*> processors;
};
ExitStops& exit_stops() {
  static auto* stops = new ExitStops;
  return *stops;
}

void BatchSpanProcessor::register_exit_stop() {
  auto& stops = exit_stops();
  const std::lock_guard lock(stops.mutex);
  stops.processors.push_back(this);
  if (stops.processors.size() > 1) return;
  std::atexit([] {
    auto& all = exit_stops();
    const std::lock_guard held(all.mutex);
    for (auto* p : all.processors) p->stop();
    for (auto* p : all.processors) p->wait_until_idle();
  });
}

// One Jaeger JSON file per batch.
class JaegerFileExporter final : public SpanBatchExporter {
 public:
  JaegerFileExporter(std::filesystem::path dir, std::string prefix, std::string service)
      : dir_(std::move(dir)), prefix_(std::move(prefix)), service_(std::move(service)) {}

  // Failures stay here: the program goes on without this batch.
  void export_batch(const std::vector<FinishedSpan>& batch) override {
    std::map<std::string, std::vector<std::string>> traces;
    std::vector<std::string> order;
    for (const auto& s : batch) {
      auto [it, added] = traces.try_emplace(hex(s.trace_id));
      if (added) order.push_back(it->first);
      it->second.push_back(to_json(s));
    }
    std::string out = "{\"data\":[";
    for (std::size_t t = 0; t < order.size(); ++t) {
      if (t) out += ',';
      out += fmt::format("{{\"traceID\":\"{}\",\"spans\":[", order[t]);
      const auto& spans = traces[order[t]];
      for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i) out += ',';
        out += spans[i];
      }
      out += fmt::format("],\"processes\":{{\"p1\":{{\"serviceName\":{},\"tags\":[]}}}}}}", json_text(service_));
    }
    out += "]}";
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    // The batch is written under a name of its own first and then linked to
    // its file name: a reader of the folder never sees half a batch, and a
    // second batch in the same second waits for the next second instead of
    // replacing the first.
    const auto part = dir_ / fmt::format(".{}-{}.json.part", prefix_, ::getpid());
    {
      std::ofstream file(part, std::ios::binary | std::ios::trunc);
      file << out;
      if (!file.flush()) {
        std::filesystem::remove(part, ec);
        return;
      }
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto now = std::chrono::system_clock::now();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
      const auto name = dir_ / fmt::format("{}-{}.json", prefix_, seconds.count());
      if (::link(part.c_str(), name.c_str()) == 0 || errno != EEXIST) break;
      std::this_thread::sleep_until(now + (seconds + std::chrono::seconds(1) - now.time_since_epoch()));
    }
    std::filesystem::remove(part, ec);
  }

 private:
  static std::string to_json(const FinishedSpan& span) {
    std::string references;
    if (span.parent)
      references = fmt::format("{{\"refType\":\"CHILD_OF\",\"traceID\":\"{}\",\"spanID\":\"{}\"}}",
                               hex(span.trace_id), hex(*span.parent));
    std::string tags;
    for (const auto& f : span.attributes) {
      if (!tags.empty()) tags += ',';
      tags += json_tag(f.name, f.value);
    }
    std::string logs;
    for (const auto& l : span.logs) {
      if (!logs.empty()) logs += ',';
      std::string fields = json_tag("level", tracing::level_name(l.level));
      fields += ',' + json_tag("target", l.target);
      fields += ',' + json_tag("message", l.message);
      for (const auto& f : l.fields) fields += ',' + json_tag(f.name, f.value);
      logs += fmt::format("{{\"timestamp\":{},\"fields\":[{}]}}", micros_since_epoch(l.time), fields);
    }
    return fmt::format(
        "{{\"traceID\":\"{}\",\"spanID\":\"{}\",\"flags\":1,\"operationName\":{},\"references\":[{}],"
        "\"startTime\":{},\"duration\":{},\"tags\":[{}],\"logs\":[{}],\"processID\":\"p1\",\"warnings\":null}}",
        hex(span.trace_id), hex(span.span_id), json_text(span.name), references, micros_since_epoch(span.start),
        micros_since_epoch(span.end) - micros_since_epoch(span.start), tags, logs);
  }

  std::filesystem::path dir_;
  std::string prefix_;
  std::string service_;
};

std::uint64_t nanos_since_epoch(Clock::time_point t) {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void add_attribute(google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* to, std::string_view key,
                   std::string_view value) {
  auto* kv = to->Add();
  kv->set_key(std::string(key));
  kv->mutable_value()->set_string_value(std::string(value));
}

// One Export call per batch to the collector, over the project's own gRPC
// engine: cleartext HTTP/2 for an "http://" address. A collector that cannot
// be reached or refuses the batch costs that batch and nothing else; the
// connection is opened again for a later batch.
class OtlpExporter final : public SpanBatchExporter {
 public:
  OtlpExporter(CollectorAddress address, std::string service)
      : address_(std::move(address)), service_(std::move(service)) {}

  void export_batch(const std::vector<FinishedSpan>& batch) override {
    const std::string bytes = encode(batch).SerializeAsString();
    if (!channel_.valid()) {
      network_helper::ConnectTarget target;
      target.host = address_.host;
      target.port = address_.port;
      target.cleartext = true;
      target.options.connect_timeout = kTimeout;
      target.options.idle_timeout = kTimeout;
      auto channel = network_helper::open_channel(std::move(target));
      if (!channel) return;
      channel_ = std::move(*channel);
    }
    network_helper::Request request;
    request.head.path = std::string(kExportPath);
    request.head.identity = network_helper::CallIdentity{std::string(kService), "Export"};
    request.head.headers.set("grpc-timeout", fmt::format("{}m", kTimeout.count()));
    request.body = network_helper::bytes_body(
        encoder_.frame({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    network_helper::Call call = channel_.start(std::move(request));
    (void)call.finish();  // the outcome changes nothing for the program
  }

 private:
  static constexpr std::string_view kService = "opentelemetry.proto.collector.trace.v1.TraceService";
  static constexpr std::string_view kExportPath = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
  static constexpr std::chrono::milliseconds kTimeout{10'000};

  otlp_collector::ExportTraceServiceRequest encode(const std::vector<FinishedSpan>& batch) const {
    otlp_collector::ExportTraceServiceRequest request;
    auto* resource_spans = request.add_resource_spans();
    add_attribute(resource_spans->mutable_resource()->mutable_attributes(), "service.name", service_);
    auto* scope_spans = resource_spans->add_scope_spans();
    scope_spans->mutable_scope()->set_name(service_);
    for (const auto& s : batch) {
      auto* span = scope_spans->add_spans();
      span->set_trace_id(s.trace_id.data(), s.trace_id.size());
      span->set_span_id(s.span_id.data(), s.span_id.size());
      if (s.parent) span->set_parent_span_id(s.parent->data(), s.parent->size());
      span->set_name(s.name);
      span->set_kind(otlp_trace::Span::SPAN_KIND_INTERNAL);
      span->set_start_time_unix_nano(nanos_since_epoch(s.start));
      span->set_end_time_unix_nano(nanos_since_epoch(s.end));
      for (const auto& f : s.attributes) add_attribute(span->mutable_attributes(), f.name, f.value);
      span->set_dropped_attributes_count(s.dropped_attributes);
      for (const auto& l : s.logs) {
        auto* event = span->add_events();
        event->set_time_unix_nano(nanos_since_epoch(l.time));
        event->set_name(l.message);
        add_attribute(event->mutable_attributes(), "level", tracing::level_name(l.level));
        add_attribute(event->mutable_attributes(), "target", l.target);
        for (const auto& f : l.fields) add_attribute(event->mutable_attributes(), f.name, f.value);
      }
      span->set_dropped_events_count(s.dropped_logs);
    }
    return request;
  }

  CollectorAddress address_;
  std::string service_;
  network_helper::Channel channel_;
  network_helper::MessageEncoder encoder_{network_helper::Compression::None};
};

struct SpanLimits {
  std::size_t events;
  std::size_t attributes;
};

// The export layer: gives each span entered on a thread ids and a start, keeps
// the events inside it, and hands it to the batch processor when it is left.
// Open spans are kept per thread, in the order the facade nests them.
class SpanExport final : public tracing::SpanObserver, public tracing::Sink {
 public:
  // Only spans that the filter lets through at their level and target are
  // entered, so only those are seen here and exported.
  SpanExport(BatchSpanProcessor* processor, SpanLimits limits) : processor_(processor), limits_(limits) {}

  void on_enter(const tracing::Span& span) override {
    auto& stack = open_spans();
    OpenSpan open{&span, {}};
    open.record.span_id = random_id<8>();
    open.record.start = Clock::now();
    if (!stack.empty()) {
      open.record.trace_id = stack.back().record.trace_id;
      open.record.parent = stack.back().record.span_id;
    } else {
      open.record.trace_id = random_id<16>();
    }
    stack.push_back(std::move(open));
  }

  void on_exit(const tracing::Span& span) override {
    auto& stack = open_spans();
    auto it = std::find_if(stack.rbegin(), stack.rend(), [&](const OpenSpan& o) { return o.span == &span; });
    if (it == stack.rend()) return;  // entered before the export was set up
    FinishedSpan record = std::move(it->record);
    stack.erase(std::next(it).base(), stack.end());
    record.name = span.name();
    record.end = Clock::now();
    const auto& fields = span.fields();
    const std::size_t kept = std::min(fields.size(), limits_.attributes);
    record.attributes.assign(fields.begin(), fields.begin() + std::ptrdiff_t(kept));
    record.dropped_attributes = std::uint32_t(fields.size() - kept);
    processor_->push(std::move(record));
  }

  void on_event(const tracing::Event& event) override {
    auto& stack = open_spans();
    if (stack.empty()) return;
    FinishedSpan& record = stack.back().record;
    if (record.logs.size() >= limits_.events) {
      ++record.dropped_logs;
      return;
    }
    record.logs.push_back({Clock::now(), event.level, event.target, event.message, event.fields});
  }

  // The innermost exported span of this thread.
  std::optional<SpanContext> current_context() const {
    const auto& stack = open_spans();
    if (stack.empty()) return std::nullopt;
    SpanContext context;
    context.trace_id = stack.back().record.trace_id;
    context.span_id = stack.back().record.span_id;
    context.sampled = true;
    return context;
  }

 private:
  struct OpenSpan {
    const tracing::Span* span;
    FinishedSpan record;
  };

  static std::vector<OpenSpan>& open_spans() {
    thread_local std::vector<OpenSpan> stack;
    return stack;
  }

  BatchSpanProcessor* processor_;
  SpanLimits limits_;
};

// Hooks the export layer up: span life times, events and the trace context.
void install_span_export(std::unique_ptr<SpanBatchExporter> exporter, SpanLimits limits,
                         std::vector<std::shared_ptr<tracing::Sink>>& sinks) {
  // Lives until the process ends: its thread runs as long.
  auto* processor = new BatchSpanProcessor(std::move(exporter));
  auto layer = std::make_shared<SpanExport>(processor, limits);
  tracing::set_span_observer(layer);
  set_span_context_provider([layer] { return layer->current_context(); });
  sinks.push_back(layer);
}

}  // namespace

thread_local TelemetryExecutor* current_telemetry_executor = nullptr;

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !helper::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

ParsedDirectives parse_filter_directives(std::string_view value) {
  std::vector<tracing::SkippedDirective> skipped;
  tracing::Filter filter = tracing::Filter::parse_lossy(helper::unicode_lower(value), &skipped);
  std::string notes;
  for (const auto& s : skipped) notes += fmt::format("ignoring `{}`: {}\n", s.directive, s.reason);
  return {std::move(filter), std::move(notes)};
}

std::expected<CollectorAddress, std::string> collector_address(std::string_view endpoint) {
  constexpr std::string_view kScheme = "http://";
  if (!endpoint.starts_with(kScheme)) return std::unexpected("the address does not start with http://");
  std::string_view rest = endpoint.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::unexpected("user names are not supported");
  CollectorAddress address;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed [ in the host");
    address.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::unexpected("text after the host");
    if (!after.empty()) port_text = after.substr(1);
    if (after == ":") return std::unexpected("empty port");
  } else {
    const auto colon = authority.rfind(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::unexpected("empty port");
    }
  }
  if (address.host.empty()) return std::unexpected("no host");
  if (address.host.find_first_of(" \t:") != std::string::npos && !authority.starts_with('['))
    return std::unexpected(fmt::format("invalid host `{}`", address.host));
  if (port_text.empty()) {
    address.port = 80;  // HTTP's own port, as for any http:// address
  } else {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return std::unexpected(fmt::format("invalid port `{}`", port_text));
    address.port = std::uint16_t(value);
  }
  return address;
}

bool setup_telemetry(const std::string& filter_variable, const std::optional<std::string>& opentelemetry,
                     const std::string& service_name, std::shared_ptr<tracing::Sink> extra_sink) {
  bool expected = false;
  if (!installed.compare_exchange_strong(expected, true)) return false;

  tracing::Filter filter = tracing::Filter::off();
  if (auto directives = unicode_env(filter_variable.c_str())) {
    ParsedDirectives parsed = parse_filter_directives(*directives);
    std::fputs(parsed.notes.c_str(), stderr);
    filter = std::move(parsed.filter);
  }
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = !(no_color && *no_color);

  std::vector<std::shared_ptr<tracing::Sink>> sinks;
  if (extra_sink) sinks.push_back(std::move(extra_sink));
  sinks.push_back(std::make_shared<ConsoleSink>(colour));

  if (opentelemetry) {
    const std::string& setting = *opentelemetry;
    if (setting.starts_with("otlp://")) {
      std::fputs("SETUP OTLP\n", stderr);
      std::string endpoint = setting;
      for (auto at = endpoint.find("otlp://"); at != std::string::npos; at = endpoint.find("otlp://", at + 7))
        endpoint.replace(at, 7, "http://");
      if (auto address = collector_address(endpoint)) {
        install_span_export(std::make_unique<OtlpExporter>(std::move(*address), service_name),
                            {kOtlpMaxEvents, kOtlpMaxAttributes}, sinks);
      } else {
        // The program goes on without export.
        std::fputs(fmt::format("No OTLP export to {}: {}\n", endpoint, address.error()).c_str(), stderr);
      }
    } else if (setting.starts_with("file://")) {
      std::filesystem::path dir = setting.substr(7);
      install_span_export(
          std::make_unique<JaegerFileExporter>(dir, helper::unicode_lower(service_name), service_name),
          {kDefaultMaxEvents, kDefaultMaxAttributes}, sinks);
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
