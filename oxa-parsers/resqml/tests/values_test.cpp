// The reading rules that every record shares: names, numbers, booleans,
// texts, UUIDs, optional and list fields, and the document around the root.
#include <cmath>
#include <limits>
#include <sstream>

#include "fixtures.hpp"

namespace oxa::parsers::resqml {
namespace {

using namespace testing_support;

// Both texts go in unescaped and with their blanks, so a case can check trimming and message
// quoting. Blanks around a number or boolean are ignored when it is read, but a message quotes the
// text with them.
std::string closed(std::string_view value, std::string_view count) {
  return "<ClosedPolylines><Value>" + std::string(value) + "</Value><Count>" + std::string(count) +
         "</Count></ClosedPolylines>";
}
// Only the key varies; it is the signed 64-bit field that the integer cases test. A fraction is
// refused even when it is zero, so "2.0" does not read as 2.
std::string key(std::string_view k) {
  return "<Entry><Key>" + std::string(k) + "</Key><Value>v</Value></Entry>";
}
// Only the first coordinate varies, so a float error can come from nowhere else. The same text
// serves as a whole document and, further down, as the Origin child of a lattice.
std::string point(std::string_view c1) {
  return "<Origin><Coordinate1>" + std::string(c1) +
         "</Coordinate1><Coordinate2>0</Coordinate2><Coordinate3>0</Coordinate3></Origin>";
}

// Shares the case type and check of the package tests: an empty expected message means the
// document reads without error.
class Conventions : public testing::TestWithParam<Case> {};
TEST_P(Conventions, ReadOrFailWithTheirMessage) { expect_case(GetParam()); }

// Numbers out of range give the same message as malformed ones: 18446744073709551615 is accepted
// as the largest u64 and one more is an invalid type. Children match by local name and case,
// whatever their prefix, and unknown ones are skipped with their contents. A repeated field is
// reported before its text is read, so the second Count holding "x" is a duplicate, not a bad
// number. Of several missing fields the first declared is named. Unlike relationship ids, record
// UUIDs may be in braces, in URN form or without hyphens, but blanks are not trimmed, hence 37
// characters.
INSTANTIATE_TEST_SUITE_P(
    Records, Conventions,
    testing::Values(
        // Unsigned integers.
        Case{"U64Spaces", &error_of<ClosedPolylines>, closed("true", " 7 "), ""},
        Case{"U64Plus", &error_of<ClosedPolylines>, closed("true", "+7"), ""},
        Case{"U64Largest", &error_of<ClosedPolylines>, closed("true", "18446744073709551615"), ""},
        Case{"U64Minus", &error_of<ClosedPolylines>, closed("true", "-1"),
             "invalid type: string \"-1\", expected u64"},
        Case{"U64Empty", &error_of<ClosedPolylines>,
             "<C><Value>1</Value><Count/></C>", "invalid type: string \"\", expected u64"},
        Case{"U64Hex", &error_of<ClosedPolylines>, closed("1", "0x10"),
             "invalid type: string \"0x10\", expected u64"},
        Case{"U64Exponent", &error_of<ClosedPolylines>, closed("1", "1e3"),
             "invalid type: string \"1e3\", expected u64"},
        Case{"U64TooLarge", &error_of<ClosedPolylines>, closed("1", "18446744073709551616"),
             "invalid type: string \"18446744073709551616\", expected u64"},
        Case{"U64InnerSpace", &error_of<ClosedPolylines>, closed("1", "1 2"),
             "invalid type: string \"1 2\", expected u64"},
        Case{"QuotedTextIsEscaped", &error_of<ClosedPolylines>, closed("1", " \"a\\\tb\n"),
             "invalid type: string \" \\\"a\\\\\\tb\\n\", expected u64"},
        Case{"ControlCharacterIsEscaped", &error_of<ClosedPolylines>, closed("1", "\x1b"),
             "invalid type: string \"\\u{1b}\", expected u64"},
        // Signed integers.
        Case{"I64Negative", &error_of<StringLookup>, key("-5"), ""},
        Case{"I64Smallest", &error_of<StringLookup>, key("-9223372036854775808"), ""},
        Case{"I64TooLarge", &error_of<StringLookup>, key("9223372036854775808"),
             "invalid type: string \"9223372036854775808\", expected i64"},
        Case{"I64Fraction", &error_of<StringLookup>, key("2.0"),
             "invalid type: string \"2.0\", expected i64"},
        Case{"I64SignAlone", &error_of<StringLookup>, key("-"),
             "invalid type: string \"-\", expected i64"},
        Case{"I64TwoSigns", &error_of<StringLookup>, key("+-1"),
             "invalid type: string \"+-1\", expected i64"},
        // Floats.
        Case{"F64Exponent", &error_of<Point3d>, point(" 2.5e3\n"), ""},
        Case{"F64NoLeadingDigit", &error_of<Point3d>, point("-.5"), ""},
        Case{"F64NoFraction", &error_of<Point3d>, point("1."), ""},
        Case{"F64DecimalComma", &error_of<Point3d>, point("1,5"),
             "invalid type: string \"1,5\", expected f64"},
        Case{"F64BareExponent", &error_of<Point3d>, point("1e"),
             "invalid type: string \"1e\", expected f64"},
        Case{"F64NanPayload", &error_of<Point3d>, point("nan(1)"),
             "invalid type: string \"nan(1)\", expected f64"},
        Case{"F64Point", &error_of<Point3d>, point("."), "invalid type: string \".\", expected f64"},
        // Booleans.
        Case{"BoolOne", &error_of<ClosedPolylines>, closed("1", "1"), ""},
        Case{"BoolFalseSpaced", &error_of<ClosedPolylines>, closed(" false ", "1"), ""},
        Case{"BoolCapital", &error_of<ClosedPolylines>, closed("True", "1"),
             "invalid type: string \"True\", expected a boolean"},
        Case{"BoolYes", &error_of<ClosedPolylines>, closed("yes", "1"),
             "invalid type: string \"yes\", expected a boolean"},
        // Names.
        Case{"AnyPrefixFillsTheField", &error_of<ClosedPolylines>,
             "<C><resqml2:Value>1</resqml2:Value><x:Count>3</x:Count></C>", ""},
        Case{"NamesAreCaseSensitive", &error_of<ClosedPolylines>,
             "<C><Value>1</Value><count>3</count></C>", "missing field `Count`"},
        Case{"SecondFieldIsADuplicateBeforeItIsRead", &error_of<ClosedPolylines>,
             "<C><Count>3</Count><Value>1</Value><Count>x</Count></C>", "duplicate field `Count`"},
        Case{"SamePrefixedFieldTwice", &error_of<ClosedPolylines>,
             "<C><a:Count>3</a:Count><Value>1</Value><b:Count>3</b:Count></C>",
             "duplicate field `Count`"},
        Case{"FirstMissingInDeclarationOrder", &error_of<Point3d>, "<Origin/>",
             "missing field `Coordinate1`"},
        Case{"AttributesAreNotChildren", &error_of<Point3d>,
             "<Origin Coordinate1=\"1\" Coordinate2=\"2\" Coordinate3=\"3\"/>",
             "missing field `Coordinate1`"},
        Case{"UnknownChildWithDeepContentIsSkipped", &error_of<ClosedPolylines>,
             "<C><Extra a=\"1\"><Value>x</Value><!-- c --><![CDATA[<Count>]]><d><e/></d></Extra>"
             "<Value>1</Value><Count>3</Count></C>",
             ""},
        Case{"ValueElementHoldingAnElement", &error_of<ClosedPolylines>,
             "<C><Value>1</Value><Count>3<eml:Inner/></Count></C>",
             "unexpected start tag `<eml:Inner>`: the element holds a value, not elements"},
        Case{"TextWhereTheRootRecordIsExpected", &error_of<ClosedPolylines>, "just words",
             "invalid type: string \"just words\", expected struct ClosedPolylines"},
        Case{"EmptyDocument", &error_of<ClosedPolylines>, "",
             "unexpected end of input: the document holds no element"},
        Case{"TruncatedInsideTheRoot", &error_of<ClosedPolylines>, "<C><Value>1</Value><Count>3",
             "ill-formed document: start tag not closed: `</Count>` not found before end of "
             "input"},
        Case{"UnknownXmlVersion", &error_of<ClosedPolylines>,
             "<?xml version=\"1.2\"?>" + closed("1", "1"),
             "ill-formed document: unknown XML version: either 1.0 or 1.1 is expected"},
        Case{"XmlVersionOneOne", &error_of<ClosedPolylines>,
             "<?xml version=\"1.1\"?>" + closed("1", "1"), ""},
        // UUIDs in any standard form; the prefix names the parser's fault.
        Case{"UuidCapitals", &error_of<OrganizationFeature>,
             "<F uuid=\"2F8B1A6C-0D3E-4C7A-9B21-5E6F7A8B9C0D\"/>", ""},
        Case{"UuidInBraces", &error_of<OrganizationFeature>,
             "<F uuid=\"{2f8b1a6c-0d3e-4c7a-9b21-5e6f7a8b9c0d}\"/>", ""},
        Case{"UuidAsUrn", &error_of<OrganizationFeature>,
             "<F uuid=\"urn:uuid:2f8b1a6c-0d3e-4c7a-9b21-5e6f7a8b9c0d\"/>", ""},
        Case{"UuidSimple", &error_of<OrganizationFeature>,
             "<F uuid=\"2f8b1a6c0d3e4c7a9b215e6f7a8b9c0d\"/>", ""},
        Case{"UuidBadCharacter", &error_of<OrganizationFeature>,
             "<F uuid=\"gf8b1a6c-0d3e-4c7a-9b21-5e6f7a8b9c0d\"/>",
             "UUID parsing failed: invalid character: found `g` at 0"},
        Case{"UuidWithSpaces", &error_of<OrganizationFeature>,
             "<F uuid=\" 2f8b1a6c-0d3e-4c7a-9b21-5e6f7a8b9c0d\"/>",
             "UUID parsing failed: invalid length: expected 32, 36, 38 (in braces) or 45 (as a "
             "URN) characters, found 37"}),
    case_name);

// The cases above show only that a text is accepted; this test checks the value it gives.
TEST(Records, NumbersReadTheirValues) {
  // Blanks, newlines and tabs are trimmed on both sides, and a plus sign and leading zeros do not
  // change the number, so "+007" is 7.
  EXPECT_EQ(read_record<ClosedPolylines>(closed(" 1 ", "\n+007\t")).value(),
            (ClosedPolylines{true, 7}));
  // The digits without their sign are one more than the largest signed 64-bit value, so this limit
  // can be read only if the sign is taken into account.
  EXPECT_EQ(read_record<StringLookup>(key("-9223372036854775808"))->key,
            std::numeric_limits<std::int64_t>::min());
  struct FloatCase {
    const char* text;
    double value;
  };
  // Values outside the range of a double are not errors. 1e400 becomes infinity and -1e-400
  // becomes negative zero, and infinity may also be written as a word.
  for (auto [text, value] : {FloatCase{"2.5e3", 2500}, FloatCase{"-.5", -0.5},
                             FloatCase{"1.", 1}, FloatCase{"+1E-2", 0.01},
                             FloatCase{"-Infinity", -INFINITY}, FloatCase{"1e400", INFINITY},
                             FloatCase{"-1e-400", -0.0}}) {
    // A failed read stops the test here, since the next line dereferences the result.
    auto p = read_record<Point3d>(point(text));
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->coordinate1, value) << text;
  }
  // NaN is unequal to itself, so it cannot be checked with EXPECT_EQ in the loop above.
  EXPECT_TRUE(std::isnan(read_record<Point3d>(point("NaN"))->coordinate1));
  // Negative zero equals positive zero, so the loop cannot see a lost sign; only the sign bit
  // shows it.
  EXPECT_TRUE(std::signbit(read_record<Point3d>(point("-1e-400"))->coordinate1));
}

// Texts follow a different rule from numbers: their blanks are part of the value and are not
// trimmed.
TEST(Records, TextsAreKeptAsWritten) {
  // The record is read although the prefixes differ between the root and its children, because
  // only local names decide which field a child fills.
  auto c = read_record<Citation>(
      "<c:Citation xmlns:c=\"urn:c\"><resqml2:Title> a </resqml2:Title>"
      "<eml:Originator>x &amp; &#x263A;<![CDATA[ <y> ]]></eml:Originator><Creation/></c:Citation>");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->title, " a ");
  // Text, character references and CDATA are joined into one value. The ampersand and the
  // reference are resolved, while the CDATA content stays literal, angle brackets and blanks
  // included.
  EXPECT_EQ(c->originator, "x & \xE2\x98\xBA <y> ");
  // An empty element counts as present and gives an empty text; it is not a missing field.
  EXPECT_EQ(c->creation, "");
  // TITLE is an unknown child because names are case sensitive, so it is skipped and the required
  // Title is then missing.
  EXPECT_EQ(error_of<Citation>("<Citation><TITLE>t</TITLE><Originator/><Creation/></Citation>"),
            "missing field `Title`");
}

TEST(Records, OptionalFieldsMarkedNilAreAbsent) {
  // The same values child goes into each document below, so the documents differ only in the
  // optional index and the nil mark.
  const std::string values = hdf_array("Values", "resqml2:IntegerHdf5Array");
  // The content "x" is not a valid number, so a successful read proves that the text of an element
  // marked nil is never converted.
  auto nil = read_record<PatchOfValues<std::int64_t>>(
      element("PatchOfValues", "<RepresentationPatchIndex xsi:nil=\"true\">x</RepresentationPatchIndex>" + values,
              kXsi));
  ASSERT_TRUE(nil) << nil.error().message();
  EXPECT_EQ(nil->representation_patch_index, std::nullopt);

  // Here the mark stands on the enclosing record and the index has none of its own. The record is
  // still read, but its optional index is taken as absent, again without converting "x". The blank
  // before xsi:nil separates it from the namespace declaration.
  auto parent_nil = read_record<PatchOfValues<std::int64_t>>(element(
      "PatchOfValues", "<RepresentationPatchIndex>x</RepresentationPatchIndex>" + values,
      std::string(kXsi) + " xsi:nil=\"1\""));
  ASSERT_TRUE(parent_nil) << parent_nil.error().message();
  EXPECT_EQ(parent_nil->representation_patch_index, std::nullopt);

  // The mark counts by its namespace, not by its prefix. With xsi bound to another namespace the
  // attribute means nothing, so the empty element is read as a number and fails.
  EXPECT_EQ(error_of<PatchOfValues<std::int64_t>>(element(
                "PatchOfValues",
                "<RepresentationPatchIndex xsi:nil=\"true\"/>" + values, "xmlns:xsi=\"urn:other\"")),
            "invalid type: string \"\", expected u64");
  // Only "true" and "1" are shown to work as marks; "yes" leaves the element in force, and its
  // empty text fails as a number.
  EXPECT_EQ(error_of<PatchOfValues<std::int64_t>>(element(
                "PatchOfValues", "<RepresentationPatchIndex xsi:nil=\"yes\"/>" + values, kXsi)),
            "invalid type: string \"\", expected u64");
  // Zero is a value of its own and must not be confused with an absent index.
  auto zero = read_record<PatchOfValues<std::int64_t>>(
      element("PatchOfValues", "<RepresentationPatchIndex>0</RepresentationPatchIndex>" + values));
  EXPECT_EQ(zero->representation_patch_index, 0u);
}

// The outer Offset is the list item and the inner one its step vector, so the same name appears on
// two levels. The argument becomes the first coordinate of the step, which lets a test tell the
// items apart.
std::string offset(std::string_view step_x) {
  return "<Offset><Offset><Coordinate1>" + std::string(step_x) +
         "</Coordinate1><Coordinate2>0</Coordinate2><Coordinate3>0</Coordinate3></Offset>" +
         constant_array("Spacing", "1.5", "4") + "</Offset>";
}

// Items of one list need not be adjacent: the Origin and an unknown Note stand between the two
// offsets, yet both offsets are collected in document order.
TEST(Records, ListItemsAreGatheredAroundOtherChildren) {
  auto p = read_record<PointDataset>(
      element("Points", offset("1") + point("5") + "<Note/>" + offset("2"), kXsi));
  ASSERT_TRUE(p) << p.error().message();
  // If the points were read as another kind of array, std::get would throw and the test would fail
  // here.
  const auto& lattice = std::get<Point3dLatticeArray>(*p);
  EXPECT_EQ(lattice.origin.coordinate1, 5);
  // Stops the test on a wrong count, because both items are indexed below.
  ASSERT_EQ(lattice.offsets.size(), 2u);
  EXPECT_EQ(lattice.offsets[0].offset.coordinate1, 1);
  EXPECT_EQ(lattice.offsets[1].offset.coordinate1, 2);

  // Same local name under another prefix: not part of the list.
  std::string other = offset("2");
  // Renames the outermost tags only, the first 8 characters here and the last 9 below, so the
  // inner Offset keeps its name. List items are matched by the name including its prefix, while
  // fields are matched by local name. The r:Offset therefore falls outside the gathered list but
  // still maps to the same field, and is reported as a duplicate.
  other.replace(0, 8, "<r:Offset>");
  other.replace(other.size() - 9, 9, "</r:Offset>");
  EXPECT_EQ(error_of<PointDataset>(element("Points", offset("1") + point("5") + other, kXsi)),
            "duplicate field `Offset`");
}

// The type is kept as written, prefix included. The xmlns attributes on the same element are
// neither stored nor treated as unknown fields that would make the read fail.
TEST(Records, TypeAttributeFillsTypeAndNamespaceDeclarationsAreIgnored) {
  auto d = read_record<Dataset<double>>(
      "<Spacing xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:resqml2=\"http://www.energistics.org/energyml/data/resqmlv2\" "
      "xsi:type=\"resqml2:DoubleConstantArray\"><Value>1</Value><Count>2</Count></Spacing>");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->tpe, "resqml2:DoubleConstantArray");
}

// Entities declared in a part are never expanded: not nested ones that would
// grow the part a billionfold, not external ones that would read a file.
TEST(Records, DeclaredEntitiesAreRefused) {
  // Builds ten entities, each from l1 on holding ten references to the one before. Expanding l9
  // would give ten to the ninth power copies of "lol", three billion characters.
  std::string laughs = "<!DOCTYPE Types [<!ENTITY l0 \"lol\">";
  for (int level = 1; level <= 9; ++level) {
    laughs += "<!ENTITY l" + std::to_string(level) + " \"";
    // Level 1 refers to l0, level 2 to l1 and so on, so each level multiplies the length by ten.
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(level - 1) + ";";
    laughs += "\">";
  }
  // Declaring the entities is not what fails; the reference in this attribute is, and the message
  // names it.
  laughs += "]><Types><Override PartName=\"&l9;\" ContentType=\"x\"/></Types>";
  auto types = read_content_types(laughs);
  ASSERT_FALSE(types);
  // Only the start of the message is compared, so the wording after the entity name may change
  // freely.
  EXPECT_TRUE(types.error().message().starts_with("entity reference `&l9;`")) << types.error().message();

  // This one goes through a stream instead of a string, so the same refusal is checked on that way
  // of reading.
  std::istringstream external(
      "<!DOCTYPE Relationships [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>"
      "<Relationships><Relationship Id=\"Hdf5File\" Type=\"t\" Target=\"&secret;\"/>"
      "</Relationships>");
  auto rels = read_relationships(external);
  ASSERT_FALSE(rels);
  EXPECT_TRUE(rels.error().message().starts_with("entity reference `&secret;`"))
      << rels.error().message();

  // A DOCTYPE that names an external file does not fail by itself. No entity is referenced here,
  // so the part reads as usual and yields its UUID.
  std::istringstream part(
      "<?xml version=\"1.0\"?><!DOCTYPE x SYSTEM \"file:///etc/passwd\"><F uuid=\"" +
      std::string(kUuid) + "\"/>");
  // The record type comes from the name passed in; the root element is called F and plays no part
  // in choosing it.
  auto object = read_data_object("obj_OrganizationFeature", part);
  ASSERT_TRUE(object) << object.error().message();
  // The first dereference unwraps the result and the second what it holds; std::get then throws if
  // the object is of another record type.
  EXPECT_EQ(std::get<OrganizationFeature>(**object).uuid.to_string(), kUuid);
}

}  // namespace
}  // namespace oxa::parsers::resqml
