#include "oxa/helper/tracing.hpp"

#include <gtest/gtest.h>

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
    Span outer("upload", {{"file", "a.shp"}});
    {
      Span inner("part");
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
  auto observer = std::make_shared<RecordingObserver>();
  {
    Span before("before");
    set_span_observer(observer);
    {
      Span outer("outer");
      Span inner("inner");
    }
  }
  set_span_observer(nullptr);
  { Span after("after"); }
  EXPECT_EQ(observer->calls,
            (std::vector<std::string>{"enter outer", "enter inner", "exit inner", "exit outer", "exit before"}));
}

}  // namespace
}  // namespace oxa::helper::tracing
