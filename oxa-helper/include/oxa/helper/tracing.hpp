#pragma once
// A small structured-tracing facade: events with a target and fields, spans
// that nest per thread, a process-wide level filter and pluggable sinks.
//
// Nothing is recorded until a sink is installed; by default logging is off.
// Checking `enabled` costs one atomic load, so call sites guard the building
// of expensive messages with it (or use `event_with`).
#include <atomic>
#include <cstdint>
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

class Sink;

// One directive that `Filter::parse_lossy` left out, and why.
struct SkippedDirective {
  std::string directive;
  std::string reason;
};

// Which targets log at which level: comma-separated directives such as
// "info", "oxa3_api=debug,warn" or "off". The most specific target prefix wins.
//
// A directive may also name a span, and field values the span recorded:
// "oxa_parsers[parse_file{file_name=a.sgy}]=trace". Its target and fields
// choose spans, not events: while this thread is inside a span that it
// matches, every event and span up to its level is recorded, whatever its
// target. "[parse_file]" alone applies to spans of every target at trace,
// "[{file_name=a.sgy}]" to any span with that field value, and a field named
// without a value to any span that recorded the field. Values compare as
// text without regard to case (numbers and booleans are recorded as text),
// and hold no ',', '}' or ']'; quotes around one are not part of it. Of the
// span directives that match one span the most specific (longest target,
// then a span name, then more fields) decides; nested spans add up. What
// they let through adds to what the directives without a span let through.
class Filter {
 public:
  static Filter off();
  static Filter all();  // everything down to trace
  // Every directive must parse; nothing otherwise.
  static std::optional<Filter> parse(std::string_view directives);
  // The directives that parse; each one that does not is left out and, with
  // `skipped`, named there with the reason.
  static Filter parse_lossy(std::string_view directives, std::vector<SkippedDirective>* skipped = nullptr);

  // Whether an event of `level` in `target` is recorded outside every span
  // that a span directive matches.
  bool enabled(Level level, std::string_view target) const;
  // What the span directives let through inside a span of this target, name
  // and fields (Off when none matches it).
  Level span_level(std::string_view target, std::string_view name, const std::vector<Field>& fields) const;
  bool has_span_directives() const { return !span_directives_.empty(); }
  Level max_level() const;
  // The directives as text that `parse` reads back as this filter; "off"
  // for a filter that lets nothing through.
  std::string to_string() const;

 private:
  friend void install(std::shared_ptr<Sink> sink, Filter filter);

  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  struct FieldMatch {
    std::string name;
    std::optional<std::string> value;  // lower-cased; none: any value
  };
  struct SpanDirective {
    std::string target;  // of the span; empty: every target
    std::string span;    // empty: any name
    std::vector<FieldMatch> fields;
    Level level;
  };
  // Adds the directive to the filter, or says why it does not parse.
  static std::optional<std::string> parse_directive(std::string_view text, Filter& into);
  Level max_static_level() const;
  Level max_span_level() const;

  std::vector<Directive> directives_;
  std::vector<SpanDirective> span_directives_;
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

// Whether an event of `level` in `target` would be recorded here, inside
// this thread's spans as they stand.
bool enabled(Level level, std::string_view target);
// Whether a span of `level` in `target` could be entered here: as `enabled`
// says, or a span directive might match the span itself. For call sites
// that would rather not build a span's name and fields for nothing.
bool span_may_enter(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

// Builds the message only when the event would be recorded.
template <class MakeMessage>
void event_with(Level level, std::string_view target, MakeMessage&& make,
                std::vector<Field> fields = {}) {
  if (enabled(level, target)) emit(level, target, make(), std::move(fields));
}

// A span at a level in a target, entered for its lifetime on the current
// thread when the filter lets that level through for the target, as it
// would an event there, or when the span directives that match the span
// itself let its level through; otherwise it does nothing and no one sees
// it. Entered, it carries what the span directives let through inside it,
// for as long as the filter it was entered under stays installed.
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
  bool entered_ = false;
  // This thread's span scope before the span was entered.
  int saved_scope_level_ = 0;
  std::uint64_t saved_scope_generation_ = 0;
};

// What the span directives of the installed filter let through, for every
// target, in the spans this thread is in now; Off outside them.
Level scope_level();

// For its lifetime, this thread records as if inside spans whose directives
// let `level` through: work done elsewhere on behalf of a thread inside such
// spans (the confined reader's, say) is filtered as it would be there. It
// counts for the filter installed when it is made, as spans do.
class InheritedScope {
 public:
  explicit InheritedScope(Level level);
  ~InheritedScope();
  InheritedScope(const InheritedScope&) = delete;
  InheritedScope& operator=(const InheritedScope&) = delete;

 private:
  int saved_level_;
  std::uint64_t saved_generation_;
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
