// A large float64 property of a point set read into the discarding sink,
// stored contiguous and Blosc-compressed, beside h5py reading the same
// dataset in slabs into a reused buffer in the same run (as the reader
// streams it). Both sides open the file in every timed pass, start from a
// warm page cache and run the same number of passes on one thread; h5py's
// time is the passes alone, without the interpreter's start.
// OXA_RESQML_BENCH_MB sets the size of each array (500 by default). The
// reader also runs confined, in a process forked by the reader server
// (timed in real time), and the cost of one small file is measured in
// process, confined with the server running, and confined as the first
// file, the server's start included. The reader as the application builds
// it, through the parser factory (confined), in its sink form and its
// buffered form.
//
// fresh_process, printed first: the first read of each property in a new
// process on every side (the reader in process, through the factory, h5py
// in a new interpreter), OXA_BENCH_ROUNDS rounds (5; 0 leaves it out). The
// cases after it are the later reads of a warm process. The files are
// written, dropped from the page cache and read back in before any timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "oxa/parsers/confined/confined_reader.hpp"
#include "oxa/parsers/confined/reader_table.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = oxa::parsers::resqml::test;

struct Files {
  fs::path dir;
  std::uint64_t values = 0;

  Files() {
    const char* mb = std::getenv("OXA_RESQML_BENCH_MB");
    values = (mb ? std::strtoull(mb, nullptr, 10) : 500) * 1000 * 1000 / 8;
    dir = fs::temp_directory_path() / ("oxa_resqml_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
      rt::Hdf5Writer h5(dir / "big.h5");
      std::vector<double> v(values);
      for (std::uint64_t i = 0; i < values; ++i) v[i] = static_cast<double>(i % 100003) * 0.125;
      h5.f64("/contiguous", v);
      h5.f64("/blosc", v, {}, true);
    }
    const std::string points = "<resqml2:Points xsi:type=\"resqml2:Point3dHdf5Array\">" +
                               rt::constant_array("resqml2:Coordinates", "0", std::to_string(3 * values),
                                                  "resqml2:DoubleConstantArray") +
                               "</resqml2:Points>";
    rt::write_epc(dir / "big.epc",
                  {{"obj_PointSetRepresentation", 1, rt::point_set("contiguous", 9, points), {2}},
                   {"obj_ContinuousProperty", 2, rt::property("v", "nodes", 1, rt::hdf_array("resqml2:Values", "/contiguous")), {1}},
                   {"obj_PointSetRepresentation", 3, rt::point_set("blosc", 9, points), {4}},
                   {"obj_ContinuousProperty", 4, rt::property("v", "nodes", 3, rt::hdf_array("resqml2:Values", "/blosc")), {3}}});
  }
  ~Files() { fs::remove_all(dir); }
};

Files& files() {
  static Files f;
  return f;
}

constexpr int kPasses = 3;
// Elements per h5py read: 8 MiB of float64.
constexpr int kSlab = 1 << 20;

void warm_page_cache(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(std::size_t{4} << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

void import(benchmark::State& state, int representation) {
  Files& f = files();
  const oxa::parsers::resqml::ResqmlParser parser(oxa::parsers::GeometryType::Undefined,
                                                  *oxa::parsers::resqml::parse_uuid(rt::uuid(representation)));
  warm_page_cache(f.dir / "big.h5");
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = parser.parse(f.dir, "big.epc", sink);
    if (!r) state.SkipWithError(r.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.values * 8));
  state.SetLabel("open+parse+stream the property into a discarding sink per pass, warm cache, 1 thread");
}

// The reference: h5py opens the file and reads the dataset in slabs of kSlab
// elements into one reused buffer per pass, after one untimed pass.
std::vector<std::string> h5py_command(const fs::path& h5, const std::string& dataset, std::int64_t passes) {
  return {"/usr/bin/python3", OXA_H5PY_SLAB_READ, h5.string(), std::to_string(kSlab), std::to_string(passes), dataset};
}

void h5py_slabs(benchmark::State& state, const char* dataset) {
  Files& f = files();
  warm_page_cache(f.dir / "big.h5");
  std::string command;
  for (const auto& word : h5py_command(f.dir / "big.h5", dataset, state.max_iterations)) command += "'" + word + "' ";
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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.values * 8));
  state.SetLabel("h5py: open+read_direct in slabs of " + std::to_string(kSlab) +
                 " values into a reused buffer per pass, warm cache, 1 thread");
}

// ---- confined ----

std::unique_ptr<oxa::parsers::confined::ConfinedReader> confined_reader(int representation) {
  const auto uuid = *oxa::parsers::resqml::parse_uuid(rt::uuid(representation));
  return std::make_unique<oxa::parsers::confined::ConfinedReader>(
      oxa::parsers::confined::ReaderRequest{oxa::parsers::FileFormat::RESQML,
                                            {uuid.to_string(), oxa::parsers::GeometryType::Undefined}},
      oxa::parsers::confined::ConfinementSettings{});
}

void import_confined(benchmark::State& state, int representation) {
  Files& f = files();
  const auto reader = confined_reader(representation);
  warm_page_cache(f.dir / "big.h5");
  for (auto _ : state) {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = reader->parse(f.dir, "big.epc", sink);
    if (!r) state.SkipWithError(r.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.values * 8));
  state.SetLabel("the same in a confined process forked by the reader server, warm cache, 1 thread, real time");
}

// The options the application passes for the representation.
oxa::parsers::FileParsingOptions options_for(int representation) {
  oxa::parsers::FileParsingOptions options;
  options.subfeature_id = oxa::parsers::resqml::parse_uuid(rt::uuid(representation))->to_string();
  return options;
}

void import_factory(benchmark::State& state, int representation, bool buffered) {
  Files& f = files();
  const oxa::testing::bench::FactoryReader reader({oxa::parsers::FileFormat::RESQML, options_for(representation)});
  warm_page_cache(f.dir / "big.h5");
  oxa::testing::bench::read_each_pass(state, reader, f.dir, "big.epc", buffered);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.values * 8));
  state.SetLabel(buffered ? "the parser factory's buffered form (confined, the reader server running): the property "
                            "built in memory per pass, warm cache, 1 thread in the confined process and 1 in "
                            "this one, which reads the arrays stored as they are, real time"
                          : "the parser factory's reader (confined, the reader server running) into a discarding sink "
                            "per pass, warm cache, 1 thread in the confined process and 1 in this one, which "
                            "reads the arrays stored as they are, real time");
}

void import_factory_buffered(benchmark::State& state, int representation, bool buffered) {
  import_factory(state, representation, buffered);
}

// A point set of three points with a property of three values.
struct SmallFiles {
  fs::path dir;
  SmallFiles() {
    dir = fs::temp_directory_path() / ("oxa_resqml_bench_small_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
      rt::Hdf5Writer h5(dir / "small.h5");
      h5.f64("/xyz", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 3});
      h5.f64("/v", {0.5, -1, 2.25});
    }
    rt::write_epc(dir / "small.epc",
                  {{"obj_LocalDepth3dCrs", 1, rt::depth_crs(false), {}},
                   {"obj_PointSetRepresentation", 10, rt::point_set("points", 1, rt::coordinates("/xyz")), {11, 1}},
                   {"obj_ContinuousProperty", 11, rt::property("v", "nodes", 10, rt::hdf_array("resqml2:Values", "/v")),
                    {10}}});
  }
  ~SmallFiles() { fs::remove_all(dir); }
};

const fs::path& small_files() {
  static SmallFiles f;
  return f.dir;
}

void small_file(benchmark::State& state) {
  const auto confined = confined_reader(10);
  // The reader the confined process builds, built here from the same request.
  const auto in_process = oxa::parsers::confined::build_reader(confined->request()).value();
  const oxa::parsers::SinkReader& reader = state.range(0) ? static_cast<const oxa::parsers::SinkReader&>(*confined)
                                                          : *in_process;
  auto read = [&] {
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = reader.parse(small_files(), "small.epc", sink);
    if (!r) state.SkipWithError(r.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  };
  read();  // untimed: the libraries loaded, the reader server started
  for (auto _ : state) read();
  state.SetLabel(state.range(0) ? "confined, later files: the reader server running, warm cache, 1 thread "
                                  "there and 1 here, which reads the arrays stored as they are"
                                : "in process, warm cache, 1 thread");
}

// The reader server is stopped before each pass, untimed, and started again
// by the read.
void small_file_confined_first(benchmark::State& state) {
  const auto reader = confined_reader(10);
  for (auto _ : state) {
    state.PauseTiming();
    oxa::parsers::confined::stop_reader_servers();
    state.ResumeTiming();
    oxa::testing::reader_kit::DiscardingSink sink;
    auto r = reader->parse(small_files(), "small.epc", sink);
    if (!r) state.SkipWithError(r.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetLabel("confined, the first file: the reader server's start included, warm cache, 1 thread there "
                 "and 1 here, which reads the arrays stored as they are");
}

BENCHMARK_CAPTURE(import_confined, contiguous, 1)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseRealTime();
BENCHMARK_CAPTURE(import_confined, blosc, 3)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseRealTime();
BENCHMARK_CAPTURE(import_factory, contiguous, 1, false)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseRealTime();
BENCHMARK_CAPTURE(import_factory, blosc, 3, false)->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseRealTime();
BENCHMARK_CAPTURE(import_factory_buffered, contiguous, 1, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kPasses)
    ->UseRealTime();
BENCHMARK_CAPTURE(import_factory_buffered, blosc, 3, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kPasses)
    ->UseRealTime();
BENCHMARK(small_file)->Arg(0)->Arg(1)->ArgName("confined")->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(small_file_confined_first)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

BENCHMARK_CAPTURE(import, contiguous, 1)->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK_CAPTURE(h5py_slabs, contiguous, "/contiguous")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kPasses);
BENCHMARK_CAPTURE(import, blosc, 3)->Unit(benchmark::kMillisecond)->Iterations(kPasses);
BENCHMARK_CAPTURE(h5py_slabs, blosc, "/blosc")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPasses);

// ---- the first read in a new process ----

namespace fresh = oxa::testing::bench;

int representation_of(const fresh::FreshCase& c) { return c.name == "contiguous" ? 1 : c.name == "blosc" ? 3 : 10; }

fresh::FactoryRequest request_of(const fresh::FreshCase& c) {
  return {oxa::parsers::FileFormat::RESQML, options_for(representation_of(c))};
}

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a float64 property of a point set, stored contiguous and Blosc-compressed, and the small point set",
      {fresh::ours_side("the reader into a discarding sink, 1 thread",
                        [](const fresh::FreshCase& c) {
                          return std::make_unique<oxa::parsers::resqml::ResqmlParser>(
                              oxa::parsers::GeometryType::Undefined,
                              *oxa::parsers::resqml::parse_uuid(rt::uuid(representation_of(c))));
                        }),
       fresh::factory_side("construct_buffered_parser's reader into a discarding sink: confined, the reader server "
                           "started before the pass as the application starts it when it opens, 1 thread there "
                           "and 1 here, which reads the arrays stored as they are",
                           request_of),
       fresh::factory_side("the same reader's buffered form: the geometry built in memory", request_of, true),
       {"h5py", "h5py in a new /usr/bin/python3: open+read_direct the dataset in slabs of 2^20 values, 1 thread", {},
        [](const fresh::FreshCase& c) { return h5py_command(c.file.parent_path() / "big.h5", "/" + c.name, 0); },
        {"contiguous", "blosc"}}});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  Files& f = files();
  std::fprintf(stderr, "A property of %.0f MB, contiguous and Blosc-compressed, in %s.\n",
               static_cast<double>(f.values * 8) / 1e6, f.dir.c_str());
  return fresh::settle_print_and_run(table(),
                                     {{"contiguous", f.dir / "big.epc"},
                                      {"blosc", f.dir / "big.epc"},
                                      {"small", small_files() / "small.epc"}}, argc, argv);
}
