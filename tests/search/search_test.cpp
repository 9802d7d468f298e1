// The search index: a meeting's row, kept in step with writes also while search is off, and the
// queries (src/search/search.cpp); the index checked and made again at a start, and the mark that
// writes left honoured there (src/search/mending.cpp).
#include "search/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "meetings/meetings.hpp"
#include "support/index_damage.hpp"
#include "support/own_lock.hpp"
#include "support/support.hpp"

using core::Session;

namespace {

using testsupport::TestApp;
using Texts = std::vector<std::string>;

struct Fixture {
  TestApp t;
  Session ana = user("u-ana");
  Session bia = user("u-bia");

  Session user(const std::string& id) {
    sql("INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) VALUES (?1, ?2, ?1, 'x', 'UTC', ?3)",
        {id, id + "@example.com", t->now_stamp()});
    Session s;
    s.id = id;
    s.timezone = "UTC";
    return s;
  }

  void sql(std::string_view statement, std::initializer_list<db::Value> params) {
    auto c = t->conn();
    auto r = c->execute(statement, params);
    if (!r) throw std::runtime_error(r.error().detail());
  }

  std::string create(const Session& s, const std::string& title, const std::string& agenda = "",
                     const std::string& starts = "") {
    auto id = meetings::create(t->store(), s, {title, agenda, starts, "", ""});
    if (!id) throw std::runtime_error(id.error().display());
    return *id;
  }

  void reindex(const std::string& id) {
    auto c = t->conn();
    ASSERT_TRUE(search::reindex(c, id));
  }

  std::optional<std::string> body(const std::string& id) {
    auto c = t->conn();
    auto r = c->query_opt("SELECT body FROM note_search WHERE meeting_id = ?1", {id});
    if (!r || !*r) return std::nullopt;
    return (*r)->text(0);
  }

  search::Results find(const Session& s, std::string_view q, std::int64_t page = 1, bool recent = false) {
    auto r = search::search(t->store(), t->limiter, s, q, page, recent);
    if (!r) throw std::runtime_error(r.error().display());
    return *r;
  }

  Texts titles(const search::Results& r) {
    Texts out;
    for (const auto& h : r.hits) out.push_back(h.meeting.title);
    return out;
  }
};

TEST(SearchTerms, WordsOfTwoOrMoreCharacters) {
  struct Case {
    std::string query;
    Texts terms;
  };
  std::vector<Case> cases = {
      {"Preço do piloto, 2025!", {"preço", "do", "piloto", "2025"}},
      {"a e o", {}},
      {"!!! ... ???", {}},
      {"REUN", {"reun"}},
      {"e-mail da_Ana", {"mail", "da", "ana"}},
      {"um dois três quatro cinco seis sete oito nove",
       {"um", "dois", "três", "quatro", "cinco", "seis", "sete", "oito"}},
      {"x" + std::string(45, 'y'), {"x" + std::string(39, 'y')}},
      {"ÁGUA\u200b fria", {"água", "fria"}},
      {"会议 ٣٤", {"会议", "٣٤"}},
      {"\"quoted\" *star*", {"quoted", "star"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search::terms_of(c.query), c.terms);
  }
}

TEST(SearchReindex, BodyOfAllSourcesInOrder) {
  Fixture f;
  std::string other = f.create(f.ana, "Outra");
  std::string id = f.create(f.ana, "Título");
  // Parts are kept as stored; only blank ones are left out.
  f.sql("UPDATE meetings SET agenda = '  Pauta  ' WHERE id = ?1", {id});
  f.sql("UPDATE notes SET rough_notes = 'notas soltas' WHERE meeting_id = ?1", {id});
  f.sql("UPDATE notes SET id = 'n' WHERE meeting_id = ?1", {id});
  f.sql(
      "INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, heading, body, position, origin, updated_at) VALUES "
      "('d1', 'n', ?1, 'u-ana', 'decision', '', 'Decidimos X', 0, 'manual', ?2), "
      "('s2', 'n', ?1, 'u-ana', 'summary', 'Segundo', 'Corpo 2', 1, 'manual', ?2), "
      "('s1', 'n', ?1, 'u-ana', 'summary', 'Primeiro', 'Corpo 1', 0, 'manual', ?2)",
      {id, f.t->now_stamp()});
  f.sql(
      "INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, origin, position, updated_at) VALUES "
      "('a2', 'n', ?1, 'u-ana', 'Tarefa B', 'manual', 1, ?2), ('a1', 'n', ?1, 'u-ana', 'Tarefa A', 'manual', 0, ?2)",
      {id, f.t->now_stamp()});
  f.sql(
      "INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) VALUES ('p', ?1, 'u-ana', 'Zélia', "
      "'manual', ?2)",
      {id, f.t->now_stamp()});
  f.reindex(id);
  EXPECT_EQ(f.body(id),
            "  Pauta  \nnotas soltas\nPrimeiro\nCorpo 1\nSegundo\nCorpo 2\n\nDecidimos X\nTarefa A\nTarefa B\nZélia");
  auto c = f.t->conn();
  EXPECT_EQ(c->query_one("SELECT count(*) FROM note_search WHERE meeting_id = ?1", {id})->i64(0), 1);
  EXPECT_EQ(c->query_one("SELECT title FROM note_search WHERE meeting_id = ?1", {other})->text(0), "Outra")
      << "the other meeting's row stays";
}

TEST(SearchReindex, NoRowForUnknownOrDeletingMeetings) {
  Fixture f;
  std::string id = f.create(f.ana, "Some");
  EXPECT_EQ(f.body(id), "");
  f.sql("UPDATE meetings SET status = 'deleting' WHERE id = ?1", {id});
  f.reindex(id);
  EXPECT_EQ(f.body(id), std::nullopt);
  f.reindex("no-such-meeting");
  EXPECT_EQ(f.body("no-such-meeting"), std::nullopt);
}

TEST(Search, FoldsCaseAndAccentsAndMatchesPrefixes) {
  Fixture f;
  f.create(f.ana, "Reunião de orçamento");
  f.create(f.ana, "Almoço");
  for (const char* q : {"reuniao", "REUN", "orcamento reunião", "Reunião, orç"}) {
    SCOPED_TRACE(q);
    auto r = f.find(f.ana, q);
    EXPECT_EQ(r.total, 1);
    EXPECT_EQ(f.titles(r), Texts{"Reunião de orçamento"});
  }
  // Every term must begin some word: a word inside another does not count.
  EXPECT_EQ(f.find(f.ana, "reuniao almoço").total, 0);
  EXPECT_EQ(f.find(f.ana, "niao").total, 0);
}

TEST(Search, FindsBodiesButNeverForeignOrDeletingMeetings) {
  Fixture f;
  std::string mine = f.create(f.ana, "Planejamento");
  ASSERT_TRUE(meetings::add_attendee(f.t->store(), f.ana, mine, "Xerxes Quixote", "", false));
  ASSERT_TRUE(meetings::save_rough_notes(f.t->store(), f.ana, mine, "falar do zeppelin", std::nullopt));
  f.create(f.bia, "Xerxes e o zeppelin");
  std::string going = f.create(f.ana, "Xerxes saindo");
  f.sql("UPDATE meetings SET status = 'deleting' WHERE id = ?1", {going});  // its row stays until the deletion runs

  EXPECT_EQ(f.titles(f.find(f.ana, "quixote")), Texts{"Planejamento"});
  EXPECT_EQ(f.titles(f.find(f.ana, "xerxes")), Texts{"Planejamento"});
  EXPECT_EQ(f.titles(f.find(f.ana, "zeppelin")), Texts{"Planejamento"});
  EXPECT_EQ(f.titles(f.find(f.bia, "xerxes")), Texts{"Xerxes e o zeppelin"});
}

TEST(Search, MarksAreEscapedHtml) {
  Fixture f;
  f.create(f.ana, "Custo <b>alto</b> & risco", "O custo subiu & ninguém viu <script>");
  auto r = f.find(f.ana, "custo");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].title, "<mark>Custo</mark> &lt;b&gt;alto&lt;/b&gt; &amp; risco");
  EXPECT_EQ(r.hits[0].snippet, "O <mark>custo</mark> subiu &amp; ninguém viu &lt;script&gt;");
  EXPECT_EQ(r.hits[0].meeting.owner_id, "u-ana");
}

TEST(Search, EmptyBodyIsFoundByTitle) {
  Fixture f;
  f.create(f.ana, "Só título");
  auto r = f.find(f.ana, "titulo");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].snippet, "");
}

TEST(Search, PagesAndOrder) {
  Fixture f;
  for (int i = 0; i < 32; ++i) f.create(f.ana, "Sprint " + std::to_string(i));
  auto first = f.find(f.ana, "sprint", 0);
  EXPECT_EQ(first.page, 1);
  EXPECT_EQ(first.total, 32);
  EXPECT_EQ(first.hits.size(), 30u);
  auto second = f.find(f.ana, "sprint", 2);
  EXPECT_EQ(second.hits.size(), 2u);
  auto far = f.find(f.ana, "sprint", 5000);
  EXPECT_EQ(far.page, 1000);
  EXPECT_TRUE(far.hits.empty());
  EXPECT_EQ(far.total, 32);
}

TEST(Search, RecentFirstUsesStartElseCreation) {
  Fixture f;
  f.create(f.ana, "Retro março", "", "2025-03-10T10:00");
  f.t.clock->advance(std::chrono::hours(24));  // created 2025-03-05, no start
  f.create(f.ana, "Retro sem data");
  f.create(f.ana, "Retro fevereiro", "", "2025-02-10T10:00");
  EXPECT_EQ(f.titles(f.find(f.ana, "retro", 1, true)), (Texts{"Retro março", "Retro sem data", "Retro fevereiro"}));
}

TEST(Search, RateLimitPerUserAlsoForEmptyQueries) {
  Fixture f;
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(search::search(f.t->store(), f.t->limiter, f.ana, i % 2 ? "a e o" : "algo", 1, false)) << i;
  auto refused = search::search(f.t->store(), f.t->limiter, f.ana, "algo", 1, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::TooManyRequests);
  EXPECT_EQ(refused.error().display(), "Muitas tentativas. Espere um pouco e tente de novo.");
  EXPECT_TRUE(search::search(f.t->store(), f.t->limiter, f.bia, "algo", 1, false));
  f.t.clock->advance(std::chrono::seconds(60));
  EXPECT_TRUE(search::search(f.t->store(), f.t->limiter, f.ana, "algo", 1, false));
}

TEST(Search, ReadsOnlyTheFirst200Characters) {
  Fixture f;
  f.create(f.ana, "Plano anual");
  // The 199th and 200th characters are "an"; what follows would rule the meeting out.
  auto cut = f.find(f.ana, std::string(196, ' ') + "é " + "an" + "xyz");
  EXPECT_EQ(cut.terms, (Texts{"an"}));
  EXPECT_EQ(f.titles(cut), Texts{"Plano anual"});
}

TEST(Search, QueryWithoutTermsIsAnEmptyPage) {
  Fixture f;
  auto r = search::search(f.t->store(), f.t->limiter, f.ana, "a e o", 3, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->terms.empty());
  EXPECT_EQ(r->total, 0);
  EXPECT_EQ(r->page, 3);
}

TEST(Search, OffWhenTheStartCouldNotMakeTheIndexAgain) {
  Fixture f;
  f.create(f.ana, "Orçamento anual");
  f.t.remake([](app::AppParts& parts) { parts.search_on = false; });
  auto refused = search::search(f.t->store(), f.t->limiter, f.ana, "orçamento", 1, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::Conflict);
  EXPECT_EQ(refused.error().display(), search::kSearchOff);
  EXPECT_EQ(f.find(f.ana, "a e o").total, 0) << "a query without terms still shows the empty page";

  // Made again later (the worker tries each hour): here the index is sound, and search is on again.
  EXPECT_TRUE(search::make_again_if_off(f.t->store()));
  EXPECT_TRUE(f.t->search_on);
  EXPECT_EQ(f.titles(f.find(f.ana, "orçamento")), Texts{"Orçamento anual"});
}

// ---- writes and the index ----

// The mark writes leave for the next start, as that start reads it.
std::optional<std::string> mark_of(app::App& app) {
  auto c = app.conn();
  auto row = c->query_opt("SELECT reason FROM search_rebuild");
  if (!row || !*row) return std::nullopt;
  return (*row)->text(0);
}

// A start on the file, as boot::update_database runs it: the index checked, then the mark honoured.
search::IndexState next_start(const std::filesystem::path& file) {
  auto conn = db::open(file);
  if (!conn) throw std::runtime_error(conn.error().detail());
  return search::rebuild_if_marked(*conn, search::mend_index(*conn));
}

// With search off (the start could not make a damaged index again), writes of meetings and notes
// succeed without touching the index, which they mark for the next start that can write; that
// start makes the index again and takes the mark away, whether it finds the index damaged or
// sound, and the meetings written meanwhile are found.
TEST(SearchWrites, WithSearchOffWritesPassTheIndexByAndTheNextStartMakesItAgain) {
  const struct {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
  } cases[] = {
      {"damaged", testsupport::index_damages().front().apply},
      {"sound", [](const auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.create(f.ana, "Orçamento anual");
    const auto file = f.t->config.data_dir / "tallyroom.sqlite";
    {
      auto held = f.t->conn();
      c.damage(file);
    }
    f.t.remake([](app::AppParts& parts) { parts.search_on = false; });
    const std::string id = f.create(f.ana, "Plano de vendas");
    ASSERT_TRUE(meetings::save_rough_notes(f.t->store(), f.ana, id, "Metas do trimestre", std::nullopt));
    EXPECT_TRUE(mark_of(*f.t)->starts_with("search is off")) << *mark_of(*f.t);
    if (c.name == "sound") {
      EXPECT_EQ(f.body(id), std::nullopt) << "the index is not written";
    }

    {
      auto held = f.t->conn();
      EXPECT_EQ(next_start(file), search::IndexState::MadeAgain);
    }
    f.t.remake({});
    EXPECT_EQ(mark_of(*f.t), std::nullopt);
    EXPECT_EQ(f.titles(f.find(f.ana, "trimestre")), Texts{"Plano de vendas"});
    EXPECT_EQ(f.titles(f.find(f.ana, "orçamento")), Texts{"Orçamento anual"});
    EXPECT_EQ(next_start(file), search::IndexState::Sound) << "made again once";
  }
}

// With search on, a meeting's row that cannot be written leaves the write done: the failure is
// logged and the index marked, and the next start makes it again.
TEST(SearchWrites, ARowThatCannotBeWrittenKeepsTheWrite) {
  Fixture f;
  const auto file = f.t->config.data_dir / "tallyroom.sqlite";
  f.sql("DROP TABLE note_search", {});
  testing::internal::CaptureStdout();
  const std::string id = f.create(f.ana, "Plano de vendas");
  const std::string logged = testing::internal::GetCapturedStdout();
  {
    auto c = f.t->conn();
    EXPECT_EQ(c->query_one("SELECT title FROM meetings WHERE id = ?1", {id})->text(0), "Plano de vendas");
    EXPECT_FALSE(c->in_transaction());
  }
  EXPECT_TRUE(mark_of(*f.t)->find("could not be written") != std::string::npos) << *mark_of(*f.t);
  EXPECT_NE(logged.find("search row not written"), std::string::npos) << logged;

  {
    auto held = f.t->conn();
    EXPECT_EQ(next_start(file), search::IndexState::MadeAgain);
  }
  EXPECT_EQ(mark_of(*f.t), std::nullopt);
  EXPECT_EQ(f.titles(f.find(f.ana, "vendas")), Texts{"Plano de vendas"});
}

// ---- the index's repair at start ----

// Each damage leaves the index unusable, failing FTS5's own check or costly for it to check;
// the repair, on a connection of its own as at a start, makes it again from the meetings, with
// every meeting but the one being deleted; a broken table's pages leave a VACUUM owed, after which
// (as at a start) the file passes SQLite's own check; and a second run finds nothing to do. The
// sound index is left as it is.
TEST(SearchMendIndex, ADamagedIndexIsMadeAgainFromTheMeetings) {
  std::vector<testsupport::IndexDamage> cases = {{"sound", [](const auto&) {}}};
  for (const auto& d : testsupport::index_damages()) cases.push_back(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string budget = f.create(f.ana, "Orçamento anual", "Revisar custos");
    f.create(f.ana, "Plano de vendas");
    f.create(f.bia, "Orçamento da bia");
    const std::string leaving = f.create(f.ana, "Orçamento antigo");
    f.sql("UPDATE meetings SET status = 'deleting' WHERE id = ?1", {leaving});
    f.reindex(leaving);
    const auto file = f.t->config.data_dir / "tallyroom.sqlite";
    {
      auto held = f.t->conn();  // nobody else writes meanwhile
      c.apply(file);
      if (c.breaks_pages) {
        ASSERT_NE(testsupport::integrity_of(file), "ok");
      }
      auto conn = db::open(file);
      ASSERT_TRUE(conn);
      EXPECT_EQ(search::mend_index(*conn),
                c.name == "sound" ? search::IndexState::Sound : search::IndexState::MadeAgain);
      EXPECT_EQ(db::vacuum_if_owed(*conn).value_or(false), c.breaks_pages)
          << "a VACUUM is owed when, and only when, the broken tables were taken out of the schema";
      EXPECT_TRUE(conn->execute("INSERT INTO note_search(note_search) VALUES ('integrity-check')"));
      EXPECT_EQ(conn->query_one("SELECT count(*) FROM note_search")->i64(0), 3);
      EXPECT_EQ(conn->query_one("SELECT count(*) FROM sqlite_master WHERE name = 'search_rows_meeting'")->i64(0), 1)
          << "the index of the rows by meeting is made again too";
      EXPECT_EQ(search::mend_index(*conn), search::IndexState::Sound);
    }
    EXPECT_EQ(testsupport::integrity_of(file), "ok");
    EXPECT_EQ(f.titles(f.find(f.ana, "orçamento")), Texts{"Orçamento anual"});
    EXPECT_EQ(f.titles(f.find(f.ana, "custos")), Texts{"Orçamento anual"});
    EXPECT_EQ(f.titles(f.find(f.bia, "orçamento")), Texts{"Orçamento da bia"});
    EXPECT_EQ(f.body(budget), "Revisar custos");
  }
}

// Two records that FTS5 takes in and its own check passes, but that it cannot use: a merge
// leftover's page range one bit off (it then reads a page 0 that no segment has, so every search
// fails as malformed), and 1999 segments (every write then fails as if the disk were full, and
// with it every meeting's save). The start finds them unsound and makes the index again: search
// and writes work.
TEST(SearchMendIndex, RecordsFts5CannotUseAreMadeAgain) {
  const struct {
    const char* damage;  // the start of its name in testsupport::index_damages()
    const char* fails;   // what fails before the start
  } cases[] = {
      {"a merge leftover's page range", "search"},
      {"1999 segments", "write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    const auto& damages = testsupport::index_damages();
    const auto damage =
        std::find_if(damages.begin(), damages.end(), [&](const auto& d) { return d.name.starts_with(c.damage); });
    ASSERT_NE(damage, damages.end());
    Fixture f;
    const std::string budget = f.create(f.ana, "Orçamento anual");
    const auto file = f.t->config.data_dir / "tallyroom.sqlite";
    {
      auto held = f.t->conn();  // nobody else writes meanwhile
      damage->apply(file);
      auto conn = db::open(file);
      ASSERT_TRUE(conn);
      EXPECT_TRUE(conn->execute("INSERT INTO note_search(note_search) VALUES ('integrity-check')"))
          << "FTS5's own check passes the record";
      auto searched = conn->query_one("SELECT count(*) FROM note_search WHERE note_search MATCH 'orc*'");
      testsupport::OwnLock own;
      auto written = search::reindex(own.hold(*conn), budget);
      EXPECT_EQ(searched.has_value(), std::string_view(c.fails) != "search");
      EXPECT_EQ(written.has_value(), std::string_view(c.fails) != "write");

      EXPECT_EQ(search::mend_index(*conn), search::IndexState::MadeAgain);
    }
    f.create(f.ana, "Orçamento trimestral");
    Texts found = f.titles(f.find(f.ana, "orçamento"));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Texts{"Orçamento anual", "Orçamento trimestral"}));
  }
}

// Another process holds the write lock through the whole start: the checks that only read
// still run, so a sound index keeps search on, while a damaged one can be neither checked by
// FTS5 nor mended, and search is off. Nothing is changed either way.
TEST(SearchMendIndex, WithoutTheWriteLockOnlyReads) {
  const struct {
    const char* name;
    bool damaged;
    search::IndexState state;
  } cases[] = {
      {"sound", false, search::IndexState::Sound},
      {"damaged", true, search::IndexState::Off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.create(f.ana, "Orçamento anual");
    const auto file = f.t->config.data_dir / "tallyroom.sqlite";
    auto held = f.t->conn();
    if (c.damaged) testsupport::index_damages().front().apply(file);
    const std::string before = testsupport::integrity_of(file);
    ASSERT_TRUE(held->execute_batch("BEGIN IMMEDIATE"));
    auto conn = db::open(file);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("PRAGMA busy_timeout = 50"));
    EXPECT_EQ(search::mend_index(*conn), c.state);
    ASSERT_TRUE(held->execute_batch("ROLLBACK"));
    EXPECT_EQ(testsupport::integrity_of(file), before);
  }
}
}  // namespace
