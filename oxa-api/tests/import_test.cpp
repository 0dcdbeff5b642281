// The import of one file as one feature against the OXA test server: profiles
// whose position line and parts are read by a hand-written reader in place of
// the shapefile reader, and the attribute mapping of a feature class.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "oxa/api/feature_api/attribute_mapping.hpp"
#include "oxa/api/feature_api/import.hpp"
#include "oxa/api/stable_api/mod.hpp"
#include "oxa/geometry/buffered_mesh.hpp"
#include "oxa/helper/gdal/testing/fixtures.hpp"
#include "server_fixture.hpp"
#include "text_line_reader.hpp"

namespace oxa::api {
namespace {

namespace fak = geometry::feature_attribute_key;
using parsers::FileFormat;
using parsers::ProfileParserSetting;

// The mapping tests fill a class description by hand and check which attribute id each key gets.
// The import tests write a small profile survey to disk, send it with create_feature2 and read the
// result back from the store of the test server, with an in-memory reading of the same request as
// reference. They share a feature class registered during set-up, the logged-in clients and a
// parser table that swaps the shapefile reader for a text reader. Files have to be written before
// the import is called, and tests start from one valid request that they then alter.
constexpr std::int64_t kProfileClass = 1;  // the test server's "Profiles"

// Sets id and name alone; the other fields of the description stay at their protobuf defaults.
proto::FeatureAttributeDescription attribute(std::int64_t id, std::string name) {
  proto::FeatureAttributeDescription d;
  d.set_id(id);
  d.set_name(std::move(name));
  return d;
}

// Mapping of a class description, without the server.
TEST(AttributeMapping, ByFeatureTypeAndTag) {
  proto::FeatureClassDescription d;
  *d.add_feature_attribute_descriptions() = attribute(12, "m_subfeature_kind");
  *d.add_feature_attribute_descriptions() = attribute(13, "Color");
  *d.add_feature_attribute_descriptions() = attribute(14, "depth note");
  // Two subfeature kinds, so that the mapping has to repeat the kind attribute for each of them.
  d.add_subfeatures()->set_name("A");
  d.add_subfeatures()->set_name("B");
  // Belongs to kind A alone, so its attribute must appear under A and not under B.
  auto* sub = d.add_sub_feature_attribute_descriptions();
  sub->set_sub_feature_kind("A");
  *sub->add_feature_attribute_descriptions() = attribute(31, "oname");

  d.set_type(proto::Profile);
  const auto profile = attribute_mapping_of_description(d);
  // Attribute 12 appears three times: for A, for B and without a kind. "Color" is recognised as a
  // known key, while "depth note" is not and becomes a custom key under its own name. Attribute 31
  // keeps its kind A.
  const AttributeMapping expected_profile = {
      {{fak::SubfeatureKind{}, "A"}, 12}, {{fak::SubfeatureKind{}, "B"}, 12}, {{fak::SubfeatureKind{}, std::nullopt}, 12},
      {{fak::Color{}, std::nullopt}, 13}, {{fak::Custom{"depth note"}, std::nullopt}, 14}, {{fak::Oname{}, "A"}, 31}};
  EXPECT_EQ(profile, expected_profile);

  // Without a tag this type maps nothing, although the description still holds all its attributes.
  d.set_type(proto::MultiLine);
  {
    // The capture lives in its own block so that it covers just this call. The early exit is
    // expected to be silent, unlike the full mapping, which logs three events.
    helper::tracing::ScopedCapture capture;
    EXPECT_TRUE(attribute_mapping_of_description(d).empty());
    EXPECT_TRUE(capture.events().empty());
  }
  // With this tag the same description yields the subfeature attribute of A and nothing from the
  // class-wide attributes.
  d.add_tags(static_cast<proto::FeatureClassTag>(5));
  for (int type : {int(proto::MultiLine), 15, -3})  // numbers outside the protocol count as point sets
  {
    d.set_type(static_cast<proto::FeatureType>(type));
    EXPECT_EQ(attribute_mapping_of_description(d), (AttributeMapping{{{fak::Oname{}, "A"}, 31}})) << type;
  }
  // The tag goes away first, so the next expectations hold for an untagged class, which for
  // MultiLine gave an empty mapping.
  d.clear_tags();
  // The seismic types take the class-wide attributes. The kinds A and B are still in the
  // description, yet the kind attribute is mapped once, without a kind, and attribute 31 does not
  // appear.
  for (auto type : {proto::Segy2d, proto::Segy3d}) {
    d.set_type(type);
    EXPECT_EQ(attribute_mapping_of_description(d),
              (AttributeMapping{{{fak::SubfeatureKind{}, std::nullopt}, 12},
                                {{fak::Color{}, std::nullopt}, 13},
                                {{fak::Custom{"depth note"}, std::nullopt}, 14}}));
  }
}

// Pins the messages and their order. An empty profile description is enough, because the events do
// not depend on attributes being present.
TEST(AttributeMapping, TheDebugEventsOfTheFullMapping) {
  proto::FeatureClassDescription d;
  d.set_type(proto::Profile);
  // Has to exist before the call, since it records events from its construction on.
  helper::tracing::ScopedCapture capture;
  (void)attribute_mapping_of_description(d);
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"Fcd", "Attributes", "Get mapping"}));
}

// The server side of the import.
class Import : public test::ServerFixture {
 protected:
  // The base class has to run first because it provides the server. The class is in the store
  // before the clients log in and before a test can upload into it.
  void SetUp() override {
    ServerFixture::SetUp();
    // A local copy of the built-in class. The extra attribute and the new id go into the copy,
    // which is then added as a class of its own.
    auto profiles = server_->store().feature_class(kProfileClass).value();
    *profiles.add_feature_attribute_descriptions() = attribute(15, "m_subfeature_kind");
    profiles.set_id(kClass);
    server_->store().add_feature_class(profiles);
    clients_.emplace(log_in());
  }

  // A survey folder: per profile a position line 100 long and two parts.
  void write_profile(const std::string& name, double part_length = 100.0) {
    // The line runs 60 in x and 80 in y, so its length is the root of 3600 + 6400, which is 100,
    // and one unit along it moves a point by (0.6, 0.8).
    test::write_text(dir_.path() / (name + "_line.shp"), "1000 2000 0\n1060 2080 0\n");
    // In a part file the first number is the distance along the position line and the second the
    // depth. part_length sets how far the top part reaches; above 105 the import has to fail.
    test::write_text(dir_.path() / (name + "_top.shp"), fmt::format("0 -5 0\n{} -10 0\n", part_length));
    // Ends at distance 90, so this part stays on the line whatever length the top part has.
    test::write_text(dir_.path() / (name + "_base.shp"), "0 -40 0\n50 -45 0\n\n60 -50 0\n90 -60 0\n");
  }

  // A complete request that imports without errors once write_profile has run for the same name.
  // Tests change single fields of the returned copy. No commit id is set, so an import creates its
  // own commit unless the test fills one in.
  FeatureUploadRequest request(const std::string& name) const {
    FeatureUploadRequest r;
    r.base_path = dir_.path().string();
    r.file_path = name + "_line.shp";
    r.name = name;
    r.feature_class_id = kClass;
    r.srs_selection = SrsSelection{"25832", SrsKind::Epsg};
    r.srs_flag = true;
    // Ids 11 and 12 come from the built-in class and are checked in the stored header, in this
    // order.
    r.attribute_values = {{geometry::feature_attribute_value::String{name}, 11},
                          {geometry::feature_attribute_value::Float{2.0}, 12}};
    r.options.model_name = name;
    // Builds the setting of one part. File names are relative to the folder of the request, and
    // all parts are declared as SHP, so the parser table decides which reader opens them.
    auto part = [&](std::string kind, std::string file) {
      ProfileParserSetting s;
      s.subfeature_kind = std::move(kind);
      s.file_name = name + file;
      s.parser = FileFormat::SHP;
      return s;
    };
    // Has to equal the kind of one of the settings below; that setting supplies the line on which
    // the others are placed.
    r.options.geological_profile_position_line_subfeature_kind = "position_line";
    // The order matters to the tests: the position line does not become a part, so the top file is
    // part 0 and the base file part 1.
    r.options.geological_profile_subparser_settings = {part("position_line", "_line.shp"), part("section", "_top.shp"),
                                                       part("section", "_base.shp")};
    r.file_format = FileFormat::COMPOSITE_PROFILE_PARSER;
    return r;
  }

  // The same profile read into memory, to compare with what the server got.
  helper::Result<geometry::SubdividedGeometry> buffered(const FeatureUploadRequest& r) const {
    // Uses the text reader table, matching imports that are given table_.
    return buffered(r, table_);
  }
  // Reads from the test folder and ignores base_path of the request, so it suits requests that
  // leave that field as it is. An error in building the reader and an error in parsing come back
  // the same way.
  helper::Result<geometry::SubdividedGeometry> buffered(const FeatureUploadRequest& r, const ParserTable& table) const {
    auto reader = construct_buffered_parser(r.file_format, r.options, parsers::ZAxisKind::Spatial, table);
    if (!reader) return std::unexpected(reader.error());
    return (*reader)->parse_file(dir_.path(), r.file_path).wait();
  }

  // Paths in the order in which the server recorded the calls.
  std::vector<std::string> call_paths() const {
    std::vector<std::string> out;
    for (const auto& c : server_->calls()) out.push_back(c.path);
    return out;
  }

  // The id under which SetUp registers the extended copy of the profile class.
  static constexpr std::int64_t kClass = 7;
  // Reads files declared as SHP with the text reader. Tests on real shapefiles leave this table
  // out.
  ParserTable table_ = test::table_with_text_shapefiles();
  // Optional because the clients exist only after the login in SetUp.
  std::optional<ApiClients> clients_;
};

// Three profiles go into one commit and the middle one fails. The others must arrive unharmed, and
// the failure must carry the same message as the in-memory reader gives.
TEST_F(Import, ASurveyBecomesProfileFeaturesInOneCommit) {
  const std::vector<std::string> names = {"P1", "P2", "P3"};
  for (const auto& n : names) write_profile(n);
  // Overwrites the files of P2. Its top part now ends at 130, while the line of 100 tolerates at
  // most 105.
  write_profile("P2", 130.0);  // beyond the line's margin of 5 %

  auto commit = create_commit(*clients_, "survey 2026");
  ASSERT_TRUE(commit);
  std::vector<std::string> failures;
  std::vector<ImportedFeature> created;
  for (const auto& n : names) {
    auto r = request(n);
    // With an id given, the import joins this commit. The count of one commit after the loop
    // depends on it.
    r.commit_id = commit->id;
    r.user_mapping = std::vector<parsers::AttributeMap>{{"Name", 11, std::nullopt}};
    auto imported = create_feature2(*clients_, r, table_);
    if (!imported) {
      failures.push_back(n + ": " + imported.error().message());
      // The same request read without a server must fail too, and with the same text.
      auto in_memory = buffered(r);
      ASSERT_FALSE(in_memory);
      EXPECT_EQ(imported.error().message(), in_memory.error().message());
      continue;
    }
    EXPECT_FALSE(imported->texture_error);
    created.push_back(std::move(*imported));
  }
  ASSERT_EQ(created.size(), 2u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("P2: ")) << failures[0];
  EXPECT_EQ(server_->store().commits().size(), 1u) << "no commit of its own for an import given one";

  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& f = features[i];
    // P2 left no feature behind, so the two stored features are the first and the third name.
    const std::string name = i == 0 ? "P1" : "P3";
    EXPECT_EQ(created[i].feature.id, f.id);
    EXPECT_EQ(created[i].feature.name, name);
    EXPECT_EQ(f.feature_class_id, kClass);
    EXPECT_EQ(f.commit_id, commit->id);
    ASSERT_FALSE(f.geometries.empty());
    // The first geometry carries the header of the feature as a whole; the parts follow from index
    // 1.
    const auto& header = f.geometries.front().header;
    EXPECT_EQ(header.name(), name);
    EXPECT_EQ(header.feature_type(), proto::Profile);
    EXPECT_EQ(header.coordinatesystem(), 1);
    EXPECT_EQ(header.srs().params().epsg().code(), 25832u);
    EXPECT_EQ(header.srs().axis_mapping(), proto::AuthorityCompliant);
    ASSERT_EQ(header.feature_attribute_values_size(), 2);
    EXPECT_EQ(header.feature_attribute_values(0).id(), 11);
    EXPECT_EQ(header.feature_attribute_values(0).value().stringvalue(), name);
    EXPECT_EQ(header.feature_attribute_values(1).id(), 12);
    EXPECT_EQ(header.feature_attribute_values(1).value().floatvalue(), 2.0);

    // Each part placed along the position line, as the in-memory form places it.
    auto expected = buffered(request(name));
    ASSERT_TRUE(expected) << expected.error().message();
    ASSERT_EQ(f.geometries.size(), expected->parts.size() + 1);
    for (std::size_t p = 0; p < expected->parts.size(); ++p) {
      // get returns a null pointer when the part holds another kind of mesh, hence the assertion
      // before it is used.
      const auto* mesh = expected->parts[p].get<geometry::BufferedMesh<geometry::Segment>>();
      ASSERT_NE(mesh, nullptr);
      const auto& stored = f.geometries[p + 1];
      // Vertices may be spread over several stream items, so they are joined in stored order
      // before the comparison.
      std::vector<geometry::Point> vertices;
      for (const auto& item : stored.items)
        if (item.has_vertices())
          for (const auto& v : item.vertices().vertices()) vertices.push_back({v.x(), v.y(), v.z()});
      // Compared without a tolerance: both forms have to place the points with the same result to
      // the last bit.
      EXPECT_EQ(vertices, mesh->vertices.vec()) << name << " part " << p;
      // The top part starts where the line starts, at its own depth.
      if (p == 0) {
        // Distance 0 and depth -5 give the start of the line, (1000, 2000), with z = -5.
        EXPECT_EQ(vertices.at(0), (geometry::Point{1000, 2000, -5}));
      }
      EXPECT_EQ(stored.primitive_count, mesh->primitives.vec().size());
    }
  }
}

// Shapefiles written by GDAL and read by the shapefile reader.
TEST_F(Import, AGdalWrittenSurveyImportsAsProfilesInOneCommit) {
  namespace gt = helper::gdal::testing;
  // Describes a line layer with one text field and one feature, whose NAME is the layer name. The
  // position line and both parts are written with it.
  auto line_layer = [](const std::string& name, const std::string& wkt) {
    return gt::LayerSpec{name, wkbLineString, 25832, std::nullopt, {{"NAME", OFTString}}, {{wkt, {name}}}};
  };
  // The length of the top part along a line of 100. With a limit of 105, S1 and S3 pass and S2
  // fails.
  const std::vector<std::pair<std::string, double>> survey = {{"S1", 100}, {"S2", 130}, {"S3", 95}};
  for (const auto& [name, length] : survey) {
    gt::write_shapefile(dir_.path() / (name + "_line.shp"), line_layer(name + "_line", "LINESTRING (1000 2000,1060 2080)"));
    gt::write_shapefile(dir_.path() / (name + "_top.shp"),
                        line_layer(name + "_top", fmt::format("LINESTRING (0 -5,{} -10)", length)));
    gt::write_shapefile(dir_.path() / (name + "_base.shp"),
                        line_layer(name + "_base", "LINESTRING (0 -40,50 -45,90 -60)"));
  }
  auto commit = create_commit(*clients_, "GDAL survey");
  ASSERT_TRUE(commit);
  std::vector<std::string> created, failed;
  for (const auto& [name, length] : survey) {
    auto r = request(name);
    r.commit_id = commit->id;
    // No table is passed, so the default readers open the files, unlike in the tests that hand
    // over table_.
    auto imported = create_feature2(*clients_, r);
    if (imported) created.push_back(name);
    else failed.push_back(name + ": " + imported.error().message());
  }
  EXPECT_EQ(created, (std::vector<std::string>{"S1", "S3"}));
  // 105 is the line length of 100 plus the margin of 5 %, and 130 is the distance of the last
  // point of the top part.
  EXPECT_EQ(failed, (std::vector<std::string>{
                        "S2: Point outside of tolerated line length (Max len = 105, point length = 130)"}));
  const auto features = server_->store().features();
  ASSERT_EQ(features.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& f = features[i];
    EXPECT_EQ(f.feature_class_id, kClass);
    EXPECT_EQ(f.commit_id, commit->id);
    const auto& header = f.geometries.at(0).header;
    EXPECT_EQ(header.name(), created[i]);
    EXPECT_EQ(header.feature_type(), proto::Profile);
    EXPECT_EQ(header.srs().params().epsg().code(), 25832u);
    ASSERT_EQ(header.feature_attribute_values_size(), 2);
    EXPECT_EQ(header.feature_attribute_values(0).value().stringvalue(), created[i]);

    // Takes the standard table, because the text reader behind table_ could not read the files
    // GDAL wrote.
    auto expected = buffered(request(created[i]), ParserTable::standard());
    ASSERT_TRUE(expected) << expected.error().message();
    ASSERT_EQ(f.geometries.size(), expected->parts.size() + 1);
    for (std::size_t p = 0; p < expected->parts.size(); ++p) {
      const auto* mesh = expected->parts[p].get<geometry::BufferedMesh<geometry::Segment>>();
      ASSERT_NE(mesh, nullptr);
      std::vector<geometry::Point> vertices;
      for (const auto& item : f.geometries[p + 1].items)
        if (item.has_vertices())
          for (const auto& v : item.vertices().vertices()) vertices.push_back({v.x(), v.y(), v.z()});
      EXPECT_EQ(vertices, mesh->vertices.vec()) << created[i] << " part " << p;
      // The parts' subfeature kinds reach the server.
      const auto& part_header = f.geometries[p + 1].header;
      // 15 is the id of the m_subfeature_kind attribute that SetUp added to the class.
      const bool has_kind = std::ranges::any_of(part_header.feature_attribute_values(), [](const auto& a) {
        return a.id() == 15;
      });
      EXPECT_TRUE(has_kind) << created[i] << " part " << p;
    }
    // The top part starts at the line's start, 5 below it; the base ends 90 along the line.
    const auto* top = expected->parts[0].get<geometry::BufferedMesh<geometry::Segment>>();
    EXPECT_EQ(top->vertices.vec().front(), (geometry::Point{1000, 2000, -5}));
    const auto* base = expected->parts[1].get<geometry::BufferedMesh<geometry::Segment>>();
    // Distance 90 along the direction (0.6, 0.8) gives 1000 + 54 = 1054 and, for y, 2000 + 72 =
    // 2072.
    EXPECT_NEAR(base->vertices.vec().back().x, 1054.0, 1e-9);
    EXPECT_NEAR(base->vertices.vec().back().y, 2072.0, 1e-9);
  }
}

// The id wins over the text. The text is no number on purpose: an import that tried to parse it
// would fail instead of succeeding.
TEST_F(Import, AListedSrsIsSentByItsIdInPlaceOfTheSelection) {
  write_profile("P1");
  auto r = request("P1");
  r.srs_id = 2;
  r.srs_selection.text = "not a code";  // not read
  auto imported = create_feature2(*clients_, r, table_);
  ASSERT_TRUE(imported) << imported.error().message();
  const auto features = server_->store().features();
  const auto& srs = features.at(0).geometries.at(0).header.srs();
  // Shows which alternative of the message is set: the id, not the parameters with an EPSG code.
  EXPECT_EQ(srs.param_case(), proto::RequestSrs::kSrsId);
  EXPECT_EQ(srs.srsid(), 2);
  EXPECT_EQ(srs.axis_mapping(), proto::AuthorityCompliant);
}

// The request has no commit id, so the import creates a commit itself. The whole sequence of calls
// is pinned, not just the presence of each.
TEST_F(Import, CallOrderWithAnAutoCreatedCommitAndATexture) {
  write_profile("P1");
  test::write_text(dir_.path() / "P1.png", std::string(5000, 'x'));
  auto r = request("P1");
  r.texture_path = (dir_.path() / "P1.png").string();
  auto imported = create_feature2(*clients_, r, table_);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_FALSE(imported->texture_error);
  // The class is looked up before the commit is made, so an unknown class leaves no empty commit
  // behind. The texture comes last, after the feature exists.
  EXPECT_EQ(call_paths(), (std::vector<std::string>{"/OxaStableFeatureClassApi/GetFeatureClassDescription",
                                                    "/OxaStableCommitsApi/CreateCommit",
                                                    "/OxaFeatureApi/create_feature2",
                                                    "/OxaFeatureApi/stream_texture_upload"}));
  const auto commits = server_->store().commits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].commit_message(), "auto-created commit");
  // The feature has to point at the commit the import created for it.
  EXPECT_EQ(server_->store().features().at(0).commit_id, commits[0].id());
  const auto textures = server_->store().textures();
  ASSERT_EQ(textures.size(), 1u);
  EXPECT_EQ(textures[0].bytes.size(), 5000u);
}

// A texture error is reported beside the created feature and does not turn the import into a
// failure, so callers have to look at texture_error as well.
TEST_F(Import, AFailedTextureKeepsTheCreatedFeature) {
  write_profile("P1");
  auto r = request("P1");
  // This file is never written, so the upload of the feature succeeds and reading the texture
  // fails.
  r.texture_path = (dir_.path() / "missing.png").string();
  auto imported = create_feature2(*clients_, r, table_);
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_TRUE(imported->texture_error);
  EXPECT_EQ(server_->store().features().size(), 1u);
  EXPECT_EQ(imported->feature.id, server_->store().features().at(0).id);
}

// A parse error in the middle of an upload must come back as the error of the import, and the
// feature begun on the server must not be stored.
TEST_F(Import, AFailedParseCancelsTheCallAndLeavesNoFeature) {
  write_profile("P1");
  // The second part file breaks off after the upload has begun.
  test::write_text(dir_.path() / "P1_base.shp", "");
  auto r = request("P1");
  r.commit_id = 99;
  auto imported = create_feature2(*clients_, r, table_);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message(), "No vertices in P1_base.shp");
  EXPECT_TRUE(server_->store().features().empty());
  // A create call that did reach the server has to end as cancelled, not as completed.
  for (const auto& c : server_->calls_to("/OxaFeatureApi/create_feature2")) EXPECT_TRUE(c.cancelled);
}

// One way to spoil a valid request, with the exact message expected and the number of commits the
// attempt leaves behind.
struct EarlyFailure {
  const char* label;
  // Applied to a fresh request for P1, so the changes of one case do not carry over to the next.
  std::function<void(FeatureUploadRequest&)> change;
  std::string text;
  std::size_t commits;  // created before the failure
};

TEST_F(Import, FailuresBeforeTheUpload) {
  write_profile("P1");
  // Just the unknown class fails before the commit is created; the other cases leave one behind.
  // ZAxisThree also has an unusable path but reports the z axis, so that check comes ahead of the
  // path check. A path of "/" or an empty one has no parent, while "sub/.." has a parent but no
  // file name.
  const std::vector<EarlyFailure> cases = {
      {"UnknownClass", [](FeatureUploadRequest& r) { r.feature_class_id = 404; },
       "code: 'Some requested entity was not found', message: \"Feature class 404 not found\"", 0},
      {"BadEpsg", [](FeatureUploadRequest& r) { r.srs_selection.text = "-4326"; }, "invalid digit found in string", 1},
      {"ZAxisZero", [](FeatureUploadRequest& r) { r.z_axis_code = 0; }, "Could not identify z-axis type.", 1},
      {"ZAxisThree", [](FeatureUploadRequest& r) { r.z_axis_code = 3; r.base_path = ""; r.file_path = "/"; },
       "Could not identify z-axis type.", 1},
      {"RootOnly", [](FeatureUploadRequest& r) { r.base_path = ""; r.file_path = "/"; }, "Path without parent passed", 1},
      {"Empty", [](FeatureUploadRequest& r) { r.base_path = ""; r.file_path = ""; }, "Path without parent passed", 1},
      {"DotDot", [](FeatureUploadRequest& r) { r.file_path = "sub/.."; }, "Path without filename passed", 1},
      {"NotUtf8", [](FeatureUploadRequest& r) { r.file_path = "line\xff.shp"; }, "None UTF8 path passed", 1},
      // Sequences that only look like UTF-8: an overlong "/", a surrogate, a code point past U+10FFFF.
      {"Overlong", [](FeatureUploadRequest& r) { r.file_path = "line\xc0\xaf.shp"; }, "None UTF8 path passed", 1},
      {"Surrogate", [](FeatureUploadRequest& r) { r.file_path = "line\xed\xa0\x80.shp"; }, "None UTF8 path passed", 1},
      {"BeyondUnicode", [](FeatureUploadRequest& r) { r.file_path = "line\xf4\x90\x80\x80.shp"; },
       "None UTF8 path passed", 1},
      {"NoModel", [](FeatureUploadRequest& r) { r.options.model_name.reset(); }, "No model name set", 1},
  };
  for (const auto& c : cases) {
    // Commits pile up in the store over the cases, so each case is judged by the difference.
    const auto before = server_->store().commits().size();
    auto r = request("P1");
    c.change(r);
    auto imported = create_feature2(*clients_, r, table_);
    ASSERT_FALSE(imported) << c.label;
    EXPECT_EQ(imported.error().message(), c.text) << c.label;
    EXPECT_EQ(server_->store().commits().size() - before, c.commits) << c.label;
  }
  // Checked once after all cases: none of them got as far as opening the upload call.
  EXPECT_TRUE(server_->calls_to("/OxaFeatureApi/create_feature2").empty());
  EXPECT_TRUE(server_->store().features().empty());
}

// The folder does not exist, so the import can succeed only if an absolute file path takes its
// place, as joining paths in std::filesystem does. The part files are then found beside the
// position line.
TEST_F(Import, AnAbsoluteFilePathReplacesTheFolder) {
  write_profile("P1");
  auto r = request("P1");
  r.base_path = "/nowhere";
  r.file_path = (dir_.path() / "P1_line.shp").string();
  r.commit_id = 5;
  auto imported = create_feature2(*clients_, r, table_);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(server_->store().features().at(0).commit_id, 5);
}

// Merges the mapping given by the user with the class: the user decides about plain attributes,
// the class about the subfeature kind.
TEST_F(Import, TheUsersMappingWithTheClassesSubfeatureKinds) {
  std::vector<parsers::AttributeMap> user = {{"Color", 40, std::nullopt},
                                             {"Name", 41, "section"},
                                             {"Name", 42, "section"},
                                             {"m_subfeature_kind", 43, "section"}};
  auto mapping = get_attribute_mapping(MappingTarget::of_class(kClass), *clients_, user);
  ASSERT_TRUE(mapping) << mapping.error().message();
  // "Name" is given twice for the same kind and the later id 42 wins over 41. The user's 43 for
  // m_subfeature_kind gives way to id 15 of the class, which is entered for both kinds of the
  // class and once without a kind.
  const AttributeMapping expected = {{{fak::Color{}, std::nullopt}, 40},
                                     {{fak::Custom{"Name"}, "section"}, 42},
                                     {{fak::SubfeatureKind{}, "section"}, 15},
                                     {{fak::SubfeatureKind{}, "position_line"}, 15},
                                     {{fak::SubfeatureKind{}, std::nullopt}, 15}};
  EXPECT_EQ(*mapping, expected);
  // A feature id that the server does not hold has to give an error, not an empty mapping.
  auto by_feature = get_attribute_mapping(MappingTarget::of_feature(123456), *clients_, std::nullopt);
  ASSERT_FALSE(by_feature);
}

}  // namespace
}  // namespace oxa::api
