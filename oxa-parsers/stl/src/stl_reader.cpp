/*
 * Decodes STL bytes into an indexed mesh. read_stl picks the ASCII or the binary reader by the
 * file's size and first word; both feed each corner's three float bit patterns to a VertexTable,
 * which appends new vertices to the mesh and returns the number to store in the face. A table
 * counts on one mesh that starts empty and is changed by nobody else, since the vertex count
 * serves as both the next number and the fill level.
 */
#include <bit>
#include <cstring>
#include <fmt/format.h>

#include "oxa/helper/text.hpp"
#include "oxa/parsers/scanners.hpp"
#include "oxa/parsers/stl/stl_parser.hpp"

namespace oxa::parsers::stl {

std::string display(StlError e) {
  switch (e) {
    case StlError::TruncatedHeader: return "binary STL ends inside its 84-byte header";
    case StlError::TruncatedFacets: return "binary STL ends before the facets that its header counts";
    case StlError::UnexpectedToken: return "ASCII STL holds an unexpected word";
    case StlError::BadNumber: return "ASCII STL holds a coordinate that is no number";
    case StlError::UnexpectedEnd: return "ASCII STL ends inside a facet";
    case StlError::TooManyVertices: return "STL holds more distinct vertices than can be numbered";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new enumerator is not handled.
  return "STL error";
}

std::string debug(StlError e) {
  switch (e) {
    case StlError::TruncatedHeader: return "TruncatedHeader";
    case StlError::TruncatedFacets: return "TruncatedFacets";
    case StlError::UnexpectedToken: return "UnexpectedToken";
    case StlError::BadNumber: return "BadNumber";
    case StlError::UnexpectedEnd: return "UnexpectedEnd";
    case StlError::TooManyVertices: return "TooManyVertices";
  }
  return "StlError";
}

namespace {

constexpr std::size_t kHeaderSize = 80;
constexpr std::size_t kFacetSize = 50;  // normal, three corners, attribute word
// Marks a free slot. It can never be a vertex number, because add refuses before the count gets
// that far.
constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

// Copies with memcpy because p may be unaligned: facets are 50 bytes long, so their floats do not
// keep to multiples of four.
std::uint32_t load_u32le(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Distinct corners by their bit patterns, numbered in order of first use.
class VertexTable {
 public:
  explicit VertexTable(std::size_t expected) {
    // The capacity stays a power of two so that a mask can replace the modulo. With 1000 expected
    // vertices it goes from 1024 to 2048.
    std::size_t cap = 1024;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, Slot{{}, kEmpty});
  }

  // Equality is by bits, so 0.0 and -0.0 stay two vertices, while NaNs with the same bits merge.
  helper::Result<std::uint32_t> add(const std::array<std::uint32_t, 3>& bits, StlMesh& mesh) {
    std::size_t i = hash(bits) & (slots_.size() - 1);
    // Linear probing, which ends because the table is kept at most half full and so always has a
    // free slot.
    while (true) {
      Slot& s = slots_[i];
      if (s.index == kEmpty) break;
      if (s.bits == bits) return s.index;
      i = (i + 1) & (slots_.size() - 1);
    }
    if (mesh.vertices.size() >= kEmpty - 1) return std::unexpected(helper::Report::from(StlError::TooManyVertices));
    const auto index = static_cast<std::uint32_t>(mesh.vertices.size());
    slots_[i] = Slot{bits, index};
    mesh.vertices.push_back({std::bit_cast<float>(bits[0]), std::bit_cast<float>(bits[1]),
                             std::bit_cast<float>(bits[2])});
    // Grows after the insert, since i would no longer fit a resized table. With 1024 slots, the
    // 513th vertex doubles them.
    if (mesh.vertices.size() * 2 > slots_.size()) grow();
    return index;
  }

 private:
  struct Slot {
    std::array<std::uint32_t, 3> bits;
    std::uint32_t index;
  };
  static std::size_t hash(const std::array<std::uint32_t, 3>& b) {
    std::uint64_t h = (std::uint64_t{b[0]} * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{b[1]} * 0xC2B2AE3D27D4EB4Full) ^
                      (std::uint64_t{b[2]} * 0x165667B19E3779F9ull);
    // The mask keeps only low bits, and a product's low bits depend only on the low bits of its
    // factors. Round floats such as 1.0 and 2.0 have zeros there, so the high bits are folded down
    // to keep them apart.
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{{}, kEmpty});
    // Entries move with their numbers unchanged. They are already distinct, so the search needs
    // only a free slot and no comparison.
    for (const Slot& s : old) {
      if (s.index == kEmpty) continue;
      std::size_t i = hash(s.bits) & (slots_.size() - 1);
      while (slots_[i].index != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
};

helper::Result<StlMesh> read_binary(std::string_view bytes) {
  if (bytes.size() < kHeaderSize + 4) return std::unexpected(helper::Report::from(StlError::TruncatedHeader));
  const std::uint64_t count = load_u32le(bytes.data() + kHeaderSize);
  // Checked before the reserves below, so a false count cannot ask for more memory than the file's
  // size warrants. With 120 bytes after the header, 120 / 50 gives 2: a count of 2 passes and 3
  // fails. Bytes left over are ignored.
  if ((bytes.size() - kHeaderSize - 4) / kFacetSize < count)
    return std::unexpected(helper::Report::from(StlError::TruncatedFacets));
  StlMesh mesh;
  mesh.faces.reserve(count);
  // A closed triangle mesh has about half as many vertices as faces; other meshes just make the
  // vector and the table grow.
  mesh.vertices.reserve(count / 2 + 16);
  VertexTable table(count / 2 + 16);
  const char* facet = bytes.data() + kHeaderSize + 4;
  for (std::uint64_t f = 0; f < count; ++f, facet += kFacetSize) {
    std::array<std::uint32_t, 3> face{};
    for (std::size_t c = 0; c < 3; ++c) {
      // Skips the 12-byte normal, so corner 1 starts at byte 24 of the facet. The normal and the
      // attribute word are never read.
      const char* corner = facet + 12 + 12 * c;
      auto index = table.add({load_u32le(corner), load_u32le(corner + 4), load_u32le(corner + 8)}, mesh);
      if (!index) return std::unexpected(std::move(index.error()));
      face[c] = *index;
    }
    mesh.faces.push_back(face);
  }
  return mesh;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Writers differ in the case of the keywords ("SOLID", "Facet"), so words
// compare without ASCII case.
bool is_word(std::string_view got, std::string_view word) { return helper::equals_ignoring_case(got, word); }

// Hands out words as views into the text, which must outlive them. An empty word means that the
// text has ended.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : rest_(text) {}
  std::string_view next() {
    std::size_t i = 0;
    while (i < rest_.size() && is_space(rest_[i])) ++i;
    std::size_t j = i;
    while (j < rest_.size() && !is_space(rest_[j])) ++j;
    const std::string_view word = rest_.substr(i, j - i);
    rest_.remove_prefix(j);
    return word;
  }
  // Drops the rest of the current line (a solid's name).
  void skip_line() {
    const std::size_t nl = rest_.find('\n');
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
  }

 private:
  std::string_view rest_;
};

helper::Result<StlMesh> read_ascii(std::string_view text) {
  StlMesh mesh;
  // Only a starting size; the table grows when the text holds more vertices.
  VertexTable table(text.size() / 256 + 16);
  Tokens tokens(text);
  auto fail = [](StlError e) { return std::unexpected(helper::Report::from(e)); };
  auto expect = [&](std::string_view word) -> helper::Result<void> {
    const std::string_view got = tokens.next();
    if (got.empty()) return fail(StlError::UnexpectedEnd);
    if (!is_word(got, word)) return fail(StlError::UnexpectedToken);
    return {};
  };
  auto number = [&]() -> helper::Result<float> {
    std::string_view word = tokens.next();
    if (word.empty()) return fail(StlError::UnexpectedEnd);
    auto scanned = parse_float32_decimal(word);
    // The whole word must be used up, so "1.5x" is refused rather than read as 1.5.
    if (!scanned || !scanned->rest.empty()) return fail(StlError::BadNumber);
    return scanned->value;
  };

  // Outside a solid only "solid" may follow, and inside one only "facet" or "endsolid". Several
  // solids in a file share the table and end up in one mesh.
  bool in_solid = false;
  for (std::string_view word = tokens.next(); !word.empty(); word = tokens.next()) {
    if (!in_solid) {
      if (!is_word(word, "solid")) return fail(StlError::UnexpectedToken);
      // next() leaves the line end unread, so after a bare "solid" this drops just that line end
      // and not the first facet.
      tokens.skip_line();
      in_solid = true;
      continue;
    }
    if (is_word(word, "endsolid")) {
      tokens.skip_line();
      in_solid = false;
      continue;
    }
    if (!is_word(word, "facet")) return fail(StlError::UnexpectedToken);
    if (auto r = expect("normal"); !r) return std::unexpected(std::move(r.error()));
    for (int i = 0; i < 3; ++i) {
      // The normal must be three valid numbers, but their values are dropped.
      if (auto n = number(); !n) return std::unexpected(std::move(n.error()));
    }
    if (auto r = expect("outer"); !r) return std::unexpected(std::move(r.error()));
    if (auto r = expect("loop"); !r) return std::unexpected(std::move(r.error()));
    std::array<std::uint32_t, 3> face{};
    for (std::size_t c = 0; c < 3; ++c) {
      if (auto r = expect("vertex"); !r) return std::unexpected(std::move(r.error()));
      std::array<std::uint32_t, 3> bits{};
      for (auto& b : bits) {
        auto n = number();
        if (!n) return std::unexpected(std::move(n.error()));
        b = std::bit_cast<std::uint32_t>(*n);
      }
      auto index = table.add(bits, mesh);
      if (!index) return std::unexpected(std::move(index.error()));
      face[c] = *index;
    }
    if (auto r = expect("endloop"); !r) return std::unexpected(std::move(r.error()));
    if (auto r = expect("endfacet"); !r) return std::unexpected(std::move(r.error()));
    mesh.faces.push_back(face);
  }
  // A last solid without "endsolid" is taken as it stands: every facet in
  // it was whole.
  return mesh;
}

}  // namespace

bool is_ascii_stl(std::string_view bytes) {
  // The size decides first: a binary header may begin with "solid" too.
  if (bytes.size() >= kHeaderSize + 4) {
    const std::uint64_t count = load_u32le(bytes.data() + kHeaderSize);
    // The count is held in 64 bits, so even the largest one times 50 cannot overflow.
    if (bytes.size() == kHeaderSize + 4 + kFacetSize * count) return false;
  }
  // A name after "solid" is optional, so the word may end the line.
  std::size_t i = 0;
  while (i < bytes.size() && is_space(bytes[i])) ++i;
  const std::string_view rest = bytes.substr(i);
  if (rest.size() < 5 || !is_word(rest.substr(0, 5), "solid")) return false;
  // The sixth character keeps a longer word such as "solidity" from counting as the keyword.
  return rest.size() == 5 || rest[5] == ' ' || rest[5] == '\t' || rest[5] == '\n' || rest[5] == '\r';
}

helper::Result<StlMesh> read_stl(std::string_view bytes) {
  // Anything not recognised as ASCII goes to the binary reader, so an empty file fails with
  // TruncatedHeader.
  return is_ascii_stl(bytes) ? read_ascii(bytes) : read_binary(bytes);
}

}  // namespace oxa::parsers::stl
