#include "domain/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace text = domain::text;
using Terms = std::vector<std::string>;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string invalid_text(const base::Result<std::string>& r) {
  if (r) return "(accepted: " + *r + ")";
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Invalid);
  return r.error().detail();
}

TEST(TextEscape, ReplacesTheFiveHtmlCharacters) {
  EXPECT_EQ(text::escape(R"(<a href="x">O'Brien & co</a>)"),
            "&lt;a href=&quot;x&quot;&gt;O&#39;Brien &amp; co&lt;/a&gt;");
  EXPECT_EQ(text::escape("ação — 😀 &amp;"), "ação — 😀 &amp;amp;");
  EXPECT_EQ(text::escape(""), "");
}

// Each ill-formed byte becomes one U+FFFD, and the text is exactly as long as that makes it: a
// repair of 16 to 29 bytes came out 30 long, its end unwritten, where the library handed over more
// room than asked for.
TEST(TextValidUtf8, EachIllFormedByteBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"café", "café"},
      {"caf\xe9", "caf" + r},
      {"calend\xe1rio-compartilhado", "calend" + r + "rio-compartilhado"},
      {"\xe4\xb8 truncated", r + r + " truncated"},
      {"\xed\xa0\x80 surrogate, \xc0\xaf overlong", r + r + r + " surrogate, " + r + r + " overlong"},
      {repeat("a\xff", 50), repeat("a" + r, 50)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::valid_utf8(in), want) << in;
  const std::pair<std::string, std::size_t> lengths[] = {
      {"a", 1},    {"é", 2}, {"€", 3}, {"😀", 4}, {"\xe9", 0}, {"\xe2\x82", 0}, {"\xc0\xaf", 0}, {"\xed\xa0\x80", 0},
      {"\x80", 0},
  };
  for (const auto& [in, length] : lengths) EXPECT_EQ(text::utf8_length(in, 0), length) << in;
}

TEST(TextWhiteSpace, UnicodeWhiteSpaceProperty) {
  struct Case {
    char32_t c;
    bool white;
  };
  const Case cases[] = {
      {U' ', true},       {U'\t', true},      {U'\n', true},     {U'\v', true},      {U'\f', true},
      {U'\r', true},      {U'\u0085', true},  {U'\u00A0', true}, {U'\u1680', true},  {U'\u2000', true},
      {U'\u200A', true},  {U'\u2028', true},  {U'\u2029', true}, {U'\u202F', true},  {U'\u205F', true},
      {U'\u3000', true},  {U'a', false},      {U'\0', false},    {U'\u200B', false}, {U'\u180E', false},
      {U'\uFEFF', false}, {U'\u2060', false}, {U'_', false},
  };
  for (const Case& c : cases) EXPECT_EQ(text::is_white_space(c.c), c.white) << std::hex << int(c.c);
}

TEST(TextClean, NormalisesLineEndsControlsAndEnds) {
  struct Case {
    const char* why;
    std::string in, out;
  };
  const Case cases[] = {
      {"line ends, zero width, bell, outer spaces", "  a\r\nb\rc\u200Bd\a  ", "a\nb\ncd"},
      {"decomposed e with acute becomes one character", "e\u0301", "\u00E9"},
      {"CR CR LF is two line feeds", "a\r\r\nb", "a\n\nb"},
      {"LF CR is two line feeds", "a\n\rb", "a\n\nb"},
      {"tab and line feed inside are kept", "a\tb\nc", "a\tb\nc"},
      {"C0, DEL and C1 controls removed", std::string("a\x01\x02\x1b\x7f") + "\u0080\u0085\u009F" + "b", "ab"},
      {"NUL removed", std::string("a\0b", 3), "ab"},
      {"directional marks removed", "\u200E\u202Aab\u202E\u2066c\u2069\u200F", "abc"},
      {"word joiner and BOM kept", "a\u2060b\uFEFFc", "a\u2060b\uFEFFc"},
      {"Unicode white space trimmed at both ends", "\u00A0\u3000\t\n x \u2003\n", "x"},
      {"only white space gives empty", " \r\n\t\u00A0", ""},
      {"emoji untouched", "👍🏽 ok", "👍🏽 ok"},
      {"ill-formed bytes read as U+FFFD", "a\xC3(b\xFF", "a\uFFFD(b\uFFFD"},
      {"NFC composes Hangul jamo", "\u1100\u1161", "\uAC00"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::clean(c.in), c.out) << c.why;
}

TEST(TextLine, CollapsesWhiteSpaceRuns) {
  struct Case {
    const char* why;
    std::string in, out;
  };
  const Case cases[] = {
      {"spaces, line feed and tab", "  Reunião \n\t semanal ", "Reunião semanal"},
      {"no-break and ideographic spaces", "a\u00A0\u00A0b\u3000c", "a b c"},
      {"CR LF between words", "a\r\n\r\nb", "a b"},
      {"control characters vanish without leaving a gap",
       "a\x01"
       "b",
       "ab"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::line(c.in), c.out) << c.why;
}

TEST(TextLimit, CountsCharactersNotBytes) {
  struct Case {
    const char* why;
    std::string in;
    std::size_t max;
    bool ok;
  };
  const Case cases[] = {
      {"ação is 4 characters", "ação", 4, true},
      {"ação is more than 3", "ação", 3, false},
      {"an emoji is one character", "😀", 1, true},
      {"skin-toned thumbs up is two code points", "👍🏽", 1, false},
      {"a combining mark counts on its own", "e\u0301", 1, false},
      {"160 emoji", repeat("😀", 160), 160, true},
      {"empty passes", "", 0, true},
  };
  for (const Case& c : cases) {
    auto r = text::limit(c.in, "o título", c.max);
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    if (r) {
      EXPECT_EQ(*r, c.in) << c.why;
    }
  }
  EXPECT_EQ(invalid_text(text::limit("abcd", "A pauta", 3)), "A pauta passa de 3 caracteres.");
  EXPECT_EQ(text::char_count("ação 😀"), 6u);
}

TEST(TextRequiredLine, EmptyTooLongAndExactlyAtTheLimit) {
  EXPECT_EQ(invalid_text(text::required_line("   ", "o título", 160)), "Preencha o título.");
  EXPECT_EQ(invalid_text(text::required_line("\u200B\r\n", "o título", 160)), "Preencha o título.");
  EXPECT_EQ(invalid_text(text::required_line(repeat("a", 161), "o título", 160)), "o título passa de 160 caracteres.");
  EXPECT_EQ(text::required_line(repeat("a", 160), "o título", 160), repeat("a", 160));
  // 160 two-byte characters are 320 bytes and still fit.
  EXPECT_EQ(text::required_line(repeat("é", 160), "o título", 160), repeat("é", 160));
  // Counted after NFC: 160 decomposed "é" are 320 code points before composition.
  EXPECT_EQ(text::required_line(repeat("e\u0301", 160), "o título", 160), repeat("é", 160));
  EXPECT_EQ(text::required_line("  a   b ", "o nome", 3), "a b");
}

TEST(TextLower, FullUnicodeMappingOfTheRootLocale) {
  EXPECT_EQ(text::lower("ÁRVORE Ç"), "árvore ç");
  EXPECT_EQ(text::lower("\u0130"), "i\u0307");  // dotted capital I becomes two characters
  EXPECT_EQ(text::lower("ΣΑΣ"), "σας");         // final sigma by context
  EXPECT_EQ(text::lower("ẞ"), "ß");
}

TEST(TextEmail, AcceptsTrimmedLowerCasedAddress) {
  EXPECT_EQ(text::email("  Ana.Silva@Example.COM \n"), "ana.silva@example.com");
  EXPECT_EQ(text::email("JOÃO@empresa.com.br"), "joão@empresa.com.br");
  std::string local(254 - std::string("@example.com").size(), 'a');
  EXPECT_EQ(text::email(local + "@example.com"), local + "@example.com");
}

TEST(TextEmail, RefusesMalformedAddresses) {
  const char* refused[] = {
      "",
      "@example.com",           // empty part before the @
      "ana@example",            // no dot after the @
      "ana@.example.com",       // the part after the @ begins with a dot
      "ana@example.com.",       // ends with a dot
      "ana@b@example.com",      // two @
      "ana silva@example.com",  // white space inside
      "ana\u00A0silva@example.com",
      "anaexample.com",
  };
  for (const char* in : refused) EXPECT_EQ(invalid_text(text::email(in)), "Use um e-mail válido.") << in;
  std::string local(255 - std::string("@example.com").size(), 'a');
  EXPECT_EQ(invalid_text(text::email(local + "@example.com")), "Use um e-mail válido.") << "255 bytes";
}

TEST(TextMarkdown, EscapesTheTwelveCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a*b_c [d]", R"(a\*b\_c \[d\])"},
      {"!#*<>[\\]_`|~", R"(\!\#\*\<\>\[\\\]\_\`\|\~)"},
      {"1. item", "1. item"},
      {"- item", "- item"},
      {"+ (x) {y} & \"z\" 'w' . = ^ $", "+ (x) {y} & \"z\" 'w' . = ^ $"},
      {" a \n b ", "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::markdown_inline(c.in), c.out) << c.in;
  EXPECT_EQ(text::markdown_block("  Primeiro *a*\r\n\r\n  segundo   _b_\n\t\nfim  "),
            "Primeiro \\*a\\*\n\nsegundo \\_b\\_\n\nfim");
}

TEST(TextFileName, SafeAsciiStem) {
  struct Case {
    const char* why;
    std::string in, out;
  };
  const Case cases[] = {
      {"accents folded, punctuation dropped", "Reunião de Q3: plano / orçamento", "reuniao-de-q3-plano-orcamento"},
      {"only spaces", "  ", "meeting"},
      {"empty", "", "meeting"},
      {"a line break joins the words", "Reunião\nsemanal", "reuniaosemanal"},
      {"path separators and dots vanish", "../../etc/passwd", "etcpasswd"},
      {"non-Latin letters dropped", "日本語", "meeting"},
      {"letters without decomposition dropped", "Straße Ørsted", "strae-rsted"},
      {"hyphens kept", "pré-venda 2025", "pre-venda-2025"},
      {"no leading or trailing dash from spaces", "  a  b  ", "a-b"},
      {"cut after 60 characters may leave a dash", repeat("a", 59) + " bcd", repeat("a", 59) + "-"},
      {"cut after 60 characters", repeat("x", 70), repeat("x", 60)},
  };
  for (const Case& c : cases) EXPECT_EQ(text::file_name(c.in), c.out) << c.why;
}

TEST(TextFtsQuery, PrefixPhrasesJoinedBySpaces) {
  EXPECT_EQ(text::fts_query(Terms{}), std::nullopt);
  EXPECT_EQ(text::fts_query(Terms{"plano", "orça"}), R"("plano"* "orça"*)");
  EXPECT_EQ(text::fts_query(Terms{R"(a"b)"}), R"("ab"*)");
  EXPECT_EQ(text::fts_query(Terms{R"(x" OR "y)"}), R"("x OR y"*)");
  EXPECT_EQ(text::fts_query(Terms{R"(")", "ok"}), R"("ok"*)") << "a term of quotes only is left out";
  EXPECT_EQ(text::fts_query(Terms{R"("")"}), std::nullopt);
}

TEST(TextFold, LowerCaseWithoutAccents) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Ação", "acao"},
      {"ÉRICA", "erica"},
      {"ß æ ø", "ß æ ø"},
      {"e\u0301", "e"},
      {"\u0130stanbul", "istanbul"},
      {"Ñandú 2025", "nandu 2025"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::fold(c.in), c.out) << c.in;
}

TEST(TextFoldAccents, DropsEveryMarkAndKeepsCase) {
  struct Case {
    std::string why, in, out;
  };
  const Case cases[] = {
      {"composed letters decomposed", "Ação JOSÉ", "Acao JOSE"},
      {"decomposed input", "Jose\u0301", "Jose"},
      {"extended diacritic (Mn, U+1AB0)", "a\u1AB0b", "ab"},
      {"combining arrow for symbols (Mn, U+20D7)", "v\u20D7", "v"},
      {"spacing mark (Mc, U+0903)", "\u0915\u0903", "\u0915"},
      {"enclosing mark (Me, U+20DD)", "1\u20DD", "1"},
      {"letters that only look accented stay", "ß ø Ł", "ß ø Ł"},
      {"ill-formed byte read as U+FFFD",
       "a\xFF"
       "z",
       "a\uFFFDz"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::fold_accents(c.in), c.out) << c.why;
  // The search fold keeps marks outside U+0300..U+036F; this one does not.
  EXPECT_EQ(text::fold("1\u20DD"), "1\u20DD");
}

TEST(TextSplitWhiteSpace, PiecesBetweenRunsOfWhiteSpace) {
  EXPECT_EQ(text::split_white_space(" a\tbé \u00A0\u3000c\n"), (Terms{"a", "bé", "c"}));
  EXPECT_EQ(text::split_white_space("um"), Terms{"um"});
  EXPECT_EQ(text::split_white_space(" \u2003 "), Terms{});
  EXPECT_EQ(text::split_white_space(""), Terms{});
}

TEST(TextHighlight, MarksWordsThatBeginWithATerm) {
  struct Case {
    const char* why;
    std::string in;
    Terms terms;
    std::string out;
  };
  const Case cases[] = {
      {"accent and case ignored, word kept as written",
       "Orçamento aprovado",
       {"orc"},
       "<mark>Orçamento</mark> aprovado"},
      {"prefixes only", "Orçamento aprovado", {"amento"}, "Orçamento aprovado"},
      {"no terms: only escaped", "a < b", {}, "a &lt; b"},
      {"punctuation escaped between words", "R&D <plano>", {"plan"}, "R&amp;D &lt;<mark>plano</mark>&gt;"},
      {"any term may match", "Plano de Ação", {"xyz", "ACA"}, "Plano de <mark>Ação</mark>"},
      {"digits are part of words", "Q3 2025", {"20"}, "Q3 <mark>2025</mark>"},
      {"a term that is not a word prefix", "ab-cd", {"b"}, "ab-cd"},
      {"hyphen splits words", "pré-venda", {"ven"}, "pré-<mark>venda</mark>"},
      {"term with an accent matches the plain word", "acao", {"ação"}, "<mark>acao</mark>"},
      {"a term of combining marks only marks nothing", "abc", {"\u0301"}, "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::highlight(c.in, c.terms), c.out) << c.why;
}

TEST(TextRenderSnippet, EscapesThenMarks) {
  EXPECT_EQ(text::render_snippet("a \x01"
                                 "b<\x02"),
            "a <mark>b&lt;</mark>");
  EXPECT_EQ(text::render_snippet("<mark>"), "&lt;mark&gt;");
}

TEST(TextLinesJoined, EachRunOfBreaksBecomesOneSeparator) {
  struct Case {
    std::string why, in, out;
  } cases[] = {
      {"one line stays", "a  b\tc", "a  b\tc"},
      {"a break", "a\nb", "a / b"},
      {"blanks around a break go with it", "a \t\n  b", "a / b"},
      {"blank lines and CR LF are one break", "a\r\n\r\n\nb", "a / b"},
      {"breaks at the ends are dropped", "\n a\nb \n", "a / b"},
      {"only breaks", "\n\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text::lines_joined(c.in, " / "), c.out) << c.why;
}

TEST(TextMatchesTerms, AnyFoldedTermAsSubstring) {
  EXPECT_TRUE(text::matches_terms("Plano de Ação", Terms{"acao"}));
  EXPECT_FALSE(text::matches_terms("Plano de Ação", Terms{"planejar"}));
  EXPECT_TRUE(text::matches_terms("Plano de Ação", Terms{"planejar", "acao"}));
  EXPECT_TRUE(text::matches_terms("Plano de Ação", Terms{"ANO"})) << "substring, not prefix";
  EXPECT_FALSE(text::matches_terms("Plano de Ação", Terms{}));
  EXPECT_FALSE(text::matches_terms("Plano", Terms{"\u0301"}));
}

TEST(Numbers, DigitsWithAtMostOneSign) {
  struct Case {
    std::string_view in;
    std::optional<std::int64_t> as_signed;
    std::optional<std::uint64_t> as_unsigned;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"+42", 42, 42},
      {"-42", -42, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::parse_signed(c.in), c.as_signed) << c.in;
    EXPECT_EQ(text::parse_unsigned(c.in), c.as_unsigned) << c.in;
  }
}

// Never more than there is: a free room of 9.99 MB is "9,9 MB", never "10 MB".
TEST(BytesText, DecimalUnitsRoundedDown) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 bytes"},
      {999, "999 bytes"},
      {1000, "1,0 KB"},
      {4'560, "4,5 KB"},
      {9'999, "9,9 KB"},
      {10'000, "10 KB"},
      {999'999, "999 KB"},
      {1'000'000, "1,0 MB"},
      {9'990'000, "9,9 MB"},
      {12'400'000, "12 MB"},
      {1'250'000'000, "1,2 GB"},
      {999'999'999'999, "999 GB"},
      {2'500'000'000'000, "2,5 TB"},
      {18'446'744'073'709'551'615u, "18446744 TB"},
  };
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(text::bytes_text(bytes), shown) << bytes;
}

TEST(FirstChars, CutsOnCodePoints) {
  EXPECT_EQ(text::first_chars("Ação rápida", 4), "Ação");
  EXPECT_EQ(text::first_chars("😀😀", 1), "😀");
  EXPECT_EQ(text::first_chars("abc", 3), "abc");
  EXPECT_EQ(text::first_chars("abc", 0), "");
}

}  // namespace
