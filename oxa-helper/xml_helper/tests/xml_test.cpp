/*
 * Pins down what the XML reader accepts, what it hands back and the wording of its refusals. Most
 * tests feed a literal document to Document::parse and then either compare the error message or
 * walk from the root through children, attributes and text. The table-driven suites keep their
 * cases in small structs whose name field becomes the test's name. Others build their input in
 * loops to reach sizes where limits or slow algorithms would show. The stream reader, the trimming
 * helpers and the float parsers are tested directly, without a document.
 */
#include "oxa/helper/xml/xml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace oxa::helper::xml {
namespace {

// Gives an empty string when the document is read, so a test that expects a message also fails if
// the parser wrongly accepts the input.
std::string error_of(std::string_view doc) {
  auto d = Document::parse(doc);
  return d ? std::string() : d.error().message();
}

// Flattens the direct children into strings, elements as their name in angle brackets and text as
// it stands, so one vector comparison checks kind, order and content together. It does not
// descend: `<d>x<e/></d>` gives just "<d>".
std::vector<std::string> child_texts(const Element& e) {
  std::vector<std::string> out;
  for (Node n : e.children())
    out.push_back(n.is_element() ? "<" + std::string(n.element().name()) + ">"
                                 : std::string(n.text()));
  return out;
}

struct BadDocument {
  const char* name;
  const char* doc;
  const char* message;  // the whole message, or its beginning when it ends in "..."
};

class BadDocuments : public testing::TestWithParam<BadDocument> {};

TEST_P(BadDocuments, AreRefusedWithTheirMessage) {
  std::string expected = GetParam().message;
  std::string got = error_of(GetParam().doc);
  // The three dots are cut off and the rest is matched as a prefix: "malformed reference at byte
  // 8..." accepts whatever follows the 8. Without the dots the whole message must be equal, so
  // added wording breaks the test.
  if (expected.ends_with("...")) {
    expected.resize(expected.size() - 3);
    EXPECT_TRUE(got.starts_with(expected)) << got;
  } else {
    EXPECT_EQ(got, expected);
  }
}

// Byte positions in the messages count from 0 at the start of the document. In `<a>fish &
// chips</a>` the tag takes bytes 0 to 2, "fish" 3 to 6 and the space 7, so the ampersand is at 8.
// The names must be unique and usable in a test name, as the last argument passes them to
// GoogleTest unchanged.
INSTANTIATE_TEST_SUITE_P(
    Xml, BadDocuments,
    testing::Values(
        BadDocument{"Empty", "", "unexpected end of input: the document holds no element"},
        BadDocument{"OnlyDeclaration", "<?xml version=\"1.0\"?>\n",
                    "unexpected end of input: the document holds no element"},
        BadDocument{"TruncatedInsideElement", "<a><b>text",
                    "ill-formed document: start tag not closed: `</b>` not found before end of input"},
        BadDocument{"WrongEndTag", "<a><b></c></a>",
                    "ill-formed document: expected `</b>`, but `</c>` was found"},
        BadDocument{"PrefixCountsInEndTag", "<r:a></a>",
                    "ill-formed document: expected `</r:a>`, but `</a>` was found"},
        BadDocument{"StrayEndTag", "</a>",
                    "ill-formed document: close tag `</a>` does not match any open tag"},
        BadDocument{"TagNotClosed", "<a><b",
                    "syntax error: tag not closed: `>` not found before end of input"},
        BadDocument{"CommentNotClosed", "<a><!-- x",
                    "syntax error: comment not closed: `-->` not found before end of input"},
        BadDocument{"UnknownVersion", "<?xml version=\"2.0\"?><a/>",
                    "ill-formed document: unknown XML version: either 1.0 or 1.1 is expected"},
        BadDocument{"RepeatedAttribute", "<a x=\"1\" x=\"2\"/>",
                    "error while parsing attribute: attribute `x` repeated..."},
        BadDocument{"AttributeWithoutValue", "<a x/>", "error while parsing attribute: ..."},
        BadDocument{"NotUtf8", "<a>\xff</a>", "invalid UTF-8 at byte 3"},
        BadDocument{"UnknownEntity", "<a>&nbsp;</a>",
                    "entity reference `&nbsp;` at byte 3 is not expanded..."},
        BadDocument{"BadCharacterReference", "<a>&#0;</a>",
                    "malformed character reference `&#0;` at byte 3"},
        BadDocument{"AmpersandAlone", "<a>fish & chips</a>", "malformed reference at byte 8..."}),
    [](const auto& p) { return std::string(p.param.name); });

// A default view has no storage at all; it must be refused like "".
// A document is measured before its tree is built: by its nodes counted
// from the text, by its size, and by the bytes its tree takes.
TEST(Xml, DocumentsPastTheirBudgetAreRefused) {
  struct Case {
    const char* name;
    std::string doc;
    // The first number limits nodes, the second bytes; UINT64_MAX takes one limit out of play so
    // that a case can only fail on the other.
    Budget budget;
    const char* message;  // nullptr: the document is read
  };
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "<a/>";
  // 1000 elements of 4 bytes inside 3 + 4 bytes of root tags make 4007 bytes and 1001 elements.
  // The limits below are chosen around these numbers, so a change here must be carried over to
  // them.
  const std::string wide = "<r>" + many + "</r>";
  // One element with 300 attributes: it passes a limit of 300 nodes only if attributes were not
  // counted, so the refusal shows that they are.
  std::string attributes = "<r";
  for (int i = 0; i < 300; ++i) attributes += " a" + std::to_string(i) + "=''";
  attributes += "/>";
  // A limit of 4000 bytes is already below the 4007 of the text, while 4100 lets the text through
  // and is exceeded only by the tree, which the words "once parsed" tell apart.
  for (const Case& c : {
           Case{"ManyElements", wide, {1000, UINT64_MAX}, "document too large: more than 1000 nodes"},
           Case{"ManyElementsWithinTheBudget", wide, {1002, UINT64_MAX}, nullptr},
           Case{"ManyAttributes", attributes, {300, UINT64_MAX}, "document too large: more than 300 nodes"},
           Case{"LongerThanItsBytes", wide, {UINT64_MAX, 4000}, "document too large: more than 4000 bytes"},
           Case{"TreeLargerThanItsBytes", wide, {UINT64_MAX, 4100}, "document too large: more than 4100 bytes once parsed"},
       }) {
    auto doc = Document::parse(c.doc, c.budget);
    if (!c.message) {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
      // on a document that was read.
      EXPECT_TRUE(doc) << c.name << ": " << doc.error().message();
      continue;
    }
    // Leaves the whole test on failure, because the next line may ask for the error only when
    // there is one.
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().message(), c.message) << c.name;
  }
  // The budget is that of one parse: the next one on the thread has none.
  EXPECT_TRUE(Document::parse(wide));
}

TEST(Xml, EmptyViewWithoutStorageIsRefused) {
  EXPECT_EQ(error_of(std::string_view{}), "unexpected end of input: the document holds no element");
}

// The repeated name is the last of 50,000, so it must be found behind all the others. Comparing
// every pair of names would take about 1.25 billion comparisons, which would show as a very slow
// test. The first parse shows that names sharing a beginning, such as n1 and n10, do not count as
// repeats.
TEST(Xml, RepeatedAttributeAmongManyIsFound) {
  std::string doc = "<a";
  for (int i = 0; i < 50000; ++i) doc += " n" + std::to_string(i) + "=\"v\"";
  EXPECT_TRUE(Document::parse(doc + "/>"));
  EXPECT_EQ(error_of(doc + " n49999=\"w\"/>"),
            "error while parsing attribute: attribute `n49999` repeated in element `a`");
}

TEST(Xml, ReplacesPredefinedEntitiesAndCharacterReferencesAndJoinsText) {
  auto doc = Document::parse(
      "<a v=\"&lt;&amp;&#x41;&#66;\tx\">1 &gt; 0<![CDATA[ & <raw> ]]>&apos;&quot;</a>");
  ASSERT_TRUE(doc) << doc.error().message();
  Element a = *doc->root();
  // &#x41; is hexadecimal for A and &#66; decimal for B; the literal tab becomes a space, as XML
  // normalises white space in attribute values.
  EXPECT_EQ(a.attribute("v")->value(), "<&AB x");
  // Text, CDATA and references arrive as one string. Inside CDATA the ampersand and `<raw>` are
  // plain characters and are not parsed.
  EXPECT_EQ(a.text(), "1 > 0 & <raw> '\"");
}

TEST(Xml, WhiteSpaceBetweenElementsIsNotSeenButAloneItIsText) {
  auto doc = Document::parse("<a>\n  <b>  </b>\n  <c/> word <d>x<e/></d>\n</a>");
  ASSERT_TRUE(doc) << doc.error().message();
  Element a = *doc->root();
  // The line breaks with indentation between the tags vanish, but " word " keeps its outer spaces:
  // only text made up wholly of white space is dropped, and in `<b>` not even that, since it is
  // the only content.
  EXPECT_EQ(child_texts(a), (std::vector<std::string>{"<b>", "<c>", " word ", "<d>"}));
  auto b = a.first_child_element();
  EXPECT_EQ(b->text(), "  ");
  std::vector<Element> elems;
  for (Node n : a.children())
    if (n.is_element()) elems.push_back(n.element());
  // The index counts elements only, so 1 is `<c/>` and 2 is `<d>`. An empty element has empty
  // text, whereas one that holds an element has no text value at all.
  EXPECT_EQ(elems[1].text(), "");
  EXPECT_EQ(elems[2].text(), std::nullopt);  // holds an element
}

TEST(Xml, NothingBehindTheRootIsRead) {
  // Reading stops at the root's end tag, so a stray end tag, an unclosed element, a bare ampersand
  // and an open comment behind it raise no error.
  for (const char* doc : {"<a>t</a></b>", "<a>t</a><b>", "<a>t</a> & <", "<a/>\n<!-- open"}) {
    auto d = Document::parse(doc);
    ASSERT_TRUE(d) << doc << ": " << d.error().message();
    EXPECT_EQ(d->root()->name(), "a");
    // One top-level node means the trailing " & <" is not kept as text either.
    EXPECT_EQ(std::distance(d->top_level().begin(), d->top_level().end()), 1);
  }
  // The leniency begins only once the root is closed: here `</a>` arrives while `<b>` is still
  // open.
  EXPECT_EQ(error_of("<a><b></a>junk"), "ill-formed document: expected `</b>`, but `</a>` was found");
}

TEST(Xml, TextInFrontOfTheRootIsSeen) {
  auto doc = Document::parse("<?xml version=\"1.0\"?><!-- c --> hello <a/>");
  ASSERT_TRUE(doc);
  // The declaration and the comment leave no nodes in front, so the first top-level node is the
  // text, with its spaces. root() still has to skip it to find the element.
  auto first = *doc->top_level().begin();
  ASSERT_TRUE(first.is_text());
  EXPECT_EQ(first.text(), " hello ");
  EXPECT_EQ(doc->root()->name(), "a");
}

TEST(Xml, NamesPrefixesAndNamespaces) {
  auto doc = Document::parse(
      "<r:a xmlns:r=\"urn:r\" xmlns=\"urn:d\" eml:uuid=\"u\"><b><r:c/></b></r:a>");
  ASSERT_TRUE(doc);
  Element a = *doc->root();
  EXPECT_EQ(a.name(), "r:a");
  EXPECT_EQ(a.local_name(), "a");
  EXPECT_EQ(a.prefix(), "r");
  // Namespace declarations are listed as attributes in document order, so eml:uuid is the third.
  // Its prefix is bound nowhere, and the document is read all the same.
  auto uuid = *std::next(std::next(a.attributes().begin()));
  EXPECT_EQ(uuid.local_name(), "uuid");
  Element c = *a.first_child_element()->first_child_element();
  // Both bindings are declared on the root, two levels up, so the lookup has to climb through the
  // ancestors; the empty prefix asks for the default namespace.
  EXPECT_EQ(c.namespace_uri("r"), "urn:r");
  EXPECT_EQ(c.namespace_uri(""), "urn:d");
  EXPECT_EQ(c.namespace_uri("q"), std::nullopt);
}

struct NilCase {
  const char* name;
  const char* doc;
  bool nil;
};

class NilMarks : public testing::TestWithParam<NilCase> {};

TEST_P(NilMarks, NeedTheSchemaInstanceNamespaceAndATrueValue) {
  auto doc = Document::parse(GetParam().doc);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->root()->first_child_element()->is_nil(), GetParam().nil);
}

// What counts is the namespace the prefix is bound to, not its spelling: "One" uses the prefix i,
// declared on the element itself, while "OtherNamespace" has the usual prefix with the wrong URI.
INSTANTIATE_TEST_SUITE_P(
    Xml, NilMarks,
    testing::Values(
        NilCase{"True",
                "<a xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><x xsi:nil=\"true\"/></a>",
                true},
        NilCase{"One",
                "<a><x xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" i:nil=\"1\"/></a>",
                true},
        NilCase{"Yes",
                "<a xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><x xsi:nil=\"yes\"/></a>",
                false},
        NilCase{"OtherNamespace", "<a xmlns:xsi=\"urn:other\"><x xsi:nil=\"true\"/></a>", false},
        NilCase{"Unbound", "<a><x xsi:nil=\"true\"/></a>", false},
        NilCase{"NoPrefix", "<a><x nil=\"true\"/></a>", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Xml, VersionsAndLineEnds) {
  auto v10 = Document::parse("<?xml version='1.0' encoding='UTF-8'?><a>x\r\ny\xC2\x85z</a>");
  ASSERT_TRUE(v10);
  EXPECT_EQ(v10->version(), XmlVersion::V1_0);
  // XML 1.0 turns only CR LF and a lone CR into a line feed, so the character U+0085 (bytes C2 85)
  // stays.
  EXPECT_EQ(v10->root()->text(), "x\ny\xC2\x85z");
  auto v11 = Document::parse("<?xml version=\"1.1\"?><a>x\r\xC2\x85y\xC2\x85z\xE2\x80\xA8w</a>");
  ASSERT_TRUE(v11);
  EXPECT_EQ(v11->version(), XmlVersion::V1_1);
  // XML 1.1 also treats U+0085 and U+2028 (E2 80 A8) as line ends, and CR followed by U+0085 as a
  // single one, hence one line feed between x and y.
  EXPECT_EQ(v11->root()->text(), "x\ny\nz\nw");
  EXPECT_TRUE(Document::parse("<a/>"));
}

// Each level holds ten references to the one below: expanded, the text would
// be a gigabyte.
TEST(Xml, BillionLaughsIsRefusedWithoutGrowing) {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol0 \"lol\">";
  for (int level = 1; level <= 9; ++level) {
    doc += "<!ENTITY lol" + std::to_string(level) + " \"";
    for (int k = 0; k < 10; ++k) doc += "&lol" + std::to_string(level - 1) + ";";
    doc += "\">";
  }
  doc += "]><lolz a=\"&lol9;\">&lol9;</lolz>";
  // The message names the outermost reference as it was written, not an inner one such as
  // `&lol8;`.
  EXPECT_TRUE(error_of(doc).starts_with("entity reference `&lol9;`")) << error_of(doc);

  // Declared but unused, the entities change nothing.
  std::string unused = doc.substr(0, doc.find("<lolz")) + "<lolz>&amp;lol9;</lolz>";
  auto read = Document::parse(unused);
  ASSERT_TRUE(read) << read.error().message();
  // The result of replacing `&amp;` is not scanned again, so the `&lol9;` it forms stays text.
  EXPECT_EQ(read->root()->text(), "&lol9;");
}

TEST(Xml, ExternalEntitiesNeverReachAFile) {
  auto path = std::filesystem::temp_directory_path() /
              ("oxa_xml_secret_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  { std::ofstream(path) << "SECRET-CONTENT"; }
  std::string uri = "file://" + path.string();
  // The file really exists, so a parser that followed the URI would find content to insert instead
  // of reporting the reference.
  std::string general = "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + uri + "\">]><r a=\"v\">&x;</r>";
  EXPECT_TRUE(error_of(general).starts_with("entity reference `&x;`")) << error_of(general);

  // Unlike the general entity, a parameter entity used inside the DOCTYPE does not make the
  // document fail; the root's own text must come through unchanged.
  std::string parameter = "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + uri + "\"> %p;]><r>t</r>";
  auto doc = Document::parse(parameter);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->root()->text(), "t");

  std::string external_dtd = "<!DOCTYPE r SYSTEM \"" + uri + "\"><r>t</r>";
  auto doc2 = Document::parse(external_dtd);
  ASSERT_TRUE(doc2);
  EXPECT_EQ(doc2->root()->text(), "t");
  std::filesystem::remove(path);
}

// A stream whose source fails after its first bytes.
class FailingBuffer : public std::streambuf {
 protected:
  int_type underflow() override {
    if (served_) throw std::runtime_error("device gone");
    served_ = true;
    // The end pointer leaves out the terminating zero of the array, so exactly the three
    // characters `<a>` are served before the next call throws.
    setg(data_, data_, data_ + 3);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  char data_[4] = "<a>";
  bool served_ = false;
};

TEST(Xml, ReadAllGivesTheStreamOrItsError) {
  // Large enough that a reader working in smaller blocks has to join many of them without loss.
  std::string big(200000, 'x');
  std::istringstream in("<a>" + big + "</a>");
  EXPECT_EQ(read_all(in).value(), "<a>" + big + "</a>");
  FailingBuffer failing;
  std::istream broken(&failing);
  // Standard stream reads catch what the buffer throws and set badbit, so a failing source can
  // look like an early end; the reader must report it instead of returning the three bytes.
  auto r = read_all(broken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("I/O error: ")) << r.error().message();
}

TEST(Xml, Trimming) {
  EXPECT_EQ(trim_xml_space(" \t\r\n7\n "), "7");
  // A vertical tab is white space for the C library but not for XML, so it must stay.
  EXPECT_EQ(trim_xml_space("\v7"), "\v7");
  EXPECT_TRUE(is_xml_space(" \n"));
  // The cut is at the first colon, not the last.
  EXPECT_EQ(local_part("a:b:c"), "b:c");
}

struct ThreeFloatCase {
  const char* name;
  std::string text;
  std::string expected;  // "x y z" as read, or the message
};

class ThreeFloats : public testing::TestWithParam<ThreeFloatCase> {};

// Values and error messages end up in the same string, so a case that fails to parse when it
// should not shows its message in the comparison.
TEST_P(ThreeFloats, ReadThreeWordsOrSayWhy) {
  auto r = parse_three_floats(GetParam().text);
  std::string got;
  if (!r) {
    got = r.error().message();
  } else {
    for (float f : *r) {
      std::ostringstream s;
      s << f;  // prints -0 with its sign
      got += (got.empty() ? "" : " ") + s.str();
    }
  }
  EXPECT_EQ(got, GetParam().expected);
}

// "1 x" has both a bad word and too few words, and the bad word is reported. 1e39 is above the
// largest float, about 3.4e38, and becomes inf; -1e-50 is too small and becomes -0. The Unicode
// case splits its literal because a hex escape would otherwise swallow the digit after it.
INSTANTIATE_TEST_SUITE_P(
    Xml, ThreeFloats,
    testing::Values(
        ThreeFloatCase{"Zeros", "0 0 0", "0 0 0"},
        ThreeFloatCase{"FourthWordIgnored", "1 2 3 4", "1 2 3"},
        ThreeFloatCase{"MixedWhiteSpace", " 1\t2\n3 ", "1 2 3"},
        ThreeFloatCase{"UnicodeWhiteSpace", "1\xC2\xA0" "2\xE3\x80\x80" "3", "1 2 3"},
        ThreeFloatCase{"Empty", "", "invalid length 0, expected a space separated sequence of 3 floats"},
        ThreeFloatCase{"One", "1", "invalid length 1, expected a space separated sequence of 3 floats"},
        ThreeFloatCase{"Two", " 1 2 ", "invalid length 2, expected a space separated sequence of 3 floats"},
        ThreeFloatCase{"Commas", "1,2,3", "failed to parse float: invalid float literal"},
        ThreeFloatCase{"WordBeforeLength", "1 x", "failed to parse float: invalid float literal"},
        ThreeFloatCase{"OutOfRange", "1e39 -1e-50 nan", "inf -0 nan"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Xml, FloatSyntax) {
  for (const char* ok : {"1", "+1.", ".5", "-0.5e+3", "1E-2", "inf", "-Infinity", "NaN"})
    EXPECT_TRUE(parse_double(ok)) << ok;
  // The whole text must be a number: "infinit" fails although it begins with inf, and " 1" fails
  // because leading space is not skipped. "0x10" and "nan(1)" are forms that strtod accepts but
  // this parser refuses.
  for (const char* bad : {"", ".", "+", "1e", "1e+", "0x10", "1,5", "nan(1)", "+-1", " 1", "infinit"})
    EXPECT_FALSE(parse_double(bad)) << bad;
  // A value beyond the largest double, about 1.8e308, is a successful parse giving infinity; an
  // empty result would not compare equal.
  EXPECT_EQ(parse_double("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_double("0.5"), 0.5);
}

}  // namespace
}  // namespace oxa::helper::xml
