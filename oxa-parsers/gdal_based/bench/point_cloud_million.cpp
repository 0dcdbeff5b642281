// A one-million-point shapefile with four fields read once through the
// point-cloud reader's upload form into a client that drops every item, with
// points per second and the process's peak memory. Writing and reading run as
// separate invocations so the peak belongs to the read alone; `gdal` reads the
// same coordinates and fields with a bare GDAL C loop, the reference:
//   oxa_parsers_gdal_point_cloud_million write <dir>
//   oxa_parsers_gdal_point_cloud_million read <dir>
//   oxa_parsers_gdal_point_cloud_million gdal <dir>
//   oxa_parsers_gdal_point_cloud_million compare <dir> [rounds]   (both, alternating, with their ratio)
//   oxa_parsers_gdal_point_cloud_million fresh <dir> [rounds]     (the first read in a new process of the
//     reader, the parser factory's reader and the C loop, the sides taking turns; 5 rounds by default)
// `write <dir> <points>` writes a smaller file for instruction profiles
// (callgrind); the reads take the count from the file.
#include <gdal.h>
#include <ogr_api.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "oxa/network/sending_geometry/collection.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/testing/bench/factory_reader.hpp"
#include "oxa/testing/bench/fresh_process.hpp"

namespace {

namespace sg = oxa::network::sending_geometry;
namespace gb = oxa::parsers::gdal_based;

constexpr long kPoints = 1'000'000;
long g_points = kPoints;
constexpr const char* kFile = "cloud.shp";

// Takes every item of the call and drops it.
class DroppingTask final : public sg::CallTask {
 public:
  explicit DroppingTask(sg::UploadReceiver items) : aborter_(items.aborter()) {
    thread_ = std::thread([items = std::move(items)]() mutable {
      std::optional<sg::UploadItem> item;
      // As the call does: a batch's buffers go back for the reader's next ones.
      while (items.recv(item) == sg::UploadChannel::Status::Item) sg::recycle(std::move(*item));
    });
  }
  ~DroppingTask() override {
    if (thread_.joinable()) {
      aborter_.abort();
      thread_.join();
    }
  }
  oxa::helper::Result<sg::CreateFeatureReply> wait() override {
    thread_.join();
    sg::CreateFeatureReply r;
    r.response.mutable_description()->set_id(1);
    return r;
  }
  void cancel() override { aborter_.abort(); }

 private:
  sg::UploadChannel::Aborter aborter_;
  std::thread thread_;
};

class DroppingClient final : public sg::FeatureStreamClient {
 public:
  sg::CallHandle start_create_feature2(sg::UploadReceiver items) const override {
    return std::make_unique<DroppingTask>(std::move(items));
  }
};

int write(const std::filesystem::path& dir) {
  GDALAllRegister();
  std::filesystem::create_directories(dir);
  GDALDriverH driver = GDALGetDriverByName("ESRI Shapefile");
  GDALDatasetH ds = GDALCreate(driver, (dir / kFile).c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  if (!ds) return 1;
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "cloud", nullptr, wkbPoint25D, nullptr);
  const std::pair<const char*, OGRFieldType> fields[] = {
      {"id", OFTInteger}, {"depth", OFTReal}, {"label", OFTString}, {"quality", OFTReal}};
  for (const auto& [name, type] : fields) {
    OGRFieldDefnH f = OGR_Fld_Create(name, type);
    if (type == OFTString) OGR_Fld_SetWidth(f, 8);
    OGR_L_CreateField(layer, f, TRUE);
    OGR_Fld_Destroy(f);
  }
  OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
  OGRGeometryH point = OGR_G_CreateGeometry(wkbPoint25D);
  const char* labels[] = {"sand", "clay", "silt", "rock"};
  for (long i = 0; i < g_points; ++i) {
    OGR_G_SetPoint(point, 0, 500000.0 + double(i % 1000), 5700000.0 + double(i / 1000), -0.01 * double(i % 5000));
    OGR_F_SetGeometry(feature, point);
    OGR_F_SetFieldInteger(feature, 0, int(i));
    OGR_F_SetFieldDouble(feature, 1, 0.25 * double(i));
    OGR_F_SetFieldString(feature, 2, labels[i % 4]);
    OGR_F_SetFieldDouble(feature, 3, double(i % 100) / 100.0);
    OGR_F_SetFID(feature, OGRNullFID);
    if (OGR_L_CreateFeature(layer, feature) != OGRERR_NONE) return 1;
  }
  OGR_G_DestroyGeometry(point);
  OGR_F_Destroy(feature);
  GDALClose(ds);
  std::printf("wrote %ld points to %s\n", g_points, (dir / kFile).c_str());
  return 0;
}

// The number of features in the file, so smaller files read as well.
long points_in(const std::filesystem::path& dir) {
  GDALAllRegister();
  GDALDatasetH ds = GDALOpenEx((dir / kFile).c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (!ds) return -1;
  const long n = static_cast<long>(OGR_L_GetFeatureCount(GDALDatasetGetLayer(ds, 0), TRUE));
  GDALClose(ds);
  return n;
}

// Seconds for one read through the reader, or a negative number on failure.
double read_seconds(const std::filesystem::path& dir) {
  gb::MergeShapefileParser parser;
  parser.model_name = "cloud";
  // Every field gets a feature property id, so all four columns are batched and sent.
  const auto start = std::chrono::steady_clock::now();
  auto result = sg::upload_feature(std::make_shared<DroppingClient>(), {1, 2, 3, 4}, sg::HeaderContext{"cloud"},
                                   [&](sg::UploadSink sink) { return parser.parse_file(dir, kFile, std::move(sink)).wait(); });
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().format().c_str());
    return -1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("SHPPOINTCLOUD upload form, dropping client: %ld points in %.3f s = %.0f points/s, peak RSS %.1f MiB\n",
              g_points, seconds.count(), double(g_points) / seconds.count(), double(usage.ru_maxrss) / 1024.0);
  return seconds.count();
}

int read(const std::filesystem::path& dir) { return read_seconds(dir) < 0 ? 1 : 0; }

// The reference: x, y, z and the four fields of every feature, as text
// where the reader keeps text.
double gdal_loop(const std::filesystem::path& dir) {
  GDALAllRegister();
  const auto start = std::chrono::steady_clock::now();
  GDALDatasetH ds = GDALOpenEx((dir / kFile).c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
  if (!ds) return -1;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  double sum = 0;
  std::size_t text = 0;
  long count = 0;
  OGR_L_ResetReading(layer);
  for (OGRFeatureH f = OGR_L_GetNextFeature(layer); f; f = OGR_L_GetNextFeature(layer)) {
    double x = 0, y = 0, z = 0;
    OGR_G_GetPoint(OGR_F_GetGeometryRef(f), 0, &x, &y, &z);
    sum += x + y + z + OGR_F_GetFieldAsInteger(f, 0) + OGR_F_GetFieldAsDouble(f, 1) + OGR_F_GetFieldAsDouble(f, 3);
    text += std::string(OGR_F_GetFieldAsString(f, 2)).size();
    OGR_F_Destroy(f);
    ++count;
  }
  GDALClose(ds);
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  if (count != g_points || !(sum == sum) || text == 0) return -1;
  return seconds.count();
}

double gdal_seconds(const std::filesystem::path& dir) {
  const double seconds = gdal_loop(dir);
  if (seconds < 0) return -1;
  std::printf("GDAL C loop: %ld points in %.3f s = %.0f points/s\n", g_points, seconds, double(g_points) / seconds);
  return seconds;
}

int gdal(const std::filesystem::path& dir) { return gdal_seconds(dir) < 0 ? 1 : 0; }

// Rounds of the C loop and the reader back to back; the ratio is the
// reader's rate over the loop's rate in the same round. The median round is
// the figure to quote: on a shared host single rounds scatter, as either
// side may land on a core that runs slower for a while.
int compare(const std::filesystem::path& dir, int rounds) {
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const double reference = gdal_seconds(dir);
    const double ours = reference < 0 ? -1 : read_seconds(dir);
    if (ours < 0) return 1;
    ratios.push_back(reference / ours);
    std::printf("round %d: ratio %.2f (reader rate / GDAL C loop rate)\n", round + 1, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t n = ratios.size();
  const double median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  std::printf("median ratio over %zu rounds: %.2f\n", n, median);
  return 0;
}

namespace fresh = oxa::testing::bench;

// The passes count the points first, from the file's header, as the other
// modes do before they read.
const fresh::FreshProcessTable& table() {
  static const fresh::FreshProcessTable t(
      "a point shapefile with four fields",
      {{"ours", "the upload form into a client that drops every item, GDAL's reads on a thread of their own",
        [](const fresh::FreshCase& c) {
          g_points = points_in(c.file.parent_path());
          return g_points > 0 && read_seconds(c.file.parent_path()) >= 0;
        },
        {}, {}},
       fresh::factory_side("construct_buffered_parser's reader (in process) into a discarding sink, the same threads",
                           [](const fresh::FreshCase&) {
                             oxa::parsers::FileParsingOptions options;
                             options.model_name = "cloud";
                             return fresh::FactoryRequest{oxa::parsers::FileFormat::SHPPOINTCLOUD, options};
                           }),
       {"gdal", "the GDAL C loop over every feature's point and fields, 1 thread",
        [](const fresh::FreshCase& c) {
          g_points = points_in(c.file.parent_path());
          return g_points > 0 && gdal_loop(c.file.parent_path()) >= 0;
        },
        {}, {}}});
  return t;
}

int fresh_table(const std::filesystem::path& dir, int rounds) {
  fresh::settle_in_page_cache(dir);
  table().print({{kFile, dir / kFile}}, rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = table().run_pass_if_asked(argc, argv)) return *rc;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s write|read|gdal|compare|fresh <dir> [points to write | rounds]\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const long extra = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
  if (argc == 4 && extra <= 0) {
    std::fprintf(stderr, "the count must be a positive number\n");
    return 2;
  }
  if (mode == "write") {
    if (extra > 0) g_points = extra;
    return write(argv[2]);
  }
  g_points = points_in(argv[2]);
  if (g_points <= 0) {
    std::fprintf(stderr, "no readable points in %s\n", argv[2]);
    return 1;
  }
  if (mode == "read") return read(argv[2]);
  if (mode == "gdal") return gdal(argv[2]);
  if (mode == "compare") return compare(argv[2], extra > 0 ? static_cast<int>(extra) : 3);
  if (mode == "fresh") return fresh_table(argv[2], extra > 0 ? static_cast<int>(extra) : fresh::fresh_rounds());
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
