#include "oxa/helper/tracing.hpp"

#include <algorithm>
#include <cstdio>
#include <shared_mutex>

#include <fmt/format.h>

namespace oxa::helper::tracing {
namespace {

struct Installed {
  std::shared_mutex mutex;
  std::shared_ptr<Sink> sink;
  Filter filter = Filter::off();
};

Installed& installed() {
  static Installed instance;
  return instance;
}

// The most verbose level any directive allows; Off while no sink is installed.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

thread_local const Span* t_current_span = nullptr;

// Checked on every span entry and exit: one atomic load while none is set.
std::atomic<bool> g_has_observer{false};

struct ObserverSlot {
  std::shared_mutex mutex;
  std::shared_ptr<SpanObserver> observer;
};

ObserverSlot& observer_slot() {
  static ObserverSlot slot;
  return slot;
}

std::shared_ptr<SpanObserver> current_observer() {
  if (!g_has_observer.load(std::memory_order_acquire)) return nullptr;
  auto& slot = observer_slot();
  std::shared_lock lock(slot.mutex);
  return slot.observer;
}

std::optional<Level> parse_level(std::string_view text) {
  auto eq = [&](std::string_view name) {
    if (name.size() != text.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) return false;
    }
    return true;
  };
  if (eq("off")) return Level::Off;
  if (eq("error")) return Level::Error;
  if (eq("warn")) return Level::Warn;
  if (eq("info")) return Level::Info;
  if (eq("debug")) return Level::Debug;
  if (eq("trace")) return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

Filter Filter::off() { return Filter{}; }

Filter Filter::all() {
  Filter f;
  f.directives_.push_back({"", Level::Trace});
  return f;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is either a level for every target or a target at trace level.
      if (auto level = parse_level(item)) {
        f.directives_.push_back({"", *level});
      } else {
        f.directives_.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (!level) return std::nullopt;
    f.directives_.push_back({std::string(trim(item.substr(0, eq))), *level});
  }
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

std::string Filter::to_string() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += ',';
    if (!d.target.empty()) out += d.target + '=';
    const auto name = level_name(d.level);
    for (char c : name) out += static_cast<char>(c - 'A' + 'a');
  }
  return out.empty() ? "off" : out;
}

Level Filter::max_level() const {
  int max = 0;
  for (const auto& d : directives_) max = std::max(max, static_cast<int>(d.level));
  return static_cast<Level>(max);
}

void install(std::shared_ptr<Sink> sink, Filter filter) {
  auto& in = installed();
  std::unique_lock lock(in.mutex);
  in.sink = std::move(sink);
  in.filter = std::move(filter);
  g_max_level.store(in.sink ? static_cast<int>(in.filter.max_level()) : 0, std::memory_order_release);
}

void uninstall() { install(nullptr, Filter::off()); }

Filter installed_filter() {
  auto& in = installed();
  std::shared_lock lock(in.mutex);
  return in.sink ? in.filter : Filter::off();
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return false;
  auto& in = installed();
  std::shared_lock lock(in.mutex);
  return in.sink && in.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_acquire)) return;
  std::shared_ptr<Sink> sink;
  {
    auto& in = installed();
    std::shared_lock lock(in.mutex);
    if (!in.sink || !in.filter.enabled(level, target)) return;
    sink = in.sink;
  }
  Event event{level, std::string(target), std::move(message), std::move(fields), {}};
  for (const Span* s = t_current_span; s != nullptr; s = s->parent()) event.spans.push_back(s->name());
  std::reverse(event.spans.begin(), event.spans.end());
  sink->on_event(event);
}

}  // namespace oxa::helper::tracing

namespace oxa::helper::tracing {

void set_span_observer(std::shared_ptr<SpanObserver> observer) {
  auto& slot = observer_slot();
  std::unique_lock lock(slot.mutex);
  g_has_observer.store(observer != nullptr, std::memory_order_release);
  slot.observer = std::move(observer);
}

Span::Span(Level level, std::string_view target, std::string name, std::vector<Field> fields)
    : level_(level), entered_(enabled(level, target)) {
  if (!entered_) return;
  target_ = target;
  name_ = std::move(name);
  fields_ = std::move(fields);
  parent_ = t_current_span;
  t_current_span = this;
  if (auto observer = current_observer()) observer->on_enter(*this);
}

Span::~Span() {
  if (!entered_) return;
  if (auto observer = current_observer()) observer->on_exit(*this);
  t_current_span = parent_;
}

const Span* Span::current() { return t_current_span; }

void CaptureSink::on_event(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void StderrSink::on_event(const Event& event) {
  std::string line;
  const auto level = level_name(event.level);
  if (colour_) {
    const char* code = event.level == Level::Error  ? "31"
                       : event.level == Level::Warn ? "33"
                       : event.level == Level::Info ? "32"
                                                    : "34";
    line = fmt::format("\x1b[{}m{:>5}\x1b[0m ", code, level);
  } else {
    line = fmt::format("{:>5} ", level);
  }
  for (const auto& span : event.spans) line += fmt::format("{}: ", span);
  line += fmt::format("{}: {}", event.target, event.message);
  for (const auto& f : event.fields) line += fmt::format(" {}={}", f.name, f.value);
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

ScopedCapture::ScopedCapture(Filter filter) : sink_(std::make_shared<CaptureSink>()) {
  install(sink_, std::move(filter));
}

ScopedCapture::~ScopedCapture() { uninstall(); }

}  // namespace oxa::helper::tracing
