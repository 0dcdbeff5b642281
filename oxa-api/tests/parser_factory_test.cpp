// The parser factory: every format number, the composite profile parser's
// set-up, the SEG-Y settings and the navigation line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <cmath>
#include <filesystem>
#include <limits>

#include "fixtures.hpp"
#include "oxa/api/parser_api/header_parser.hpp"
#include "oxa/api/parser_api/parser_factory.hpp"
#include "oxa/parsers/confined/confined_reader.hpp"
#include "oxa/parsers/confined/reader_table.hpp"
#include "oxa/parsers/fdsn/fdsn_parser.hpp"
#include "oxa/parsers/geoh5/geoh5.hpp"
#include "oxa/parsers/gocad/gocad_parser.hpp"
#include "oxa/parsers/isatis/isatis_parser.hpp"
#include "oxa/parsers/surpac/surpac_parser.hpp"
#include "oxa/parsers/resqml/import/parser.hpp"
#include "oxa/parsers/sax_quake/sax_quake_parser.hpp"
#include "oxa/api/parser_api/segy_settings.hpp"
#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "oxa/helper/tracing.hpp"
#include "oxa/parsers/gdal_based/geopackage.hpp"
#include "oxa/parsers/gdal_based/merge_shapefile_parser.hpp"
#include "oxa/parsers/gdal_based/shapefile.hpp"
#include "oxa/parsers/obj/obj_parser.hpp"
#include "oxa/parsers/picked_segy_horizons/picked_segy_horizons.hpp"
#include "oxa/parsers/profile_parser/profile_parser.hpp"
#include "oxa/parsers/segy/segy_parser.hpp"
#include "oxa/parsers/sfs/sfs_parser.hpp"
#include "oxa/testing/h2peer.hpp"
#include "text_line_reader.hpp"

namespace oxa::api {
namespace {

using parsers::FileFormat;
using parsers::FileParsingOptions;
using parsers::ProfileGating;
using parsers::ProfileParserSetting;
using parsers::ZAxisKind;
using parsers::profile_parser::ProfileParser;

// Folds success and failure into one string, so a test can compare either outcome in a single
// check. "<reader>" stands for success and is not a message the factory gives; on failure the
// error's own text comes back unchanged.
std::string error_of(const helper::Result<std::unique_ptr<parsers::SinkReader>>& r) {
  return r ? std::string("<reader>") : r.error().message();
}

// One row of the table below: a format and what error_of must return for it when the options are
// empty. That is either "<reader>" or the full text of the refusal.
struct FormatCase {
  FileFormat format;
  std::string text;
};

// Every format number: its refusal, or the reader that is still to come.
TEST(ParserFactory, EveryFormatNumberGivesItsRowsOutcome) {
  // The options are empty for each row, so two kinds of refusal meet here. CSV, I3S and others are
  // refused as formats, while RESQML, GEOH5 and COMPOSITE_PROFILE_PARSER are refused because an
  // option they need is not set; later tests build those three with the option in place.
  const std::vector<FormatCase> cases = {
      {FileFormat::SFS, "<reader>"},
      {FileFormat::SFSPLUS, "<reader>"},
      {FileFormat::GOCAD, "<reader>"},
      {FileFormat::X3DOMBIN, "<reader>"},
      {FileFormat::ISATIS, "<reader>"},
      {FileFormat::CSV, "Parsing of CSV files is not supported by this function."},
      {FileFormat::I3S, "Parsing of I3S files is not supported by this function."},
      {FileFormat::USD, "Parsing of USD files is not supported by this function."},
      {FileFormat::IFC, "<reader>"},
      {FileFormat::SEGY, "<reader>"},
      {FileFormat::SEGYPOINT, "<reader>"},
      {FileFormat::SEGYLINE, "<reader>"},
      {FileFormat::OBJ, "<reader>"},
      {FileFormat::STL, "<reader>"},
      {FileFormat::GPKG, "<reader>"},
      {FileFormat::SHP, "<reader>"},
      {FileFormat::OXAWEB, "Parsing of OXAWEB files is not supported by this function."},
      {FileFormat::SHPCOLLECTION, "<reader>"},
      {FileFormat::GLTF, "Parsing of GLTF files is not supported by this function."},
      {FileFormat::KML, "Parsing of KML files is not supported by this function."},
      {FileFormat::SHPPOINTCLOUD, "<reader>"},
      {FileFormat::RESQML, "Uuid is obligatory for RESQML parser."},
      {FileFormat::GEOTIFF, "Parsing of GEOTIFF files is not supported by this function."},
      {FileFormat::TILES3D, "Parsing of TILES3D files is not supported by this function."},
      {FileFormat::NETCDF, "<reader>"},
      {FileFormat::FDSN, "<reader>"},
      {FileFormat::SAXQUAKE, "<reader>"},
      {FileFormat::GPKGPOINTCLOUD, "Parsing of GPKGPOINTCLOUD files is not supported by this function."},
      {FileFormat::GEOH5, "No object selected for parsing of Geoh5 archive."},
      {FileFormat::PICKED_SEGY_HORIZONS, "<reader>"},
      {FileFormat::SURPAC, "<reader>"},
      {FileFormat::COMPOSITE_PROFILE_PARSER, "No model name set"},
      {FileFormat::VTK, "<reader>"},
  };
  // Counts the numbers from 0 to 63 that name a format, so that a new format without a row fails
  // the check below. Only the counts are compared: each format must stand in the table exactly
  // once, and a number of 64 or more would lie outside the probed range.
  std::size_t numbers = 0;
  for (std::uint32_t n = 0; n < 64; ++n)
    if (parsers::file_format_from_number(n)) ++numbers;
  EXPECT_EQ(cases.size(), numbers) << "a format number without a case";
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(construct_reader(c.format, {}, ZAxisKind::Spatial, ParserTable::standard())), c.text)
        << parsers::file_format_name(c.format);
    // The two other entry points get the same format and options. They are compared with each
    // other and not with the row's text, since construct_reader has already been held against it.
    auto upload = construct_parser(c.format, {}, ZAxisKind::Spatial);
    auto buffered = construct_buffered_parser(c.format, {}, ZAxisKind::Spatial);
    // This must be an ASSERT: the next step reads error() from both results, which is only valid
    // when both have failed.
    ASSERT_EQ(upload.has_value(), buffered.has_value());
    if (!upload) {
      EXPECT_EQ(upload.error().message(), buffered.error().message());
    }
  }
}

// The SFS readers take the property requests and nothing else.
TEST(ParserFactory, SfsReaderRecords) {
  FileParsingOptions o;
  // An Int request is widened on its way into the reader: the record below holds Int64 under the
  // same name "a".
  o.crossparse_properties = {{parsers::PropertyDataType::Int, "a"}};
  auto plain = construct_reader(FileFormat::SFS, o, ZAxisKind::Spatial, ParserTable::standard());
  auto plus = construct_reader(FileFormat::SFSPLUS, o, ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(plain && plus);
  // A dynamic_cast on a pointer gives null for a wrong type, so these casts check the concrete
  // class behind the SinkReader interface. The raw pointers only borrow: plain and plus own the
  // readers and must outlive them.
  const auto* s = dynamic_cast<const parsers::sfs::SfsParser*>(plain->get());
  const auto* p = dynamic_cast<const parsers::sfs::SfsPlusParser*>(plus->get());
  ASSERT_TRUE(s && p);
  ASSERT_EQ(s->crossparse_properties.size(), 1u);
  EXPECT_EQ(s->crossparse_properties[0].prop_name_in_file, "a");
  EXPECT_EQ(s->crossparse_properties[0].requested_type, parsers::ParsedPropertyType::Int64);
  // Both readers were built from the same options, so comparing the whole lists carries the checks
  // made on s over to the plus reader.
  EXPECT_EQ(p->crossparse_properties, s->crossparse_properties);
}

// The event list readers take nothing from the options.
TEST(ParserFactory, EventListReaders) {
  FileParsingOptions o;
  // The model name is set so that the options are not empty; construction has to succeed with it,
  // and only the type of the reader is looked at afterwards.
  o.model_name = "ignored";
  auto fdsn = construct_reader(FileFormat::FDSN, o, ZAxisKind::Temporal, ParserTable::standard());
  auto quakes = construct_reader(FileFormat::SAXQUAKE, o, ZAxisKind::Temporal, ParserTable::standard());
  ASSERT_TRUE(fdsn && quakes);
  EXPECT_TRUE(dynamic_cast<const parsers::fdsn::FdsnParser*>(fdsn->get()));
  EXPECT_TRUE(dynamic_cast<const parsers::sax_quake::SaxQuakeParser*>(quakes->get()));
}

// The Isatis reader takes the property requests; the Surpac reader nothing.
TEST(ParserFactory, IsatisAndSurpacReaderRecords) {
  FileParsingOptions o;
  // Float64 keeps its type on the way into the record, unlike the Int request of the SFS test,
  // which becomes Int64.
  o.crossparse_properties = {{parsers::PropertyDataType::Float64, "porosity"}};
  auto isatis = construct_reader(FileFormat::ISATIS, o, ZAxisKind::Spatial, ParserTable::standard());
  auto surpac = construct_reader(FileFormat::SURPAC, o, ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(isatis && surpac);
  const auto* i = dynamic_cast<const parsers::isatis::IsatisParser*>(isatis->get());
  ASSERT_TRUE(i);
  ASSERT_EQ(i->crossparse_properties.size(), 1u);
  EXPECT_EQ(i->crossparse_properties[0].prop_name_in_file, "porosity");
  EXPECT_EQ(i->crossparse_properties[0].requested_type, parsers::ParsedPropertyType::Float64);
  EXPECT_TRUE(dynamic_cast<const parsers::surpac::SurpacParser*>(surpac->get()));
}

// The SEG-Y records carry the settings made from the options.
TEST(ParserFactory, SegyReaderRecords) {
  namespace sg = parsers::segy;
  FileParsingOptions o;
  o.segy_settings = parsers::SegyImportSettings{};
  o.segy_settings->step_by = 3;
  // The expected value comes from the same conversion that is open to callers, with the same
  // options and z axis. Comparing against it shows that the three SEG-Y readers carry the
  // converted settings whole, without listing each field here.
  const auto expected = segy_parser_from_options(o, ZAxisKind::Temporal);
  ASSERT_TRUE(expected);
  auto grid = construct_reader(FileFormat::SEGY, o, ZAxisKind::Temporal, ParserTable::standard());
  auto points = construct_reader(FileFormat::SEGYPOINT, o, ZAxisKind::Temporal, ParserTable::standard());
  auto line = construct_reader(FileFormat::SEGYLINE, o, ZAxisKind::Temporal, ParserTable::standard());
  auto picks = construct_reader(FileFormat::PICKED_SEGY_HORIZONS, o, ZAxisKind::Temporal, ParserTable::standard());
  ASSERT_TRUE(grid && points && line && picks);
  const auto* g = dynamic_cast<const sg::SEGYParser*>(grid->get());
  const auto* p = dynamic_cast<const sg::SEGYPointParser*>(points->get());
  const auto* l = dynamic_cast<const sg::SEGYLineParser*>(line->get());
  ASSERT_TRUE(g && p && l);
  EXPECT_EQ(g->segy_settings, *expected);
  EXPECT_EQ(p->segy_settings, *expected);
  EXPECT_EQ(l->segy_settings, *expected);
  // A literal anchors the comparison above: if the conversion dropped step_by, both sides would
  // still be equal, but this line would fail.
  EXPECT_EQ(g->segy_settings.general_segy_settings.step_by, 3u);
  // For the picked horizons only the type of the reader is checked, not the settings it holds.
  EXPECT_TRUE(dynamic_cast<const parsers::picked_segy_horizons::PickedSegyHorizonsParser*>(picks->get()));
}

// The records of the GDAL-based readers.
TEST(ParserFactory, GdalReaderRecords) {
  namespace gb = parsers::gdal_based;
  FileParsingOptions o;
  o.model_name = "feature";
  o.model_name_attribute = "NAME";
  // Three requests of different types show that number and order survive: "a" is looked up at
  // index 0 and "c" at index 2 of the reader's list.
  o.crossparse_properties = {{parsers::PropertyDataType::Float64, "a"}, {parsers::PropertyDataType::Int, "b"},
                             {parsers::PropertyDataType::String, "c"}};
  auto shp = construct_reader(FileFormat::SHP, o, ZAxisKind::Spatial, ParserTable::standard());
  auto gpkg = construct_reader(FileFormat::GPKG, o, ZAxisKind::Spatial, ParserTable::standard());
  auto cloud = construct_reader(FileFormat::SHPPOINTCLOUD, o, ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(shp && gpkg && cloud);
  const auto* s = dynamic_cast<const gb::ShapefileParser*>(shp->get());
  const auto* g = dynamic_cast<const gb::GeopackageParser*>(gpkg->get());
  const auto* c = dynamic_cast<const gb::MergeShapefileParser*>(cloud->get());
  ASSERT_TRUE(s && g && c);
  // Tuples compare three fields in one check. The geometry type has to be Undefined, as these
  // options ask for no particular one.
  EXPECT_EQ(std::tuple(s->model_name, s->model_name_attribute, s->geometry_type),
            std::tuple(o.model_name, o.model_name_attribute, parsers::GeometryType::Undefined));
  EXPECT_EQ(std::tuple(g->model_name, g->model_name_attribute, g->geometry_type),
            std::tuple(o.model_name, o.model_name_attribute, parsers::GeometryType::Undefined));
  EXPECT_EQ(c->model_name, o.model_name);
  ASSERT_EQ(c->crossparse_properties.size(), 3u);
  // The request gains a date pattern that the options never mention, and it does so even for a
  // Float64 property. A change of that default pattern shows up here.
  EXPECT_EQ(c->crossparse_properties[0], (parsers::CrossParseRequest{"a", "%d.%m.%Y %H:%M:%S", parsers::ParsedPropertyType::Float64}));
  EXPECT_EQ(c->crossparse_properties[2].prop_name_in_file, "c");
  // Without requests the reader is still built, and its list stays empty instead of being filled
  // with defaults.
  o.crossparse_properties.clear();
  auto empty = construct_reader(FileFormat::SHPPOINTCLOUD, o, ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(dynamic_cast<const gb::MergeShapefileParser*>(empty->get())->crossparse_properties.empty());
}

TEST(ParserFactory, ObjectSelectionOfResqmlAndGeoh5) {
  FileParsingOptions o;
  o.subfeature_id = "";
  // An empty id is not a UUID; geoh5 takes any text.
  EXPECT_NE(error_of(construct_reader(FileFormat::RESQML, o, ZAxisKind::Spatial, ParserTable::standard())),
            "Uuid is obligatory for RESQML parser.");
  auto geoh5 = construct_reader(FileFormat::GEOH5, o, ZAxisKind::Spatial, ParserTable::standard());
  ASSERT_TRUE(geoh5) << geoh5.error().format();
  // Both run in the confined process, which builds them from the request
  // the program's reader holds.
  const auto* geoh5_confined = dynamic_cast<const parsers::confined::ConfinedReader*>(geoh5->get());
  // The factory hands out a ConfinedReader, so a direct cast to Geoh5Parser would give null. The
  // test therefore goes in two steps: it takes the request out of the confined reader, then lets
  // build_reader make the real parser from it and inspects that one.
  ASSERT_NE(geoh5_confined, nullptr);
  auto geoh5_reader = parsers::confined::build_reader(geoh5_confined->request());
  ASSERT_TRUE(geoh5_reader);
  const auto* geoh5_parser = dynamic_cast<const parsers::geoh5::Geoh5Parser*>(geoh5_reader->get());
  ASSERT_NE(geoh5_parser, nullptr);
  EXPECT_EQ(geoh5_parser->object_path(), "");
  // Four spellings of one UUID: with hyphens, in braces, as a URN, and in upper case without
  // hyphens. All have to come out of the parser in the lower-case hyphenated form, so the spelling
  // a caller chose does not reach the comparison of ids.
  for (const char* good : {"123e4567-e89b-12d3-a456-426614174000", "{123e4567-e89b-12d3-a456-426614174000}",
                           "urn:uuid:123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000"}) {
    o.subfeature_id = good;
    auto built = construct_reader(FileFormat::RESQML, o, ZAxisKind::Spatial, ParserTable::standard());
    ASSERT_TRUE(built) << good;
    const auto* confined = dynamic_cast<const parsers::confined::ConfinedReader*>(built->get());
    ASSERT_NE(confined, nullptr) << good;
    // Rebuilding from the request also shows that the id survives the way through it: the parser
    // sees what the request carries, not the options object.
    auto reader = parsers::confined::build_reader(confined->request());
    ASSERT_TRUE(reader) << good;
    const auto* resqml = dynamic_cast<const parsers::resqml::ResqmlParser*>(reader->get());
    ASSERT_NE(resqml, nullptr) << good;
    EXPECT_EQ(resqml->subfeature_id.to_string(), "123e4567-e89b-12d3-a456-426614174000") << good;
  }
  // Each text breaks one rule: the first has 11 digits in its last group instead of 12, the second
  // an underscore in place of the last hyphen, the third the letter g, which is no hexadecimal
  // digit.
  for (const char* bad : {"123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456_426614174000",
                          "g23e4567-e89b-12d3-a456-426614174000"}) {
    o.subfeature_id = bad;
    const auto text = error_of(construct_reader(FileFormat::RESQML, o, ZAxisKind::Spatial, ParserTable::standard()));
    EXPECT_FALSE(text.empty()) << bad;
    // A malformed id must not be reported as an absent one, so the text has to differ from the
    // message for an unset id.
    EXPECT_NE(text, "Uuid is obligatory for RESQML parser.") << bad;
  }
}

TEST(ParserFactory, AnUnknownPropertyRequestFailsEveryFormat) {
  FileParsingOptions o;
  // The valid request in front shows that one Unknown entry is enough to fail the whole list.
  o.crossparse_properties = {{parsers::PropertyDataType::Int, "a"}, {parsers::PropertyDataType::Unknown, "b"}};
  // The three formats fix the order of the checks. CSV would otherwise be refused as unsupported,
  // and the profile for want of a position line, yet both report the property type: the requests
  // are converted before the format is acted on.
  for (auto format : {FileFormat::CSV, FileFormat::SHP, FileFormat::COMPOSITE_PROFILE_PARSER})
    EXPECT_EQ(error_of(construct_reader(format, o, ZAxisKind::Spatial, test::table_with_text_shapefiles())),
              "Cannot convert a unknown property data type to a parser property type");
}

TEST(ParserFactory, ObjOptionsBecomeTheReadersFields) {
  using parsers::CoordinateOrientation;
  using parsers::UpAxis;
  // Each row gives three optional options and the plain values the reader must end up with. The
  // first row leaves all unset and so pins the defaults: Z up, right-handed, no shift. The third
  // sets two of them to those same values explicitly.
  const struct {
    std::optional<UpAxis> up;
    std::optional<CoordinateOrientation> orientation;
    std::optional<geometry::Point> shift;
    UpAxis expected_up;
    CoordinateOrientation expected_orientation;
    std::array<double, 3> expected_shift;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, UpAxis::Z, CoordinateOrientation::RightHanded, {0, 0, 0}},
      {UpAxis::Y, CoordinateOrientation::LeftHanded, geometry::Point{1, 2, 3}, UpAxis::Y,
       CoordinateOrientation::LeftHanded, {1, 2, 3}},
      {UpAxis::Z, CoordinateOrientation::RightHanded, std::nullopt, UpAxis::Z, CoordinateOrientation::RightHanded,
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    FileParsingOptions o;
    o.model_name = "wall";
    o.up_axis = c.up;
    o.coordinate_orientation = c.orientation;
    // The option is a Point and the reader's field an array of three doubles; {1, 2, 3} has to
    // arrive in the order x, y, z.
    o.shift = c.shift;
    auto reader = construct_reader(FileFormat::OBJ, o, ZAxisKind::Spatial, ParserTable::standard());
    ASSERT_TRUE(reader);
    const auto* obj = dynamic_cast<const parsers::ObjParser*>(reader->get());
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->model_name, "wall");
    EXPECT_EQ(obj->up_axis, c.expected_up);
    EXPECT_EQ(obj->coordinate_orientation, c.expected_orientation);
    EXPECT_EQ(obj->shift, c.expected_shift);
  }
}

// A RESQML package with a part of a type the reader does not know, read
// through the factory and the header dispatcher (in the confined process):
// the reader's events arrive inside the import's spans, as when the reader
// runs in process.
TEST(ParserFactory, AResqmlPackageTellsItsEventsInsideTheImportsSpan) {
  namespace tracing = helper::tracing;
  namespace rq = parsers::resqml::test;
  oxa::testing::TempDir dir;
  {
    // The braces end the writer's life before anything reads m.h5. The dataset has the shape 1 by
    // 3, which is a single point at (1, 2, 3).
    rq::Hdf5Writer h5(dir.path() / "m.h5");
    h5.f64("/xyz", {1, 2, 3}, {1, 3});
  }
  // The point set is the part to be read and takes its coordinates from /xyz in the HDF5 file. The
  // trajectory consists of a citation only; it is the part of the unknown type that brings about
  // the event this test looks for.
  rq::write_epc(dir.path() / "m.epc",
                {{"obj_LocalDepth3dCrs", 1, rq::depth_crs(false), {}},
                 {"obj_PointSetRepresentation", 10, rq::point_set("p", 1, rq::coordinates("/xyz")), {}},
                 {"obj_WellboreTrajectoryRepresentation", 20, rq::citation("well"), {}}});
  FileParsingOptions o;
  // Selects the part numbered 10 above, the point set; the unknown part is reported although it
  // was not asked for.
  o.subfeature_id = rq::uuid(10);
  // The parts of an event that must agree between runs. Fields are kept as a count only, so their
  // values are not compared. The defaulted operator== is what lets whole vectors of Seen go into
  // EXPECT_EQ.
  struct Seen {
    std::string target;
    std::string message;
    std::vector<std::string> spans;
    std::size_t fields;
    bool operator==(const Seen&) const = default;
  };
  // Runs an action under a capture and returns its Info events. The capture lives only as long as
  // this call, so the action must finish its work before it returns; that is why the callers
  // wait() on parse_file. An ASSERT that fails inside an action leaves only that lambda, and the
  // comparison after it still runs.
  auto told = [&](const std::function<void()>& run) {
    tracing::ScopedCapture capture(*tracing::Filter::parse("oxa_parsers::resqml=info"));
    run();
    std::vector<Seen> out;
    // Keeps the events of exactly level Info, whatever else the filter lets through.
    for (const auto& e : capture.events())
      if (e.level == tracing::Level::Info) out.push_back({e.target, e.message, e.spans, e.fields.size()});
    return out;
  };
  // The one event each file import must give: two spans, parse_file before from_epc, and two
  // fields.
  const Seen unknown{"oxa_parsers::resqml", "Unknown RESQML TYPE", {"parse_file", "from_epc"}, 2};
  const auto in_process = told([&] {
    auto reader = parsers::resqml::ResqmlParser::from_options(o);
    ASSERT_TRUE(reader);
    // Binding to the interface makes the direct run call parse_file the way the factory's parser
    // is called below, so the two runs differ in where the reader works and not in how it is
    // started.
    const parsers::BufferedParser& form = *reader;
    EXPECT_TRUE(form.parse_file(dir.path(), "m.epc").wait());
  });
  EXPECT_EQ(in_process, std::vector<Seen>{unknown});
  const auto through_factory = told([&] {
    auto parser = construct_buffered_parser(FileFormat::RESQML, o, ZAxisKind::Spatial);
    ASSERT_TRUE(parser) << parser.error().format();
    // Guards the meaning of the comparison: if the factory handed out an in-process reader, the
    // events would match without having crossed a process boundary.
    ASSERT_NE(dynamic_cast<const parsers::confined::ConfinedReader*>(parser->get()), nullptr);
    auto parsed = (*parser)->parse_file(dir.path(), "m.epc").wait();
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().format());
  });
  EXPECT_EQ(through_factory, in_process);
  const auto header = told([&] {
    auto listed = parse_file_header(FileFormat::RESQML, std::nullopt, dir.path(), "m.epc");
    ASSERT_TRUE(listed) << listed.error().format();
    // Of the three parts in the package only one is listed in the header.
    EXPECT_EQ(listed->size(), 1u);
  });
  // The same event appears when only the header is read, but its first span is now parse_header.
  // The span list thus tells which operation met the unknown part.
  EXPECT_EQ(header, (std::vector<Seen>{{"oxa_parsers::resqml", "Unknown RESQML TYPE", {"parse_header", "from_epc"}, 2}}));
}

TEST(ParserFactory, TheConstructionIsTraced) {
  // The capture has to exist before the construction, as the event is told during that call. It
  // has no filter, so the count of one below also says that nothing else is told on the way.
  helper::tracing::ScopedCapture capture;
  FileParsingOptions o;
  o.model_name = "m";
  (void)construct_reader(FileFormat::OBJ, o, ZAxisKind::Spatial, ParserTable::standard());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Construct parser");
  EXPECT_EQ(events[0].target, "oxa3_api::feature_api::boxed_parser_helper");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].value, "OBJ");
  // The second field is the debug text of the options, so it is compared with a fresh rendering of
  // the same object and not with a literal. This works only while o is unchanged, hence the SEG-Y
  // settings are added afterwards.
  EXPECT_EQ(events[0].fields[1].value, parsers::debug(o));
  // The SEG-Y settings are listed field by field.
  o.segy_settings = parsers::SegyImportSettings{};
  o.segy_settings->inline_no_bidx = 12;
  o.segy_settings->override_coordinate_format = parsers::SampleFormatCode::Float32;
  // The options are rendered directly here, without another construction. Set values appear as
  // Some(...) and unset ones as None, and the searches cover the names and order of the fields
  // within each quoted stretch.
  const std::string listing = parsers::debug(o);
  EXPECT_NE(listing.find("segy_settings: Some(SegyImportSettings { dimensionality: ThreeD, override_default_ztime_unit: "
                         "None, navigation_file: None, order_trace_by: Default, override_to_le: None, "
                         "override_trace_format: None, override_coordinate_format: Some(Float32),"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("inline_no_bidx: Some(12), crossline_no_bidx: None"), std::string::npos) << listing;
}

// Builds one entry of a composite profile. The file name doubles as the model name, which lets a
// test tell from the recorded options which entry a reader was built from.
ProfileParserSetting setting(std::string kind, std::string file, FileFormat format = FileFormat::SHP) {
  ProfileParserSetting s;
  s.subfeature_kind = std::move(kind);
  s.file_name = std::move(file);
  s.parser = format;
  // Reads the stored name and not the parameter, which has been moved from two lines of
  // assignments earlier.
  s.parser_settings.model_name = s.file_name;
  return s;
}

// Throws instead of using ASSERT, because ASSERT needs a function that returns void; GoogleTest
// reports the exception as a failure of the calling test. The reference points into the reader and
// is valid only while its owner lives.
const ProfileParser& as_profile(const std::unique_ptr<parsers::SinkReader>& reader) {
  const auto* p = dynamic_cast<const ProfileParser*>(reader.get());
  if (!p) throw std::runtime_error("not a profile parser");
  return *p;
}

TEST(CompositeProfile, DefaultsAndThePositionLineKind) {
  FileParsingOptions o;
  o.model_name = "P1";
  // With no entries the search for the position line fails, and the message names the kind that
  // was looked for. As the options set no kind, this pins the default `Position Line`.
  EXPECT_EQ(error_of(construct_reader(FileFormat::COMPOSITE_PROFILE_PARSER, o, ZAxisKind::Spatial,
                                      test::table_with_text_shapefiles())),
            "No parser setup for the position line kind `Position Line` found");

  o.geological_profile_subparser_settings = {setting("Position Line", "line.shp")};
  auto reader = construct_reader(FileFormat::COMPOSITE_PROFILE_PARSER, o, ZAxisKind::Spatial,
                                 test::table_with_text_shapefiles());
  ASSERT_TRUE(reader) << reader.error().message();
  const auto& p = as_profile(*reader);
  // The options set neither gating, exaggeration nor index, so these three checks pin the
  // defaults: a margin of 0.05, a factor of 1.0 and the first line.
  EXPECT_EQ(p.gating, ProfileGating::scale_with_margin(0.05));
  EXPECT_EQ(p.exaggeration, 1.0);
  EXPECT_EQ(p.position_line_idx, 0u);
  EXPECT_EQ(p.model_name, "P1");
  // The single entry serves as the position line and is not a part as well.
  EXPECT_TRUE(p.sub_parsers.empty());

  // The same options are used again with the position line entry still in place; only the three
  // values under test are added, and each must replace its default.
  o.geological_profile_gating = ProfileGating::cutoff();
  o.geological_profile_exaggeration = 2.5;
  o.geological_profile_position_line_idx = 3;
  auto set = construct_reader(FileFormat::COMPOSITE_PROFILE_PARSER, o, ZAxisKind::Temporal,
                              test::table_with_text_shapefiles());
  ASSERT_TRUE(set);
  EXPECT_EQ(as_profile(*set).gating, ProfileGating::cutoff());
  EXPECT_EQ(as_profile(*set).exaggeration, 2.5);
  EXPECT_EQ(as_profile(*set).position_line_idx, 3u);
}

TEST(CompositeProfile, EveryEntryOfThePositionLineKindIsLeftOutOfThePartList) {
  // Shared with the table, so the list of readers built can still be looked at after the factory
  // call has returned.
  auto built = std::make_shared<test::BuiltReaders>();
  FileParsingOptions o;
  o.model_name = "P1";
  // Replaces the default kind. None of the entries is of the kind `Position Line`, so the
  // construction succeeds only if this option is used for the search.
  o.geological_profile_position_line_subfeature_kind = "Line";
  // Two entries of the position line kind stand among the parts, one of them between A and B, so
  // leaving out just the first would give three parts instead of two.
  o.geological_profile_subparser_settings = {setting("Line", "first.shp"), setting("A", "a.shp"),
                                             setting("Line", "second.shp"), setting("B", "b.shp")};
  auto reader = construct_reader(FileFormat::COMPOSITE_PROFILE_PARSER, o, ZAxisKind::Spatial,
                                 test::table_with_text_shapefiles(built));
  ASSERT_TRUE(reader) << reader.error().message();
  const auto& p = as_profile(*reader);
  ASSERT_EQ(p.sub_parsers.size(), 2u);
  EXPECT_EQ(p.sub_parsers[0].subfeature_kind, "A");
  EXPECT_EQ(p.sub_parsers[1].subfeature_kind, "B");
  EXPECT_EQ(p.sub_parsers[1].file_name, "b.shp");
  // The position-line reader first, built from the first entry of its kind.
  ASSERT_EQ(built->calls.size(), 3u);
  EXPECT_EQ(built->calls[0].second.model_name, "first.shp");
  EXPECT_EQ(built->calls[1].second.model_name, "a.shp");
  EXPECT_EQ(built->calls[2].second.model_name, "b.shp");
}

TEST(CompositeProfile, ANestedFailureEndsTheWholeConstruction) {
  FileParsingOptions o;
  o.model_name = "P1";
  o.geological_profile_subparser_settings = {setting("Position Line", "line.shp"), setting("A", "a.geoh5", FileFormat::GEOH5)};
  // States the cause of the failure openly: without an object id the geoh5 entry cannot be built.
  // The position line entry is valid, so the error comes from the part and reaches the caller with
  // its text unchanged.
  o.geological_profile_subparser_settings[1].parser_settings.subfeature_id.reset();
  EXPECT_EQ(error_of(construct_reader(FileFormat::COMPOSITE_PROFILE_PARSER, o, ZAxisKind::Spatial,
                                      test::table_with_text_shapefiles())),
            "No object selected for parsing of Geoh5 archive.");
  // A profile inside a profile is built by the same steps.
  o.geological_profile_subparser_settings[1] = setting("A", "inner", FileFormat::COMPOSITE_PROFILE_PARSER);
  // The inner profile has options of its own and needs its own position line entry there; without
  // it, it would be refused like the empty profile in the test of the defaults.
  o.geological_profile_subparser_settings[1].parser_settings.geological_profile_subparser_settings = {
      setting("Position Line", "inner-line.shp")};
  auto nested = construct_reader(FileFormat::COMPOSITE_PROFILE_PARSER, o, ZAxisKind::Spatial,
                                 test::table_with_text_shapefiles());
  ASSERT_TRUE(nested) << nested.error().message();
  // The inner profile was entry 1 of the options but is part 0 here, because the position line
  // entry in front of it is not in the part list.
  EXPECT_NE(dynamic_cast<const ProfileParser*>(as_profile(*nested).sub_parsers[0].parser.get()), nullptr);
}

// SEG-Y settings.

parsers::SegyImportSettings import_settings() { return parsers::SegyImportSettings{}; }

// The counterpart of error_of for the SEG-Y checks: "<ok>" marks settings that pass, and anything
// else is the text of the refusal.
std::string settings_error(const parsers::SegyImportSettings& s) {
  auto r = validate_segy_settings(s);
  return r ? std::string("<ok>") : r.error().message();
}

TEST(SegySettings, DefaultsWithoutSettings) {
  auto s = segy_parser_from_options({}, ZAxisKind::Temporal);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->z_axis_type, ZAxisKind::Temporal);
  EXPECT_EQ(s->dimensionality, parsers::Dimensionality::ThreeD);
  EXPECT_FALSE(s->custom_depth_unit.temporal);
  EXPECT_TRUE(std::holds_alternative<parsers::NavigationLine::None>(s->navigation_line.value));
  const auto& g = s->general_segy_settings;
  // These are offsets counted from 0, while the SEG-Y standard counts header bytes from 1: the
  // inline number at byte 189 has the offset 188, and the x coordinate at byte 181 the offset 180.
  EXPECT_EQ(std::tuple(g.inline_no_bidx, g.crossline_no_bidx, g.x_ensemble_bidx, g.y_ensemble_bidx, g.step_by),
            std::tuple(188u, 192u, 180u, 184u, 1u));
  EXPECT_EQ(g, parsers::SegySettings{});
  // Given settings keep their own dimensionality, time unit and navigation file.
  FileParsingOptions o;
  o.segy_settings = import_settings();
  o.segy_settings->dimensionality = parsers::Dimensionality::TwoD;
  // The override arrives as the temporal unit even though the z axis given to the call is spatial.
  o.segy_settings->override_default_ztime_unit = 0.001;
  // The path is only stored here, as Unparsed. Reading the file is a separate step, done by
  // navigation_line_from_file, so this test needs no such file.
  o.segy_settings->navigation_file = "/nav/line.shp";
  auto given = segy_parser_from_options(o, ZAxisKind::Spatial);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->dimensionality, parsers::Dimensionality::TwoD);
  EXPECT_EQ(given->custom_depth_unit.temporal, 0.001);
  EXPECT_EQ(given->navigation_line.value, (decltype(given->navigation_line.value){parsers::NavigationLine::Unparsed{"/nav/line.shp"}}));
}

TEST(SegySettings, CoordinateScaling) {
  struct Case {
    double value;
    std::optional<std::int16_t> stored;
    std::string error;
  };
  // The fraction is cut off towards zero before the range of a 16-bit integer is applied: 32767.9
  // becomes 32767 and passes, -1.5 becomes -1, while 32768 is one too many. NaN and infinity have
  // no integer value and are refused with their own spelling in the message.
  const std::vector<Case> cases = {
      {-32768.9, -32768, ""},
      {32767.9, 32767, ""},
      {-1.5, -1, ""},
      {32768, std::nullopt, "Bit conversion failed: 32768 is outside of the scaling range."},
      {-32769, std::nullopt, "Bit conversion failed: -32769 is outside of the scaling range."},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt, "Bit conversion failed: NaN is outside of the scaling range."},
      {std::numeric_limits<double>::infinity(), std::nullopt, "Bit conversion failed: inf is outside of the scaling range."},
  };
  for (const auto& c : cases) {
    auto s = import_settings();
    s.override_coordinate_scaling = c.value;
    auto r = validate_segy_settings(s);
    // The optional decides which outcome a row expects: a value means the settings pass and hold
    // it, nullopt means a refusal with the row's text.
    if (c.stored) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(r->override_coordinate_scaling, c.stored);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SegySettings, CoordinateFormatsAndBytePositions) {
  using parsers::SampleFormatCode;
  // The four formats that are accepted for coordinates. Each starts from fresh settings, so no
  // earlier override carries over.
  for (auto f : {SampleFormatCode::IbmFloat32, SampleFormatCode::Int32, SampleFormatCode::Float32, SampleFormatCode::UInt32}) {
    auto s = import_settings();
    s.override_coordinate_format = f;
    EXPECT_EQ(settings_error(s), "<ok>");
  }
  auto s = import_settings();
  s.override_coordinate_format = SampleFormatCode::Int16;
  EXPECT_EQ(settings_error(s), "Bit conversion failed: Coordinate format must be 4-byte. Int16 is not");
  // FixPoint32 is refused with the same wording as the two-byte Int16; only the name of the format
  // in the message differs.
  s.override_coordinate_format = SampleFormatCode::FixPoint32;
  EXPECT_EQ(settings_error(s), "Bit conversion failed: Coordinate format must be 4-byte. FixPoint32 is not");

  s = import_settings();
  // 236 is the highest offset allowed: a SEG-Y trace header has 240 bytes, and a four-byte value
  // at 236 fills the last ones, 236 to 239. At 237 it would run past the end. The crossline offset
  // of 0 tests the lower end, and y is left unset to show that it keeps its default of 184.
  s.inline_no_bidx = 236;
  s.crossline_no_bidx = 0;
  s.x_ensemble_bidx = 20;
  auto r = validate_segy_settings(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::tuple(r->inline_no_bidx, r->crossline_no_bidx, r->x_ensemble_bidx, r->y_ensemble_bidx),
            std::tuple(236u, 0u, 20u, 184u));
  // Pointers to members let one loop try each of the four fields. The settings are made anew each
  // time, so exactly one field is out of range and a check left out for any of them would show.
  for (auto field : {&parsers::SegyImportSettings::inline_no_bidx, &parsers::SegyImportSettings::crossline_no_bidx,
                     &parsers::SegyImportSettings::x_ensemble_bidx, &parsers::SegyImportSettings::y_ensemble_bidx}) {
    auto bad = import_settings();
    bad.*field = 237;
    EXPECT_EQ(settings_error(bad), "Error in settings: Maximum permitted index value for trace header");
  }
}

TEST(SegySettings, CustomDimensionsSetTheIndexRanges) {
  auto s = import_settings();
  // Both ranges are given along with a custom x size to show which one wins. The x size of 10
  // replaces the crossline range 5 to 50 by 0 to 9; the inline range stays at 1 to 2, since no y
  // size is set yet.
  s.crossline_min_max = std::pair(5, 50);
  s.inline_min_max = std::pair(1, 2);
  s.override_dim_x = 10;
  s.override_dim_z = 7;
  auto r = validate_segy_settings(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->crossline_min_max, std::pair(0, 9));
  EXPECT_EQ(r->inline_min_max, std::pair(1, 2));
  EXPECT_EQ(r->override_dim_z, 7);
  // Zero passes the check and gives the range 0 to -1, which holds no index. The y size of 3 now
  // replaces the inline range by 0 to 2.
  s.override_dim_x = 0;
  s.override_dim_y = 3;
  r = validate_segy_settings(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->crossline_min_max, std::pair(0, -1));
  EXPECT_EQ(r->inline_min_max, std::pair(0, 2));

  for (char axis : {'x', 'y', 'z'}) {
    // The conditional below picks one of three fields of the same type, so its result can be
    // assigned to. Only that axis becomes negative, and the message has to name it.
    auto bad = import_settings();
    (axis == 'x' ? bad.override_dim_x : axis == 'y' ? bad.override_dim_y : bad.override_dim_z) = -1;
    EXPECT_EQ(settings_error(bad),
              fmt::format("Error in settings: Custom {}-dimension passed to `SegySettings` must be positive.", axis));
  }
  // The scaling is checked first.
  auto both = import_settings();
  // Either setting would be refused on its own, so the message that comes back tells which check
  // ran first.
  both.override_dim_x = -1;
  both.override_coordinate_scaling = 40000;
  EXPECT_EQ(settings_error(both), "Bit conversion failed: 40000 is outside of the scaling range.");
}

TEST(SegySettings, InvalidSettingsEndTheFactoryCall) {
  FileParsingOptions o;
  o.segy_settings = import_settings();
  // A valid step stands beside the negative y size: one bad value is enough to stop all three
  // SEG-Y formats, and the error text arrives as the validation wrote it.
  o.segy_settings->step_by = 2;
  o.segy_settings->override_dim_y = -4;
  for (auto f : {FileFormat::SEGY, FileFormat::SEGYPOINT, FileFormat::SEGYLINE})
    EXPECT_EQ(error_of(construct_reader(f, o, ZAxisKind::Spatial, ParserTable::standard())),
              "Error in settings: Custom y-dimension passed to `SegySettings` must be positive.");
}

// Navigation lines.

class NavigationLine : public ::testing::Test {
 protected:
  // Settings as they are before the navigation file has been read: the line holds nothing but the
  // path.
  parsers::ExtendedSegySettings unparsed(const std::string& path) {
    parsers::ExtendedSegySettings s;
    s.navigation_line.value = parsers::NavigationLine::Unparsed{path};
    return s;
  }
  // Hides the free error_of within the fixture's tests. The settings come in by reference and not
  // const, because a successful call replaces the Unparsed path in them by the Parsed points,
  // which the tests then read from the same object.
  std::string error_of(parsers::ExtendedSegySettings& s) {
    auto r = navigation_line_from_file(s, table_);
    return r ? std::string("<ok>") : r.error().message();
  }
  // GoogleTest makes a new fixture object for each test, so each starts with a directory of its
  // own and no navigation file left by another test.
  oxa::testing::TempDir dir_;
  ParserTable table_ = test::table_with_text_shapefiles();
};

TEST_F(NavigationLine, AShapefileOfTwoPiecesGivesOneList) {
  // With the table of this fixture a shapefile is plain text: one point a line, and a blank line
  // between pieces. The two pieces are joined in file order into a single list of four points,
  // without any mark where the first ends.
  test::write_text(dir_.path() / "nav.shp", "0 0 0\n1 0 0\n\n5 5 0\n6 5 0\n");
  auto s = unparsed((dir_.path() / "nav.shp").string());
  ASSERT_EQ(error_of(s), "<ok>");
  const auto* parsed = std::get_if<parsers::NavigationLine::Parsed>(&s.navigation_line.value);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->points, (std::vector<geometry::Point>{{0, 0, 0}, {1, 0, 0}, {5, 5, 0}, {6, 5, 0}}));
  // Parsed settings are left as they are.
  EXPECT_EQ(error_of(s), "<ok>");
  // The second call must neither read the file again into the same list nor empty it; four points,
  // not eight, show that.
  EXPECT_EQ(std::get<parsers::NavigationLine::Parsed>(s.navigation_line.value).points.size(), 4u);
}

TEST_F(NavigationLine, AShapefilePolylineOfTwoPieces) {
  namespace gt = helper::gdal::testing;
  // A real shapefile this time, written through GDAL with two parts in one feature.
  gt::write_shapefile(dir_.path() / "nav.shp",
                      gt::LayerSpec{"nav", wkbMultiLineString, std::nullopt, std::nullopt, {{"NAME", OFTString}},
                                    {{"MULTILINESTRING ((0 0,1 0,2 1),(10 10,11 10))", {std::string("n")}}}});
  auto s = unparsed((dir_.path() / "nav.shp").string());
  auto read = navigation_line_from_file(s);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::get<parsers::NavigationLine::Parsed>(s.navigation_line.value).points,
            (std::vector<geometry::Point>{{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {10, 10, 0}, {11, 10, 0}}));
}

// The GOCAD reader's record carries the options and the feature class's z axis.
TEST(ParserFactory, GocadReaderRecord) {
  FileParsingOptions o;
  o.read_offset_start = 10;
  o.read_offset_end = 99;
  o.crossparse_properties = {{parsers::PropertyDataType::Float32, "a"}};
  auto r = construct_reader(FileFormat::GOCAD, o, ZAxisKind::Temporal, ParserTable::standard());
  ASSERT_TRUE(r) << r.error().message();
  const auto* g = dynamic_cast<const parsers::gocad::GocadParser*>(r->get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->read_offset_start, 10u);
  EXPECT_EQ(g->read_offset_end, 99u);
  // The z axis is no option: it comes from the argument of the factory call, while the offsets and
  // the property request come from the options.
  EXPECT_EQ(g->temporal_z_axis, ZAxisKind::Temporal);
  ASSERT_EQ(g->crossparse_properties.size(), 1u);
  EXPECT_EQ(g->crossparse_properties[0].requested_type, parsers::ParsedPropertyType::Float32);
}

// A GOCAD navigation line is read whatever its z axis: a line in time serves
// a SEG-Y import into a depth class.
TEST_F(NavigationLine, AGocadLineInTime) {
  // The unit ms on the third axis makes this a line in time. The stream is a temporary that ends
  // with the statement, so the file is flushed and closed before the loop reads it.
  std::ofstream(dir_.path() / "nav.pl") << "GOCAD PLine 1\nHEADER {\nname:nav\n}\nAXIS_UNIT m m ms\nILINE\n"
                                           "VRTX 1 0 0 0\nVRTX 2 3 4 0\nSEG 1 2\nEND\n";
  for (ZAxisKind z : {ZAxisKind::Spatial, ZAxisKind::Temporal}) {
    auto s = unparsed((dir_.path() / "nav.pl").string());
    // Set on the settings and not in the file: both values must give the same points from the same
    // line in time.
    s.z_axis_type = z;
    ASSERT_EQ(error_of(s), "<ok>");
    EXPECT_EQ(std::get<parsers::NavigationLine::Parsed>(s.navigation_line.value).points,
              (std::vector<geometry::Point>{{0, 0, 0}, {3, 4, 0}}));
  }
}

// The X3D binary reader serves navigation files named .bin; the TIN it reads
// is no line, so it is refused as such, which shows that it was read.
TEST_F(NavigationLine, AnX3domBinaryFileIsReadAndItsTinRefused) {
  // A single triangle: three corners of three floats each, and one index for each corner.
  const float corners[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const std::uint32_t triangle[] = {0, 1, 2};
  std::ofstream(dir_.path() / "nav.coord.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(corners), sizeof corners);
  // The first attempt is made before the index file exists. It must fail, but not with the refusal
  // of the extension, which shows that .bin is accepted and the failure comes from the reading.
  auto without_indices = unparsed((dir_.path() / "nav.coord.bin").string());
  const std::string missing = error_of(without_indices);
  EXPECT_NE(missing, "<ok>");
  EXPECT_NE(missing, "Navigation file must be in the Gocad, Shapefile, X3dom or Ifc format.");
  // The index file sits beside the coordinates, with `indexes` where the other name has `coord`.
  // Only the path of the coordinate file is handed over; once this one exists, the error changes
  // to that of an unsuitable geometry.
  std::ofstream(dir_.path() / "nav.indexes.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(triangle), sizeof triangle);
  auto s = unparsed((dir_.path() / "nav.coord.bin").string());
  EXPECT_EQ(error_of(s), "Unsupported geometry selected as navigation line.");
}

TEST_F(NavigationLine, SfsLinesAndPointSets) {
  test::write_text(dir_.path() / "nav.sfs", "multilinestring z ((0 0 0, 1 0 0), (2 1 0, 3 1 0))");
  // The points of a point set are taken in file order as the line, and their z of 1 is kept.
  test::write_text(dir_.path() / "nav.sfsp", "multipoint z ((5 5 1), (6 5 1))");
  auto lines = unparsed((dir_.path() / "nav.sfs").string());
  ASSERT_EQ(error_of(lines), "<ok>");
  EXPECT_EQ(std::get<parsers::NavigationLine::Parsed>(lines.navigation_line.value).points,
            (std::vector<geometry::Point>{{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 0}}));
  auto points = unparsed((dir_.path() / "nav.sfsp").string());
  ASSERT_EQ(error_of(points), "<ok>");
  EXPECT_EQ(std::get<parsers::NavigationLine::Parsed>(points.navigation_line.value).points,
            (std::vector<geometry::Point>{{5, 5, 1}, {6, 5, 1}}));
}

TEST_F(NavigationLine, ExtensionsAndTheirRefusals) {
  const std::string refused = "Navigation file must be in the Gocad, Shapefile, X3dom or Ifc format.";
  // None of these files exists, so the refusal rests on the name alone. The comparison is
  // case-sensitive: nav.SHP is refused, while nav.shp is read in the tests above.
  for (const char* name : {"nav.SHP", "nav.ifc", "nav.obj"}) {
    auto s = unparsed((dir_.path() / name).string());
    EXPECT_EQ(error_of(s), refused) << name;
  }
  // Names without an extension get a different message, which quotes the path as it was given. A
  // leading dot as in .shp starts a file name and not an extension, and a path that ends in a
  // slash has no file name at all.
  for (const char* name : {"nav", ".shp", "folder/"}) {
    auto s = unparsed(name);
    EXPECT_EQ(error_of(s), fmt::format("File format for navigation line ({}) could not be determined.", name)) << name;
  }
  // A GOCAD extension reaches the GOCAD reader, which finds no file.
  auto s = unparsed((dir_.path() / "nav.ts").string());
  EXPECT_NE(error_of(s), "<ok>");
  // A missing file is the reader's own error.
  auto missing = unparsed((dir_.path() / "none.shp").string());
  EXPECT_NE(error_of(missing), "<ok>");
  // Settings without a navigation line are a success and not an error: there is nothing to read.
  parsers::ExtendedSegySettings none;
  EXPECT_EQ(error_of(none), "<ok>");
}

TEST_F(NavigationLine, OnlyPointsAndLinesServe) {
  ParserTable table = ParserTable::standard();
  // Replaces the shapefile row of a standard table by a reader that touches no file, so the test
  // decides exactly which geometry reaches the sink. The return type is spelled out because the
  // lambda returns a pointer to the derived type, which has to convert.
  table.set(FileFormat::SHP, [](ParserRequest&) -> helper::Result<std::unique_ptr<parsers::SinkReader>> {
    struct Tin final : parsers::SinkReader {
      helper::Result<void> parse(const std::filesystem::path&, const std::string&, parsers::GeometrySink& sink) const override {
        auto c = sink.start_geometry(geometry::GeometryDescription{"t", {}, {}}, {});
        if (!c) return std::unexpected(c.error());
        // The TIN is only created and gets no data. The kind of geometry is therefore enough for
        // the refusal.
        auto w = (*c)->create_tin({}, std::nullopt);
        if (!w) return std::unexpected(w.error());
        return {};
      }
    };
    return std::make_unique<Tin>();
  });
  // The stub ignores the path; only the extension matters, as it leads to the replaced row.
  auto s = unparsed("/any/nav.shp");
  auto r = navigation_line_from_file(s, table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Unsupported geometry selected as navigation line.");

  table.set(FileFormat::SHP, [](ParserRequest&) -> helper::Result<std::unique_ptr<parsers::SinkReader>> {
    // Starts a geometry but creates neither points nor lines in it, and still reports success. The
    // error expected below therefore comes from navigation_line_from_file and not from the reader.
    struct Empty final : parsers::SinkReader {
      helper::Result<void> parse(const std::filesystem::path&, const std::string&, parsers::GeometrySink& sink) const override {
        auto c = sink.start_geometry(geometry::GeometryDescription{"e", {}, {}}, {});
        if (!c) return std::unexpected(c.error());
        return {};
      }
    };
    return std::make_unique<Empty>();
  });
  // The same settings are used again: the failed call left the path Unparsed, or this one would
  // return success without asking the new reader.
  r = navigation_line_from_file(s, table);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Empty geometry selected for navigation line.");
}

}  // namespace
}  // namespace oxa::api
