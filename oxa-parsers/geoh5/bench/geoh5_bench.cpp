// A geoh5 surface of one million vertices and two million triangles with a
// float vertex property and an integer cell property, read into a sink that
// keeps nothing, beside HDF5's C API and h5py reading the same datasets as
// stored, alone in slabs into reused buffers, as the reader streams them. Every side
// opens the file in each timed pass, starts from a warm page cache and runs
// the same number of passes on one thread. The project is written once into
// a temporary folder, removed at the end. The reader also runs confined,
// in a process forked by the reader server (timed in real time), and the
// cost of one small file is measured in process, confined with the server
// running, and confined as the first file, the server's start included.
// The reader as the application builds it, through the parser factory
// (confined), in its sink form and its buffered form.
//
// fresh_process, printed first: the first read of each file in a new
// process on every side (the reader in process, through the factory, HDF5's
// C API, h5py in a new interpreter), OXA_BENCH_ROUNDS rounds (5; 0 leaves
// it out). The cases after it are the later reads of a warm process. The
// files are written, dropped from the page cache and read back in before
// any timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "fixtures.hpp"
#include "oxa/helper/hdf5.hpp"
#include "oxa/parsers/confined/confined_reader.hpp"
#include "oxa/parsers/confined/reader_table.hpp"
#include "oxa/parsers/geoh5/geoh5.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace gt = oxa::parsers::geoh5::test;

constexpr long kSide = 1000;  // vertices per row and column
const std::string kObject = "/GEOSCIENCE/Groups/{ws}/Objects/{surface}";

struct Fixture {
  oxa::testing::TempDir dir{"geoh5_bench"};
  std::uint64_t vertices = kSide * kSide;
  std::uint64_t triangles = 2 * (kSide - 1) * (kSide - 1);

  Fixture() {
    std::vector<std::array<double, 3>> xyz;
    xyz.reserve(vertices);
    for (long j = 0; j < kSide; ++j)
      for (long i = 0; i < kSide; ++i) xyz.push_back({i * 10.0, j * 10.0, static_cast<double>((i * j) % 97)});
    std::vector<std::int64_t> cells;
    cells.reserve(triangles * 3);
    for (long j = 0; j + 1 < kSide; ++j) {
      for (long i = 0; i + 1 < kSide; ++i) {
        const std::int64_t a = j * kSide + i, b = a + 1, c = a + kSide, d = c + 1;
        cells.insert(cells.end(), {a, b, c, b, d, c});
      }
    }
    std::vector<float> depth(vertices);
    for (std::uint64_t k = 0; k < vertices; ++k) depth[k] = static_cast<float>(k % 1000) * 0.5f;
    std::vector<std::int32_t> zone(triangles);
    for (std::uint64_t k = 0; k < triangles; ++k) zone[k] = static_cast<std::int32_t>(k % 7);
    gt::ProjectWriter w(dir.path() / "big.geoh5");
    const hid_t objects = w.workspace("{ws}", "{ws}");
    const hid_t o = w.object(objects, "{surface}", "surface");
    w.vertices(o, xyz);
    w.cells(o, cells, 3, H5T_STD_I32LE);
    w.dataset(w.entry(o, "{depth}", "depth", "Vertex"), "Data", H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, {vertices}, depth.data());
    w.dataset(w.entry(o, "{zone}", "zone", "Cell"), "Data", H5T_STD_I32LE, H5T_NATIVE_INT32, {triangles}, zone.data());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

constexpr int kPasses = 3;
// Elements per slab read on the reference sides.
constexpr hsize_t kSlab = 1 << 20;

void warm_page_cache(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(std::size_t{4} << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

void Geoh5Reader(benchmark::State& state) {
  Fixture& f = fixture();
  warm_page_cache(f.dir.path() / "big.geoh5");
  const oxa::parsers::geoh5::Geoh5Parser reader(kObject);
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto ok = reader.parse(f.dir.path(), "big.geoh5", sink);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
  state.counters["vertices/s"] = benchmark::Counter(static_cast<double>(f.vertices * state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.SetLabel("open+read the surface into a discarding sink per pass, warm cache, 1 thread");
}

// HDF5's C API alone: the same four datasets, read as stored (the reader
// reads the 32-bit cells and zones as 32-bit values too, and widens them
// itself), in slabs of kSlab rows into buffers reused across passes; the
// file is opened in every pass.
class Hdf5Slabs {
 public:
  Hdf5Slabs() : xyz_(3 * kSlab), cells_(3 * kSlab), zone_(kSlab), depth_(kSlab) {
    point_ = H5Tcreate(H5T_COMPOUND, 24);
    H5Tinsert(point_, "x", 0, H5T_NATIVE_DOUBLE);
    H5Tinsert(point_, "y", 8, H5T_NATIVE_DOUBLE);
    H5Tinsert(point_, "z", 16, H5T_NATIVE_DOUBLE);
  }
  ~Hdf5Slabs() { H5Tclose(point_); }
  Hdf5Slabs(const Hdf5Slabs&) = delete;
  Hdf5Slabs& operator=(const Hdf5Slabs&) = delete;

  // One pass: false when a dataset could not be read.
  bool pass(const fs::path& path) {
    failed_ = false;
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) return false;
    read(file, "/Vertices", point_, xyz_.data());
    read(file, "/Cells", H5T_NATIVE_INT32, cells_.data());
    read(file, "/Data/{depth}/Data", H5T_NATIVE_FLOAT, depth_.data());
    read(file, "/Data/{zone}/Data", H5T_NATIVE_INT32, zone_.data());
    H5Fclose(file);
    benchmark::DoNotOptimize(xyz_.data());
    return !failed_;
  }

 private:
  // Every row of a dataset, kSlab rows at a time, into the front of `out`.
  void read(hid_t file, const std::string& path, hid_t type, void* out) {
    const hid_t d = H5Dopen2(file, (kObject + path).c_str(), H5P_DEFAULT);
    if (d < 0) {
      failed_ = true;
      return;
    }
    const hid_t space = H5Dget_space(d);
    hsize_t dims[2] = {0, 1};
    const int rank = H5Sget_simple_extent_dims(space, dims, nullptr);
    for (hsize_t at = 0; rank > 0 && at < dims[0]; at += kSlab) {
      const hsize_t start[2] = {at, 0};
      const hsize_t count[2] = {std::min(kSlab, dims[0] - at), dims[1]};
      const hid_t memory = H5Screate_simple(rank, count, nullptr);
      H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr);
      if (H5Dread(d, type, memory, space, H5P_DEFAULT, out) < 0) failed_ = true;
      H5Sclose(memory);
    }
    H5Sclose(space);
    H5Dclose(d);
  }

  hid_t point_;
  std::vector<double> xyz_;
  std::vector<std::int32_t> cells_, zone_;
  std::vector<float> depth_;
  bool failed_ = false;
};

void Hdf5SlabsIntoReusedBuffers(benchmark::State& state) {
  Fixture& f = fixture();
  warm_page_cache(f.dir.path() / "big.geoh5");
  std::lock_guard guard(oxa::helper::hdf5::library_lock());
  Hdf5Slabs slabs;
  bool ok = slabs.pass(f.dir.path() / "big.geoh5");  // untimed: the buffers filled
  for (auto _ : state) ok = slabs.pass(f.dir.path() / "big.geoh5") && ok;
  if (!ok) state.SkipWithError("HDF5 could not read a dataset");
  state.counters["vertices/s"] = benchmark::Counter(static_cast<double>(f.vertices * state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.SetLabel("HDF5 C API: open+read 4 datasets as stored in slabs of " + std::to_string(kSlab) +
                 " rows into reused buffers per pass (the buffers filled before timing), warm cache, 1 thread");
}

// h5py reading the same four datasets the same way, as stored; its time is
// the passes alone, without the interpreter's start.
std::vector<std::string> h5py_command(const fs::path& file, std::int64_t passes) {
  return {"/usr/bin/python3", OXA_H5PY_SLAB_READ, file.string(), std::to_string(kSlab), std::to_string(passes),
          kObject + "/Vertices", kObject + "/Cells", kObject + "/Data/{depth}/Data", kObject + "/Data/{zone}/Data"};
}

void H5pySlabsIntoReusedBuffers(benchmark::State& state) {
  Fixture& f = fixture();
  warm_page_cache(f.dir.path() / "big.geoh5");
  std::string command;
  for (const auto& word : h5py_command(f.dir.path() / "big.geoh5", state.max_iterations)) command += "'" + word + "' ";
  std::vector<double> seconds;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    for (double t; std::fscanf(p, "%lf", &t) == 1;) seconds.push_back(t);
    ::pclose(p);
  }
  if (seconds.size() != static_cast<std::size_t>(state.max_iterations)) {
    state.SkipWithError("h5py did not run (python3-h5py missing?)");
    return;
  }
  std::size_t pass = 0;
  for (auto _ : state) state.SetIterationTime(seconds[pass++]);
  state.counters["vertices/s"] = benchmark::Counter(static_cast<double>(f.vertices * state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.SetLabel("h5py: open+read_direct 4 datasets as stored in slabs of " + std::to_string(kSlab) +
                 " rows into reused buffers per pass (one untimed pass first, in the same interpreter), warm cache, "
                 "1 thread");
}

// ---- confined ----

const oxa::parsers::confined::ConfinedReader& confined_reader(const std::string& object) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<oxa::parsers::confined::ConfinedReader>> readers;
  const std::lock_guard lock(mutex);
  auto& reader = readers[object];
  if (!reader)
    reader = std::make_unique<oxa::parsers::confined::ConfinedReader>(
        oxa::parsers::confined::ReaderRequest{oxa::parsers::FileFormat::GEOH5, {object}},
        oxa::parsers::confined::ConfinementSettings{});
  return *reader;
}

void Geoh5ConfinedReader(benchmark::State& state) {
  Fixture& f = fixture();
  warm_page_cache(f.dir.path() / "big.geoh5");
  const oxa::parsers::SinkReader& reader = confined_reader(kObject);
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto ok = reader.parse(f.dir.path(), "big.geoh5", sink);
    if (!ok) state.SkipWithError(ok.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
  state.counters["vertices/s"] = benchmark::Counter(static_cast<double>(f.vertices * state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.SetLabel("the same in a confined process forked by the reader server, warm cache, 1 thread, real time");
}

// The options the application passes for the object.
oxa::parsers::FileParsingOptions options_for(const std::string& object) {
  oxa::parsers::FileParsingOptions options;
  options.subfeature_id = object;
  return options;
}

const oxa::testing::bench::FactoryReader& factory_reader() {
  static const oxa::testing::bench::FactoryReader reader({oxa::parsers::FileFormat::GEOH5, options_for(kObject)});
  return reader;
}

void Geoh5Factory(benchmark::State& state) {
  Fixture& f = fixture();
  warm_page_cache(f.dir.path() / "big.geoh5");
  oxa::testing::bench::read_each_pass(state, factory_reader(), f.dir.path(), "big.geoh5");
  state.counters["vertices/s"] = benchmark::Counter(static_cast<double>(f.vertices * state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.SetLabel("the parser factory's reader (confined, the reader server running) into a discarding sink per pass, "
                 "warm cache, 1 thread in the confined process and 1 in this one, which reads the arrays "
                 "stored as they are, real time");
}

void Geoh5FactoryBuffered(benchmark::State& state) {
  Fixture& f = fixture();
  warm_page_cache(f.dir.path() / "big.geoh5");
  oxa::testing::bench::read_each_pass(state, factory_reader(), f.dir.path(), "big.geoh5", true);
  state.counters["vertices/s"] = benchmark::Counter(static_cast<double>(f.vertices * state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.SetLabel("the parser factory's buffered form (confined, the reader server running): the surface built in "
                 "memory per pass, warm cache, 1 thread in the confined process and 1 in this one, which "
                 "reads the arrays stored as they are, real time");
}

// The sample project of the tests: a surface of a few triangles.
const fs::path& small_project() {
  static oxa::testing::TempDir dir("geoh5_bench_small");
  static const bool written = [] {
    gt::write_sample(dir.path());
    return true;
  }();
  static_cast<void>(written);
  return dir.path();
}

void Geoh5SmallFile(benchmark::State& state) {
  // The reader the confined process builds, built here from the same request.
  const auto in_process = oxa::parsers::confined::build_reader(confined_reader(gt::kSurface).request()).value();
  const oxa::parsers::SinkReader& reader =
      state.range(0) ? static_cast<const oxa::parsers::SinkReader&>(confined_reader(gt::kSurface)) : *in_process;
  auto read = [&] {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto ok = reader.parse(small_project(), "sample.geoh5", sink);
    if (!ok) state.SkipWithError(ok.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  };
  read();  // untimed: the libraries loaded, the reader server started
  for (auto _ : state) read();
  state.SetLabel(state.range(0) ? "confined, later files: the reader server running, warm cache, 1 thread "
                                  "there and 1 here, which reads the arrays stored as they are"
                                : "in process, warm cache, 1 thread");
}

// The reader server is stopped before each pass, untimed, and started again
// by the read.
void Geoh5SmallFileConfinedFirst(benchmark::State& state) {
  const oxa::parsers::SinkReader& reader = confined_reader(gt::kSurface);
  for (auto _ : state) {
    state.PauseTiming();
    oxa::parsers::confined::stop_reader_servers();
    state.ResumeTiming();
    oxa::testing::reader_kit::DiscardingSink sink;
    auto ok = reader.parse(small_project(), "sample.geoh5", sink);
    if (!ok) state.SkipWithError(ok.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().vertices);
  }
  state.SetLabel("confined, the first file: the reader server's start included, warm cache, 1 thread there "
                 "and 1 here, which reads the arrays stored as they are");
}

BENCHMARK(Geoh5ConfinedReader)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseRealTime();
BENCHMARK(Geoh5Factory)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseRealTime();
BENCHMARK(Geoh5FactoryBuffered)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseRealTime();
BENCHMARK(Geoh5SmallFile)->Arg(0)->Arg(1)->ArgName("confined")->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(Geoh5SmallFileConfinedFirst)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

BENCHMARK(Geoh5Reader)->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK(Hdf5SlabsIntoReusedBuffers)->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK(H5pySlabsIntoReusedBuffers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPasses);

// ---- the first read in a new process ----

namespace fresh = oxa::testing::bench;

// The big file's object, or the sample's.
std::string object_of(const fresh::FreshCase& c) { return c.name == "sample" ? gt::kSurface : kObject; }

fresh::FactoryRequest request_of(const fresh::FreshCase& c) {
  return {oxa::parsers::FileFormat::GEOH5, options_for(object_of(c))};
}

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a geoh5 surface of 1M vertices and 2M triangles with two properties (big), and the tests' sample surface",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase& c) {
                          return std::make_unique<oxa::parsers::geoh5::Geoh5Parser>(object_of(c));
                        }),
       fresh::factory_side("construct_buffered_parser's reader into a discarding sink: confined, the reader server "
                           "started before the pass as the application starts it when it opens, 1 thread there "
                           "and 1 here, which reads the arrays stored as they are",
                           request_of),
       fresh::factory_side("the same reader's buffered form: the geometry built in memory", request_of, true),
       {"hdf5", "HDF5's C API: open+read the 4 datasets as stored in slabs into buffers made in the pass, 1 thread",
        [](const fresh::FreshCase& c) { return Hdf5Slabs().pass(c.file); }, {}, {"big"}},
       {"h5py", "h5py in a new /usr/bin/python3: open+read_direct the 4 datasets in slabs, 1 thread",
        {}, [](const fresh::FreshCase& c) { return h5py_command(c.file, 0); }, {"big"}}});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  Fixture& f = fixture();
  fresh::settle_in_page_cache(f.dir.path());
  fresh::settle_in_page_cache(small_project());
  if (const int rounds = fresh::fresh_rounds(); rounds > 0)
    table().print({{"big", f.dir.path() / "big.geoh5"}, {"sample", small_project() / "sample.geoh5"}}, rounds);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
