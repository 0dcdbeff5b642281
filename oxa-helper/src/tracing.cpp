/*
 * Filters log events and spans and hands what passes to one process-wide sink. `install` sets sink
 * and filter under a lock and publishes the filter's highest levels as atomics, so that a refused
 * level usually costs a few loads. Entering a `Span` links it into a per-thread chain and may
 * widen what the thread lets through until it is destroyed. `emit` checks that scope first, then
 * the plain directives, adds the names of the entered spans and calls the sink. Scopes carry the
 * install count they were worked out under and lapse at the next install.
 */
#include "oxa/helper/tracing.hpp"

#include <algorithm>
#include <cstdio>
#include <shared_mutex>
#include <tuple>

#include <fmt/format.h>

#include "oxa/helper/text.hpp"
#include "oxa/helper/unicode.hpp"

namespace oxa::helper::tracing {
namespace {

// One lock covers sink, filter and generation, so a reader never pairs the filter of one install
// with the count of another.
struct Installed {
  std::shared_mutex mutex;
  std::shared_ptr<Sink> sink;
  Filter filter = Filter::off();
  // Starts equal to g_generation; `install` moves both on together.
  std::uint64_t generation = 1;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

// The most verbose level any directive allows, and that of the directives
// without and with a span part; Off while no sink is installed.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
// Kept apart from the span maximum so that `enabled` can refuse a level without the lock when only
// span directives reach it.
std::atomic<int> g_static_max_level{static_cast<int>(Level::Off)};
std::atomic<int> g_span_max_level{static_cast<int>(Level::Off)};

// Counts the installs: what a thread's spans let through was worked out
// with one filter, and counts only while that filter is installed.
std::atomic<std::uint64_t> g_generation{1};

// What the span directives let through in the spans this thread is in: a
// level kept with the entered spans, so that an event asks no span stack.
struct Scope {
  int level = 0;
  // 0 matches no install, since the counter starts at 1: a new thread begins with no scope.
  std::uint64_t generation = 0;
};
thread_local Scope t_scope;

// A scope from an earlier install reads as 0, so `install` never has to reach into other threads'
// storage.
int scope_here() {
  return t_scope.generation == g_generation.load(std::memory_order_acquire) ? t_scope.level : 0;
}

// Innermost entered span of this thread; the outer ones follow through parent().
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

// Returns a shared copy, so the observer is called without the lock held and stays alive even if
// it is replaced meanwhile.
std::shared_ptr<SpanObserver> current_observer() {
  if (!g_has_observer.load(std::memory_order_acquire)) return nullptr;
  auto& slot = observer_slot();
  std::shared_lock lock(slot.mutex);
  return slot.observer;
}

std::optional<Level> parse_level(std::string_view text) {
  auto eq = [&](std::string_view name) { return equals_ignoring_case(text, name); };
  if (eq("off")) return Level::Off;
  if (eq("error")) return Level::Error;
  if (eq("warn")) return Level::Warn;
  if (eq("info")) return Level::Info;
  if (eq("debug")) return Level::Debug;
  if (eq("trace")) return Level::Trace;
  return std::nullopt;
}

std::string invalid_level(std::string_view text) {
  return fmt::format("invalid level `{}`, expected one of off, error, warn, info, debug, trace", text);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches only at path boundaries: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// The directives of a text: split at its commas, except those in a field
// list "{...}" that closes before any "]", which hold its fields apart.
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The pass at i == size pushes the last piece; an empty text yields one empty piece, which
    // `parse_lossy` skips.
    if (i == text.size() || text[i] == ',') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    } else if (text[i] == '{') {
      const auto close = text.find_first_of("}]", i + 1);
      // Jumping to the brace passes over the commas inside, so "a[s{x,y}]=info,b" gives two
      // pieces.
      if (close != std::string_view::npos && text[close] == '}') i = close;
    }
  }
  return out;
}

// A field value of a directive: one pair of double quotes around it is
// not part of it, as in [span{name="bob"}].
std::string_view unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

std::string lower_level_name(Level level) { return to_ascii_lower(level_name(level)); }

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

// With no directives `enabled` finds no match and refuses every level.
Filter Filter::off() { return Filter{}; }

Filter Filter::all() {
  Filter f;
  f.directives_.push_back({"", Level::Trace});
  return f;
}

// All or nothing: one malformed directive discards the rest too, while an empty text gives a
// filter without directives.
std::optional<Filter> Filter::parse(std::string_view directives) {
  std::vector<SkippedDirective> skipped;
  Filter f = parse_lossy(directives, &skipped);
  if (!skipped.empty()) return std::nullopt;
  return f;
}

// A malformed directive is left out and the others still count; `skipped` may be null when the
// reasons are not wanted.
Filter Filter::parse_lossy(std::string_view directives, std::vector<SkippedDirective>* skipped) {
  Filter f;
  for (std::string_view item : split_directives(directives)) {
    item = trim(item);
    if (item.empty()) continue;
    auto reason = parse_directive(item, f);
    if (reason && skipped) skipped->push_back({std::string(item), std::move(*reason)});
  }
  return f;
}

// target=level, a bare level, a bare target (at trace), or
// target[span{field=value,field}]=level with every part but the brackets
// optional and trace for a missing level.
std::optional<std::string> Filter::parse_directive(std::string_view item, Filter& into) {
  // `into` is changed only once the whole item has been checked, so a returned reason means that
  // nothing was added.
  constexpr auto npos = std::string_view::npos;
  const auto open = item.find('[');
  if (open == npos) {
    if (item.find_first_of("{}") != npos) return "a field list outside `[...]`";
    if (item.find(']') != npos) return "`]` without `[`";
    const auto eq = item.find('=');
    // A lone word is a level if it reads as one, else a target: "debug" sets the level for all
    // targets, "oxa" sets trace for "oxa".
    if (eq == npos) {
      if (auto level = parse_level(item)) {
        into.directives_.push_back({"", *level});
      } else {
        into.directives_.push_back({std::string(item), Level::Trace});
      }
      return std::nullopt;
    }
    const auto level_text = trim(item.substr(eq + 1));
    auto level = parse_level(level_text);
    if (!level) return invalid_level(level_text);
    into.directives_.push_back({std::string(trim(item.substr(0, eq))), *level});
    return std::nullopt;
  }

  const std::string_view target = trim(item.substr(0, open));
  if (const auto bad = target.find_first_of("]{}="); bad != npos)
    return fmt::format("unexpected `{}` before `[`", target.substr(bad));
  // The first "]" closes the part, even one within a quoted value.
  const auto close = item.find(']', open + 1);
  if (close == npos) return "unclosed `[`";
  const std::string_view span_part = trim(item.substr(open + 1, close - open - 1));
  if (span_part.find('[') != npos) return "a `[` inside `[...]`";
  const std::string_view after = trim(item.substr(close + 1));
  Level level = Level::Trace;
  if (!after.empty()) {
    if (after.front() != '=') return fmt::format("unexpected `{}` after `]`", after);
    const auto level_text = trim(after.substr(1));
    auto parsed = parse_level(level_text);
    if (!parsed) return invalid_level(level_text);
    level = *parsed;
  }

  SpanDirective d{std::string(target), {}, {}, level};
  const auto brace = span_part.find('{');
  const std::string_view name = trim(span_part.substr(0, brace));
  if (name.find('}') != npos) return "`}` without `{`";
  d.span = name;
  if (brace != npos) {
    if (span_part.find('{', brace + 1) != npos) return "a `{` inside `{...}`";
    const auto end = span_part.find('}', brace + 1);
    if (end == npos) return "unclosed `{`";
    // `span_part` is trimmed, so the closing brace has to be its last character. The doubled brace
    // in the format text prints as one.
    if (end + 1 != span_part.size()) return fmt::format("unexpected `{}` after `}}`", span_part.substr(end + 1));
    const std::string_view list = span_part.substr(brace + 1, end - brace - 1);
    std::size_t start = 0;
    // min turns "no comma" into the end of the list, and the start then set past it ends the loop.
    // Empty fields are passed over: "{a,,b}" holds a and b.
    while (start <= list.size()) {
      const auto comma = std::min(list.find(',', start), list.size());
      const std::string_view field = trim(list.substr(start, comma - start));
      start = comma + 1;
      if (field.empty()) continue;
      const auto eq = field.find('=');
      const std::string_view field_name = trim(field.substr(0, eq));
      if (field_name.empty()) return "a field without a name";
      if (eq == npos) {
        // Without a value the field only has to be present on the span.
        d.fields.push_back({std::string(field_name), std::nullopt});
        continue;
      }
      const std::string_view value = trim(field.substr(eq + 1));
      if (value.empty()) return fmt::format("no value after `{}=`", field_name);
      // Lowered here because `span_level` compares in lower case. A value of "" in quotes gets
      // past the check above and asks for an empty value.
      d.fields.push_back({std::string(field_name), unicode_lower(unquoted(value))});
    }
  }
  // "[]" names no span: a directive of the target alone.
  if (d.span.empty() && d.fields.empty()) {
    into.directives_.push_back({std::move(d.target), level});
  } else {
    into.span_directives_.push_back(std::move(d));
  }
  return std::nullopt;
}

// The longest matching target decides, even when it allows less: under "debug,oxa=warn" an info
// event of "oxa::x" is refused. Among equally long ones the later wins, hence the >=.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

Level Filter::span_level(std::string_view target, std::string_view name, const std::vector<Field>& fields) const {
  // Recorded values are compared in lower case, as the directives' values
  // are kept: the set-up lowers the whole filter text, and a value with
  // capitals would otherwise match nothing. Numbers and booleans are
  // recorded as their text, and compared so.
  auto matches = [&](const SpanDirective& d) {
    if (!target_matches(d.target, target)) return false;
    if (!d.span.empty() && !equals_ignoring_case(d.span, name)) return false;
    for (const auto& want : d.fields) {
      auto found = std::find_if(fields.begin(), fields.end(),
                                [&](const Field& f) { return equals_ignoring_case(f.name, want.name); });
      if (found == fields.end()) return false;
      // The direct comparison comes first so that a value already in lower case needs no lowered
      // copy.
      if (want.value && found->value != *want.value && unicode_lower(found->value) != *want.value) return false;
    }
    return true;
  };
  auto specificity = [](const SpanDirective& d) {
    // Compared left to right, so a longer target outweighs everything after it: "oxa[s]" beats
    // "[s{x,y}]".
    return std::tuple{d.target.size(), !d.span.empty(), d.fields.size()};
  };
  const SpanDirective* best = nullptr;
  for (const auto& d : span_directives_) {
    if (!matches(d)) continue;
    // Of equally specific ones, the later decides.
    if (best == nullptr || specificity(d) >= specificity(*best)) best = &d;
  }
  return best ? best->level : Level::Off;
}

// Writes the syntax that `parse_directive` reads. Putting plain directives before span ones
// changes nothing, as order counts only within each of the two lists. A missing level comes out
// spelled in full: "oxa" becomes "oxa=trace".
std::string Filter::to_string() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += ',';
    if (!d.target.empty()) out += d.target + '=';
    out += lower_level_name(d.level);
  }
  for (const auto& d : span_directives_) {
    if (!out.empty()) out += ',';
    out += d.target + '[' + d.span;
    if (!d.fields.empty()) {
      out += '{';
      for (std::size_t i = 0; i < d.fields.size(); ++i) {
        if (i) out += ',';
        out += d.fields[i].name;
        if (!d.fields[i].value) continue;
        // So bob is written name=bob, and an empty value name="", since nothing after "=" would be
        // refused on reading.
        const std::string& value = *d.fields[i].value;
        // Quotes that `unquoted` would take off, or nothing at all, travel quoted.
        out += value.empty() || unquoted(value).size() != value.size() ? "=\"" + value + '"' : '=' + value;
      }
      out += '}';
    }
    out += "]=" + lower_level_name(d.level);
  }
  return out.empty() ? "off" : out;
}

// An upper bound over all targets, fit for refusing a level early but not for granting one.
Level Filter::max_static_level() const {
  int max = 0;
  for (const auto& d : directives_) max = std::max(max, static_cast<int>(d.level));
  return static_cast<Level>(max);
}

Level Filter::max_span_level() const {
  int max = 0;
  for (const auto& d : span_directives_) max = std::max(max, static_cast<int>(d.level));
  return static_cast<Level>(max);
}

Level Filter::max_level() const { return std::max(max_static_level(), max_span_level()); }

void install(std::shared_ptr<Sink> sink, Filter filter) {
  auto& in = installed();
  std::unique_lock lock(in.mutex);
  in.sink = std::move(sink);
  in.filter = std::move(filter);
  // fetch_add returns the old count, so 1 is added to get the new one. From here on, scopes worked
  // out under the previous filter no longer count.
  in.generation = g_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Without a sink all three maximums drop to 0, and the checks stop at their first load.
  const bool on = in.sink != nullptr;
  g_static_max_level.store(on ? static_cast<int>(in.filter.max_static_level()) : 0, std::memory_order_release);
  g_span_max_level.store(on ? static_cast<int>(in.filter.max_span_level()) : 0, std::memory_order_release);
  g_max_level.store(on ? static_cast<int>(in.filter.max_level()) : 0, std::memory_order_release);
}

void uninstall() { install(nullptr, Filter::off()); }

Filter installed_filter() {
  auto& in = installed();
  std::shared_lock lock(in.mutex);
  return in.sink ? in.filter : Filter::off();
}

// Runs from cheapest to dearest: the overall maximum, this thread's scope, the plain maximum, and
// only then the lock and the directives.
bool enabled(Level level, std::string_view target) {
  const int l = static_cast<int>(level);
  if (l == 0 || l > g_max_level.load(std::memory_order_acquire)) return false;
  // Without span directives no span lets anything through: no look at the thread's scope.
  if (l <= g_span_max_level.load(std::memory_order_acquire) && l <= scope_here()) return true;
  // The spans have not let it through, so only a plain directive still could.
  if (l > g_static_max_level.load(std::memory_order_acquire)) return false;
  auto& in = installed();
  std::shared_lock lock(in.mutex);
  return in.sink && in.filter.enabled(level, target);
}

// Answers without the span's name and fields, so a span directive for quite another span can make
// it true. The `Span` constructor makes the real decision.
bool span_may_enter(Level level, std::string_view target) {
  const int l = static_cast<int>(level);
  if (l == 0 || l > g_max_level.load(std::memory_order_acquire)) return false;
  return l <= g_span_max_level.load(std::memory_order_acquire) || enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  const int l = static_cast<int>(level);
  if (l == 0 || l > g_max_level.load(std::memory_order_acquire)) return;
  std::shared_ptr<Sink> sink;
  {
    auto& in = installed();
    std::shared_lock lock(in.mutex);
    if (!in.sink) return;
    // Uses the generation read under the lock, not the atomic, so that scope and filter are judged
    // against the same install.
    const bool in_scope = t_scope.generation == in.generation && l <= t_scope.level;
    if (!in_scope && !in.filter.enabled(level, target)) return;
    // The copy keeps the sink alive after the lock is released, so a slow sink does not hold up
    // `install`.
    sink = in.sink;
  }
  Event event{level, std::string(target), std::move(message), std::move(fields), {}};
  // The chain runs from the innermost span outwards; reversing it lists the outermost first.
  for (const Span* s = t_current_span; s != nullptr; s = s->parent()) event.spans.push_back(s->name());
  std::reverse(event.spans.begin(), event.spans.end());
  sink->on_event(event);
}

// Scopes are per thread; this value can be passed to an `InheritedScope` on another thread to
// carry the current one over.
Level scope_level() { return static_cast<Level>(scope_here()); }

InheritedScope::InheritedScope(Level level) : saved_level_(t_scope.level), saved_generation_(t_scope.generation) {
  const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
  const int outer = t_scope.generation == generation ? t_scope.level : 0;
  // No more than the filter's span directives could let through.
  const int granted = std::min(static_cast<int>(level), g_span_max_level.load(std::memory_order_acquire));
  // Never narrows what the thread already lets through. With debug asked for, an info maximum for
  // spans and no outer scope, info is granted.
  t_scope = {std::max(outer, granted), generation};
}

// Puts back the saved pair unchecked, so scopes and spans on a thread must end in reverse order of
// their start.
InheritedScope::~InheritedScope() { t_scope = {saved_level_, saved_generation_}; }

}  // namespace oxa::helper::tracing

namespace oxa::helper::tracing {

void set_span_observer(std::shared_ptr<SpanObserver> observer) {
  auto& slot = observer_slot();
  std::unique_lock lock(slot.mutex);
  // Set while the lock is held: a thread that already sees true waits for the lock and then finds
  // the new observer.
  g_has_observer.store(observer != nullptr, std::memory_order_release);
  slot.observer = std::move(observer);
}

// A span that is not entered stays inert: it joins no chain, changes no scope and reaches no
// observer. An entered one is linked by its address, so it must stay in place until destroyed.
Span::Span(Level level, std::string_view target, std::string name, std::vector<Field> fields) : level_(level) {
  const int l = static_cast<int>(level);
  if (l == 0 || l > g_max_level.load(std::memory_order_acquire)) return;
  int inside = 0;
  std::uint64_t generation = 0;
  {
    auto& in = installed();
    std::shared_lock lock(in.mutex);
    if (!in.sink) return;
    generation = in.generation;
    const int outer = t_scope.generation == generation ? t_scope.level : 0;
    const int own =
        in.filter.has_span_directives() ? static_cast<int>(in.filter.span_level(target, name, fields)) : 0;
    // Nesting only widens: inside a span that grants debug, one whose own directive says info
    // still lets debug through.
    inside = std::max(outer, own);
    // The span must itself pass at its own level. Under "[s]=info" alone a debug span s is not
    // entered, so its info events gain nothing from the directive.
    entered_ = l <= inside || in.filter.enabled(level, target);
  }
  if (!entered_) return;
  target_ = target;
  name_ = std::move(name);
  fields_ = std::move(fields);
  parent_ = t_current_span;
  t_current_span = this;
  // Saved as it stands, even if stale; its generation still tells later whether it counts.
  saved_scope_level_ = t_scope.level;
  saved_scope_generation_ = t_scope.generation;
  t_scope = {inside, generation};
  // Comes last, so the observer sees a complete span that is already Span::current().
  if (auto observer = current_observer()) observer->on_enter(*this);
}

// Must run on the thread that entered the span, as it restores that thread's chain and scope. The
// observer is called before the unlinking and is the one set now, which may not have seen the
// entry.
Span::~Span() {
  if (!entered_) return;
  if (auto observer = current_observer()) observer->on_exit(*this);
  t_current_span = parent_;
  t_scope = {saved_scope_level_, saved_scope_generation_};
}

const Span* Span::current() { return t_current_span; }

void CaptureSink::on_event(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

// Returns a copy, so the caller can go through it while other threads add events.
std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Builds the whole line before locking and writes it in one call, so that lines from several
// threads do not mix. Two nested spans give " INFO outer: inner: target: message key=value".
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

// The capture is process-wide: it takes in events from other threads and replaces the current
// sink. At its end no sink is installed, not the earlier one.
ScopedCapture::ScopedCapture(Filter filter) : sink_(std::make_shared<CaptureSink>()) {
  install(sink_, std::move(filter));
}

ScopedCapture::~ScopedCapture() { uninstall(); }

}  // namespace oxa::helper::tracing
