/*
 * Tests the reader of legacy VTK files on whole, cut, altered and forged input. The program
 * replaces the global allocation functions, so a Watch can record the largest single request made
 * while a parse runs, and the damage tests compare it with a bound taken from the input size.
 * Whole fixtures must give their expected document from bytes, from a file and from a byte source.
 * A second group checks that reading with lists held in the input and then restoring them matches
 * the plain read. The last test reads files produced by VTK itself through Python.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy_writer.hpp"
#include "test_support.hpp"
#include "vav_id/legacy_file.hpp"

// The largest single allocation while a test watches: the reader must never
// ask for memory in proportion to a count it has not checked against its input.
namespace {
// Off except while a Watch lives, so building fixtures and messages does not count. Atomic,
// because operator new can be called from more than one thread.
std::atomic<bool> g_watching{false};
// The size in bytes of the biggest single request, not a sum: many small allocations do not raise
// it.
std::atomic<std::size_t> g_largest{0};

// Nothing in here may allocate with new, because that would call this function again.
void* counted_allocation(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // When the exchange fails, it loads the current value into seen, and the test runs again. With
    // size 500 and seen 300, another thread storing 700 makes the exchange fail, seen becomes 700
    // and the loop ends without lowering the maximum.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would look like a failure, while new must return a real
  // pointer even for size 0. So one byte is requested.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// The nothrow forms report failure as null. The exception has to be caught here, since one leaving
// a noexcept function would end the program.
void* counted_allocation_or_null(std::size_t size) noexcept {
  try {
    return counted_allocation(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace

// These definitions replace the global ones for the whole test program, which is how allocations
// made inside the library are counted as well.
void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
// The library asks for its window buffers without exceptions; they are counted
// too, and freed by the same delete as every other allocation.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation_or_null(size); }
// The memory came from malloc, so each replaced delete must hand it to free. The sized forms
// ignore their size argument, which free does not need.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vav_id::testing {
namespace {

using model::VtkDocument;

// Measures for as long as it lives. The state is global, so two at once would disturb each other:
// the second would reset the maximum, and the first to end would stop the recording.
struct Watch {
  Watch() {
    // Reset before switching on. In the other order, an allocation recorded between the two steps
    // would be wiped out.
    g_largest = 0;
    g_watching = true;
  }
  ~Watch() { g_watching = false; }
  std::size_t largest() const { return g_largest.load(); }
};

// Both encodings in both versions, 4.2 and 5.1.
const LegacyFormat kFormats[] = {
    {Encoding::Ascii, 4, 2}, {Encoding::Binary, 4, 2}, {Encoding::Ascii, 5, 1}, {Encoding::Binary, 5, 1}};

// Leaves out the dot, so ASCII in version 4.2 becomes "ascii_42", which also suits a file name.
std::string format_name(const LegacyFormat& format) {
  return (format.encoding == Encoding::Ascii ? "ascii_" : "binary_") + std::to_string(format.major) +
         std::to_string(format.minor);
}

std::vector<Fixture> all_fixtures() {
  std::vector<Fixture> all;
  for (const auto& format : kFormats) {
    for (auto& fixture : legacy_fixtures(format)) {
      // The same fixture exists once per format. The suffix keeps the names apart, which matters
      // where they become file names in one directory.
      fixture.name += "_" + format_name(format);
      all.push_back(std::move(fixture));
    }
  }
  return all;
}

// A directory of its own for one test, removed with its contents when the test ends, also when an
// ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable string, and
    // the path is taken from that string afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vav_id_test_XXXXXX").string();
    // Throwing from the constructor means that the destructor does not run, so there is no attempt
    // to remove a directory that was not made.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Binary mode keeps line ends and raw values as given. The stream closes on return, so the data
// has been handed over before the caller reads the file.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Three ways into the reader, from memory, from a path and from a ByteSource, must all give the
// same expected document.
TEST(LegacyFixtures, EveryKindInEveryEncodingAndVersionReadsIntoItsDocument) {
  TempDir dir;
  for (const auto& fixture : all_fixtures()) {
    SCOPED_TRACE(fixture.name);
    const Parsed from_bytes = parse(fixture.bytes);
    // ASSERT, because the next line dereferences the result. A failure here therefore ends the
    // loop over the remaining fixtures.
    ASSERT_TRUE(from_bytes) << parser::parse_error_kind_name(from_bytes.error());
    EXPECT_EQ(*from_bytes, fixture.expected);

    const auto path = dir.path() / (fixture.name + ".vtk");
    write_file(path, fixture.bytes);
    const auto from_file = read_legacy_file(path);
    ASSERT_TRUE(from_file) << display(from_file.error());
    EXPECT_EQ(*from_file, fixture.expected);

    const auto from_source = parse_legacy_file(ByteSource::from_bytes({fixture.bytes.begin(), fixture.bytes.end()}));
    ASSERT_TRUE(from_source);
    EXPECT_EQ(*from_source, fixture.expected);
  }
}

// Separates failures of the file system, which carry an IoError as their cause, from failures of
// the content, which carry a parse kind and no cause.
TEST(LegacyFile, ReportsIoAndParseFailuresAsVtkErrors) {
  TempDir dir;
  const auto missing = read_legacy_file(dir.path() / "missing.vtk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(display(missing.error()), "IO error: No such file or directory (os error 2)");
  ASSERT_NE(missing.error().cause(), nullptr);

  // A directory exists but cannot be read as a file, so the error must be EISDIR, code 21, and not
  // a parse error.
  const auto folder = read_legacy_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(debug(folder.error()), "IO(IoError { kind: IsADirectory, code: 21, message: \"Is a directory\" })");

  // An empty file can be read without trouble, so it has to fail in the parser, with Tag.
  write_file(dir.path() / "empty.vtk", "");
  const auto empty = read_legacy_file(dir.path() / "empty.vtk");
  ASSERT_FALSE(empty);
  EXPECT_EQ(display(empty.error()), "Parse error: Tag");
  EXPECT_EQ(empty.error().cause(), nullptr);

  // The text stops inside the word POLYDATA. Running out of input partway through gives Complete,
  // unlike the Tag of an empty file.
  write_file(dir.path() / "cut.vtk", ascii("DATASET POLY"));
  const auto cut = read_legacy_file(dir.path() / "cut.vtk");
  ASSERT_FALSE(cut);
  EXPECT_EQ(debug(cut.error()), "Parse(Complete)");
}

// What every document must satisfy whatever bytes it came from: each piece is
// there and every cell list can be walked or is refused as a whole.
void expect_well_formed(const VtkDocument& document) {
  // An absent list is fine. A present one is converted whatever its form, to show that walking it
  // does no harm; only the offsets form must succeed, since the reader is expected to have checked
  // those offsets already.
  const auto check_cells = [](const std::optional<model::VertexNumbers>& cells) {
    if (!cells) return;
    const auto converted = model::vertex_numbers_to_offsets(*cells);
    if (std::holds_alternative<model::VertexNumbers::Offsets>(cells->value)) {
      EXPECT_TRUE(converted) << "the reader let unchecked offsets through";
    }
  };
  std::visit(
      [&](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        // Field data has no pieces, so this branch must not even be compiled for it.
        if constexpr (!std::is_same_v<D, model::DataSet::Field>) {
          // An ASSERT leaves only this lambda. It protects the access to pieces[0] below.
          ASSERT_EQ(data.pieces.size(), 1u);
          const auto* piece = data.pieces[0].inline_data();
          ASSERT_NE(piece, nullptr);
          if constexpr (std::is_same_v<D, model::DataSet::PolyData>) {
            for (const auto* cells : {&piece->verts, &piece->lines, &piece->polys, &piece->strips}) check_cells(*cells);
          } else if constexpr (std::is_same_v<D, model::DataSet::UnstructuredGrid>) {
            // A grid's cell list is not optional, unlike the four of PolyData. It is wrapped in an
            // optional for the call.
            check_cells(piece->cells.cell_vertices);
          }
        }
      },
      document.data.value);
}

// Bounds what one allocation may take for an input of `size` bytes: values
// widen to at most eight bytes each, and a growing list doubles.
std::size_t allocation_bound(std::size_t size) { return 16 * size + 65536 + 4096; }

// Accepts both outcomes of a parse, but not an oversized allocation or a malformed document. For
// 100 bytes of input the bound is 16 * 100 + 65536 + 4096 = 71232 bytes.
void expect_survives(const std::string& bytes, const std::string& what) {
  Watch watch;
  const Parsed result = parse(bytes);
  // Taken right after the parse, because the Watch is still on and the walk through the document
  // below allocates too.
  const std::size_t largest = watch.largest();
  EXPECT_LE(largest, allocation_bound(bytes.size())) << what;
  if (result) expect_well_formed(*result);
}

// Cuts each fixture at every length from 0 up to one byte short of the whole.
TEST(LegacyDamage, TruncatedFixturesFailOrGiveWellFormedDocuments) {
  for (const auto& fixture : all_fixtures()) {
    SCOPED_TRACE(fixture.name);
    std::size_t failures = 0;
    for (std::size_t length = 0; length < fixture.bytes.size(); ++length) {
      const std::string cut = fixture.bytes.substr(0, length);
      expect_survives(cut, "cut at " + std::to_string(length));
      // Parses again, outside the Watch, just to count the failures.
      failures += !parse(cut).has_value();
    }
    // Some cuts may still make a complete document, so not every one has to fail. More than half
    // must, or the reader would be accepting nearly anything.
    EXPECT_GT(failures, fixture.bytes.size() / 2);
  }
}

TEST(LegacyDamage, FlippedBytesFailOrGiveWellFormedDocuments) {
  // 0x01 changes the lowest bit and turns '0' into '1', 0x20 switches the case of an ASCII letter,
  // 0x80 moves an ASCII byte out of the ASCII range, and 0xFF inverts all bits.
  const unsigned char changes[] = {0x01, 0x20, 0x80, 0xFF};
  for (const auto& fixture : all_fixtures()) {
    SCOPED_TRACE(fixture.name);
    for (std::size_t i = 0; i < fixture.bytes.size(); ++i) {
      for (const unsigned char change : changes) {
        // A new copy each time, so exactly one byte differs from the fixture.
        std::string damaged = fixture.bytes;
        damaged[i] = static_cast<char>(damaged[i] ^ change);
        expect_survives(damaged, "byte " + std::to_string(i) + " ^ " + std::to_string(change));
      }
      // A digit turned into a 9 makes counts as large as they get.
      if (fixture.bytes[i] >= '0' && fixture.bytes[i] <= '8') {
        // Turns a count such as 10 into 90, larger than the data that follows. A 9 is left out by
        // the condition, since nothing would change.
        std::string damaged = fixture.bytes;
        damaged[i] = '9';
        expect_survives(damaged, "byte " + std::to_string(i) + " = 9");
      }
    }
  }
}

// Each input claims far more data than it has. The reader must fail with the given kind, without
// first allocating for the claimed amount.
TEST(LegacyDamage, ForgedCountsCostNoMoreThanTheInput) {
  struct Case {
    const char* name;
    std::string input;
    parser::ParseErrorKind kind;
  };
  using K = parser::ParseErrorKind;
  // One sound point comes first, so that parsing gets as far as the forged count after it.
  const std::string poly = "DATASET POLYDATA\nPOINTS 1 float\n1 2 3\n";
  // The 12 zero bytes are one point: three floats of four bytes.
  const std::string binary_poly = "DATASET POLYDATA\nPOINTS 1 float\n" + std::string(12, '\0');
  // The largest unsigned 32-bit value. In the row that multiplies components by points, the
  // product 18446744065119617025 still fits in 64 bits, but its size in eight-byte doubles does
  // not.
  const std::string big = "4294967295";
  const Case cases[] = {
      {"ascii points", ascii("DATASET POLYDATA\nPOINTS " + big + " double\n1 2 3\n"), K::Complete},
      {"binary points", binary("DATASET POLYDATA\nPOINTS " + big + " double\n" + std::string(24, '\0')), K::Complete},
      {"ascii cells", ascii(poly + "POLYGONS 1 " + big + "\n3 0 0 0\n"), K::Digit},
      {"binary cells", binary("DATASET POLYDATA\nPOINTS 1 float\n" + std::string(12, '\0') + "LINES 1 " + big + "\n"),
       K::Complete},
      {"offsets", ascii(poly + "LINES " + big + " 2\nOFFSETS vtktypeint64\n0 2\n"), K::Digit},
      {"cell types", binary("DATASET UNSTRUCTURED_GRID\nPOINTS 0 float\nCELLS 0 0\nCELL_TYPES " + big + "\n"),
       K::Complete},
      {"components times points", ascii(poly + "POINT_DATA " + big + "\nSCALARS s double " + big + "\n1\n"),
       K::Complete},
      {"lookup table", binary(binary_poly + "POINT_DATA 1\nLOOKUP_TABLE t " + big + "\n"), K::Complete},
      {"field arrays", ascii("FIELD f " + big + "\na 1 1 int\n1\n"), K::IsNot},
      {"field tuples", binary("FIELD f 1\na " + big + " " + big + " double\n"), K::Complete},
      {"bits", binary(binary_poly + "POINT_DATA " + big + "\nSCALARS b bit\n\x01"), K::Complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started after the inputs were built, so their own memory is not measured.
    Watch watch;
    const Parsed result = parse(c.input);
    EXPECT_LE(watch.largest(), allocation_bound(c.input.size()));
    ASSERT_FALSE(result);
    // Compares names rather than enum values, so a failure prints readable words.
    EXPECT_EQ(parser::parse_error_kind_name(result.error()), parser::parse_error_kind_name(c.kind));
  }
}

// ---- lists held in the input ----

// The holding read with its lists converted afterwards; it must be the plain
// read in every outcome.
Parsed held_then_restored(std::string_view text) {
  auto held = parser::parse_legacy_bytes_holding(as_bytes(text));
  // An error is passed on unchanged, because the caller compares it with the error of the plain
  // read.
  if (!held) return std::unexpected(held.error());
  // Moves out the document alone; the held lists stay in held for the restore below. They refer to
  // the input, so text must stay alive until then.
  model::VtkDocument document = std::move(held->document);
  if (auto* grid = std::get_if<model::DataSet::UnstructuredGrid>(&document.data.value)) {
    auto& piece = std::get<model::DataSetPiece<model::UnstructuredGridPiece>::Inline>(grid->pieces.at(0).value).piece;
    // Puts the held lists into the piece as ordinary values, after which the document can be
    // compared with a plain one.
    parser::restore_held_lists(*piece, held->held);
  } else {
    EXPECT_FALSE(held->held.points || held->held.cells) << "a list held outside an unstructured grid";
  }
  return document;
}

void expect_held_read_is_plain_read(const std::string& bytes, const std::string& what) {
  const Parsed plain = parse(bytes);
  const Parsed held = held_then_restored(bytes);
  // Must stop here on a difference: the lines below read either both documents or both errors.
  ASSERT_EQ(plain.has_value(), held.has_value()) << what;
  if (plain) EXPECT_EQ(*plain, *held) << what;
  else EXPECT_EQ(plain.error(), held.error()) << what;
}

// Runs whole fixtures, their cuts and their single-byte changes through both reads. Here failing
// is as good as succeeding, provided both reads do the same.
TEST(LegacyHeldLists, FixturesTheirCutsAndFlipsReadAsWithoutHolding) {
  for (const auto& fixture : all_fixtures()) {
    SCOPED_TRACE(fixture.name);
    expect_held_read_is_plain_read(fixture.bytes, "whole");
    for (std::size_t length = 0; length < fixture.bytes.size(); ++length)
      expect_held_read_is_plain_read(fixture.bytes.substr(0, length), "cut at " + std::to_string(length));
    for (std::size_t i = 0; i < fixture.bytes.size(); ++i) {
      for (const unsigned char change : {0x01, 0x80, 0xFF}) {
        std::string damaged = fixture.bytes;
        damaged[i] = static_cast<char>(damaged[i] ^ change);
        expect_held_read_is_plain_read(damaged, "byte " + std::to_string(i) + " ^ " + std::to_string(change));
      }
    }
  }
}

// Hand-made 5.1 binary grids, sound and broken, that aim at the checks on offsets, connectivity
// and points, where the holding read could differ from the plain one.
TEST(LegacyHeldLists, OffsetListsAreCheckedAsWithoutHolding) {
  // Builds a complete file around the given points and cells. The parameter types is the number of
  // cells, and a type entry is written for each.
  const auto grid = [](const std::string& points, const std::string& cells, std::uint32_t types) {
    std::string text = "# vtk DataFile Version 5.1\nt\nBINARY\nDATASET UNSTRUCTURED_GRID\n" + points + cells +
                       "CELL_TYPES " + std::to_string(types) + "\n";
    for (std::uint32_t i = 0; i < types; ++i) text += big_endian<std::int32_t>(5);
    return text + "\n";
  };
  const std::string three = "POINTS 3 float\n" + big_endian_all<float>(0, 0, 0, 1, 0, 0, 0, 1, 0) + "\n";
  const std::string three_doubles = "POINTS 3 double\n" + big_endian_all<double>(0, 0, 0, 1, 0, 0, 0, 1, 0) + "\n";
  // In this layout n counts offsets, not cells: the offsets 0 and 3 describe one cell of three
  // vertices, which is why the sound row has n = 2 but one type.
  const auto cell_list = [](std::uint32_t n, std::uint32_t s, const std::string& offsets, const std::string& tail) {
    return "CELLS " + std::to_string(n) + " " + std::to_string(s) + "\nOFFSETS vtktypeint64\n" + offsets + tail;
  };
  const std::string conn = "CONNECTIVITY vtktypeint64\n";
  // The broken offset rows each violate one rule for a connectivity of three entries: start at 0
  // (1, 3), end at the connectivity's length (0, 2), and do not decrease (0, 2, 1, 3).
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"sound", grid(three, cell_list(2, 3, big_endian_all<std::int64_t>(0, 3), conn + big_endian_all<std::int64_t>(0, 1, 2)), 1)},
      {"double points", grid(three_doubles, cell_list(2, 3, big_endian_all<std::int64_t>(0, 3), conn + big_endian_all<std::int64_t>(0, 1, 2)), 1)},
      {"first offset not 0", grid(three, cell_list(2, 3, big_endian_all<std::int64_t>(1, 3), conn + big_endian_all<std::int64_t>(0, 1, 2)), 1)},
      {"last offset short", grid(three, cell_list(2, 3, big_endian_all<std::int64_t>(0, 2), conn + big_endian_all<std::int64_t>(0, 1, 2)), 1)},
      {"offsets decrease", grid(three, cell_list(4, 3, big_endian_all<std::int64_t>(0, 2, 1, 3), conn + big_endian_all<std::int64_t>(0, 1, 2)), 3)},
      {"no offsets, no connectivity", grid(three, cell_list(0, 0, "", conn), 0)},
      {"no offsets but connectivity", grid(three, cell_list(0, 3, "", conn + big_endian_all<std::int64_t>(0, 1, 2)), 0)},
      {"connectivity cut", grid(three, cell_list(2, 3, big_endian_all<std::int64_t>(0, 3), conn + big_endian_all<std::int64_t>(0, 1)), 1)},
      {"offsets cut", grid(three, cell_list(2, 3, big_endian_all<std::int64_t>(0), ""), 1)},
      // Without its CONNECTIVITY line the list is read as count-prefixed.
      {"no connectivity line", grid(three, cell_list(1, 4, big_endian_all<std::int64_t>(0), "") + big_endian_all<std::int32_t>(3, 0, 1, 2), 1)},
      {"points cut", grid("POINTS 3 float\n" + big_endian_all<float>(0, 0, 0, 1), "", 0)},
      {"points of ints", grid("POINTS 3 int\n" + big_endian_all<std::int32_t>(0, 0, 0, 1, 0, 0, 0, 1, 0) + "\n", "", 0)},
  };
  for (const auto& c : cases) expect_held_read_is_plain_read(c.text, c.name);
  // What the sound grid holds.
  const auto sound = parser::parse_legacy_bytes_holding(as_bytes(cases[0].text));
  ASSERT_TRUE(sound);
  ASSERT_TRUE(sound->held.points && sound->held.cells);
  // Counts single coordinates, three for each of the three points. Index 3 is therefore the x of
  // the second point, which is 1.
  EXPECT_EQ(sound->held.points->count, 9u);
  EXPECT_EQ(sound->held.points->at<float>(3), 1.0f);
  EXPECT_EQ(sound->held.cells->offsets.count, 2u);
  // The list is stored as big-endian 64-bit integers, and at() gives the value in native form: the
  // third vertex number, 2.
  EXPECT_EQ(sound->held.cells->connectivity.at<std::uint64_t>(2), 2u);
}

// Files written by VTK's own legacy writers (Debian's python3-vtk9, which
// the install script installs: a machine without it fails here).
TEST(LegacyFromVtk9, ReadsWhatVtkWrites) {
  // Both requirements are checked first, so a machine without them fails with a clear message and
  // not through a writer that does not run.
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0) << "/usr/bin/python3 is missing";
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import vtk' > /dev/null 2>&1"), 0) << "python3-vtk9 is not installed";
  TempDir dir;
  // The script gets the directory as its argument and has to leave files there named like
  // poly_42_ascii.vtk.
  const std::string command = std::string("/usr/bin/python3 ") + VAV_ID_VTK9_WRITER + " " + dir.path().string();
  ASSERT_EQ(std::system(command.c_str()), 0);

  using model::DataSet;
  for (const char* version : {"42", "51"}) {
    for (const char* encoding : {"ascii", "binary"}) {
      const std::string suffix = std::string("_") + version + "_" + encoding + ".vtk";
      SCOPED_TRACE(suffix);
      const auto poly = read_legacy_file(dir.path() / ("poly" + suffix));
      ASSERT_TRUE(poly) << display(poly.error());
      // The two digits of the suffix are turned back into numbers, so "51" must have been read as
      // version 5.1.
      EXPECT_EQ(poly->version, model::VtkVersion::legacy(version[0] - '0', version[1] - '0'));
      EXPECT_EQ(poly->title, "vtk output");
      const auto& p = piece_of<DataSet::PolyData>(*poly);
      EXPECT_EQ(p.points, buffer<float>({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1.5f}));
      ASSERT_TRUE(p.polys && p.lines);
      EXPECT_FALSE(p.verts || p.strips);
      // The second list holds the end of each cell without a leading 0: the ends 3 and 6 split the
      // six vertex numbers into two triangles. The expected value is the same for both versions,
      // however the file stores its cells.
      EXPECT_EQ(model::vertex_numbers_to_offsets(*p.polys),
                (model::CellOffsets{{0, 1, 2, 0, 1, 3}, {3, 6}}));
      EXPECT_EQ(model::vertex_numbers_to_offsets(*p.lines), (model::CellOffsets{{1, 2, 3}, {3}}));
      ASSERT_EQ(p.data.point.size(), 1u);
      EXPECT_EQ(array_at(p.data.point, 0),
                (model::AttributeArray{"temperature", {model::ElementType::Scalars{1, std::nullopt}},
                                       buffer<float>({1.5f, 2.5f, -3.5f, 4.25f})}));
      ASSERT_EQ(p.data.cell.size(), 1u);
      // The cell values arrive as a field. Its three entries cover the one line and the two
      // polygons.
      const auto& field = std::get<model::Attribute::Field>(p.data.cell[0].value);
      ASSERT_EQ(field.arrays.size(), 1u);
      EXPECT_EQ(field.arrays[0], (model::FieldArray{"zone", 1, buffer<std::int32_t>({7, -8, 9})}));

      const auto grid = read_legacy_file(dir.path() / ("grid" + suffix));
      ASSERT_TRUE(grid) << display(grid.error());
      const auto& g = piece_of<DataSet::UnstructuredGrid>(*grid);
      EXPECT_EQ(g.points, buffer<double>({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
      // A tetrahedron with four vertices ends at 4, and a triangle with three more ends at 7.
      EXPECT_EQ(model::vertex_numbers_to_offsets(g.cells.cell_vertices),
                (model::CellOffsets{{0, 1, 2, 3, 1, 2, 3}, {4, 7}}));
      EXPECT_EQ(g.cells.types, (std::vector<model::CellType>{model::CellType::Tetra, model::CellType::Triangle}));
      ASSERT_EQ(g.data.point.size(), 1u);
      // Twelve values: one vector of three components for each of the four points.
      EXPECT_EQ(array_at(g.data.point, 0),
                (model::AttributeArray{"flow", {model::ElementType::Vectors{}},
                                       buffer<double>({0, 0, 0.5, 1, 2, 0.5, 2, 4, 0.5, 3, 6, 0.5})}));

      // Global and pedigree ids, edge flags and a METADATA block are
      // stepped over; the arrays after them are read.
      const auto ids = read_legacy_file(dir.path() / ("ids" + suffix));
      ASSERT_TRUE(ids) << display(ids.error());
      const auto& d = piece_of<DataSet::PolyData>(*ids);
      // Two entries but three arrays: the scalars "height", and one field that holds both "pair"
      // and "depth".
      ASSERT_EQ(d.data.point.size(), 2u);
      EXPECT_EQ(array_at(d.data.point, 0),
                (model::AttributeArray{"height", {model::ElementType::Scalars{1, std::nullopt}},
                                       buffer<float>({0.5f, 1.5f, 2.5f})}));
      const auto& point_field = std::get<model::Attribute::Field>(d.data.point[1].value);
      ASSERT_EQ(point_field.arrays.size(), 2u);
      // Two components for each of three points make six values, stored point by point.
      EXPECT_EQ(point_field.arrays[0], (model::FieldArray{"pair", 2, buffer<float>({1, 2, 3, 4, 5, 6})}));
      EXPECT_EQ(point_field.arrays[1], (model::FieldArray{"depth", 1, buffer<std::int32_t>({-1, -2, -3})}));
      ASSERT_EQ(d.data.cell.size(), 1u);
      const auto& cell_field = std::get<model::Attribute::Field>(d.data.cell[0].value);
      ASSERT_EQ(cell_field.arrays.size(), 1u);
      EXPECT_EQ(cell_field.arrays[0], (model::FieldArray{"zone", 1, buffer<std::int32_t>({4})}));
    }
  }
}

}  // namespace
}  // namespace vav_id::testing
