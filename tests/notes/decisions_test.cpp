/*
 * Exercises the decision log from query to output: decisions::matching reads and filters a user's
 * decisions, page_of cuts the list into pages, and csv_rows turns it into table rows. Tests that
 * need stored data build meetings and decisions through the Workspace helpers, while the paging
 * and CSV tests also use lists made by hand, so their numbers and dates can be chosen exactly. The
 * order matching returns is carried through paging, so tests compare whole lists in sequence.
 */
#include "notes/decisions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/workspace_support.hpp"

using decisions::Decision;

namespace {

using Texts = std::vector<std::string>;

struct DecisionLog : testsupport::Workspace {
  // Always reads as the workspace's own user. An error is recorded as a test failure and yields an
  // empty list, so the caller continues without touching a missing value.
  std::vector<Decision> matching(std::string_view filter) {
    auto r = decisions::matching(app().store(), me, filter);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : std::vector<Decision>{};
  }
  // Keeps the order of the log, so comparing the result checks the sequence as well as the
  // content.
  Texts bodies(std::string_view filter) {
    Texts out;
    for (const Decision& d : matching(filter)) out.push_back(d.body);
    return out;
  }
};

TEST(Decisions, OnlyReviewedOrPublishedUnarchivedMeetingsInLogOrder) {
  DecisionLog w;
  auto a = w.meeting("Planejamento", "published", "2025-03-02T10:00:00.000Z");
  // Inserted before the decision with position 1, so the expected order can come only from the
  // position and not from insertion.
  w.decision(a, "segunda de a", 2);
  w.decision(a, "primeira de a", 1);
  auto b = w.meeting("Revisão", "review", "2025-03-03T10:00:00.000Z");
  w.decision(b, "de b", 1);
  auto c = w.meeting("Mesmo dia", "published", "2025-03-02T10:00:00.000Z");  // same date as a, larger id
  w.decision(c, "de c", 1);
  auto undated = w.meeting("Sem data", "published", std::nullopt);  // created 2025-01-01
  w.decision(undated, "sem data", 1);
  // These meetings, like the archived one and the other user's below, are dated later than the
  // listed ones. If one slipped through it would appear at the top of the log.
  for (std::string status : {"draft", "live", "processing", "failed", "deleting"}) {
    auto m = w.meeting(status, status, "2025-03-09T10:00:00.000Z");
    w.decision(m, "de " + status, 1);
  }
  auto archived = w.meeting("Arquivada", "published", "2025-03-09T10:00:00.000Z", true);
  w.decision(archived, "arquivada", 1);
  w.add_user("u-other", "other@acme.com");
  auto foreign = w.meeting("Dos outros", "published", "2025-03-09T10:00:00.000Z", false, "u-other");
  w.decision(foreign, "dos outros", 1, "u-other");

  auto all = w.matching("");
  Texts bodies;
  for (const Decision& d : all) bodies.push_back(d.body);
  // Newest meeting first, then the smaller meeting id on equal dates, then position within a
  // meeting. The undated meeting sorts and reports by its creation date, which puts it last.
  EXPECT_EQ(bodies, (Texts{"de b", "primeira de a", "segunda de a", "de c", "sem data"}));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_FALSE(all[0].published);
  EXPECT_TRUE(all[1].published);
  EXPECT_EQ(all[1].meeting_id, a);
  EXPECT_EQ(all[1].meeting_title, "Planejamento");
  EXPECT_EQ(all[1].meeting_date, "2025-03-02T10:00:00.000Z");
  EXPECT_EQ(all[4].meeting_date, "2025-01-01T00:00:00.000Z");
}

TEST(Decisions, FilterIgnoresAccentsAndCaseAndNeedsEveryWord) {
  DecisionLog w;
  auto m = w.meeting("Revisão do Beta", "published", "2025-03-02T10:00:00.000Z");
  w.decision(m, "Preço do piloto fica em R$ 900", 1);
  w.decision(m, "Lançamento em abril", 2);
  struct Case {
    std::string why, filter;
    Texts found;
  };
  // Words are looked for in title and body together and may match part of a word. In the last case
  // 119 spaces and "p" fill the 120 characters that count and "xyz" is dropped; "p" occurs in the
  // first decision but not in the second or in the title.
  const std::vector<Case> cases = {
      {"no accents finds accents", "preco", {"Preço do piloto fica em R$ 900"}},
      {"upper case with accents", "LANÇAMENTO", {"Lançamento em abril"}},
      {"a word of the meeting title matches every decision",
       "revisao",
       {"Preço do piloto fica em R$ 900", "Lançamento em abril"}},
      {"two words must both occur", "piloto abril", {}},
      {"title and body together", "beta abril", {"Lançamento em abril"}},
      {"only spaces lists everything", "   ", {"Preço do piloto fica em R$ 900", "Lançamento em abril"}},
      {"the 121st character on is ignored", std::string(119, ' ') + "p" + "xyz", {"Preço do piloto fica em R$ 900"}},
  };
  for (const Case& c : cases) EXPECT_EQ(w.bodies(c.filter), c.found) << c.why;
}

TEST(DecisionPages, FiftyAPageWithTheNumbersOfTheCountLine) {
  std::vector<Decision> all;
  for (int k = 1; k <= 120; ++k)
    all.push_back(Decision{fmt::format("d{}", k), "m", "t", "2025-03-01T00:00:00.000Z", true});
  struct Case {
    std::string why;
    std::optional<std::uint64_t> asked;
    std::int64_t page;
    std::size_t shown, first, last;
    std::string first_body;
  };
  // The first number is (page - 1) * 50 + 1 and the last is first + shown - 1. Page 4 therefore
  // gives 151 and 150, a last below first that marks an empty page. Page 10000 is the cap: 9999 *
  // 50 + 1 = 499951.
  const std::vector<Case> cases = {
      {"absent is the first page", std::nullopt, 1, 50, 1, 50, "d1"},
      {"0 is the first page", 0, 1, 50, 1, 50, "d1"},
      {"second page: 51–100 de 120", 2, 2, 50, 51, 100, "d51"},
      {"last page is short", 3, 3, 20, 101, 120, "d101"},
      {"beyond the last page is empty", 4, 4, 0, 151, 150, ""},
      {"10001 is served as 10000", 10001, 10000, 0, 499951, 499950, ""},
      {"the largest number is served as 10000", std::numeric_limits<std::uint64_t>::max(), 10000, 0, 499951, 499950,
       ""},
  };
  for (const Case& c : cases) {
    auto p = decisions::page_of(all, c.asked);
    EXPECT_EQ(p.total, 120u) << c.why;
    EXPECT_EQ(p.page, c.page) << c.why;
    EXPECT_EQ(p.decisions.size(), c.shown) << c.why;
    EXPECT_EQ(p.first, c.first) << c.why;
    EXPECT_EQ(p.last, c.last) << c.why;
    // Empty pages have no front element to read; their size was already checked above.
    if (!c.first_body.empty() && !p.decisions.empty()) {
      EXPECT_EQ(p.decisions.front().body, c.first_body) << c.why;
    }
  }
}

TEST(DecisionPages, ReadFromTheDatabase) {
  DecisionLog w;
  for (int m = 0; m < 4; ++m) {
    // The day falls as m grows (10, 9, 8, 7), so newest first puts the meetings in the order of m,
    // with 30 decisions each.
    auto id = w.meeting(fmt::format("Reunião {}", m), "published", fmt::format("2025-03-{:02}T10:00:00.000Z", 10 - m));
    for (int k = 0; k < 30; ++k) w.decision(id, fmt::format("Decisão {}-{:02}", m, k), k);
  }
  auto all = w.matching("decisao");
  auto p = decisions::page_of(std::move(all), 2);
  EXPECT_EQ(p.total, 120u);
  EXPECT_EQ(p.first, 51u);
  EXPECT_EQ(p.last, 100u);
  ASSERT_EQ(p.decisions.size(), 50u);
  // Page 2 covers indexes 50 to 99. Index 50 is 30 + 20, decision 20 of meeting 1; index 99 is 90
  // + 9, decision 9 of meeting 3.
  EXPECT_EQ(p.decisions.front().body, "Decisão 1-20");
  EXPECT_EQ(p.decisions.back().body, "Decisão 3-09");
}

TEST(DecisionCsv, HeaderDatesInTheZoneAndNoteState) {
  // Tokyo is nine hours ahead of UTC, so 23:30Z on the 4th becomes 08:30 on the 5th, and the date
  // changes along with the hour.
  auto tokyo = domain::time::zone_or_utc("Asia/Tokyo");
  // The second date shows that seconds are cut and not rounded: 10:05:59.999Z gives 19:05. The
  // third cannot be read as a date; its cell stays empty but the row is kept.
  std::vector<Decision> list = {
      {"Preço 900", "m1", "Beta", "2025-03-04T23:30:00.000Z", true},
      {"Adiar", "m2", "Revisão", "2025-03-04T10:05:59.999Z", false},
      {"Sem data válida", "m3", "X", "ontem", true},
  };
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(decisions::csv_rows(list, tokyo), (Rows{{"Decisão", "Reunião", "Data", "Nota"},
                                                    {"Preço 900", "Beta", "2025-03-05 08:30", "publicada"},
                                                    {"Adiar", "Revisão", "2025-03-04 19:05", "em revisão"},
                                                    {"Sem data válida", "X", "", "publicada"}}));
  EXPECT_EQ(decisions::csv_rows({}, tokyo), (Rows{{"Decisão", "Reunião", "Data", "Nota"}}))
      << "a header even when nothing matches";
}

TEST(DecisionCsv, DownloadIsAudited) {
  DecisionLog w;
  decisions::record_csv_export(w.app().store(), w.me);
  // An export covers decisions of many meetings, so its audit row names none: meeting_id IS NULL
  // evaluates to 1.
  auto r = w.row("SELECT action, detail, meeting_id IS NULL, created_at FROM audit_events WHERE owner_id = 'u-me'");
  EXPECT_EQ(r.text(0), "note.exported");
  EXPECT_EQ(r.text(1), "decisions-csv");
  EXPECT_EQ(r.i64(2), 1);
  EXPECT_EQ(r.text(3), "2025-03-04T12:00:00.000Z");
}

}  // namespace
