#include "domain/summary.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace domain::summary;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::vector<SegmentRef> transcript(int n) {
  std::vector<SegmentRef> out;
  for (int i = 0; i < n; ++i)
    out.push_back(SegmentRef{fmt::format("s{}", i), "Falante 1", fmt::format("fala {}", i), i * 1000, i * 1000 + 900});
  return out;
}

std::vector<std::string> ids(std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back(fmt::format("s{}", n));
  return out;
}

TEST(Accept, SectionsDropEmptyBodiesAndStopAtTwelveKept) {
  Draft draft;
  for (int i = 1; i <= 15; ++i)
    draft.sections.push_back(DraftSection{fmt::format("H{}", i), i == 2 ? " \n " : "b", {}});
  auto accepted = accept(draft, transcript(1), {});
  ASSERT_EQ(accepted.sections.size(), 12u);
  EXPECT_EQ(accepted.sections[0].heading, "H1");
  EXPECT_EQ(accepted.sections[1].heading, "H3");
  EXPECT_EQ(accepted.sections[11].heading, "H13");
  EXPECT_TRUE(accepted.sections[0].sources.segment_ids.empty());
  EXPECT_FALSE(accepted.sections[0].sources.start_ms);
  EXPECT_FALSE(accepted.sections[0].sources.end_ms);
}

TEST(Accept, CitationsResolveInFirstOrderOnceWithTheirSpan) {
  std::vector<SegmentRef> refs = {{"A", "x", "a", 5000, 7000}, {"B", "x", "b", 1000, 3000}};
  Draft draft;
  draft.sections.push_back(DraftSection{"h", "b", {"B", "A", "B", "ghost"}});
  auto s = accept(draft, refs, {}).sections.at(0).sources;
  EXPECT_EQ(s.segment_ids, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(s.start_ms, 1000);
  EXPECT_EQ(s.end_ms, 7000);
}

TEST(Accept, AtMostFiftySourcesAndIdsAreCaseSensitive) {
  Draft draft;
  DraftSection section{"h", "b", {}};
  section.segment_ids.push_back("S0");  // not the id "s0"
  for (int i = 0; i < 60; ++i) section.segment_ids.push_back(fmt::format("s{}", i));
  draft.sections.push_back(section);
  auto s = accept(draft, transcript(60), {}).sections.at(0).sources;
  ASSERT_EQ(s.segment_ids.size(), 50u);
  EXPECT_EQ(s.segment_ids.front(), "s0");
  EXPECT_EQ(s.segment_ids.back(), "s49");
  EXPECT_EQ(s.end_ms, 49900);
}

TEST(Accept, DecisionsNeedTextAndAValidCitation) {
  Draft draft;
  draft.decisions = {
      DraftItem{"só ids falsos", {"x", "y"}},
      DraftItem{"uma real entre falsas", {"x", "s1", "y"}},
      DraftItem{"  ", {"s1"}},
      DraftItem{"linha 1\nlinha 2", {"s0"}},
  };
  auto accepted = accept(draft, transcript(2), {});
  ASSERT_EQ(accepted.decisions.size(), 2u);
  EXPECT_EQ(accepted.decisions[0].body, "uma real entre falsas");
  EXPECT_EQ(accepted.decisions[0].sources.segment_ids, ids({1}));
  EXPECT_EQ(accepted.decisions[0].heading, "");
  EXPECT_EQ(accepted.decisions[1].body, "linha 1\nlinha 2");  // cleaned, line breaks kept
}

TEST(Accept, ActionsAreOneLineCitedAndBounded) {
  Draft draft;
  draft.action_items.push_back(DraftAction{"   ", std::nullopt, std::nullopt, {"s0"}});
  draft.action_items.push_back(DraftAction{"sem fonte", std::nullopt, std::nullopt, {}});
  draft.action_items.push_back(DraftAction{"enviar\no deck", std::nullopt, std::nullopt, {"s0"}});
  for (int i = 0; i < 40; ++i) draft.action_items.push_back(DraftAction{"t", std::nullopt, std::nullopt, {"s0"}});
  auto accepted = accept(draft, transcript(1), {});
  ASSERT_EQ(accepted.actions.size(), 30u);
  EXPECT_EQ(accepted.actions[0].body, "enviar o deck");
}

TEST(Accept, LimitsCutByCharacters) {
  Draft draft;
  std::string heading;
  for (int i = 0; i < 200; ++i) heading += "é";
  std::string body(8000, 'b');
  std::string long_decision(2500, 'd');
  std::string long_action(600, 'a');
  draft.sections.push_back(DraftSection{heading, body, {}});
  draft.sections.push_back(DraftSection{"", body + "xyz", {}});
  draft.decisions.push_back(DraftItem{long_decision, {"s0"}});
  draft.action_items.push_back(DraftAction{long_action, std::nullopt, std::nullopt, {"s0"}});
  auto accepted = accept(draft, transcript(1), {});
  EXPECT_EQ(accepted.sections[0].heading, heading.substr(0, 240));  // 120 two-byte characters
  EXPECT_EQ(accepted.sections[0].body, body);
  EXPECT_EQ(accepted.sections[1].body, body);
  EXPECT_EQ(accepted.decisions[0].body.size(), 2000u);
  EXPECT_EQ(accepted.actions[0].body.size(), 500u);
}

TEST(Accept, AssigneesAndDueDates) {
  Pairs people = {{"a1", "Ana Souza"}, {"b1", "Bruno Lima"}, {"b2", "Bruno Alves"}};
  Draft draft;
  auto action = [&](std::optional<std::string> who, std::optional<std::string> due) {
    draft.action_items.push_back(DraftAction{"t", std::move(who), std::move(due), {"s0"}});
  };
  action("ana souza", " 2025-03-07 ");
  action("Ana Qualquer", "07/03/2025");
  action("Bruno", "2025-02-30");
  action("Maria", "na sexta");
  action(std::nullopt, std::nullopt);
  auto a = accept(draft, transcript(1), people).actions;
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].assignee_attendee_id, "a1");
  ASSERT_TRUE(a[0].due_date);
  EXPECT_EQ(date_text(*a[0].due_date), "2025-03-07");
  EXPECT_EQ(a[1].assignee_attendee_id, "a1");  // first word matches exactly one attendee
  EXPECT_FALSE(a[1].due_date);
  EXPECT_FALSE(a[2].assignee_attendee_id);  // two attendees named Bruno
  EXPECT_FALSE(a[2].due_date);
  EXPECT_FALSE(a[3].assignee_attendee_id);
  EXPECT_FALSE(a[4].assignee_attendee_id);
}

TEST(MatchAttendee, FullNameWinsOverSharedFirstWord) {
  Pairs people = {{"b1", "Bruno"}, {"b2", "Bruno Lima"}};
  EXPECT_EQ(match_attendee("BRUNO  LIMA", people), "b2");
  EXPECT_EQ(match_attendee("bruno", people), "b1");
  EXPECT_EQ(match_attendee("Bruno Alves", people), std::nullopt);
  EXPECT_EQ(match_attendee("  ", people), std::nullopt);
  Pairs accented = {{"j1", "João Pedro"}};
  EXPECT_EQ(match_attendee("JOÃO", accented), "j1");
}

TEST(ParseDate, Forms) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"2025-03-07", "2025-03-07"},
      {"2025-3-7", "2025-03-07"},
      {"25-1-2", "0025-01-02"},
      {"2024-02-29", "2024-02-29"},
      {"2025-02-29", nullptr},
      {"2025-02-30", nullptr},
      {"2025-13-01", nullptr},
      {"12025-01-01", nullptr},
      {"2025-001-01", nullptr},
      {"2025-03-07x", nullptr},
      {" 2025-03-07", nullptr},
      {"07/03/2025", nullptr},
      {"", nullptr},
      {"2025--1-01", nullptr},
  };
  for (const auto& c : cases) {
    auto day = parse_date(c.text);
    if (c.want) {
      ASSERT_TRUE(day) << c.text;
      EXPECT_EQ(date_text(*day), c.want) << c.text;
    } else {
      EXPECT_FALSE(day) << c.text;
    }
  }
}

}  // namespace
