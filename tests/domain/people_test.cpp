/*
 * Checks how attendee rows from many meetings become one list of people, and how that list is
 * filtered and grouped. `person_key` gives each row a key from its e-mail or else its name, and
 * `directory` merges rows by key, joins a bare name to an e-mail when the name has just one,
 * leaves out the user and sorts the result. `company_of` supplies the company that `by_company`
 * groups on, and `matches` applies a typed filter. Row order matters in several tests, because
 * ties go to the row read first.
 */
#include "domain/people.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace people = domain::people;
using people::Person;
using people::Row;
using Texts = std::vector<std::string>;
using Opt = std::optional<std::string>;

// The arguments are the attendee id, the name, the e-mail if there is one, the meeting id and the
// meeting date, in the order of the fields of `Row`.
Row row(std::string attendee, std::string name, Opt email, std::string meeting, std::string date) {
  return Row{std::move(attendee), std::move(name), std::move(email), std::move(meeting), std::move(date)};
}

Texts keys(const std::vector<Person>& list) {
  Texts out;
  for (const Person& p : list) out.push_back(p.key);
  return out;
}

// Open item counts by attendee id, left empty for the tests that do not look at them.
const std::map<std::string, std::int64_t, std::less<>> kNoOpen;

// The prefixes `e:` and `n:` keep the two kinds of key apart, so a name that looks like an address
// cannot collide with a real one. An e-mail is lowered in its ASCII letters only, a name in full:
// `É` stays in an e-mail but becomes `é` in a name.
TEST(PeopleKeys, EmailFirstElseName) {
  struct Case {
    std::string why, name;
    Opt email;
    std::string key;
  };
  const Case cases[] = {
      {"e-mail wins over the name", "Ana", "ana@acme.com", "e:ana@acme.com"},
      {"e-mail trimmed, ASCII lower-cased", "Ana", " \tAna@ACME.com\u00A0", "e:ana@acme.com"},
      {"non-ASCII letters of an e-mail kept as they are", "", "JOSÉ@Acme.com", "e:josÉ@acme.com"},
      {"name trimmed and fully lower-cased", "  José SILVA\n", std::nullopt, "n:josé silva"},
      {"Unicode spaces trimmed", "\u2003ÉRICA\u00A0", std::nullopt, "n:érica"},
      {"accents are not folded", "Jose", std::nullopt, "n:jose"},
  };
  for (const Case& c : cases) EXPECT_EQ(people::person_key(c.name, c.email), c.key) << c.why;
}

// A name without an e-mail joins an address only if all rows with that name and an e-mail share
// one key. With two addresses for Ana there is no telling which one the bare name means, so it
// stays a person of its own.
TEST(PeopleAliases, OneEmailPerNameMerges) {
  struct Case {
    std::string why;
    std::vector<Row> rows;
    Texts keys;  // the directory's keys, in order
    // Meetings counted for the first person of the list, each meeting once however many of that
    // person's rows belong to it.
    std::uint64_t first_meetings;
  };
  const std::vector<Case> cases = {
      {"Ana with and without e-mail are one person",
       {row("a1", "Ana", "ana@acme.com", "m1", "2025-03-02"), row("a2", " ana ", std::nullopt, "m2", "2025-03-01")},
       {"e:ana@acme.com"},
       2},
      {"a second e-mail of the name keeps the bare name apart",
       {row("a1", "Ana", "ana@acme.com", "m1", "2025-03-03"), row("a2", "Ana", std::nullopt, "m2", "2025-03-02"),
        row("a3", "Ana", "ana@beta.com", "m3", "2025-03-01")},
       {"e:ana@acme.com", "n:ana", "e:ana@beta.com"},
       1},
      {"e-mails differing in ASCII case and spaces are one key, so the alias holds",
       {row("a1", "Ana", "Ana@Acme.com ", "m1", "2025-03-03"), row("a2", "Ana", "ana@acme.com", "m2", "2025-03-02"),
        row("a3", "Ana", std::nullopt, "m3", "2025-03-01")},
       {"e:ana@acme.com"},
       3},
      {"two rows of one meeting count it once",
       {row("a1", "Ana", "ana@acme.com", "m1", "2025-03-03"), row("a2", "Ana", std::nullopt, "m1", "2025-03-03")},
       {"e:ana@acme.com"},
       1},
  };
  for (const Case& c : cases) {
    auto list = people::directory(c.rows, kNoOpen, "me@acme.com");
    EXPECT_EQ(keys(list), c.keys) << c.why;
    // The expectation above does not stop the test on a mismatch, and `front` on an empty list
    // would be undefined.
    if (!list.empty()) {
      EXPECT_EQ(list.front().meetings, c.first_meetings) << c.why;
    }
  }
}

// First means first in reading order, not by date: the second row supplies the e-mail although its
// meeting is the oldest of the three.
TEST(PeopleDirectory, EmailAndCompanyFromTheFirstRowThatHasOne) {
  auto list = people::directory(std::vector<Row>{row("a1", "Ana", std::nullopt, "m1", "2025-03-02"),
                                                 row("a2", "Ana", "Ana@Acme.com ", "m2", "2025-03-01"),
                                                 row("a3", "Ana", "ana@acme.com", "m3", "2025-03-03")},
                                kNoOpen, "me@acme.com");
  ASSERT_EQ(list.size(), 1u);
  // Only the key is normalised. The e-mail shown keeps its capitals and its trailing space, while
  // the company taken from it is trimmed and lower-cased.
  EXPECT_EQ(list[0].email, "Ana@Acme.com ") << "the stored text of the first row read with an e-mail";
  EXPECT_EQ(list[0].company, "acme.com");
  EXPECT_EQ(list[0].meetings, 3u);
  EXPECT_EQ(list[0].last_meeting, "2025-03-03");
}

// The second row has no e-mail, but its name occurs with a single address, the user's own. It
// takes that key and is left out with it.
TEST(PeopleDirectory, NeverTheUserThemself) {
  std::vector<Row> rows = {
      row("a1", "Eu", "ME@acme.com", "m1", "2025-03-01"),  // own e-mail in another case
      row("a2", "Eu", std::nullopt, "m2", "2025-03-01"),   // a name seen only with the own e-mail
      row("a3", "Bia", "bia@acme.com", "m1", "2025-03-01"),
  };
  EXPECT_EQ(keys(people::directory(rows, kNoOpen, "me@acme.com")), Texts{"e:bia@acme.com"});
}

TEST(PeopleDirectory, NewestFirstThenNameAndTheNameOfTheNewestMeeting) {
  std::vector<Row> rows = {
      row("a1", "Ana Souza", "ana@acme.com", "m1", "2025-03-01T10:00:00.000Z"),
      row("a2", "Ana", "ana@acme.com", "m2", "2025-03-05T10:00:00.000Z"),
      row("a3", "Ana S.", "ana@acme.com", "m3", "2025-03-05T10:00:00.000Z"),  // same date: name kept
      row("a4", "carla", "carla@x.org", "m4", "2025-03-02T10:00:00.000Z"),
      row("a5", "Bia", "bia@x.org", "m4", "2025-03-02T10:00:00.000Z"),
      row("a6", "Duda", "duda@x.org", "m5", "2025-03-09T10:00:00.000Z"),
  };
  // Counts are summed over the rows merged into a person: `a1` and `a2` are both Ana, so 2 + 1 =
  // 3. `a9` belongs to no row and adds nothing.
  std::map<std::string, std::int64_t, std::less<>> open = {{"a1", 2}, {"a2", 1}, {"a9", 5}};
  auto list = people::directory(rows, open, "me@acme.com");
  EXPECT_EQ(keys(list), (Texts{"e:duda@x.org", "e:ana@acme.com", "e:bia@x.org", "e:carla@x.org"}))
      << "equal last meetings by name, byte order (upper case first)";
  // The name comes from the newest meeting, so `Ana` replaces `Ana Souza`. `Ana S.` has the same
  // date and is read later, so it does not replace it.
  EXPECT_EQ(list[1].name, "Ana");
  EXPECT_EQ(list[1].open_items, 3);
  EXPECT_EQ(list[0].open_items, 0);
}

// The company is the text after the last at sign, trimmed and lower-cased. The whole domain is
// compared with the personal ones, so `mail.gmail.com` counts as a company although `gmail.com`
// does not.
TEST(PeopleCompany, DomainOfTheAddress) {
  struct Case {
    std::string why;
    Opt email;
    Opt company;
  };
  const Case cases[] = {
      {"no e-mail", std::nullopt, std::nullopt},
      {"no at sign", "ana.acme.com", std::nullopt},
      {"blank domain", "ana@  ", std::nullopt},
      {"empty domain", "ana@", std::nullopt},
      {"personal mail", "ana@gmail.com", std::nullopt},
      {"Brazilian personal mail, any case", "ana@UOL.com.BR", std::nullopt},
      {"upper case lowered", "ana@ACME.Com.br", "acme.com.br"},
      {"after the last at sign, trimmed", "\"a@b\"@ acme.io ", "acme.io"},
      {"a subdomain of a personal domain is a company", "ana@mail.gmail.com", "mail.gmail.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(people::company_of(c.email), c.company) << c.why;
  // Pins the length of the list, so adding or removing a domain also needs a change here.
  EXPECT_EQ(people::kPersonalMailDomains.size(), 21u);
  for (std::string_view d : people::kPersonalMailDomains)
    EXPECT_EQ(people::company_of("x@" + std::string(d)), std::nullopt) << d;
}

TEST(PeopleFilter, AccentAndCaseBlindEveryTerm) {
  Person jose{"e:j", "José Silva", "jose@acme.com", "acme.com", "2025-03-01", 1, 0};
  // Has neither e-mail nor company, so only the name can match. That is why `jose acme` finds the
  // first person and not this one.
  Person upper{"n:j", "JOSÉ", std::nullopt, std::nullopt, "2025-03-01", 1, 0};
  Person ana{"e:a", "Ana", "ana@beta.org", "beta.org", "2025-03-01", 1, 0};
  struct Case {
    std::string why, filter;
    bool jose, upper, ana;
  };
  // 119 spaces and the `a` fill the 120 characters that count, which leaves `a` as the only term.
  // Without the cut the term would be `azzz` and would match nobody.
  const std::string long_tail = std::string(119, ' ') + "a" + "zzz";  // 121st character on is ignored
  const Case cases[] = {
      {"without accents finds accents in any case", "jose", true, true, false},
      {"accents in the filter fold too", "JOSÉ", true, true, false},
      {"two words must both occur", "jose acme", true, false, false},
      {"company and e-mail are searched", "beta", false, false, true},
      {"empty matches everybody", "", true, true, true},
      {"blank matches everybody", " \t\u00A0", true, true, true},
      {"substring, not word prefix", "ilv", true, false, false},
      {"characters after the 120th are ignored", long_tail, true, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(people::matches(jose, c.filter), c.jose) << c.why;
    EXPECT_EQ(people::matches(upper, c.filter), c.upper) << c.why;
    EXPECT_EQ(people::matches(ana, c.filter), c.ana) << c.why;
  }
}

TEST(PeopleFilter, CutNeverSplitsACharacter) {
  // 119 letters and then "é": the 120th character is the whole "é", the 121st is ignored.
  std::string filter = std::string(119, 'a') + "é" + "q";
  // The cut counts characters, not bytes: `é` takes two bytes in UTF-8, and a cut at byte 120
  // would keep half of it. It is then folded to `e`, which leaves a term of 120 letters without
  // the `q`.
  EXPECT_EQ(people::filter_terms(filter), Texts{std::string(119, 'a') + "e"});
}

// Groups come in the order in which their company first appears, so `b.com` stays ahead of
// `a.com`. People without a company go last even though one of them is second in the list, and
// each group keeps the order of the list.
TEST(PeopleGroups, ByCompanyWithoutCompanyLast) {
  auto person = [](std::string key, Opt company) {
    return Person{std::move(key), "x", std::nullopt, std::move(company), std::nullopt, 0, 0};
  };
  std::vector<Person> list = {person("1", "b.com"), person("2", std::nullopt), person("3", "a.com"),
                              person("4", "b.com"), person("5", std::nullopt)};
  auto groups = people::by_company(list);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].company, "b.com");
  EXPECT_EQ(keys(groups[0].people), (Texts{"1", "4"}));
  EXPECT_EQ(groups[1].company, "a.com");
  EXPECT_EQ(groups[2].company, "Sem empresa");
  EXPECT_EQ(keys(groups[2].people), (Texts{"2", "5"}));
  EXPECT_TRUE(people::by_company(std::vector<Person>{}).empty());
}

}  // namespace
