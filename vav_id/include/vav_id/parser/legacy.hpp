#pragma once
// The legacy VTK reader: the bytes of a legacy file (ASCII, or BINARY with
// big-endian values) become a document in one pass.
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>

#include "vav_id/model/document.hpp"
#include "vav_id/parser/error_kind.hpp"

namespace vav_id::parser {

// Reads a whole legacy file. Gives the document, or the kind of the failure
// (`Complete` when the input ended where more was needed). Text after the
// data set's last part is ignored, except inside a POINT_DATA or CELL_DATA
// section, where anything that is not an attribute, a section or a METADATA
// block is refused. GLOBAL_IDS, PEDIGREE_IDS and EDGE_FLAGS attributes are
// stepped over by their sizes and not kept. Cell lists in the offsets form are checked and stored
// without their leading 0.
std::expected<model::VtkDocument, ParseErrorKind> parse_legacy_bytes(std::span<const std::uint8_t> bytes);

// A binary list left where it lies in the input: `count` big-endian values
// of `type` from `data` on.
struct HeldList {
  model::ScalarType type = model::ScalarType::U8;
  std::uint64_t count = 0;
  const std::uint8_t* data = nullptr;

  // Value i, read as T (of the list's width).
  template <class T>
  T at(std::uint64_t i) const noexcept {
    using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    static_assert(sizeof(T) == sizeof(U));
    U u;
    std::memcpy(&u, data + i * sizeof(T), sizeof(U));
    if constexpr (std::endian::native == std::endian::little) u = std::byteswap(u);
    return std::bit_cast<T>(u);
  }
};

// A cell list of the offsets form as written: `offsets` with its leading 0
// (one more than there are cells, none decreasing, the last equal to the
// connectivity's count), checked as parse_legacy_bytes checks it.
struct HeldCells {
  HeldList offsets;
  HeldList connectivity;
};

// The lists of a binary unstructured grid that a reader streaming them needs
// not have converted: its points (float or double) and its cell list in the
// offsets form. Big files spend most of their reading time building these.
struct HeldLists {
  std::optional<HeldList> points;
  std::optional<HeldCells> cells;
};

struct HeldDocument {
  // The document parse_legacy_bytes gives, except that the lists named in
  // `held` are empty in it: the points list has its type but no values, the
  // cell list is an empty offsets form.
  model::VtkDocument document;
  HeldLists held;
};

// parse_legacy_bytes holding the lists above in `bytes`, which must outlive
// the result; it fails exactly where and as parse_legacy_bytes fails.
std::expected<HeldDocument, ParseErrorKind> parse_legacy_bytes_holding(std::span<const std::uint8_t> bytes);

// Converts held lists into the piece, which then is what parse_legacy_bytes
// would have given; `held` is emptied.
void restore_held_lists(model::UnstructuredGridPiece& piece, HeldLists& held);

}  // namespace vav_id::parser
