#pragma once
// A small structured-tracing facade: events with a target and fields, spans
// that nest per thread, a process-wide level filter and pluggable sinks.
//
// Nothing is recorded until a sink is installed; by default logging is off.
// Checking `enabled` costs one atomic load, so call sites guard the building
// of expensive messages with it (or use `event_with`).
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxa::helper::tracing {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;   // module path of the emitting code, e.g. "oxa3_api::common"
  std::string message;
  std::vector<Field> fields;
  std::vector<std::string> spans;  // names of the spans entered on this thread, outermost first
};

// Which targets log at which level: comma-separated directives such as
// "info", "oxa3_api=debug,warn" or "off". The most specific target prefix wins.
class Filter {
 public:
  static Filter off();
  static Filter all();  // everything down to trace
  // Unknown level names make the whole text invalid.
  static std::optional<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  Level max_level() const;
  // The directives as text that `parse` reads back as this filter; "off"
  // for a filter that lets nothing through.
  std::string to_string() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide sink and filter (replacing any earlier one).
void install(std::shared_ptr<Sink> sink, Filter filter);
// Removes the sink; logging is off again.
void uninstall();
// The filter installed with the sink; off while none is installed.
Filter installed_filter();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// Builds the message only when the event would be recorded.
template <class MakeMessage>
void event_with(Level level, std::string_view target, MakeMessage&& make,
                std::vector<Field> fields = {}) {
  if (enabled(level, target)) emit(level, target, make(), std::move(fields));
}

// A span at a level in a target, entered for its lifetime on the current
// thread when the filter lets that level through for the target, as it
// would an event there; otherwise it does nothing and no one sees it.
class Span {
 public:
  Span(Level level, std::string_view target, std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool entered() const { return entered_; }
  Level level() const { return level_; }
  const std::string& target() const { return target_; }
  const std::string& name() const { return name_; }
  const std::vector<Field>& fields() const { return fields_; }
  // The entered span it was entered in, or nullptr.
  const Span* parent() const { return parent_; }
  // The innermost span entered on this thread, or nullptr.
  static const Span* current();

 private:
  Level level_;
  std::string target_;
  std::string name_;
  std::vector<Field> fields_;
  const Span* parent_ = nullptr;
  bool entered_;
};

// Told when a span is entered and left. Spans nest per thread, so on one
// thread the calls come in stack order, on the span's own thread. Exporters
// use it to learn a span's life time; at most one observer is installed.
class SpanObserver {
 public:
  virtual ~SpanObserver() = default;
  virtual void on_enter(const Span& span) = 0;
  virtual void on_exit(const Span& span) = 0;
};

// Installs (or, with nullptr, removes) the span observer. Spans entered
// before it was installed are reported when they are left.
void set_span_observer(std::shared_ptr<SpanObserver> observer);

// Keeps every event in memory; for tests.
class CaptureSink final : public Sink {
 public:
  void on_event(const Event& event) override;
  std::vector<Event> events() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Writes one line per event to standard error, optionally coloured.
class StderrSink final : public Sink {
 public:
  explicit StderrSink(bool colour) : colour_(colour) {}
  void on_event(const Event& event) override;

 private:
  std::mutex mutex_;
  bool colour_;
};

// Installs a capture sink with the given filter for its lifetime, then
// restores logging off. Tests that use it must not run in parallel threads
// with other tests that install sinks.
class ScopedCapture {
 public:
  explicit ScopedCapture(Filter filter = Filter::all());
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<Event> events() const { return sink_->events(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace oxa::helper::tracing
