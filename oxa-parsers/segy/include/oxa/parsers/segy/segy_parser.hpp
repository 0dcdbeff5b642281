#pragma once
// The SEG-Y readers: a volume as one SEG-Y 3D grid (SEGY), one point per
// trace (SEGYPOINT) and a 2-D line of traces (SEGYLINE).
#include <filesystem>
#include <string>

#include "oxa/parsers/parser.hpp"
#include "oxa/parsers/segy_settings.hpp"

namespace oxa::parsers::segy {

class SEGYParser final : public SinkReader {
 public:
  ExtendedSegySettings segy_settings;
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

class SEGYPointParser final : public SinkReader {
 public:
  ExtendedSegySettings segy_settings;
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

class SEGYLineParser final : public SinkReader {
 public:
  ExtendedSegySettings segy_settings;
  helper::Result<void> parse(const std::filesystem::path& root, const std::string& file_name,
                             GeometrySink& sink) const override;
};

}  // namespace oxa::parsers::segy
