#include "oxa/helper/tracing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

namespace oxa::helper::tracing {
namespace {

TEST(TracingFilter, MostSpecificDirectiveWins) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"off", Level::Error, "oxa3_api", false},
      {"info", Level::Info, "oxa3_api::common", true},
      {"info", Level::Debug, "oxa3_api::common", false},
      {"warn,oxa3_api=debug", Level::Debug, "oxa3_api::common", true},
      {"warn,oxa3_api=debug", Level::Debug, "oxa3_apix", false},
      {"warn,oxa3_api=debug", Level::Warn, "oxa_geometry", true},
      {"oxa3_api", Level::Trace, "oxa3_api", true},
      {"oxa3_api=off,info", Level::Error, "oxa3_api", false},
      {"", Level::Error, "x", false},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
  EXPECT_FALSE(Filter::parse("a=loud"));
}

TEST(Tracing, OffByDefaultAndCapturedWhenInstalled) {
  EXPECT_FALSE(enabled(Level::Error, "x"));
  int built = 0;
  event_with(Level::Error, "x", [&] { ++built; return std::string("m"); });
  EXPECT_EQ(built, 0);
  {
    ScopedCapture capture(*Filter::parse("info"));
    Span outer(Level::Info, "oxa_test", "upload", {{"file", "a.shp"}});
    {
      Span inner(Level::Info, "oxa_test", "part");
      emit(Level::Info, "oxa_network", "sent", {{"bytes", "12"}});
    }
    emit(Level::Debug, "oxa_network", "dropped");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "sent");
    EXPECT_EQ(events[0].target, "oxa_network");
    EXPECT_EQ(events[0].spans, (std::vector<std::string>{"upload", "part"}));
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].value, "12");
  }
  EXPECT_FALSE(enabled(Level::Error, "x"));
}

class RecordingObserver final : public SpanObserver {
 public:
  void on_enter(const Span& span) override { calls.push_back("enter " + span.name()); }
  void on_exit(const Span& span) override { calls.push_back("exit " + span.name()); }
  std::vector<std::string> calls;
};

TEST(Tracing, ObserverSeesSpansInStackOrderWhileInstalled) {
  ScopedCapture capture;
  auto observer = std::make_shared<RecordingObserver>();
  {
    Span before(Level::Info, "oxa_test", "before");
    set_span_observer(observer);
    {
      Span outer(Level::Info, "oxa_test", "outer");
      Span inner(Level::Info, "oxa_test", "inner");
    }
  }
  set_span_observer(nullptr);
  { Span after(Level::Info, "oxa_test", "after"); }
  EXPECT_EQ(observer->calls,
            (std::vector<std::string>{"enter outer", "enter inner", "exit inner", "exit outer", "exit before"}));
}

// A span is entered when an event of its level and target would be
// recorded there, and is otherwise nowhere: not in the events, not seen by
// the observer, not around the spans inside it.
TEST(Tracing, SpansAreFilteredByTheDirectivesOfEvents) {
  struct Case {
    const char* directives;  // nullptr: no sink installed
    Level level;
    const char* target;
    bool entered;
  };
  const Case cases[] = {
      {nullptr, Level::Error, "oxa3_api", false},
      {"off", Level::Error, "oxa3_api", false},
      {"oxa3_api=info", Level::Info, "oxa3_api::common", true},
      {"oxa3_api=info", Level::Info, "oxa_parsers::resqml", false},
      {"oxa3_api=info", Level::Debug, "oxa3_api::common", false},
      {"warn,oxa_parsers::resqml=info", Level::Info, "oxa_parsers::resqml", true},
      {"warn,oxa_parsers::resqml=info", Level::Info, "oxa_parsers::geoh5", false},
      {"trace", Level::Trace, "anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives ? c.directives : "(none)");
    std::optional<ScopedCapture> capture;
    if (c.directives) capture.emplace(*Filter::parse(c.directives));
    auto observer = std::make_shared<RecordingObserver>();
    set_span_observer(observer);
    {
      Span outer(Level::Error, "oxa3_api::around", "outer");
      Span span(c.level, c.target, "filtered", {{"k", "v"}});
      EXPECT_EQ(span.entered(), c.entered);
      EXPECT_EQ(Span::current(), c.entered ? &span : outer.entered() ? &outer : nullptr);
      Span inner(Level::Error, "oxa3_api::around", "inner");
      emit(Level::Error, "oxa3_api::around", "inside");
    }
    set_span_observer(nullptr);
    if (!c.directives) {
      EXPECT_TRUE(observer->calls.empty());
      continue;
    }
    const auto events = capture->events();
    ASSERT_EQ(events.size(), c.directives == std::string_view("off") ? 0u : 1u);
    if (events.empty()) continue;
    const auto expected = c.entered ? std::vector<std::string>{"outer", "filtered", "inner"}
                                    : std::vector<std::string>{"outer", "inner"};
    EXPECT_EQ(events[0].spans, expected);
    EXPECT_EQ(observer->calls.size(), 2 * expected.size());
  }
}

// The installed filter written out reads back as the same filter, so that
// it can be handed to another process.
TEST(Tracing, TheInstalledFilterTravelsAsText) {
  EXPECT_EQ(installed_filter().to_string(), "off");
  for (const char* directives :
       {"info", "warn,oxa3_api=debug", "oxa_parsers::resqml=info,oxa_parsers::geoh5", "oxa3_api=off,trace",
        "warn,oxa_parsers[parse_file{file_name=a.sgy,part}]=trace,[{job=\"\"}]=debug",
        "[send{name=\"\"quoted\"\"}]=info"}) {
    SCOPED_TRACE(directives);
    ScopedCapture capture(*Filter::parse(directives));
    const auto text = installed_filter().to_string();
    auto back = Filter::parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->to_string(), text);
    for (const std::vector<Field>& fields : std::vector<std::vector<Field>>{
             {}, {{"file_name", "a.sgy"}, {"part", "1"}}, {{"job", ""}}, {{"name", "\"quoted\""}}})
      for (const char* name : {"parse_file", "send", "other"})
        EXPECT_EQ(back->span_level("oxa_parsers::segy", name, fields),
                  installed_filter().span_level("oxa_parsers::segy", name, fields))
            << text << " " << name;
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
      for (const char* target : {"oxa3_api", "oxa3_api::common", "oxa_parsers::resqml", "oxa_parsers::geoh5::helper",
                                 "other"})
        EXPECT_EQ(back->enabled(level, target), enabled(level, target))
            << text << " " << level_name(level) << " " << target;
  }
  EXPECT_EQ(installed_filter().to_string(), "off");
}

// Malformed directives are left out with the reason; the others apply. A
// comma inside a field list belongs to it.
TEST(TracingFilter, SpanDirectivesParseOrSayWhyNot) {
  const std::string kLevels = "expected one of off, error, warn, info, debug, trace";
  struct Case {
    const char* directive;
    std::string reason;  // empty: it parses
  };
  const Case cases[] = {
      {"[parse_file]", ""},
      {"oxa_parsers[parse_file{file_name=a.sgy}]=trace", ""},
      {"[{file_name=a.sgy, part}]=debug", ""},
      {"[parse_file{file_name=\"a.sgy\"}]=debug", ""},
      {"oxa3_api[upload=debug", "unclosed `[`"},
      {"[upload{file=a]=debug", "unclosed `{`"},
      {"oxa3_api[upload]debug", "unexpected `debug` after `]`"},
      {"[upload{file=a}x]=debug", "unexpected `x` after `}`"},
      {"[upload{=a}]=debug", "a field without a name"},
      {"[upload{file=}]=debug", "no value after `file=`"},
      {"[a[b]]=debug", "a `[` inside `[...]`"},
      {"[a{b{c}}]=debug", "a `{` inside `{...}`"},
      {"upload]=debug", "`]` without `[`"},
      {"[upload}]=debug", "`}` without `{`"},
      {"upload{file=a}=debug", "a field list outside `[...]`"},
      {"oxa=info[upload]", "unexpected `=info` before `[`"},
      {"[upload]=loud", "invalid level `loud`, " + kLevels},
      {"[upload]=", "invalid level ``, " + kLevels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive);
    std::vector<SkippedDirective> skipped;
    const Filter lossy = Filter::parse_lossy(std::string("warn,") + c.directive + ",oxa3_api=debug", &skipped);
    EXPECT_EQ(Filter::parse(c.directive).has_value(), c.reason.empty());
    EXPECT_TRUE(lossy.enabled(Level::Warn, "other"));
    EXPECT_TRUE(lossy.enabled(Level::Debug, "oxa3_api"));
    if (c.reason.empty()) {
      EXPECT_TRUE(skipped.empty());
      EXPECT_TRUE(lossy.has_span_directives());
      continue;
    }
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].directive, c.directive);
    EXPECT_EQ(skipped[0].reason, c.reason);
    EXPECT_FALSE(lossy.has_span_directives());
  }
}

// One span of the stack a case's event is emitted in.
struct SpanAt {
  const char* name;
  std::vector<Field> fields = {};
  Level level = Level::Info;
  const char* target = "oxa_parsers::segy";
};

// Directives with a span part against events inside and outside the spans
// they name: what they let through inside, of any target, adds to what the
// others let through, and ends with the span.
TEST(Tracing, SpanDirectivesLetEventsThroughInsideTheirSpans) {
  struct Case {
    const char* directives;
    std::vector<SpanAt> spans;  // outermost first
    Level level;
    const char* target;
    bool recorded;
    std::vector<std::string> entered = {};  // the event's spans, when recorded
  };
  const SpanAt a{"parse_file", {{"file_name", "a.sgy"}}};
  const SpanAt b{"parse_file", {{"file_name", "b.sgy"}}};
  const SpanAt bare{"parse_file"};
  const Case cases[] = {
      {"warn,[parse_file]=debug", {bare}, Level::Debug, "oxa_network", true, {"parse_file"}},
      {"warn,[parse_file]=debug", {{"upload"}}, Level::Debug, "oxa_network", false},
      {"warn,[parse_file]=debug", {bare}, Level::Trace, "oxa_network", false},
      {"warn,[parse_file]=debug", {}, Level::Debug, "oxa_network", false},
      // A field value chooses the span; a field named alone wants it recorded.
      {"[parse_file{file_name=a.sgy}]=trace", {a}, Level::Trace, "nubo_segy", true, {"parse_file"}},
      {"[parse_file{file_name=a.sgy}]=trace", {b}, Level::Trace, "nubo_segy", false},
      {"[parse_file{file_name=a.sgy}]=trace", {bare}, Level::Trace, "nubo_segy", false},
      {"[parse_file{file_name}]=debug", {b}, Level::Debug, "nubo_segy", true, {"parse_file"}},
      {"[parse_file{file_name}]=debug", {bare}, Level::Debug, "nubo_segy", false},
      {"[parse_file{file_name=a.sgy,part=2}]=debug",
       {{"parse_file", {{"file_name", "a.sgy"}, {"part", "2"}}}}, Level::Debug, "x", true, {"parse_file"}},
      {"[parse_file{file_name=a.sgy,part=2}]=debug", {a}, Level::Debug, "x", false},
      // The value is compared without regard to case or the quotes around it.
      {"[parse_file{file_name=\"a.sgy\"}]=debug", {{"parse_file", {{"file_name", "A.SGY"}}}}, Level::Debug,
       "x", true, {"parse_file"}},
      // Nested spans: inside a matching span, deeper spans and their events too.
      {"[upload]=debug", {{"upload"}, {"part", {}, Level::Debug}}, Level::Debug, "oxa_network", true,
       {"upload", "part"}},
      {"[parse_file]=debug", {{"upload"}, bare, {"part"}}, Level::Debug, "x", true, {"parse_file", "part"}},
      {"[upload]=debug", {{"upload"}, {"part", {}, Level::Trace}}, Level::Debug, "x", true, {"upload"}},
      // A bare span part: every target, down to trace.
      {"[parse_file]", {bare}, Level::Trace, "anything", true, {"parse_file"}},
      {"[{file_name=a.sgy}]=debug", {{"other", {{"file_name", "a.sgy"}}}}, Level::Debug, "x", true, {"other"}},
      // The target is the span's.
      {"oxa_parsers[parse_file]=debug", {bare}, Level::Debug, "nubo_segy", true, {"parse_file"}},
      {"oxa_parsers[parse_file]=debug", {{"parse_file", {}, Level::Info, "oxa3_api::feature_api"}}, Level::Debug,
       "oxa_parsers", false},
      // Neither side overrides the other.
      {"oxa_network=warn,[parse_file]=debug", {bare}, Level::Debug, "oxa_network", true, {"parse_file"}},
      {"info,[parse_file]=off", {bare}, Level::Info, "oxa_network", true, {"parse_file"}},
      // Of the span directives that match a span, the most specific decides.
      {"[parse_file]=trace,[parse_file{file_name=a.sgy}]=warn", {a}, Level::Debug, "x", false},
      {"[parse_file]=trace,[parse_file{file_name=a.sgy}]=warn", {b}, Level::Debug, "x", true, {"parse_file"}},
      {"[parse_file{file_name=a.sgy}]=trace,oxa_parsers[parse_file]=warn", {a}, Level::Debug, "x", false},
      // A malformed directive is left out, the rest applies.
      {"warn,[upload=debug", {{"upload"}}, Level::Debug, "x", false},
      {"warn,[upload=debug", {{"upload"}}, Level::Warn, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.directives << " " << level_name(c.level) << " " << c.target << " in "
                                      << c.spans.size() << " spans");
    const Filter filter = Filter::parse_lossy(c.directives);
    ScopedCapture capture(filter);
    std::vector<std::unique_ptr<Span>> open;
    for (const auto& s : c.spans) open.push_back(std::make_unique<Span>(s.level, s.target, s.name, s.fields));
    EXPECT_EQ(enabled(c.level, c.target), c.recorded);
    emit(c.level, c.target, "inside");
    while (!open.empty()) open.pop_back();
    // Outside the spans only the directives without a span part count.
    EXPECT_EQ(enabled(c.level, c.target), filter.enabled(c.level, c.target));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), c.recorded ? 1u : 0u);
    if (c.recorded && !c.entered.empty()) {
      EXPECT_EQ(events[0].spans, c.entered);
    }
  }
}

// What the spans of one thread let through goes elsewhere only when it is
// carried there, and no further than the filter's span directives reach.
TEST(Tracing, InheritedScopeCarriesWhatTheSpansLetThrough) {
  ScopedCapture capture(*Filter::parse("warn,[upload]=debug"));
  EXPECT_EQ(scope_level(), Level::Off);
  Level carried = Level::Off;
  {
    Span upload(Level::Info, "tarnwell::desktop", "upload");
    carried = scope_level();
    std::thread([&] {
      EXPECT_FALSE(enabled(Level::Debug, "oxa_parsers"));
      {
        const InheritedScope inherited(carried);
        EXPECT_EQ(scope_level(), Level::Debug);
        emit(Level::Debug, "oxa_parsers", "carried");
        emit(Level::Trace, "oxa_parsers", "below");
      }
      emit(Level::Debug, "oxa_parsers", "after");
      const InheritedScope too_much(Level::Trace);
      EXPECT_EQ(scope_level(), Level::Debug);
    }).join();
  }
  EXPECT_EQ(carried, Level::Debug);
  EXPECT_EQ(scope_level(), Level::Off);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "carried");
}

// A span counts for the filter it was entered under: installed anew, the
// filter starts from the thread's spans as if none matched.
TEST(Tracing, SpansCountForTheFilterTheyWereEnteredUnder) {
  auto sink = std::make_shared<CaptureSink>();
  install(sink, *Filter::parse("warn,[upload]=debug"));
  {
    Span upload(Level::Info, "tarnwell::desktop", "upload");
    EXPECT_TRUE(enabled(Level::Debug, "x"));
    install(sink, *Filter::parse("warn,[upload]=debug"));
    EXPECT_FALSE(enabled(Level::Debug, "x"));
    emit(Level::Debug, "x", "dropped");
    Span again(Level::Info, "tarnwell::desktop", "upload");
    emit(Level::Debug, "x", "kept");
  }
  EXPECT_FALSE(enabled(Level::Debug, "x"));
  uninstall();
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "kept");
}

// Call sites that build a span only when it may be entered ask
// `span_may_enter`, which a span directive can answer yes where `enabled`
// says no.
TEST(Tracing, ASpanMayBeEnteredThatNoEventWouldBe) {
  struct Case {
    const char* directives;
    Level level;
    bool may_enter;
  };
  const Case cases[] = {
      {"warn", Level::Info, false},
      {"warn,[create_commit]=debug", Level::Info, true},
      {"warn,[create_commit]=info", Level::Debug, false},
      {"oxa3_api=info", Level::Info, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    ScopedCapture capture(*Filter::parse(c.directives));
    EXPECT_EQ(span_may_enter(c.level, "oxa3_api::stable_api"), c.may_enter);
    const Span span(c.level, "oxa3_api::stable_api", "create_commit");
    EXPECT_EQ(span.entered(), c.may_enter);
  }
}

}  // namespace
}  // namespace oxa::helper::tracing
