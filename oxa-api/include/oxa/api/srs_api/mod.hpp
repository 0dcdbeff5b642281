#pragma once
// The SRS a feature is imported with, as the user chose it.
#include <cstdint>
#include <string>

#include "oxa/helper/report.hpp"
#include "oxa/network/messages.hpp"

namespace oxa::api {

enum class SrsKind : std::uint8_t { Esri = 0, Wkt = 1, Proj4 = 2, Epsg = 3 };

struct SrsSelection {
  std::string text;
  SrsKind kind = SrsKind::Epsg;
};

// The format part of the request's SrsParams: the text as it is, or for Epsg
// the text read as an unsigned 32-bit decimal code (an optional "+", digits
// only), else the integer parse error's text.
helper::Result<network::proto::SrsParams> srs_params_from_selection(SrsSelection selection);

}  // namespace oxa::api
