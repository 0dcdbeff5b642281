// The netCDF reader into a sink that keeps nothing, beside netCDF-C reading
// the same variable with nc_get_vara in one call into a reused buffer (alone,
// and followed by the reordering into the grid's order that the reader
// does: "reorder:1" by a plain loop, "reorder:2" by a cache-blocked
// transpose), for a classic and a netCDF-4 file of 200 x 200 x 100 float
// values (the grid's one float column). The files are written before any timing and read once
// before each case, so both sides start from a warm page cache; both open
// the file in every timed pass and run the same number of passes, timed in
// real time: netCDF-C reads on one thread, the reader reorders a mapped
// array on up to four (as many as the process may use).
// OXA_NETCDF_BENCH_DIMS="NX,NY,NZ" sets the grid's size. The same
// reader in the confined process, whose geometry crosses a pipe, timed in
// real time (the parent's CPU time leaves the reading out), and the cost of
// one small file either way: in process, confined with the reader server
// running, and confined as the first file, the server's start included.
// The reader as the application builds it, through the parser factory
// (confined), in its sink form and its buffered form.
//
// After the cases, "later reads": each form's later reads beside the
// reference, the faster of netCDF-C's read followed by either reordering,
// as median [min, max] of the repetitions (--benchmark_repetitions; with
// --benchmark_enable_random_interleaving the cases' repetitions take
// turns), with the machine's load.
//
// fresh_process, printed first: the first read of each file in a new
// process on every side (the reader in process, through the factory,
// netCDF-C alone and with the reordering), OXA_BENCH_ROUNDS rounds (5; 0
// leaves it out). The cases after it are the later reads of a warm process.
// The files are written, dropped from the page cache and read back in
// before any timing.
#include <benchmark/benchmark.h>
#include <netcdf.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grid_files.hpp"
#include "oxa/helper/netcdf.hpp"
#include "oxa/parsers/confined/confined_reader.hpp"
#include "oxa/parsers/confined/reader_table.hpp"
#include "oxa/parsers/netcdf/netcdf_parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"
#include "oxa/testing/reader_kit/discarding_sink.hpp"
#include "oxa/testing/temp_dir.hpp"

namespace {

namespace fx = oxa::parsers::netcdf::fixtures;
namespace kit = oxa::testing::reader_kit;

std::size_t g_nx = 200, g_ny = 200, g_nz = 100;
constexpr int kPasses = 5;

// OXA_NETCDF_BENCH_FILES names a folder where the files are kept between
// runs, written there once for each grid size; otherwise a temporary one.
struct Files {
  std::optional<oxa::testing::TempDir> tmp;
  std::filesystem::path folder;
  Files() {
    if (const char* kept = std::getenv("OXA_NETCDF_BENCH_FILES")) {
      folder = std::filesystem::path(kept) / dims_name();
      std::filesystem::create_directories(folder);
    } else {
      folder = tmp.emplace("oxa-netcdf-bench-").path();
    }
    if (std::filesystem::exists(folder / "small.nc")) return;
    for (const fx::Form form : {fx::Form::Classic, fx::Form::Netcdf4}) {
      fx::GridLayout g = fx::regular_grid(form, g_nx, g_ny, g_nz);
      // One float column, so that both sides read the same values.
      std::erase_if(g.vars, [](const fx::Var& v) { return v.name == "count" || v.name == "depth"; });
      if (auto failed = fx::write_netcdf(folder / name(form), g)) throw std::runtime_error(*failed);
    }
    // Written last: its presence says the others are whole.
    if (auto failed = fx::write_netcdf(folder / "small.nc", fx::regular_grid(fx::Form::Netcdf4, 2, 2, 2)))
      throw std::runtime_error(*failed);
  }
  static std::string dims_name() {
    return std::to_string(g_nx) + "x" + std::to_string(g_ny) + "x" + std::to_string(g_nz);
  }
  static const char* name(fx::Form form) { return form == fx::Form::Classic ? "classic.nc" : "netcdf4.nc"; }
};

// Made in main, before any timing.
std::unique_ptr<Files> g_files;
const Files& files() { return *g_files; }

void warm_page_cache(fx::Form form) {
  std::ifstream in(files().folder / Files::name(form), std::ios::binary);
  std::vector<char> block(std::size_t{4} << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

void BM_ReaderIntoDiscardingSink(benchmark::State& state) {
  const auto form = static_cast<fx::Form>(state.range(0));
  const oxa::parsers::NetcdfParser reader;
  warm_page_cache(form);
  for (auto _ : state) {
    kit::DiscardingSink sink;
    auto done = reader.parse(files().folder, Files::name(form), sink);
    if (!done) state.SkipWithError(done.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_nx * g_ny * g_nz));
  state.SetLabel("open+read the grid into a discarding sink per pass, warm cache, reordering on up to 4 threads (the cores allowed), real time");
}

// The values as the file stores them (z fastest) into the grid's order (x
// fastest): the reordering the reader does as well, here on one thread, in
// the two ways a C programmer would write it. The reference is the faster.
enum class Reorder { None = 0, Plain = 1, Blocked = 2 };

// The plain loop: the stored values in their order, each to its place.
void reorder_plain(const float* __restrict in, float* __restrict out) {
  for (std::size_t i = 0; i < g_nx; ++i)
    for (std::size_t j = 0; j < g_ny; ++j)
      for (std::size_t k = 0; k < g_nz; ++k) out[(k * g_ny + j) * g_nx + i] = in[(i * g_ny + j) * g_nz + k];
}

// Cache-blocked: for each y, the x-by-z matrix transposed in blocks of 64 by
// 64, whose rows on either side stay in the first-level cache while the
// block is read and written. (Of the block shapes from 16 to 128 on a side
// tried on this machine, this was the fastest.)
void reorder_blocked(const float* __restrict in, float* __restrict out) {
  constexpr std::size_t kBlock = 64;
  const std::size_t layer = g_ny * g_nx;
  for (std::size_t j = 0; j < g_ny; ++j)
    for (std::size_t i0 = 0; i0 < g_nx; i0 += kBlock)
      for (std::size_t k0 = 0; k0 < g_nz; k0 += kBlock) {
        const std::size_t i1 = std::min(i0 + kBlock, g_nx), k1 = std::min(k0 + kBlock, g_nz);
        for (std::size_t i = i0; i < i1; ++i) {
          const float* __restrict row = in + (i * g_ny + j) * g_nz;
          float* __restrict column = out + j * g_nx + i;
          for (std::size_t k = k0; k < k1; ++k) column[k * layer] = row[k];
        }
      }
}

const char* reorder_label(Reorder r) {
  switch (r) {
    case Reorder::None: return "";
    case Reorder::Plain: return ", then reordered x fastest into another by a plain loop";
    case Reorder::Blocked: return ", then reordered x fastest into another by a cache-blocked transpose (64 x 64)";
  }
  return "";
}

// netCDF-C's open and read of the whole variable into `values`, then the
// reordering into `grid`.
bool nc_get_vara_pass(const std::string& path, std::vector<float>& values, std::vector<float>& grid, Reorder reorder) {
  oxa::helper::netcdf::Lock lock;
  int nc = 0, var = 0;
  if (nc_open(path.c_str(), NC_NOWRITE, &nc) != NC_NOERR) return false;
  bool ok = nc_inq_varid(nc, "amp", &var) == NC_NOERR;
  const std::size_t start[] = {0, 0, 0};
  const std::size_t count[] = {g_nx, g_ny, g_nz};
  ok = ok && nc_get_vara_float(nc, var, start, count, values.data()) == NC_NOERR;
  nc_close(nc);
  if (ok && reorder == Reorder::Plain) reorder_plain(values.data(), grid.data());
  if (ok && reorder == Reorder::Blocked) reorder_blocked(values.data(), grid.data());
  benchmark::DoNotOptimize(values.data());
  benchmark::DoNotOptimize(grid.data());
  return ok;
}

void BM_NcGetVaraWholeVariable(benchmark::State& state) {
  const auto form = static_cast<fx::Form>(state.range(0));
  const auto reorder = static_cast<Reorder>(state.range(1));
  const std::string path = (files().folder / Files::name(form)).string();
  std::vector<float> values(g_nx * g_ny * g_nz, 0.0f);  // touched before timing, reused by every pass
  std::vector<float> grid(reorder != Reorder::None ? values.size() : 0, 0.0f);
  warm_page_cache(form);
  for (auto _ : state) {
    if (!nc_get_vara_pass(path, values, grid, reorder)) {
      state.SkipWithError("open or read failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_nx * g_ny * g_nz));
  state.SetLabel(std::string("netCDF-C: open+nc_get_vara_float of the variable into a reused buffer per pass") +
                 reorder_label(reorder) + ", warm cache, 1 thread, real time");
}

const oxa::parsers::confined::ConfinedReader& confined_reader() {
  static const oxa::parsers::confined::ConfinedReader reader({oxa::parsers::FileFormat::NETCDF, {}},
                                                             oxa::parsers::confined::ConfinementSettings{});
  return reader;
}

void BM_ConfinedReaderIntoDiscardingSink(benchmark::State& state) {
  const auto form = static_cast<fx::Form>(state.range(0));
  warm_page_cache(form);
  for (auto _ : state) {
    kit::DiscardingSink sink;
    auto done = confined_reader().parse(files().folder, Files::name(form), sink);
    if (!done) state.SkipWithError(done.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_nx * g_ny * g_nz));
  state.SetLabel("the same in a confined process forked by the reader server, warm cache, reordering there on up to "
                 "4 threads, real time");
}

const oxa::testing::bench::FactoryReader& factory_reader() {
  static const oxa::testing::bench::FactoryReader reader(oxa::parsers::FileFormat::NETCDF);
  return reader;
}

void BM_FactoryIntoDiscardingSink(benchmark::State& state) {
  const auto form = static_cast<fx::Form>(state.range(0));
  const bool buffered = state.range(1) != 0;
  warm_page_cache(form);
  oxa::testing::bench::read_each_pass(state, factory_reader(), files().folder, Files::name(form), buffered);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_nx * g_ny * g_nz));
  state.SetLabel(std::string(buffered ? "the parser factory's buffered form (confined, the reader server running): "
                                        "the grid built in memory per pass"
                                      : "the parser factory's reader (confined, the reader server running) into a "
                                        "discarding sink per pass") +
                 ", warm cache, reordering on up to 4 threads in the confined process, real time");
}

// A 2 x 2 x 2 netCDF-4 grid: what reading one small file costs, in process
// and confined (process start, confinement and library loading included).
void BM_SmallFile(benchmark::State& state) {
  // The reader the confined process builds, built here from the same request.
  const auto in_process = oxa::parsers::confined::build_reader(confined_reader().request()).value();
  const oxa::parsers::SinkReader& reader =
      state.range(0) ? static_cast<const oxa::parsers::SinkReader&>(confined_reader()) : *in_process;
  {
    // Untimed: the libraries loaded, the reader server started.
    kit::DiscardingSink sink;
    static_cast<void>(reader.parse(files().folder, "small.nc", sink));
  }
  for (auto _ : state) {
    kit::DiscardingSink sink;
    auto done = reader.parse(files().folder, "small.nc", sink);
    if (!done) state.SkipWithError(done.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetLabel(state.range(0) ? "confined, later files: the reader server running, warm cache, reordering there on "
                                  "up to 4 threads"
                                : "in process, warm cache, reordering on up to 4 threads");
}

// The small file as the first a program reads confined: the reader server
// is stopped before each pass, untimed, and started again by the read.
void BM_SmallFileConfinedFirst(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    oxa::parsers::confined::stop_reader_servers();
    state.ResumeTiming();
    kit::DiscardingSink sink;
    auto done = confined_reader().parse(files().folder, "small.nc", sink);
    if (!done) state.SkipWithError(done.error().format().c_str());
    benchmark::DoNotOptimize(sink.counts().values);
  }
  state.SetLabel("confined, the first file: the reader server's start included, warm cache, reordering there on up "
                 "to 4 threads");
}

BENCHMARK(BM_ConfinedReaderIntoDiscardingSink)->Arg(0)->Arg(1)->ArgName("netcdf4")->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseRealTime();
BENCHMARK(BM_FactoryIntoDiscardingSink)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"netcdf4", "buffered"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kPasses)
    ->UseRealTime();
BENCHMARK(BM_SmallFile)->Arg(0)->Arg(1)->ArgName("confined")->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_SmallFileConfinedFirst)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ReaderIntoDiscardingSink)->Arg(0)->Arg(1)->ArgName("netcdf4")->Unit(benchmark::kMillisecond)->Iterations(kPasses)->UseRealTime();
BENCHMARK(BM_NcGetVaraWholeVariable)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->ArgNames({"netcdf4", "reorder"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kPasses)
    ->UseRealTime();

// ---- the later reads beside the reference ----

// The default display of the cases, and after them the table of the later
// reads.
class LaterReads final : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override {
    // Made once the flags are read, so that it takes their format.
    display_ = benchmark::CreateDefaultDisplayReporter();
    return display_->ReportContext(context);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    display_->ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        ms_[r.run_name.function_name + "/" + r.run_name.args].push_back(r.GetAdjustedRealTime() * to_ms(r.time_unit));
  }
  void Finalize() override {
    display_->Finalize();
    print();
  }

 private:
  static double to_ms(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e-6;
      case benchmark::kMicrosecond: return 1e-3;
      case benchmark::kMillisecond: return 1.0;
      case benchmark::kSecond: return 1e3;
    }
    return 1.0;
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  static std::string cell(const std::vector<double>& v) {
    char text[96];
    std::snprintf(text, sizeof text, "%.0f [%.0f, %.0f] (%zu)", median(v), *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()), v.size());
    return text;
  }
  const std::vector<double>* runs(const std::string& name) const {
    const auto found = ms_.find(name);
    return found == ms_.end() || found->second.empty() ? nullptr : &found->second;
  }

  void print() const {
    std::ostream& out = GetOutputStream();
    bool titled = false;
    for (const int form : {0, 1}) {
      const std::string f = "netcdf4:" + std::to_string(form);
      const auto* plain = runs("BM_NcGetVaraWholeVariable/" + f + "/reorder:1");
      const auto* blocked = runs("BM_NcGetVaraWholeVariable/" + f + "/reorder:2");
      if (!plain && !blocked) continue;
      const bool blocked_faster = blocked && (!plain || median(*blocked) <= median(*plain));
      const auto& reference = blocked_faster ? *blocked : *plain;
      if (!titled) {
        out << "\nlater reads: ms per pass as median [min, max] (repetitions); ratio = the reference's median over "
               "the row's\n";
        titled = true;
      }
      out << (form ? "netCDF-4" : "classic") << ", reference: netCDF-C's read, then the "
          << (blocked_faster ? "cache-blocked transpose" : "plain loop") << " (the faster): " << cell(reference)
          << "\n";
      if (plain && blocked)
        out << "  (plain loop " << cell(*plain) << ", cache-blocked " << cell(*blocked) << ")\n";
      if (const auto* alone = runs("BM_NcGetVaraWholeVariable/" + f + "/reorder:0"))
        out << "  (netCDF-C's read alone " << cell(*alone) << ")\n";
      const std::pair<const char*, std::string> rows[] = {
          {"in process", "BM_ReaderIntoDiscardingSink/" + f},
          {"confined reader", "BM_ConfinedReaderIntoDiscardingSink/" + f},
          {"parser factory (confined)", "BM_FactoryIntoDiscardingSink/" + f + "/buffered:0"},
          {"parser factory, buffered form", "BM_FactoryIntoDiscardingSink/" + f + "/buffered:1"}};
      for (const auto& [what, name] : rows) {
        const auto* ours = runs(name);
        if (!ours) continue;
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.2fx", median(reference) / median(*ours));
        out << "  " << what << ": " << cell(*ours) << ", ratio " << ratio << "\n";
      }
    }
    if (titled)
      out << "load (/proc/loadavg) after the cases: " << oxa::testing::bench::machine_load() << "; "
          << oxa::testing::bench::allowed_cores() << " cores allowed (" << oxa::testing::bench::allowed_core_list()
          << ")\n";
    out.flush();
  }

  benchmark::BenchmarkReporter* display_ = nullptr;
  std::map<std::string, std::vector<double>> ms_;
};

// ---- the first read in a new process ----

namespace fresh = oxa::testing::bench;

fresh::FactoryRequest request_of(const fresh::FreshCase&) { return {oxa::parsers::FileFormat::NETCDF}; }

bool read_with_netcdf_c(const fresh::FreshCase& c, Reorder reorder) {
  std::vector<float> values(g_nx * g_ny * g_nz);
  std::vector<float> grid(reorder != Reorder::None ? values.size() : 0);
  return nc_get_vara_pass(c.file.string(), values, grid, reorder);
}

const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a classic and a netCDF-4 grid of " + Files::dims_name() + " floats, and a 2 x 2 x 2 netCDF-4 grid (small)",
      {fresh::ours_side("the reader into a discarding sink, reordering on up to 4 threads (the cores allowed)",
                        [](const fresh::FreshCase&) { return std::make_unique<oxa::parsers::NetcdfParser>(); }),
       fresh::factory_side("construct_buffered_parser's reader into a discarding sink: confined, the reader server "
                           "started before the pass as the application starts it when it opens, reordering there "
                           "on up to 4 threads",
                           request_of),
       fresh::factory_side("the same reader's buffered form: the grid built in memory", request_of, true),
       {"netcdf_c", "netCDF-C: open+nc_get_vara_float of the variable into a buffer made in the pass, 1 thread",
        [](const fresh::FreshCase& c) { return read_with_netcdf_c(c, Reorder::None); }, {}, {"classic", "netcdf4"}},
       {"netcdf_c_plain", "the same, then reordered x fastest (the reader's work) by a plain loop, 1 thread",
        [](const fresh::FreshCase& c) { return read_with_netcdf_c(c, Reorder::Plain); }, {}, {"classic", "netcdf4"}},
       {"netcdf_c_blocked", "the same, then reordered by a cache-blocked transpose (64 x 64), 1 thread",
        [](const fresh::FreshCase& c) { return read_with_netcdf_c(c, Reorder::Blocked); }, {}, {"classic", "netcdf4"}}});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dims = std::getenv("OXA_NETCDF_BENCH_DIMS")) {
    if (std::sscanf(dims, "%zu,%zu,%zu", &g_nx, &g_ny, &g_nz) != 3 || g_nx * g_ny * g_nz == 0) {
      std::fprintf(stderr, "OXA_NETCDF_BENCH_DIMS wants NX,NY,NZ\n");
      return 2;
    }
  }
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  try {
    g_files = std::make_unique<Files>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "A classic (netcdf4:0) and a netCDF-4 (netcdf4:1) file of %zu x %zu x %zu floats, written before timing.\n"
               "Both sides: warm page cache, the file opened in each of %d passes, real time; netCDF-C on one thread,\n"
               "the reader reordering on up to 4 (the cores allowed).\n",
               g_nx, g_ny, g_nz, kPasses);
  LaterReads later_reads;
  const int rc = fresh::settle_print_and_run(table(),
                                             {{"classic", files().folder / Files::name(fx::Form::Classic)},
                                              {"netcdf4", files().folder / Files::name(fx::Form::Netcdf4)},
                                              {"small", files().folder / "small.nc"}},
                                             argc, argv, &later_reads);
  g_files.reset();
  return rc;
}
