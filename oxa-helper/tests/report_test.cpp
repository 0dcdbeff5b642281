/*
 * Checks that an error report keeps its typed cause while contexts are laid over it, and how it
 * then reads as a message, a chain and formatted text.
 */
#include "oxa/helper/report.hpp"

#include <gtest/gtest.h>

namespace demo {
enum class DemoError { Broken, Lost };
// The report header precedes this enum, so its templates reach display and debug only by
// argument-dependent lookup; both must stay in the enum's namespace.
std::string display(DemoError e) { return e == DemoError::Broken ? "It broke" : "It got lost"; }
std::string debug(DemoError e) { return e == DemoError::Broken ? "Broken" : "Lost"; }
}  // namespace demo

namespace oxa::helper {
namespace {

Result<int> fails() { return std::unexpected(Report::from(demo::DemoError::Broken)); }

TEST(Report, KeepsTypedCauseAndChain) {
  auto r = fails();
  ASSERT_FALSE(r);
  // Changes the report held in r itself; the context added last becomes the message and heads the
  // chain.
  r.error().context("reading the file").context("importing the feature");
  const Report& report = r.error();
  ASSERT_NE(report.cause_as<demo::DemoError>(), nullptr);
  EXPECT_EQ(*report.cause_as<demo::DemoError>(), demo::DemoError::Broken);
  EXPECT_EQ(report.cause_as<Message>(), nullptr);
  EXPECT_EQ(report.message(), "importing the feature");
  EXPECT_EQ(report.cause_message(), "It broke");
  EXPECT_EQ(report.cause_debug(), "Broken");
  EXPECT_EQ(report.chain(), (std::vector<std::string>{"importing the feature", "reading the file", "It broke"}));
  EXPECT_NE(std::string(report.location().file_name()).find("report_test.cpp"), std::string::npos);
}

TEST(Report, FormatsChainWithLocation) {
  auto report = Report::msg("disk gone").context("saving");
  const auto text = report.format();
  // Searching back from position 0 matches only at the start, so the location text that follows is
  // not compared.
  EXPECT_EQ(text.rfind("saving\n\nCaused by:\n   0: disk gone\n\nLocation:\n   ", 0), 0u) << text;
  EXPECT_EQ(report.cause_debug(), "disk gone");
}

TEST(Report, WithContextLeavesValuesAlone) {
  Result<int> ok = 3;
  EXPECT_EQ(*with_context(ok, "ignored"), 3);
  auto failed = with_context(fails(), "outer");
  EXPECT_EQ(failed.error().message(), "outer");
}

}  // namespace
}  // namespace oxa::helper
