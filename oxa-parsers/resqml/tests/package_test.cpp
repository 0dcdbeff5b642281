// The content-type list and the relationship documents of a package.
#include "fixtures.hpp"

namespace oxa::parsers::resqml {
namespace {

using namespace testing_support;

// The parser compares this prefix exactly. The LeadingSpace and CapitalLetter cases differ from it
// by one blank or one letter's case, and they read as absent instead of failing.
constexpr std::string_view kResqml = "application/x-resqml+xml";

// The name becomes part of the gtest test name, so it must be unique within the suite and hold
// only letters, digits or underscores.
struct ContentTypeCase {
  std::string name;
  std::string text;
  // "<major>.<minor>:<object type>", "absent", or the error message.
  std::string expected;
};

// Folds success, absence and failure into one string, so that a single comparison covers each
// case. The error is checked first because the result holds no content type to look at when
// parsing failed.
std::string outcome(std::string_view text) {
  auto c = parse_content_type(text);
  if (!c) return display(c.error());
  if (!c->_resqml_major_version && !c->_resqml_minor_version && !c->object_type) return "absent";
  // No case expects this text, so a parser that filled some of the three fields and left others
  // empty fails the test instead of passing as absent.
  if (!c->_resqml_major_version || !c->_resqml_minor_version || !c->object_type)
    return "partly present";
  // The two checks above have returned unless all three fields are set, so these dereferences are
  // valid.
  return std::to_string(*c->_resqml_major_version) + "." +
         std::to_string(*c->_resqml_minor_version) + ":" + *c->object_type;
}

class ContentTypes : public testing::TestWithParam<ContentTypeCase> {};

// The tables below also fix which fault wins. With ";version=x.y" and no third segment the missing
// segment is reported, not the bad digits; with ";version=;type=obj_A" the empty major number is
// reported before the missing point.
TEST_P(ContentTypes, ParseIntoVersionAndObjectType) {
  EXPECT_EQ(outcome(GetParam().text), GetParam().expected) << GetParam().text;
}

// The rest must bring its own leading semicolon. An empty rest gives the bare type, which is an
// error, unlike a foreign type, which is merely absent.
std::string resqml(std::string_view rest) { return std::string(kResqml) + std::string(rest); }

// Keys are skipped by length, eight bytes for the version and five for the type, without being
// compared. So " version=2.0" leaves "=2.0" and fails on "=", and ";abcdefgh1.3;12345obj_B" gives
// 1.3 and obj_B. "type=" leaves an empty object type, while "type" is too short to skip. A skip
// that would end inside a two-byte character is refused. Further version parts and segments are
// ignored, so 2.0.1 reads as 2.0. The literal is split after \xA9 because the digit 2 would
// otherwise join the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Package, ContentTypes,
    testing::Values(
        ContentTypeCase{"Triangulated", resqml(";version=2.0;type=obj_TriangulatedSetRepresentation"),
                        "2.0:obj_TriangulatedSetRepresentation"},
        ContentTypeCase{"CoreProperties",
                        "application/vnd.openxmlformats-package.core-properties+xml", "absent"},
        ContentTypeCase{"Relationships",
                        "application/vnd.openxmlformats-package.relationships+xml", "absent"},
        ContentTypeCase{"Eml", "application/x-eml+xml;version=2.0;type=obj_EpcExternalPartReference",
                        "absent"},
        ContentTypeCase{"LeadingSpace", " " + resqml(";version=2.0;type=obj_A"), "absent"},
        ContentTypeCase{"CapitalLetter", "Application/x-resqml+xml;version=2.0;type=obj_A", "absent"},
        ContentTypeCase{"BareMime", resqml(""), "Unknown mime format"},
        ContentTypeCase{"EmptySecondSegment", resqml(";"), "Unknown mime format"},
        ContentTypeCase{"NoThirdSegment", resqml(";version=2.0"), "Unknown mime format"},
        ContentTypeCase{"NoThirdSegmentBadVersion", resqml(";version=x.y"), "Unknown mime format"},
        ContentTypeCase{"VersionWithoutPoint", resqml(";version=20;type=obj_A"),
                        "Unknown mime format"},
        ContentTypeCase{"BlankBeforeVersion", resqml("; version=2.0;type=obj_A"),
                        "invalid digit found in string"},
        ContentTypeCase{"ThreePartVersion", resqml(";version=2.0.1;type=obj_A;charset=utf-8"),
                        "2.0:obj_A"},
        ContentTypeCase{"PlusAndLeadingZeros", resqml(";version=+2.00;type=obj_A"), "2.0:obj_A"},
        ContentTypeCase{"MajorTooLarge", resqml(";version=256.0;type=obj_A"),
                        "number too large to fit in target type"},
        ContentTypeCase{"EmptyMinor", resqml(";version=2.;type=obj_A"),
                        "cannot parse integer from empty string"},
        ContentTypeCase{"MinusSign", resqml(";version=-2.0;type=obj_A"),
                        "invalid digit found in string"},
        ContentTypeCase{"LonePlus", resqml(";version=+.0;type=obj_A"),
                        "invalid digit found in string"},
        ContentTypeCase{"EmptyObjectType", resqml(";version=2.0;type="), "2.0:"},
        ContentTypeCase{"ShortTypeSegment", resqml(";version=2.0;type"), "Unknown mime format"},
        ContentTypeCase{"NothingAfterVersionKey", resqml(";version=;type=obj_A"),
                        "cannot parse integer from empty string"},
        ContentTypeCase{"KeysAreNotCompared", resqml(";abcdefgh1.3;12345obj_B"), "1.3:obj_B"},
        ContentTypeCase{"SkipEndsInsideACharacter", resqml(";version\xC3\xA9" "2.0;type=obj_A"),
                        "Unknown mime format"}),
    [](const auto& p) { return p.param.name; });

// Both arguments go into the attributes unescaped, so they must not contain quotes, ampersands or
// less-than signs.
std::string override_of(std::string_view part, std::string_view type) {
  return "<Override PartName=\"" + std::string(part) + "\" ContentType=\"" + std::string(type) +
         "\"/>";
}

// Overrides are gathered across the Default elements and blanks between them, in document order.
// The list here runs Default, Override, Default, Override, Override, Default.
TEST(Package, ContentTypeListKeepsItsOverridesInOrder) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">\n"
      "  <Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>\n  " +
      override_of("/obj_A.xml", resqml(";version=2.0;type=obj_PointSetRepresentation")) +
      "\n  <Default Extension=\"xml\" ContentType=\"application/xml\"/>\n  " +
      override_of("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml") +
      override_of("/obj_B.xml", resqml(";version=2.0;type=obj_LocalDepth3dCrs")) +
      "<Default Extension=\"h5\" ContentType=\"application/x-hdf5\"/></Types>";
  auto types = read_content_types(doc);
  ASSERT_TRUE(types) << types.error().message();
  // This has to stop the test, because the checks below index up to element 2.
  ASSERT_EQ(types->overrides.size(), 3u);
  EXPECT_EQ(types->overrides[0].part_name, "/obj_A.xml");
  EXPECT_EQ(types->overrides[0].content_type.object_type, "obj_PointSetRepresentation");
  EXPECT_EQ(types->overrides[1].part_name, "/docProps/core.xml");
  // A part whose type is not a RESQML one stays in the list with an empty content type. If it were
  // dropped, obj_B would move to index 1.
  EXPECT_EQ(types->overrides[1].content_type, ContentType{});
  EXPECT_EQ(types->overrides[2].content_type._resqml_major_version, 2);

  // The name of the root element is not checked, so the renamed document must give an equal
  // result. Start and end tag are both renamed to keep the XML well formed; 6 and 8 are the
  // lengths of "<Types" and "</Types>".
  std::string renamed = doc;
  renamed.replace(renamed.find("<Types"), 6, "<Other");
  renamed.replace(renamed.find("</Types>"), 8, "</Other>");
  EXPECT_EQ(read_content_types(renamed).value(), *types);
  // The debug text is compared in full, so renaming a field, including its leading underscore, or
  // changing how optional values print will fail here.
  EXPECT_EQ(debug(types->overrides[2]),
            "Override { part_name: \"/obj_B.xml\", content_type: ContentType { "
            "_resqml_major_version: Some(2), _resqml_minor_version: Some(0), object_type: "
            "Some(\"obj_LocalDepth3dCrs\") } }");
}

// Each case pairs a reader with a document and the message it should fail with. An empty message
// means that the document must read without error, as in RelationshipWithTargetMode.
class PackageDocuments : public testing::TestWithParam<Case> {};
TEST_P(PackageDocuments, ReadOrFailWithTheirMessage) { expect_case(GetParam()); }

// The extra text follows directly after the closing quote of Target, so it must begin with a blank
// to stay well formed.
std::string relationship(std::string_view id, std::string_view extra = "") {
  return "<Relationship Id=\"" + std::string(id) +
         "\" Type=\"http://schemas.energistics.org/package/2012/relationships/destinationObject\" "
         "Target=\"obj_B.xml\"" + std::string(extra) + "/>";
}

// Attributes are converted as they are met and missing ones are noticed only at the end, so a bad
// ContentType is reported before an absent PartName. Prefixes are dropped from attribute names,
// which makes PartName and p:PartName duplicates. One bad Id fails the whole list, even after a
// valid relationship.
INSTANTIATE_TEST_SUITE_P(
    Package, PackageDocuments,
    testing::Values(
        Case{"TypesWithoutOverride", &error_of<Types>,
             "<Types><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>",
             "missing field `Override`"},
        Case{"OverrideWithoutPartName", &error_of<Types>,
             "<Types><Override ContentType=\"application/xml\"/></Types>",
             "missing field `@PartName`"},
        Case{"OverrideWithoutContentType", &error_of<Types>,
             "<Types><Override PartName=\"/a.xml\"/></Types>", "missing field `@ContentType`"},
        Case{"ContentTypeErrorBeforeMissingPartName", &error_of<Types>,
             "<Types><Override ContentType=\"" + resqml("") + "\"/></Types>",
             "Unknown mime format"},
        Case{"PartNameUnderTwoPrefixes", &error_of<Types>,
             "<Types><Override PartName=\"/a\" p:PartName=\"/b\" ContentType=\"x\"/></Types>",
             "duplicate field `@PartName`"},
        Case{"TextInsteadOfTypes", &error_of<Types>, "Types",
             "invalid type: string \"Types\", expected struct Types"},
        Case{"RelationshipsWithoutRelationship", &error_of<Relationships>,
             "<Relationships xmlns=\"urn:r\"><Other/></Relationships>",
             "missing field `Relationship`"},
        Case{"RelationshipWithTargetMode", &error_of<Relationships>,
             element("Relationships",
                     relationship("Hdf5File", " TargetMode=\"External\"")),
             ""},
        Case{"RelationshipWithoutType", &error_of<Relationships>,
             "<Relationships><Relationship Id=\"Hdf5File\" Target=\"a.h5\"/></Relationships>",
             "missing field `@Type`"},
        Case{"RelationshipWithoutId", &error_of<Relationships>,
             "<Relationships><Relationship Type=\"t\" Target=\"a.h5\"/></Relationships>",
             "missing field `@Id`"},
        Case{"BadIdStopsTheList", &error_of<Relationships>,
             element("Relationships", relationship("Hdf5File") + relationship("hdf5file")),
             "invalid length: found 8"}),
    case_name);

// The expected text tells the forms apart by itself: a prefixed UUID keeps its underscore and a
// plain one has none.
struct IdCase {
  std::string name;
  std::string id;
  std::string expected;  // "Hdf5File", "_<uuid>", "<uuid>" or the message
};

// Turns the parsed id back into text by its form, so a UUID that is right but filed under the
// wrong form still fails the comparison.
std::string id_outcome(std::string_view text) {
  auto id = parse_relationship_id(text);
  if (!id) return display(id.error());
  switch (id->form) {
    case RelationshipId::Form::Hdf5File: return "Hdf5File";
    case RelationshipId::Form::PrefixedUuid: return "_" + id->uuid.to_string();
    // Leaves the switch for the return below, which gives the function a return value after the
    // switch.
    case RelationshipId::Form::Uuid: break;
  }
  return id->uuid.to_string();
}

class RelationshipIds : public testing::TestWithParam<IdCase> {};

TEST_P(RelationshipIds, ParseIntoTheirForm) {
  EXPECT_EQ(id_outcome(GetParam().id), GetParam().expected) << GetParam().id;
}

// Held as a std::string because the cases join it with + and cut it with substr.
const std::string kU(kUuid);

// An underscore is removed first, so in "_g..." the bad character is at position 0. Of the
// remainder only the first 36 characters count: a "-extra" tail is ignored, while a shorter text
// fails on its length. Only the hyphenated form is accepted, so braces and the urn prefix fail at
// position 0 and 36 plain digits count as one group. The first wrong group is reported, counted
// from 0. In the last case byte 36 falls inside a two-byte character, and the message shows that
// character whole.
INSTANTIATE_TEST_SUITE_P(
    Package, RelationshipIds,
    testing::Values(
        IdCase{"Hdf5File", "Hdf5File", "Hdf5File"},
        IdCase{"Hdf5FileSmall", "hdf5file", "invalid length: found 8"},
        IdCase{"Hdf5FileBlank", "Hdf5File ", "invalid length: found 9"},
        IdCase{"Prefixed", "_" + kU, "_" + kU},
        IdCase{"Plain", kU, kU},
        IdCase{"Capitals", "2F8B1A6C-0D3E-4C7A-9B21-5E6F7A8B9C0D", kU},
        IdCase{"TrailingCharactersIgnored", kU + "-extra", kU},
        IdCase{"Braces", "{" + kU + "}", "invalid character: found `{` at 0"},
        IdCase{"Urn", "urn:uuid:" + kU, "invalid character: found `u` at 0"},
        IdCase{"ThirtyTwoDigits", "2f8b1a6c0d3e4c7a9b215e6f7a8b9c0d", "invalid length: found 32"},
        IdCase{"ThirtySixDigits", "2f8b1a6c0d3e4c7a9b215e6f7a8b9c0d1234",
               "invalid group count: expected 5, found 1"},
        IdCase{"Empty", "", "invalid length: found 0"},
        IdCase{"LoneUnderscore", "_", "invalid length: found 0"},
        IdCase{"FirstHyphenEarly", "1234567-89abc-def0-1234-56789abcdef0",
               "invalid group length in group 0: expected 8, found 7"},
        IdCase{"ThirdGroupLong", "12345678-9abc-def01-234-56789abcdef0",
               "invalid group length in group 2: expected 4, found 5"},
        IdCase{"PositionCountsAfterUnderscore", "_g" + kU.substr(1),
               "invalid character: found `g` at 0"},
        IdCase{"CharacterAcrossTheEnd", kU.substr(0, 35) + "\xC3\xA9",
               "invalid character: found `\xC3\xA9` at 35"}),
    [](const auto& p) { return p.param.name; });

// The unknown element between the two relationships is skipped and does not disturb their order.
TEST(Package, RelationshipsKeepTheirFieldsInOrder) {
  auto rs = read_relationships(
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
      relationship("_" + kU) + "<Other/>" +
      "<Relationship Id=\"Hdf5File\" Type=\"ext\" Target=\"a&amp;b.h5\" TargetMode=\"External\"/>"
      "</Relationships>");
  ASSERT_TRUE(rs) << rs.error().message();
  ASSERT_EQ(rs->relationships.size(), 2u);
  EXPECT_EQ(rs->relationships[0].id.form, RelationshipId::Form::PrefixedUuid);
  EXPECT_EQ(rs->relationships[0].id.uuid.to_string(), kU);
  EXPECT_EQ(rs->relationships[0].target, "obj_B.xml");
  // The fixed name carries no UUID, so the uuid member must keep its default value for this
  // comparison to hold.
  EXPECT_EQ(rs->relationships[1].id, (RelationshipId{RelationshipId::Form::Hdf5File, {}}));
  // The escaped ampersand is resolved in attribute values, so the target holds a plain one.
  EXPECT_EQ(rs->relationships[1].target, "a&b.h5");
  EXPECT_EQ(rs->relationships[1].type, "ext");
}

}  // namespace
}  // namespace oxa::parsers::resqml
