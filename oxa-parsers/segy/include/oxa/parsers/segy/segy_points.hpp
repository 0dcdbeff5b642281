#pragma once
// Positions of the traces of a 2-D SEG-Y file: from each trace header, or
// spread evenly by trace order along a navigation line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "nubo/segy/memory_map.hpp"
#include "oxa/geometry/records.hpp"
#include "oxa/parsers/segy/opening.hpp"

namespace oxa::parsers::segy {

// Lazy positions; `remaining` is exact.
class PositionSequence {
 public:
  virtual ~PositionSequence() = default;
  virtual std::optional<geometry::Point> next() = 0;
  virtual std::uint64_t remaining() const = 0;
};

class HeaderPositions final : public PositionSequence {
 public:
  HeaderPositions(const nubo::segy::SegyFile& file, const SegyZAxis& z_axis) : file_(file), z_axis_(z_axis) {}
  std::optional<geometry::Point> next() override;
  std::uint64_t remaining() const override { return file_.traces.size() - next_; }

 private:
  const nubo::segy::SegyFile& file_;
  SegyZAxis z_axis_;
  std::size_t next_ = 0;
};

class NavigationLinePositions final : public PositionSequence {
 public:
  // Needs at least two vertices.
  NavigationLinePositions(const nubo::segy::SegyFile& file, std::vector<geometry::Point> vertices);
  std::optional<geometry::Point> next() override;
  std::uint64_t remaining() const override { return count_ - next_; }

 private:
  std::vector<geometry::Point> vertices_;
  std::vector<double> cumulative_;  // length from the first vertex to vertex s + 1
  double trace_count_ = 0;
  double length_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t count_ = 0;
};

// The position of one trace from its header.
geometry::Point header_position(const nubo::segy::SegyFile& file, const nubo::segy::TraceEntry& trace,
                                const SegyZAxis& z_axis);

// The traces whose inline number lies in the file's inline range, in file order.
std::vector<const nubo::segy::TraceEntry*> filter_traces_by_inline(const nubo::segy::SegyFile& file);

}  // namespace oxa::parsers::segy
