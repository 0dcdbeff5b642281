/*
 * Checks how the span context from a settable provider is written into a request's headers as
 * traceparent and tracestate. The fixture's request already carries an old traceparent and an
 * unrelated header, so a test can tell replaced, untouched and kept headers apart. The provider
 * outlives a test, so TearDown takes it away before the next one runs.
 */
#include "oxa/api/common/trace_context.hpp"

#include <gtest/gtest.h>

namespace oxa::api {
namespace {

namespace nh = oxa::network_helper;

SpanContext sample_context() {
  SpanContext c;
  for (std::size_t i = 0; i < 16; ++i) c.trace_id[i] = std::uint8_t(0xA0 + i);
  for (std::size_t i = 0; i < 8; ++i) c.span_id[i] = std::uint8_t(i + 1);
  c.sampled = true;
  c.trace_state = {{"vendor", "abc"}, {"other", "1"}};
  return c;
}

class TraceContext : public ::testing::Test {
 protected:
  void TearDown() override { set_span_context_provider({}); }
  static nh::Request request() {
    nh::Request r;
    r.head.path = "/S/m";
    r.head.headers.set("traceparent", "old");
    r.head.headers.set("keep", "me");
    return r;
  }
};

TEST_F(TraceContext, WithoutAProviderTheRequestIsUnchanged) {
  nh::Request r = inject_trace_context(request());
  EXPECT_EQ(*r.head.headers.find("traceparent"), "old");
  EXPECT_EQ(r.head.headers.find("tracestate"), nullptr);
}

TEST_F(TraceContext, ValidContextSetsBothHeaders) {
  set_span_context_provider([] { return sample_context(); });
  nh::Request r = inject_trace_context(request());
  // Version 00, the trace id bytes 0xA0 to 0xAF, the span id bytes 1 to 8, then flags 01 for a
  // sampled context.
  EXPECT_EQ(*r.head.headers.find("traceparent"), "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01");
  EXPECT_EQ(*r.head.headers.find("tracestate"), "vendor=abc,other=1");
  EXPECT_EQ(*r.head.headers.find("keep"), "me");
  // Counting shows that the old value was replaced, not joined by a second header of that name.
  std::size_t count = 0;
  for (const auto& h : r.head.headers) count += h.name == "traceparent";
  EXPECT_EQ(count, 1u);
}

TEST_F(TraceContext, UnsampledContextWithoutStateGivesFlagsZeroAndEmptyState) {
  SpanContext c = sample_context();
  c.sampled = false;
  c.trace_state.clear();
  nh::Metadata m;
  inject_span_context(c, m);
  EXPECT_TRUE(m.find("traceparent")->ends_with("-00"));
  EXPECT_EQ(*m.find("tracestate"), "");
}

TEST_F(TraceContext, InvalidContextsLeaveTheRequestUnchanged) {
  for (int which = 0; which < 3; ++which) {
    set_span_context_provider([which]() -> std::optional<SpanContext> {
      if (which == 0) return std::nullopt;
      SpanContext c = sample_context();
      // Case 1 has a zero trace id and case 2 a zero span id; either makes the context invalid.
      if (which == 1) c.trace_id.fill(0);
      else c.span_id.fill(0);
      return c;
    });
    nh::Request r = inject_trace_context(request());
    EXPECT_EQ(*r.head.headers.find("traceparent"), "old") << which;
  }
}

}  // namespace
}  // namespace oxa::api
