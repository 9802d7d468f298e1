// CalDAV answers read into XML trees, calendar names and the discovery of an account's calendars
// (src/providers/calendar/caldav.cpp), and a REPORT answer read into events (read_report, of
// src/providers/calendar/connection_fetch.cpp).
#include "providers/calendar/caldav.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/time.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "support/cost.hpp"
#include "support/radicale.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"

namespace {

using outbound::FetchSettings;
using outbound::ProviderErrorKind;
using providers::calendar::calendar_name;
using providers::calendar::Collection;
using providers::calendar::Node;
using providers::calendar::xml_tree;

std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<d:e>";
  for (std::size_t i = 0; i < depth; ++i) s += "</d:e>";
  return s;
}

TEST(CaldavXml, NamesTextAndAttributes) {
  auto doc = xml_tree(
      "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!-- c --><D:multistatus xmlns:D=\"DAV:\">"
      "<D:response><d:href>/a&amp;b/ </d:href><href x:k=\"1 &lt; 2\" v=\"&#233;\">/c</href ></D:response>"
      " t <![CDATA[<raw>]]>&#x41;<?pi x?><C:comp name=\"VEVENT\"/></D:multistatus>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->name, "");
  ASSERT_EQ(doc->children.size(), 1u);
  const Node& ms = doc->children[0];
  EXPECT_EQ(ms.name, "multistatus");
  EXPECT_EQ(ms.attributes, (std::vector<std::pair<std::string, std::string>>{{"D", "DAV:"}}));
  EXPECT_EQ(ms.text, " t <raw>A");
  auto hrefs = doc->all("href");
  ASSERT_EQ(hrefs.size(), 2u);
  EXPECT_EQ(hrefs[0]->text, "/a&b/ ");
  EXPECT_EQ(hrefs[1]->text, "/c");
  EXPECT_EQ(hrefs[1]->attributes,
            (std::vector<std::pair<std::string, std::string>>{{"k", "1 < 2"}, {"v", "\xc3\xa9"}}));
  ASSERT_NE(doc->find("comp"), nullptr);
  EXPECT_EQ(doc->find("comp")->attributes[0].second, "VEVENT");
}

TEST(CaldavXml, AnyPrefixGivesTheSameNames) {
  for (std::string prefix : {"d:", "D:", "", "dav:", "x:"}) {
    std::string xml = "<" + prefix + "multistatus><" + prefix + "response><" + prefix + "href>/h</" + prefix +
                      "href></" + prefix + "response></" + prefix + "multistatus>";
    auto doc = xml_tree(xml);
    ASSERT_TRUE(doc) << prefix;
    ASSERT_NE(doc->find("href"), nullptr) << prefix;
    EXPECT_EQ(doc->find("href")->text, "/h");
    EXPECT_EQ(doc->find("multistatus"), &doc->children[0]);
  }
}

TEST(CaldavXml, RefusedDocuments) {
  const std::vector<std::string> bad = {
      "",
      "<a>",
      "<a></b>",
      "<d:a></D:a>",
      "</a>",
      "<a>&nbsp;</a>",
      "<a>&#xD800;</a>",
      // Character data that is not UTF-8.
      "<a>\xff</a>",
      "<a>caf\xc3</a>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a/>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY % p \"x\">]><a/>",
      "<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/x.dtd\"><a>&e;</a>",
      "<a/><b/>",
      // No CalDAV answer needs a document type; one may give attributes defaults that every
      // element naming them would copy.
      "<!DOCTYPE a><a>&lt;&gt;&amp;&apos;&quot;</a>",
      "<!DOCTYPE a [<!ATTLIST b x CDATA \"" + std::string(1000, 'x') + "\">]><a><b/><b/></a>",
      "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>",
  };
  for (const auto& xml : bad) {
    auto doc = xml_tree(xml);
    ASSERT_FALSE(doc) << xml;
    EXPECT_EQ(doc.error(), providers::calendar::XmlFailure::Invalid) << xml;
  }
  EXPECT_TRUE(xml_tree("<a>&lt;&gt;&amp;&apos;&quot;</a>"));
}

// A byte that is not UTF-8 is read where it stands: in a name (of an element or an attribute) and
// in a CDATA section it is U+FFFD, an attribute value that holds one is empty, as is one whose
// reference does not resolve, and a comment or a processing instruction is not read. The parser
// itself refuses such a byte anywhere, and U+FFFD in a name. An end tag must still repeat the bytes
// of its start tag's name, and two attributes of a tag must differ in theirs.
TEST(CaldavXml, BytesThatAreNotUtf8AreReadWhereTheyStand) {
  using Attributes = std::vector<std::pair<std::string, std::string>>;
  const std::string fffd = "\xEF\xBF\xBD";
  const struct Case {
    const char* why;
    std::string xml;
    std::string name;  // of the first element
    Attributes attributes;
    std::string text;
    std::string inner = "";  // the name of its first child, when it has one
  } cases[] = {
      {"a CDATA section", "<a><![CDATA[caf\xe9 \xc3\x28!]]></a>", "a", {}, "caf" + fffd + " " + fffd + "(!"},
      {"an attribute value", "<a b=\"caf\xe9\" c='ok' d=\"\xff\"/>", "a", {{"b", ""}, {"c", "ok"}, {"d", ""}}, ""},
      {"references that do not resolve",
       R"(<a b="&nbsp;" c="&#0;" d="&#x110000;" e="&amp" f="&#65;&#x42;&lt;"/>)",
       "a",
       {{"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}, {"f", "AB<"}},
       ""},
      {"an element name", "<d:caf\xe9 x=\"1\">t</d:caf\xe9>", "caf" + fffd, {{"x", "1"}}, "t"},
      {"a longer element name", "<d:calend\xe1rio-compartilhado/>", "calend" + fffd + "rio-compartilhado", {}, ""},
      {"an attribute name", "<a k\xff=\"1\" k\xfe=\"2\"/>", "a", {{"k" + fffd, "1"}, {"k" + fffd, "2"}}, ""},
      // Escaped, the other names of the text come back as they were, "_" and all.
      {"names beside one escaped",
       "<my_a x_ff=\"1\"><b_\xff_/></my_a>",
       "my_a",
       {{"x_ff", "1"}},
       "",
       "b_" + fffd + "_"},
      {"a comment and a processing instruction", "<!-- caf\xe9 --><?p\xff caf\xe9?><a>t</a>", "a", {}, "t"},
  };
  for (const Case& c : cases) {
    auto doc = xml_tree(c.xml);
    ASSERT_TRUE(doc) << c.why;
    ASSERT_EQ(doc->children.size(), 1u) << c.why;
    const Node& element = doc->children[0];
    EXPECT_EQ(element.name, c.name) << c.why;
    EXPECT_EQ(element.attributes, c.attributes) << c.why;
    EXPECT_EQ(element.text, c.text) << c.why;
    if (!c.inner.empty()) {
      ASSERT_EQ(element.children.size(), 1u) << c.why;
      EXPECT_EQ(element.children[0].name, c.inner) << c.why;
    }
  }
  for (const std::string xml : {"<a\xff></a\xfe>", "<a\xff></a>", "<a k\xff=\"1\" k\xff=\"2\"/>", "<a>\xff</a>"}) {
    auto doc = xml_tree(xml);
    ASSERT_FALSE(doc) << xml;
    EXPECT_EQ(doc.error(), providers::calendar::XmlFailure::Invalid) << xml;
  }
}

// A REPORT answer whose bytes that are not UTF-8 stand in a CDATA section, an attribute value and
// an element name keeps the events of every one of its calendars, the first with U+FFFD in place of
// its byte: none makes the answer "O servidor CalDAV devolveu XML inválido.".
TEST(CaldavReport, BytesThatAreNotUtf8KeepTheAnswersEvents) {
  auto event = [](std::string_view uid, std::string_view summary) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:{}\r\nDTSTART:20240510T130000Z\r\n"
        "DTEND:20240510T140000Z\r\nSUMMARY:{}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        uid, summary);
  };
  auto response = [](std::string_view props, const std::string& data) {
    return fmt::format(
        "<d:response><d:href>/c/e.ics</d:href><d:propstat><d:prop>{}<c:calendar-data><![CDATA[{}]]>"
        "</c:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
        props, data);
  };
  const std::string answer =
      R"(<?xml version="1.0" encoding="utf-8"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)" +
      response("", event("a", "Caf\xe9 com Ana")) +
      response("<d:getetag lang=\"p\xf4\">\"1\"</d:getetag>", event("b", "Dentista")) +
      response("<x:observa\xe7\xe3o>sim</x:observa\xe7\xe3o>", event("c", "Reuni\xc3\xa3o")) + "</d:multistatus>";
  const providers::calendar::FetchWindow window{*domain::time::parse_rfc3339("2024-05-01T00:00:00Z"),
                                                *domain::time::parse_rfc3339("2024-06-01T00:00:00Z"),
                                                cctz::civil_day(2024, 5, 1), cctz::civil_day(2024, 5, 31)};
  domain::ical::WorkBudget budget;
  auto read = providers::calendar::read_report(answer, Collection{"https://dav.example/c/", "Casa"}, window, budget);
  ASSERT_TRUE(read) << read.error().sentence();
  std::vector<std::string> titles;
  for (const auto& e : read->events) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Caf\xEF\xBF\xBD com Ana", "Dentista", "Reuni\xc3\xa3o"}));
}

TEST(CaldavXml, DepthLimit) {
  EXPECT_TRUE(xml_tree(nested(63)));
  EXPECT_FALSE(xml_tree(nested(64)));
  // An empty element at the 64th level is one event and never opens it.
  std::string open63 = nested(63);
  open63.insert(63 * 5, "<d:x/>");
  EXPECT_TRUE(xml_tree(open63));
}

// The event limit holds whatever the budget: these documents cost more than a read's.
TEST(CaldavXml, EventLimit) {
  auto tree = [](const std::string& xml) {
    domain::ical::WorkBudget ample{std::int64_t{1} << 50, std::int64_t{1} << 50};
    return xml_tree(xml, ample);
  };
  // <a>, n empty elements, </a>: n + 2 events.
  auto elements = [](std::size_t n) {
    std::string s = "<a>";
    s.reserve(n * 4 + 8);
    for (std::size_t i = 0; i < n; ++i) s += "<b/>";
    return s + "</a>";
  };
  EXPECT_TRUE(tree(elements(499997)));
  EXPECT_EQ(tree(elements(499998)).error(), providers::calendar::XmlFailure::Invalid);
  // A text run with references in it is one event.
  auto runs = [](std::size_t n) {
    std::string s = "<a>";
    for (std::size_t i = 0; i < n; ++i) s += "x&amp;y&#65;<b/>";
    return s + "</a>";
  };
  EXPECT_TRUE(tree(runs(249998)));
  EXPECT_EQ(tree(runs(249999)).error(), providers::calendar::XmlFailure::Invalid);
}

// A tree is read on its read's budget: its bytes and its tags as work before it is read, then the
// memory of each element, attribute and text as it is kept. An answer whose elements or attributes
// would hold more than the budget's memory is refused for it, whatever its length in bytes.
TEST(CaldavXml, TheTreeIsReadOnTheReadsBudget) {
  using providers::calendar::XmlFailure;
  auto answer = [](std::string_view element, int n) {
    std::string s = R"(<d:multistatus xmlns:d="DAV:">)";
    for (int i = 0; i < n; ++i) s += element;
    return s + "</d:multistatus>";
  };
  std::string attributes = "<d:a";
  for (int i = 0; i < 40; ++i) attributes += fmt::format(" a{:02}=\"\"", i);
  attributes += "/>";
  const struct {
    const char* why;
    std::string xml;
  } refused[] = {
      // Each a node of 112 bytes from 6 bytes of answer.
      {"280,000 empty elements", answer("<d:a/>", 280'000)},
      // Each attribute two texts from 8 bytes of answer.
      {"4 MB of elements of 40 attributes", answer(attributes, 4'000'000 / static_cast<int>(attributes.size()))},
  };
  for (const auto& c : refused) {
    domain::ical::WorkBudget budget;
    auto doc = xml_tree(c.xml, budget);
    ASSERT_FALSE(doc) << c.why;
    EXPECT_EQ(doc.error(), XmlFailure::OverBudget) << c.why;
    EXPECT_GE(budget.memory_left, 0) << c.why;
  }

  // What a small answer is charged: its bytes, 100 for each tag and kAttributeWork for each of its
  // 401 attributes (the namespace's among them) as work; its elements' memory.
  const std::string small = answer(attributes, 10);
  domain::ical::WorkBudget budget;
  ASSERT_TRUE(xml_tree(small, budget));
  EXPECT_EQ(domain::ical::max_read_work - budget.left, static_cast<std::int64_t>(small.size()) +
                                                           12 * providers::calendar::kMarkupWork +
                                                           401 * providers::calendar::kAttributeWork);
  EXPECT_GE(domain::ical::max_read_memory - budget.memory_left,
            static_cast<std::int64_t>(10 * (sizeof(Node) + 40 * sizeof(std::pair<std::string, std::string>))));
  domain::ical::WorkBudget short_of_the_tags{static_cast<std::int64_t>(small.size()) + 11 * 100 +
                                             401 * providers::calendar::kAttributeWork};
  EXPECT_EQ(xml_tree(small, short_of_the_tags).error(), XmlFailure::OverBudget);

  // Each line break and each reference is handed out on its own: kSeparateWork each.
  const std::string breaks = "<a>\n&amp;\r\n&#65;</a>";
  domain::ical::WorkBudget charged;
  ASSERT_TRUE(xml_tree(breaks, charged));
  EXPECT_EQ(domain::ical::max_read_work - charged.left, static_cast<std::int64_t>(breaks.size()) +
                                                            2 * providers::calendar::kMarkupWork +
                                                            5 * providers::calendar::kSeparateWork);
}

// An answer of `size` bytes, most of them the text of one element.
std::string head_of_text(std::size_t size) {
  const std::string head = R"(<d:multistatus xmlns:d="DAV:"><d:a>)";
  const std::string tail = "</d:a></d:multistatus>";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// `text` (UTF-8) in UTF-16 of the byte order asked for, after its byte-order mark when asked.
std::string utf16(std::string_view text, bool big_endian, bool mark) {
  std::u16string units;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n);
    if (c >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(c);
    }
  }
  std::string out;
  if (mark) units.insert(units.begin(), u'\uFEFF');
  for (char16_t u : units) {
    const char high = static_cast<char>(u >> 8);
    const char low = static_cast<char>(u & 0xFF);
    out += big_endian ? high : low;
    out += big_endian ? low : high;
  }
  return out;
}

// A text that is not UTF-8 as its bytes show it is refused as invalid before the parser reads
// it: the parser would read it as the UTF-16 it announces (by a byte-order mark, or a NUL in its
// first two bytes) and build what the count of its markup, which reads UTF-8 bytes, never
// charged: `<举 a="" b=""/>` in UTF-16 counted no attribute, and a tag of 480,000 of them was read
// for seconds. A NUL byte anywhere is in no UTF-8 XML text. The same tag in UTF-8 is read.
TEST(CaldavXml, ATextThatIsNotUtf8IsRefusedBeforeItIsRead) {
  using providers::calendar::XmlFailure;
  const std::string tag = R"(<举 a="" b=""/>)";
  std::string many = R"(<d:multistatus xmlns:d="DAV:"><举)";
  for (int i = 0; i < 480'000; ++i) many += fmt::format(" a{}=\"\"", i);
  many += "/></d:multistatus>";
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"UTF-16 little-endian after its mark", utf16(tag, false, true)},
      {"UTF-16 big-endian after its mark", utf16(tag, true, true)},
      {"UTF-16 little-endian without a mark", utf16(tag, false, false)},
      {"UTF-16 big-endian without a mark", utf16(tag, true, false)},
      {"a NUL byte in UTF-8", std::string("<a>x\0y</a>", 11)},
      {"a NUL byte first", std::string("\0<a/>", 5)},
  };
  for (const auto& c : cases) {
    // Work to spare: what refuses it is its encoding, not its cost.
    domain::ical::WorkBudget ample{std::int64_t{1} << 50};
    auto tree = xml_tree(c.bytes, ample);
    ASSERT_FALSE(tree) << c.name;
    EXPECT_EQ(tree.error(), XmlFailure::Invalid) << c.name;
  }
  // Refused for less than a text of its length costs to read.
  const std::string wide = utf16(many, false, true);
  const std::string text = head_of_text(wide.size());
  std::optional<std::expected<Node, XmlFailure>> refused;
  std::optional<std::expected<Node, XmlFailure>> control;
  domain::ical::WorkBudget ample{std::int64_t{1} << 50};
  const testsupport::Cost refusal = testsupport::cost_of([&] { refused = xml_tree(wide, ample); });
  const testsupport::Cost reading = testsupport::cost_of([&] { control = xml_tree(text); });
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), XmlFailure::Invalid);
  ASSERT_TRUE(*control) << "the text of the same length is read";
  EXPECT_LE(refusal.cpu, reading.cpu) << refusal.cpu.count() << " µs refusing, " << reading.cpu.count()
                                      << " µs reading the text";
  auto read = xml_tree(tag);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->children.size(), 1u);
  EXPECT_EQ(read->children[0].attributes.size(), 2u);
}

// What the parser itself holds is taken from the read's memory, as the tree is: its buffer (the
// text is handed to it a piece at a time, never copied whole) and its copies of values. With work
// to spare, a text of 12 MB of line feeds is read, and one of an attribute value of 12 MB, which
// the parser and the tree would each hold whole, is refused for it: neither rises past the
// memory of a read (32 MB), where they rose to 40 and 46 MB.
TEST(CaldavXml, WhatTheParserHoldsIsTakenFromTheReadsMemory) {
  using providers::calendar::XmlFailure;
  const std::string head = R"(<d:multistatus xmlns:d="DAV:">)";
  const struct {
    std::string name;
    std::string bytes;
    bool read;
  } cases[] = {
      {"12 MB of line feeds", head + "<d:a>" + std::string(12'000'000, '\n') + "</d:a></d:multistatus>", true},
      {"an attribute value of 12 MB", head + R"(<d:a x=")" + std::string(12'000'000, 'v') + R"("/></d:multistatus>)",
       false},
  };
  for (const auto& c : cases) {
    domain::ical::WorkBudget budget{std::int64_t{1} << 50};
    std::optional<std::expected<Node, XmlFailure>> tree;
    const testsupport::Cost cost = testsupport::cost_of([&] { tree = xml_tree(c.bytes, budget); });
    EXPECT_EQ(tree->has_value(), c.read) << c.name;
    if (!c.read) {
      EXPECT_EQ(tree->error(), XmlFailure::OverBudget) << c.name;
    }
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(cost.peak_growth, domain::ical::max_read_memory + 2'000'000)
        << c.name << ": rose by " << cost.peak_growth << " bytes";
#endif
  }
}

// A tag of a million attributes: the parser builds every attribute of a tag (about a microsecond
// and a hundred bytes each) before the reader sees the tag, so they are counted in the text and
// charged before it runs. The answer is refused for about the processor time of reading a text of
// its length, and without the memory its attributes would take (144 MB for 12 MB).
TEST(CaldavXml, ATagOfAMillionAttributesIsRefusedBeforeTheParserBuildsThem) {
  using providers::calendar::XmlFailure;
  const std::string head = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:a)";
  std::string many = head;
  for (int i = 0; i < 1'000'000; ++i) many += fmt::format(" a{}=\"\"", i);
  many += "/></d:multistatus>";
  const std::string text = head + ">" + std::string(many.size() - head.size() - 24, 'x') + "</d:a></d:multistatus>";

  std::optional<std::expected<Node, XmlFailure>> refused;
  std::optional<std::expected<Node, XmlFailure>> read;
  const testsupport::Cost refusal = testsupport::cost_of([&] { refused = xml_tree(many); });
  const testsupport::Cost control = testsupport::cost_of([&] { read = xml_tree(text); });
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), XmlFailure::OverBudget);
  ASSERT_TRUE(*read) << "the text of the same length is read";
  EXPECT_LE(refusal.cpu, 5 * control.cpu)
      << refusal.cpu.count() << " µs refusing, " << control.cpu.count() << " µs reading the text";
  EXPECT_LT(refusal.peak_growth, 8'000'000) << "the refusal rose by " << refusal.peak_growth << " bytes";
}

TEST(CaldavXml, AllAndFind) {
  auto doc = xml_tree("<r><x><y>1</y><x>inner</x></x><z><y>2</y></z><y>3</y></r>");
  ASSERT_TRUE(doc);
  auto xs = doc->all("x");
  ASSERT_EQ(xs.size(), 1u);  // the inner x is inside a match
  auto ys = doc->all("y");
  ASSERT_EQ(ys.size(), 3u);
  EXPECT_EQ(ys[0]->text + ys[1]->text + ys[2]->text, "123");
  EXPECT_EQ(doc->find("y")->text, "1");
  const Node& r = doc->children[0];
  EXPECT_EQ(r.find("r"), nullptr);  // never the node itself
  EXPECT_EQ(r.children[0].find("x")->text, "inner");
  EXPECT_EQ(doc->find("missing"), nullptr);
}

std::optional<std::string> name_of(const std::string& prop) {
  auto doc = xml_tree("<d:response xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop>" + prop +
                      "</d:prop></d:response>");
  EXPECT_TRUE(doc) << prop;
  return doc ? calendar_name(*doc) : std::nullopt;
}

TEST(CaldavXml, CalendarNames) {
  const std::string cal = "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>";
  const std::string hundred(100, 'n');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<d:displayname>Trabalho</d:displayname>", std::nullopt},
      {"<d:resourcetype><d:collection/></d:resourcetype><d:displayname>Casa</d:displayname>", std::nullopt},
      {cal + "<d:displayname> Trabalho </d:displayname>", "Trabalho"},
      {cal, "Calendário"},
      {cal + "<d:displayname>   </d:displayname>", "Calendário"},
      {cal + "<d:displayname>" + hundred + "</d:displayname>", std::string(80, 'n')},
      {cal + "<d:displayname>" + std::string(79, 'n') + "çé</d:displayname>", std::string(79, 'n') + "ç"},
      {cal + "<c:supported-calendar-component-set><c:comp name=\"vevent\"/></c:supported-calendar-component-set>",
       "Calendário"},
      {cal + "<c:supported-calendar-component-set><c:comp name=\"VTODO\"/></c:supported-calendar-component-set>",
       std::nullopt},
      {cal + "<c:supported-calendar-component-set><c:comp name=\"VTODO\"/><c:comp x=\"1\" c:name=\"VEVENT\"/>"
             "</c:supported-calendar-component-set><d:displayname>Misto</d:displayname>",
       "Misto"},
      {cal + "<c:supported-calendar-component-set><c:comp/></c:supported-calendar-component-set>", std::nullopt},
      // A name that is not UTF-8 is read empty, and names no component.
      {cal + "<c:supported-calendar-component-set><c:comp name=\"VEV\xc9NT\"/></c:supported-calendar-component-set>",
       std::nullopt},
      {cal + "<c:supported-calendar-component-set/>", "Calendário"},
  };
  for (const auto& [prop, want] : cases) EXPECT_EQ(name_of(prop), want) << prop;
}

TEST(CaldavAddress, Normalize) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  webcal://cal.example.com/a.ics \n", "https://cal.example.com/a.ics"},
      {"WebCal://cal.example.com/a.ics", "https://cal.example.com/a.ics"},
      {"\xe2\x80\x83webcals://x.example/y\xc2\xa0", "https://x.example/y"},
      {"WEBCALS://x", "https://x"},
      {"webcal://", "webcal://"},
      {"webcals://", "webcals://"},
      {"webcal:/x.example/", "webcal:/x.example/"},
      {"http://x.example/", "http://x.example/"},
      {"https://x.example/ a", "https://x.example/ a"},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(providers::calendar::normalize_address(in), want) << in;
}

FetchSettings private_settings() {
  return FetchSettings{testsupport::patient(std::chrono::seconds(10)), true, nullptr, outbound::http_client()};
}

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">" +
         responses + "</d:multistatus>";
}

std::string calendar_response(const std::string& href, const std::string& name, const std::string& comp = "VEVENT") {
  return "<d:response><d:href>" + href +
         "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/>"
         "</d:resourcetype><d:displayname>" +
         name + "</d:displayname><c:supported-calendar-component-set><c:comp name=\"" + comp +
         "\"/></c:supported-calendar-component-set></d:prop></d:propstat></d:response>";
}

// A discovery's answers: an answer with a document type is refused as invalid XML (its attribute
// defaults would be copied into every element), and one whose tree would hold more than the
// read's budget as an answer past the limit.
TEST(CaldavPropfind, StatusesAndBadXml) {
  teststub::StubServer stub;
  stub.push({.status = 207, .body = "<multistatus><response>"});
  stub.push({.status = 207,
             .body = "<?xml version=\"1.0\"?><!DOCTYPE d:multistatus [<!ATTLIST d:a x CDATA \"" +
                     std::string(60'000, 'x') + "\">]>" + multistatus(repeat("<d:a/>", 5'000))});
  stub.push({.status = 207, .body = multistatus(repeat("<d:a/>", 280'000))});
  stub.push({.status = 401});
  stub.push({.status = 403});
  stub.push({.status = 200, .body = multistatus("")});
  const std::vector<std::tuple<std::string, std::optional<std::uint16_t>, ProviderErrorKind>> want = {
      {"O servidor CalDAV devolveu XML inválido.", std::nullopt, ProviderErrorKind::Permanent},
      {"O servidor CalDAV devolveu XML inválido.", std::nullopt, ProviderErrorKind::Permanent},
      {"A resposta do provedor passou do limite.", std::nullopt, ProviderErrorKind::Permanent},
      {"Usuário ou senha recusados. Use uma senha de app, não a senha da conta.", 401, ProviderErrorKind::HttpStatus},
      {"Usuário ou senha recusados. Use uma senha de app, não a senha da conta.", 401, ProviderErrorKind::HttpStatus},
      {"O servidor CalDAV recusou a chamada.", 200, ProviderErrorKind::HttpStatus},
  };
  for (const auto& [message, status, kind] : want) {
    domain::ical::WorkBudget budget;
    auto r = providers::calendar::caldav_propfind(private_settings(), stub.url("/dav/"), "ana", "segredo", "0",
                                                  providers::calendar::kPropfindAccount, budget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().kind, kind);
  }
  auto seen = stub.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "PROPFIND");
  EXPECT_EQ(seen[0].header("depth"), "0");
  EXPECT_EQ(seen[0].body.size(), 254u);
  EXPECT_EQ(providers::calendar::kPropfindListing.size(), 205u);
}

TEST(CaldavDiscovery, WellKnownRetryAndItsLimits) {
  teststub::StubServer stub;
  // 404 at the typed address: the well-known address is asked, and its failure is the answer.
  stub.push({.status = 404});
  stub.push({.status = 500});
  auto r = providers::calendar::discover_calendars(private_settings(), stub.url("/typed/"), "ana", "segredo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "O servidor CalDAV recusou a chamada.");
  EXPECT_EQ(r.error().status, 500);
  ASSERT_EQ(stub.count(), 2u);
  EXPECT_EQ(stub.requests()[1].target, "/.well-known/caldav");

  // 401 and 403 are not retried.
  for (int status : {401, 403}) {
    teststub::StubServer once;
    once.push({.status = status});
    auto refused = providers::calendar::discover_calendars(private_settings(), once.url("/"), "ana", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().safe_message(),
              "Usuário ou senha recusados. Use uma senha de app, não a senha da conta. (HTTP 401)");
    EXPECT_EQ(once.count(), 1u);
  }
}

TEST(CaldavDiscovery, HomeListingKeepsTheFirstThirtyEventCalendars) {
  teststub::StubServer stub;
  stub.push({.status = 207,
             .body = multistatus("<d:response><d:href>/</d:href><d:propstat><d:prop><c:calendar-home-set><d:href> "
                                 "/home/ </d:href></c:calendar-home-set><d:resourcetype><d:collection/>"
                                 "</d:resourcetype></d:prop></d:propstat></d:response>")});
  std::string listing =
      "<d:response><d:href>/home/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
      "</d:resourcetype></d:prop></d:propstat></d:response>";
  listing += calendar_response("/home/tasks/", "Tarefas", "VTODO");
  listing += calendar_response("https://elsewhere.example/cal/", "Fora");
  listing += calendar_response("http://[bad/", "Quebrado");
  // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (int i = 0; i < 40; ++i) listing += calendar_response("cal" + std::to_string(i) + "/", "C" + std::to_string(i));
#pragma GCC diagnostic pop
  stub.push({.status = 207, .body = multistatus(listing)});
  auto found = providers::calendar::discover_calendars(private_settings(), stub.url("/"), "ana", "segredo");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 30u);
  EXPECT_EQ((*found)[0].url, stub.url("/home/cal0/"));
  EXPECT_EQ((*found)[0].name, "C0");
  EXPECT_EQ((*found)[29].name, "C29");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/home/");
  EXPECT_EQ(seen[1].header("depth"), "1");
  EXPECT_EQ(std::string(providers::calendar::kPropfindListing), seen[1].body);
}

// Resolves one name to the loopback address and remembers what it was asked.
class OneNameResolver final : public outbound::Resolver {
 public:
  explicit OneNameResolver(std::string name) : name_(std::move(name)) {}
  std::expected<std::vector<outbound::IpAddress>, lookups::LookupError> resolve(const std::string& host,
                                                                                std::uint16_t) const override {
    asked.push_back(host);
    if (host != name_) return std::unexpected(lookups::LookupError::Failed);
    return std::vector<outbound::IpAddress>{*outbound::parse_ip("127.0.0.1")};
  }
  mutable std::vector<std::string> asked;

 private:
  std::string name_;
};

// A server typed with an internationalised name, whose answers name it percent-encoded, stays one
// site: the password goes along and the calendars carry the ASCII name.
TEST(CaldavDiscovery, AnInternationalNameIsOneSiteInEveryForm) {
  teststub::StubServer stub;
  const std::string port = std::to_string(stub.port());
  const std::string ascii = "xn--exmple-cua.test";
  auto resolver = std::make_shared<OneNameResolver>(ascii);
  FetchSettings s = private_settings();
  s.resolver = resolver;
  stub.push({.status = 207,
             .body = multistatus("<d:response><d:href>/</d:href><d:propstat><d:prop><d:current-user-principal><d:href>"
                                 "http://ex%C3%A4mple.test:" +
                                 port +
                                 "/p/</d:href></d:current-user-principal>"
                                 "</d:prop></d:propstat></d:response>")});
  stub.push({.status = 207,
             .body = multistatus("<d:response><d:href>/p/</d:href><d:propstat><d:prop><c:calendar-home-set><d:href>"
                                 "/home/</d:href></c:calendar-home-set></d:prop></d:propstat></d:response>")});
  stub.push({.status = 207,
             .body = multistatus(calendar_response("http://EX%C3%84MPLE.test:" + port + "/home/w/", "Trabalho"))});
  auto found = providers::calendar::discover_calendars(s, "http://ex\xc3\xa4mple.test:" + port + "/", "ana", "segredo");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].url, "http://" + ascii + ":" + port + "/home/w/");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.header("host"), ascii + ":" + port) << req.target;
    EXPECT_TRUE(req.header("authorization")) << req.target;
  }
  EXPECT_EQ(resolver->asked, std::vector<std::string>(3, ascii));
}

TEST(CaldavDiscovery, AnotherSiteNeverGetsThePassword) {
  teststub::StubServer stub;
  teststub::StubServer other("127.1.0.1");
  stub.push({.status = 207,
             .body = multistatus("<d:response><d:href>/</d:href><d:propstat><d:prop><d:current-user-principal>"
                                 "<d:href>" +
                                 other.url("/p/") +
                                 "</d:href></d:current-user-principal></d:prop>"
                                 "</d:propstat></d:response>")});
  auto r = providers::calendar::discover_calendars(private_settings(), stub.url("/"), "ana", "segredo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "O servidor CalDAV apontou para outro site. Por segurança, a senha não foi enviada.");
  EXPECT_EQ(other.count(), 0u);

  // A typed address whose answer ends on another site.
  teststub::StubServer moved;
  moved.push({.status = 301, .headers = {{"Location", other.url("/dav/")}}});
  other.push({.status = 207, .body = multistatus(calendar_response("/dav/", "Fora"))});
  auto away = providers::calendar::discover_calendars(private_settings(), moved.url("/"), "ana", "segredo");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message, "O servidor CalDAV apontou para outro site. Por segurança, a senha não foi enviada.");
  ASSERT_EQ(other.count(), 1u);
  EXPECT_FALSE(other.requests()[0].header("authorization"));
}

TEST(CaldavDiscovery, AnswersWithoutCalendars) {
  struct Case {
    std::vector<std::string> answers;
    std::string message;
  };
  const std::string plain = "<d:response><d:href>/</d:href></d:response>";
  const std::string principal =
      "<d:response><d:current-user-principal><d:href>/p/</d:href></d:current-user-principal></d:response>";
  const std::string home = "<d:response><c:calendar-home-set><d:href>/h/</d:href></c:calendar-home-set></d:response>";
  const std::vector<Case> cases = {
      {{multistatus(plain)}, "Não encontrei calendários nesse endereço CalDAV. Confira o endereço do servidor."},
      {{multistatus(principal), multistatus(plain)}, "O servidor CalDAV não informou onde ficam os calendários."},
      {{multistatus("<c:calendar-home-set><d:href>http://[x</d:href></c:calendar-home-set>")},
       "O servidor CalDAV devolveu um endereço inválido."},
      {{multistatus(principal), multistatus(home), multistatus(calendar_response("/h/t/", "T", "VTODO"))},
       "A conta CalDAV não tem calendários de eventos."},
  };
  for (const auto& c : cases) {
    teststub::StubServer stub;
    for (const auto& body : c.answers) stub.push({.status = 207, .body = body});
    auto r = providers::calendar::discover_calendars(private_settings(), stub.url("/"), "ana", "segredo");
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(stub.count(), c.answers.size());
  }
}

class RadicaleDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<testradicale::Radicale>(dir.path(), "ana", "s3nha-de-app");
    ASSERT_EQ(server->error(), "");
    ASSERT_EQ(server->mkcalendar("/ana/trabalho/", "Trabalho", "VEVENT"), 201);
    ASSERT_EQ(server->mkcalendar("/ana/tarefas/", "Tarefas", "VTODO"), 201);
    ASSERT_EQ(server->mkcalendar("/ana/casa/", "Casa", "VEVENT"), 201);
  }

  std::vector<std::string> names(const std::vector<Collection>& found) {
    std::vector<std::string> out;
    for (const auto& c : found) out.push_back(c.name + " " + c.url);
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::TempDir dir;
  std::unique_ptr<testradicale::Radicale> server;
};

TEST_F(RadicaleDiscovery, RootPrincipalAndCalendarAddresses) {
  const std::vector<std::string> both = {"Casa " + server->url("/ana/casa/"),
                                         "Trabalho " + server->url("/ana/trabalho/")};
  for (std::string path : {"/", "/ana/"}) {
    auto found = providers::calendar::discover_calendars(private_settings(), "  " + server->url(path) + " ", "ana",
                                                         "s3nha-de-app");
    ASSERT_TRUE(found) << path << ": " << found.error().message;
    EXPECT_EQ(names(*found), both) << path;
  }
  auto one =
      providers::calendar::discover_calendars(private_settings(), server->url("/ana/trabalho/"), "ana", "s3nha-de-app");
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].name, "Trabalho");
  EXPECT_EQ((*one)[0].url, server->url("/ana/trabalho/"));

  // The task list's own address is no event calendar: the walk goes on to the account's home.
  auto tasks =
      providers::calendar::discover_calendars(private_settings(), server->url("/ana/tarefas/"), "ana", "s3nha-de-app");
  ASSERT_TRUE(tasks) << tasks.error().message;
  EXPECT_EQ(names(*tasks), both);
}

TEST_F(RadicaleDiscovery, WrongPassword) {
  auto r = providers::calendar::discover_calendars(private_settings(), server->url("/"), "ana", "errada");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().safe_message(),
            "Usuário ou senha recusados. Use uma senha de app, não a senha da conta. (HTTP 401)");
  EXPECT_EQ(r.error().kind, ProviderErrorKind::HttpStatus);
}

}  // namespace
