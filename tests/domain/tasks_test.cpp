#include "domain/tasks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/summary.hpp"

namespace {

using namespace domain::tasks;
using cctz::civil_day;

constexpr civil_day kToday(2026, 3, 10);

std::optional<civil_day> day(const char* text) {
  if (!text) return std::nullopt;
  return domain::summary::parse_date(text);
}

domain::time::Instant at(std::string_view rfc3339) {
  auto i = domain::time::parse_rfc3339(rfc3339);
  EXPECT_TRUE(i) << rfc3339;
  return i.value_or(domain::time::Instant{});
}

TEST(TaskDueGroup, AgainstTodayTheTenthOfMarch) {
  struct Case {
    const char* due;
    DueGroup group;
  };
  const Case cases[] = {
      {"2026-03-09", DueGroup::Overdue},
      {"2025-12-31", DueGroup::Overdue},
      {"2026-03-10", DueGroup::Today},
      {"2026-03-11", DueGroup::NextSevenDays},
      {"2026-03-17", DueGroup::NextSevenDays},
      {"2026-03-18", DueGroup::Later},
      {nullptr, DueGroup::Undated},
      // The right shape but no such day: no due date.
      {"2026-02-30", DueGroup::Undated},
  };
  for (const Case& c : cases) EXPECT_EQ(due_group(day(c.due), kToday), c.group) << (c.due ? c.due : "none");
}

TEST(TaskDueGroup, LabelsInPageOrder) {
  std::string joined;
  for (DueGroup g : ALL_GROUPS) joined += std::string(label(g)) + "|";
  EXPECT_EQ(joined, "Atrasadas|Hoje|Próximos 7 dias|Depois|Sem prazo|");
}

TEST(TaskToday, FollowsThePersonsZone) {
  struct Case {
    const char* zone;
    const char* now;
    civil_day today;
  };
  const Case cases[] = {
      // 01:30 UTC on the 11th is still the evening of the 10th in São Paulo (UTC−3).
      {"America/Sao_Paulo", "2026-03-11T01:30:00Z", civil_day(2026, 3, 10)},
      {"UTC", "2026-03-11T01:30:00Z", civil_day(2026, 3, 11)},
      // A padded name is the trimmed name; an empty, unknown or wrongly cased one is UTC.
      {"  America/Sao_Paulo \t", "2026-03-11T01:30:00Z", civil_day(2026, 3, 10)},
      {"", "2026-03-11T01:30:00Z", civil_day(2026, 3, 11)},
      {"Mars/Olympus", "2026-03-11T01:30:00Z", civil_day(2026, 3, 11)},
      {"america/sao_paulo", "2026-03-11T01:30:00Z", civil_day(2026, 3, 11)},
      {"Asia/Tokyo", "2026-03-10T15:00:00Z", civil_day(2026, 3, 11)},
  };
  for (const Case& c : cases) EXPECT_EQ(today(c.zone, at(c.now)), c.today) << c.zone << " " << c.now;

  // The same task due the 10th: today in São Paulo, overdue in UTC.
  EXPECT_EQ(due_group(day("2026-03-10"), today("America/Sao_Paulo", at("2026-03-11T01:30:00Z"))), DueGroup::Today);
  EXPECT_EQ(due_group(day("2026-03-10"), today("UTC", at("2026-03-11T01:30:00Z"))), DueGroup::Overdue);
}

TEST(TaskSnooze, NewDates) {
  struct Case {
    const char* choice;
    const char* current;
    const char* expected;
  };
  const Case cases[] = {
      {"amanha", "2026-03-01", "2026-03-11"}, {"amanha", nullptr, "2026-03-11"},
      {"amanha", "2026-04-01", "2026-04-01"}, {"amanha", "2026-03-11", "2026-03-11"},
      {"amanha", "2026-03-10", "2026-03-11"}, {"semana", "2026-03-01", "2026-03-17"},
      {"semana", nullptr, "2026-03-17"},      {"semana", "2026-03-10", "2026-03-17"},
      {"semana", "2026-03-20", "2026-03-27"}, {"semana", "2026-02-30", "2026-03-17"},
  };
  for (const Case& c : cases) {
    auto due = snooze_date(c.choice, kToday, day(c.current));
    ASSERT_TRUE(due) << c.choice;
    EXPECT_EQ(domain::summary::date_text(*due), c.expected) << c.choice << " " << (c.current ? c.current : "none");
  }
  EXPECT_EQ(domain::summary::date_text(*snooze_date("semana", civil_day(2026, 12, 28), std::nullopt)), "2027-01-04");
}

TEST(TaskSnooze, OnlyTheTwoExactChoices) {
  for (const char* choice : {"", "Amanha", "amanhã", " amanha", "amanha ", "SEMANA", "semana\n", "week"}) {
    auto due = snooze_date(choice, kToday, std::nullopt);
    ASSERT_FALSE(due) << choice;
    EXPECT_EQ(due.error(), base::AppError::invalid("Escolha amanhã ou daqui a uma semana.")) << choice;
  }
}

}  // namespace
