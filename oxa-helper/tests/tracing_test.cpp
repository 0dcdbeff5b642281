#include "oxa/helper/tracing.hpp"

#include <gtest/gtest.h>

#include <optional>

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
  for (const char* directives : {"info", "warn,oxa3_api=debug", "oxa_parsers::resqml=info,oxa_parsers::geoh5",
                                 "oxa3_api=off,trace"}) {
    SCOPED_TRACE(directives);
    ScopedCapture capture(*Filter::parse(directives));
    const auto text = installed_filter().to_string();
    auto back = Filter::parse(text);
    ASSERT_TRUE(back) << text;
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
      for (const char* target : {"oxa3_api", "oxa3_api::common", "oxa_parsers::resqml", "oxa_parsers::geoh5::helper",
                                 "other"})
        EXPECT_EQ(back->enabled(level, target), enabled(level, target))
            << text << " " << level_name(level) << " " << target;
  }
  EXPECT_EQ(installed_filter().to_string(), "off");
}

}  // namespace
}  // namespace oxa::helper::tracing
