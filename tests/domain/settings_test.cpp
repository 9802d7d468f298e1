/*
 * Checks the parsing of what a user types into the settings: a time zone, the days audio is kept,
 * and the section headings of a template. Each parser returns either the value to store or a
 * refusal with a sentence to show. `outcome` folds both into one string, so a table row needs only
 * the input and the expected text. The audit line written for the preferences is checked as well.
 */
#include "domain/settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace domain::settings;

// The stored text of an accepted value, or the refusal's sentence.
template <class T, class F>
std::string outcome(const base::Result<T>& r, F&& show) {
  // A refusal is marked with `! ` so that it cannot be confused with an accepted value of the same
  // text. Its kind is checked here, which covers each refused row of the tables.
  if (!r) {
    EXPECT_EQ(r.error().kind(), base::ErrorKind::Invalid);
    return "! " + r.error().detail();
  }
  return show(*r);
}

constexpr const char* kUnknownZone = "! Fuso horário desconhecido. Use um nome como America/Sao_Paulo.";
constexpr const char* kNotANumber = "! Retenção precisa ser um número de dias.";
constexpr const char* kOutOfRange = "! Retenção entre 7 e 3650 dias, ou nunca.";

// Stricter than the reading of calendar zones: only surrounding white space is forgiven, and a
// path such as `/usr/share/zoneinfo/UTC` is refused and not shortened to its zone.
TEST(SettingsZone, TrimmedExactIanaNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"America/Sao_Paulo", "America/Sao_Paulo"},
      {"  America/Sao_Paulo \t", "America/Sao_Paulo"},
      {"UTC", "UTC"},
      {"america/sao_paulo", kUnknownZone},
      {"", kUnknownZone},
      {"   ", kUnknownZone},
      {"localtime", kUnknownZone},
      {"posix/America/Sao_Paulo", kUnknownZone},
      {"../etc/passwd", kUnknownZone},
      {"/usr/share/zoneinfo/UTC", kUnknownZone},
      {"\xff", kUnknownZone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(zone_name(c.in), [](const std::string& z) { return z; }), c.out) << c.in;
}

// Blank input means never. A whole number that fits 64 bits is judged by the range 7 to 3650,
// while one that does not fit is no number: 9223372036854775807 is out of range, and one more
// gives the other sentence.
TEST(SettingsRetention, DaysOrNever) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "never"},
      {"never", "never"},
      {" never ", "never"},
      {"  ", "never"},
      {"7", "7"},
      {"3650", "3650"},
      {"+30", "30"},
      {" 30 ", "30"},
      {"6", kOutOfRange},
      {"0", kOutOfRange},
      {"-30", kOutOfRange},
      {"3651", kOutOfRange},
      {"-0", kOutOfRange},
      {"9223372036854775807", kOutOfRange},
      {"7 dias", kNotANumber},
      {"1.5", kNotANumber},
      {"+", kNotANumber},
      {"-", kNotANumber},
      {"Never", kNotANumber},
      {"nunca", kNotANumber},
      {"1e3", kNotANumber},
      {"9223372036854775808", kNotANumber},
      {"３０", kNotANumber},
  };
  for (const Case& c : cases)
    EXPECT_EQ(
        outcome(retention_days(c.in),
                [](const std::optional<std::int64_t>& d) { return d ? std::to_string(*d) : std::string("never"); }),
        c.out)
        << c.in;
}

// The exact spelling matters, including `Some(30)` and `None` for a retention that is set or
// absent.
TEST(SettingsRetention, AuditDetail) {
  EXPECT_EQ(preferences_detail(true, 30), "delete_audio=true retention=Some(30)");
  EXPECT_EQ(preferences_detail(false, std::nullopt), "delete_audio=false retention=None");
}

// A line ends at `\n`, `\r` or both together. Blank lines are dropped, and white space within a
// heading shrinks to single spaces.
TEST(SettingsTemplateSections, HeadingsOnePerLine) {
  const std::string h80(80, 'a');
  // The prefix is 23 characters and the padding 58, which makes 81, one too many. The refusal
  // quotes its first 20 characters and names only the first heading that is too long.
  const std::string h81 = "Uma seção longa demais " + std::string(58, 'x');
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"   \nContexto\n\n  Dores  \r\n", "Contexto\nDores"},
      {"Riscos\tdo   projeto\rPedidos", "Riscos do projeto\nPedidos"},
      {h80, h80},
      {"\n \n\t\n", "! Escreva pelo menos uma seção, uma por linha."},
      {"", "! Escreva pelo menos uma seção, uma por linha."},
      {"1\n2\n3\n4\n5\n6\n7\n8", "1\n2\n3\n4\n5\n6\n7\n8"},
      // The count is checked before the length.
      {"1\n2\n3\n4\n5\n6\n7\n8\n" + h81, "! Um modelo aceita até 8 seções."},
      {"Curta\n" + h81 + "\n" + std::string(90, 'z'), "! A seção \"Uma seção longa dema…\" passa de 80 caracteres."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(template_sections(c.in), [](const std::string& s) { return s; }), c.out) << c.in;
}

}  // namespace
