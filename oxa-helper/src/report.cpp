/*
 * Carries an error cause with context messages stacked on it and renders them as text. Contexts
 * are appended as they are added, so the newest, at the back, is the outermost message, and the
 * readers go from there down to the cause.
 */
#include "oxa/helper/report.hpp"

#include <fmt/format.h>

namespace oxa::helper {

Report Report::msg(std::string message, std::source_location where) {
  return from(Message{std::move(message)}, where);
}

Report& Report::context(std::string message) & {
  contexts_.push_back(std::move(message));
  return *this;
}

Report&& Report::context(std::string message) && {
  contexts_.push_back(std::move(message));
  return std::move(*this);
}

std::string Report::message() const {
  return contexts_.empty() ? cause_->display_text() : contexts_.back();
}

std::string Report::cause_message() const { return cause_->display_text(); }

std::string Report::cause_debug() const { return cause_->debug_text(); }

std::vector<std::string> Report::chain() const {
  std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
  out.push_back(cause_->display_text());
  return out;
}

std::string Report::format() const {
  const auto all = chain();
  std::string out = all.front();
  if (all.size() > 1) {
    out += "\n\nCaused by:";
    // Numbers start at 0 below the headline: contexts a, then b, over cause c print b, "0: a", "1:
    // c".
    for (std::size_t i = 1; i < all.size(); ++i) out += fmt::format("\n   {}: {}", i - 1, all[i]);
  }
  out += fmt::format("\n\nLocation:\n   {}:{}", location_.file_name(), location_.line());
  return out;
}

}  // namespace oxa::helper
