/*
 * Turns a selection of kind and text into the SrsParams message. Texts of the Esri, Wkt and Proj4
 * kinds are moved in unparsed; an Epsg text must first pass parse_code, whose ConversionError goes
 * back to the caller.
 */
#include "oxa/api/srs_api/mod.hpp"

#include <limits>
#include <string_view>

#include "oxa/api/utils.hpp"

namespace oxa::api {
namespace {

helper::Result<std::uint32_t> parse_code(std::string_view text) {
  auto fail = [](const char* why) {
    return std::unexpected(helper::Report::from(ConversionError{ConversionError::Kind::InvalidNumber, why}));
  };
  if (text.empty()) return fail("cannot parse integer from empty string");
  // One leading plus is dropped, so "+7" gives 7, while "+" alone and "-1" fail.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    // After an overflow digits are still checked but no longer added, so "4294967296x" reports an
    // invalid digit, not a number too large, and long input cannot wrap the 64-bit sum.
    if (!too_large) {
      value = value * 10 + std::uint64_t(c - '0');
      too_large = value > std::numeric_limits<std::uint32_t>::max();
    }
  }
  if (too_large) return fail("number too large to fit in target type");
  return std::uint32_t(value);
}

}  // namespace

helper::Result<network::proto::SrsParams> srs_params_from_selection(SrsSelection selection) {
  network::proto::SrsParams out;
  switch (selection.kind) {
    case SrsKind::Esri: out.mutable_esri()->set_format(std::move(selection.text)); break;
    case SrsKind::Wkt: out.mutable_wkt()->set_format(std::move(selection.text)); break;
    case SrsKind::Proj4: out.mutable_proj4()->set_format(std::move(selection.text)); break;
    case SrsKind::Epsg: {
      auto code = parse_code(selection.text);
      if (!code) return std::unexpected(std::move(code.error()));
      out.mutable_epsg()->set_code(*code);
      break;
    }
  }
  return out;
}

}  // namespace oxa::api
