// The task page, its actions and the task feeds: the page from values, the feeds through the
// route table on a fixed clock, and the actions against the running server over HTTP.
//
// Covers src/routes/tasks.cpp and src/ui/tasks_page.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/auth.hpp"
#include "notes/tasks.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "top/route_table.hpp"
#include "ui/tasks_page.hpp"
#include "web/router.hpp"

namespace {

namespace fs = std::filesystem;
using tasks::DueGroup;

using testsupport::has;
using testsupport::occurrences;

// The expected text is read from the source tree and compared as a whole, so an edit to a golden
// file changes what the feed tests below demand, down to line ends.
std::string golden(const std::string& name) {
  return testsupport::read_file(fs::path(TALLYROOM_SOURCE_DIR) / "tests" / "golden" / name);
}

// ---- the page from values ----

core::Session viewer() {
  // The values here reappear in the expected markup: "tok" is what the page tests look for in the
  // hidden csrf fields, so changing it means changing those strings too.
  core::Session s;
  s.id = "u1";
  s.email = "eu@example.com";
  s.timezone = "UTC";
  s.csrf = "tok";
  return s;
}

// The group is given by the caller and not worked out from the due date, so a test can pair them
// freely. The last field is false, which makes a row carry "nota em revisão" unless the test sets
// task.published afterwards.
tasks::Entry entry(std::string id, DueGroup group, std::optional<std::string> assignee,
                   std::optional<cctz::civil_day> due = std::nullopt, std::string body = "Tarefa") {
  return {group, tasks::Task{std::move(id), std::move(body), due, std::move(assignee), "m1", "Reunião", false}};
}

// Passes the whole open list along with the filter, leaving the filtering to the page. That is
// what lets a test check counts that must still cover the unfiltered list.
std::string page(const std::vector<tasks::Entry>& open, const std::vector<tasks::Task>& done = {},
                 std::optional<std::string_view> person = std::nullopt) {
  return ui::tasks(viewer(), nullptr, open, done, person, std::nullopt);
}

// Eleven undated tasks: Carla 5, Ana 2, Bruno 2 and two without assignee. Bruno comes before Ana
// and Carla after both, so the expected chip order cannot arise from list order, and the
// unassigned two stand apart so that grouping must not rely on neighbours.
std::vector<tasks::Entry> team() {
  std::vector<tasks::Entry> out;
  // Captured by reference, so the numbering runs on across the calls of add: Bruno gets t1 and t2,
  // the first unassigned task t3, Ana t4 and t5, Carla t6 to t10, and the last unassigned one t11.
  int n = 0;
  auto add = [&](std::optional<std::string> who, int count) {
  // GCC 12 wrongly reports an overlap inside std::string's operator+ when optimising.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    for (int i = 0; i < count; ++i) out.push_back(entry("t" + std::to_string(++n), DueGroup::Undated, who));
#pragma GCC diagnostic pop
  };
  add("Bruno", 2);
  add(std::nullopt, 1);
  add("Ana", 2);
  add("Carla", 5);
  add(std::nullopt, 1);
  return out;
}

// Chips run by falling count, then by name: Carla (5), then Ana (2) before Bruno (2). "Sem
// responsável" also has 2 but stands last, outside that order. The counts add up to the 11 shown
// under "Todas".
TEST(TasksPage, ChipsOrderAndTheUnassignedFilter) {
  const auto open = team();
  const std::string all = page(open);
  // The adjacent raw strings join into one, so this checks the order of the chips and that nothing
  // stands between them, as well as their text.
  EXPECT_TRUE(has(
      all,
      R"(<nav class="chips" aria-label="Responsáveis"><a class="chip on" href="/actions" aria-current="page">Todas (11)</a>)"
      R"(<a class="chip" href="/actions?pessoa=Carla">Carla (5)</a><a class="chip" href="/actions?pessoa=Ana">Ana (2)</a>)"
      R"(<a class="chip" href="/actions?pessoa=Bruno">Bruno (2)</a>)"
      R"(<a class="chip" href="/actions?pessoa=Sem+respons%C3%A1vel">Sem responsável (2)</a></nav>)"))
      << all;
  EXPECT_TRUE(has(all, R"(<p class="lead">11 em aberto, de todas as reuniões. Notas arquivadas ficam de fora.</p>)"));

  // The unassigned group is chosen by its visible label, the same text that the chip's link
  // carries encoded, with the space as + and á as %C3%A1.
  const std::string none = page(open, {}, "Sem responsável");
  EXPECT_TRUE(has(none, R"(<a class="chip" href="/actions">Todas (11)</a>)"));
  EXPECT_TRUE(has(
      none,
      R"(<a class="chip on" href="/actions?pessoa=Sem+respons%C3%A1vel" aria-current="page">Sem responsável (2)</a>)"));
  // Tasks t3 and t11 are left. The chip counts still come from the full list, hence "Todas (11)"
  // above, while the section heading counts the filtered rows.
  EXPECT_EQ(occurrences(none, R"(<li class="task">)"), 2u);
  EXPECT_TRUE(has(none, R"(<h2 id="tasks-undated">Sem prazo <span class="muted">(2)</span></h2>)"));

  // Case and accents count; no match shows the sentence and nothing of the list.
  for (std::string_view filter : {"carla", "ninguem"}) {
    // "carla" differs from an existing name in case alone and still finds nothing, so the page
    // compares names exactly. The rejected filter is repeated in the sentence.
    const std::string html = page(open, {}, filter);
    EXPECT_TRUE(
        has(html,
            fmt::format(R"(<p class="empty" role="status">Nada em aberto com {}. <a href="/actions">Ver todas</a></p>)",
                        filter)));
    EXPECT_FALSE(has(html, "class=\"lead\""));
    EXPECT_FALSE(has(html, "<section"));
    EXPECT_FALSE(has(html, "/actions.csv"));
  }
  // One assignee group: no chips.
  EXPECT_FALSE(has(page({entry("a", DueGroup::Undated, "Ana"), entry("b", DueGroup::Undated, "Ana")}), "chips"));
}

// A section draws at most 100 rows, while its heading and the download links count everything. The
// 130 tasks of the week exceed that limit and the single overdue one does not.
TEST(TasksPage, SectionsRowsAndTheOverflowLine) {
  std::vector<tasks::Entry> open;
  for (int i = 0; i < 130; ++i)
    open.push_back(entry(fmt::format("w{}", i), DueGroup::NextSevenDays, std::nullopt, cctz::civil_day(2026, 3, 12)));
  // Added last although its section is drawn first, so the order check below cannot pass by list
  // order. The body holds <, >, & and quotes to exercise the escaping.
  open.push_back(entry("o1", DueGroup::Overdue, "Ana", cctz::civil_day(2025, 3, 5), "Mandar <a> & \"b\""));
  // The one published task. The final check of this test looks for a row without the review note,
  // which only w0 can supply.
  open[0].task.published = true;
  const std::string html = page(open);
  // Sections in the fixed order, whatever the list order.
  const auto overdue = html.find(
      R"(<section class="panel warn-panel" aria-labelledby="tasks-overdue"><h2 id="tasks-overdue">Atrasadas <span class="muted">(1)</span></h2>)");
  const auto week = html.find(
      R"(<section class="panel" aria-labelledby="tasks-week"><h2 id="tasks-week">Próximos 7 dias <span class="muted">(130)</span></h2><ul class="plain">)");
  // Both searches must succeed before the positions are compared: npos is the largest value, so a
  // missing week section would otherwise satisfy the "less than" check.
  ASSERT_NE(overdue, std::string::npos) << html;
  ASSERT_NE(week, std::string::npos);
  EXPECT_LT(overdue, week);
  // 100 of the 130 rows of the week plus the one overdue row. w0 to w99 are drawn and w100 is the
  // first left out, which leaves the 30 named in the overflow line.
  EXPECT_EQ(occurrences(html, R"(<li class="task">)"), 101u);
  EXPECT_TRUE(has(html, R"(action="/actions/w99/done")"));
  EXPECT_FALSE(has(html, R"(action="/actions/w100/done")"));
  EXPECT_TRUE(has(
      html,
      R"(<li class="muted">… e mais 30. Filtre por responsável acima ou baixe a <a href="/actions.csv" download>planilha completa</a>.</li></ul></section>)"));
  // 130 + 1 = 131: the calendar count takes in the rows that the limit keeps off the page.
  EXPECT_TRUE(has(
      html,
      R"(<a class="btn" href="/actions.ics" download>Levar 131 tarefas com prazo para a agenda (.ics)</a> )"
      R"(<a class="btn ghost" href="/actions.csv" download>Planilha (.csv)</a> <span class="hint">Importe no Google Agenda, Outlook ou Calendário.</span></p>)"));

  // The escaped body goes in at {0} four times: the label of "Concluir", the visible span and the
  // labels of the two snooze buttons. Escaping is thus checked both inside attributes and in text.
  const std::string body = "Mandar &lt;a&gt; &amp; &quot;b&quot;";
  // Both forms of a row carry the token and the id of the section the row stands in. That id is
  // what lets the answer to a plain post return to the same section.
  EXPECT_TRUE(has(
      html,
      fmt::format(
          R"(<li class="task"><form method="post" action="/actions/o1/done" class="inline"><input type="hidden" name="csrf" value="tok">)"
          R"(<input type="hidden" name="secao" value="tasks-overdue">)"
          R"(<button class="btn small" type="submit" aria-label="Concluir: {0}">Concluir</button></form> <span>{0}</span> )"
          R"(<span class="muted"><span class="lead">· </span><a href="/meetings/m1">Reunião</a> · Ana · <span class="nowrap">prazo 05/03/2025</span> · nota em revisão</span> )"
          R"(<form method="post" action="/actions/o1/snooze" class="inline snooze"><input type="hidden" name="csrf" value="tok">)"
          R"(<input type="hidden" name="secao" value="tasks-overdue">)"
          R"(<button class="btn small ghost" type="submit" name="para" value="amanha" aria-label="Amanhã (adiar): {0}">Amanhã</button> )"
          R"(<button class="btn small ghost" type="submit" name="para" value="semana" aria-label="+1 semana (adiar): {0}">+1 semana</button></form></li>)",
          body)))
      << html;
  // Published, without assignee: no review note and no name.
  EXPECT_TRUE(has(
      html,
      R"(<span class="muted"><span class="lead">· </span><a href="/meetings/m1">Reunião</a> · <span class="nowrap">prazo 12/03/2026</span></span>)"));
}

// "Amanhã" sets today + 1 whatever the due date, so it is offered only where that is later than
// the current date; "+1 semana" always postpones.
TEST(TasksPage, TomorrowOnlyWhereItPostpones) {
  // A fixed day handed to due_group, so the groups come out the same whatever day the test runs.
  const cctz::civil_day today(2026, 3, 10);
  struct Case {
    const char* id;
    std::optional<cctz::civil_day> due;
    bool tomorrow;
  };
  // With today at 2026-03-10 the button would set 2026-03-11. "tomorrow" already has that date,
  // and "fortnight", due 2026-03-24, would be pulled forward by 13 days, so neither is offered it.
  const Case cases[] = {
      {"none", std::nullopt, true},     {"yesterday", today - 1, true},
      {"today", today, true},           {"tomorrow", today + 1, false},  // would change nothing
      {"fortnight", today + 14, false},                                  // would bring the date forward
  };
  std::vector<tasks::Entry> open;
  for (const Case& c : cases) open.push_back(entry(c.id, domain::tasks::due_group(c.due, today), std::nullopt, c.due));
  const std::string html = page(open);
  for (const Case& c : cases) {
    // The slice runs from this task's snooze form to the end of its list item, so the buttons of a
    // neighbouring row cannot answer for it.
    const auto from = html.find(fmt::format(R"(action="/actions/{}/snooze")", c.id));
    ASSERT_NE(from, std::string::npos) << c.id;
    const std::string row = html.substr(from, html.find("</li>", from) - from);
    EXPECT_EQ(has(row, R"(name="para" value="amanha")"), c.tomorrow) << c.id << ": " << row;
    EXPECT_TRUE(has(row, R"(name="para" value="semana")")) << c.id;
  }
}

TEST(TasksPage, FeedLinksCompletedPanelAndTheEmptyPage) {
  // One dated and one undated task: the calendar link counts the dated one and so uses the
  // singular "tarefa".
  const std::string one = page({entry("a", DueGroup::Later, std::nullopt, cctz::civil_day(2026, 5, 1)),
                                entry("b", DueGroup::Undated, std::nullopt)});
  EXPECT_TRUE(has(one, "Levar 1 tarefa com prazo para a agenda (.ics)"));
  // Without a dated task there is nothing for a calendar, so that link goes and the sheet stands
  // alone.
  const std::string undated = page({entry("b", DueGroup::Undated, std::nullopt)});
  EXPECT_TRUE(
      has(undated, R"(<p class="feeds"><a class="btn ghost" href="/actions.csv" download>Planilha (.csv)</a></p>)"));
  EXPECT_FALSE(has(undated, "/actions.ics"));
  // The count of dated tasks ignores the filter.
  auto filtered = team();
  // This is one of Bruno's tasks, yet it must still be counted when the page is filtered by Ana.
  // Its group stays Undated, so the count has to go by the due date and not by the group.
  filtered[0].task.due = cctz::civil_day(2026, 5, 1);
  EXPECT_TRUE(has(page(filtered, {}, "Ana"), "Levar 1 tarefa com prazo"));

  // No due date, no assignee and a published note, so the row ends after the meeting link. The
  // meeting title needs escaping as well as the body.
  tasks::Task done{"d1", "Feita <x>", std::nullopt, std::nullopt, "m2", "Retro & co", true};
  const std::string empty = page({}, {done});
  // Completed tasks stay reachable when nothing is open. The reopen form names "done" as its
  // section, which is the id of this panel.
  EXPECT_TRUE(has(
      empty,
      "<h1>Tarefas</h1>\n<p class=\"empty\">Nada em aberto. Os próximos passos das suas reuniões aparecem aqui.</p>\n"
      R"(<details class="panel" id="done"><summary>Concluídas nos últimos 7 dias (1)</summary><ul class="plain">)"
      R"(<li class="task"><form method="post" action="/actions/d1/reopen" class="inline"><input type="hidden" name="csrf" value="tok">)"
      R"(<input type="hidden" name="secao" value="done">)"
      R"(<button class="btn small ghost" type="submit" aria-label="Reabrir: Feita &lt;x&gt;">Reabrir</button></form>)"
      R"( <s>Feita &lt;x&gt;</s> <span class="muted"><span class="lead">· </span><a href="/meetings/m2">Retro &amp; co</a></span></li></ul></details>)"))
      << empty;
  EXPECT_FALSE(has(empty, "chips"));
  EXPECT_FALSE(has(empty, "Planilha"));
  // With no completed task the panel is left out entirely rather than drawn with a count of zero.
  EXPECT_FALSE(has(page({}), "id=\"done\""));
  EXPECT_TRUE(has(page({}), "<title>Tarefas · Tallyroom</title>"));
}

// ---- the golden fixture ----

constexpr const char* kCreated = "2026-01-01T12:00:00.000Z";

// The meetings, attendee and items of the task feeds' golden files, for `owner`; `run` executes
// one statement with its parameters.
template <class Run>
void seed_golden(Run&& run, const std::string& owner) {
  // The titles carry characters with a meaning in one of the formats: comma, semicolon and
  // backslash are escaped in iCalendar text, and a spreadsheet may read a leading = as a formula.
  // ?1 and ?2 are used repeatedly, so two bound values serve both rows.
  run("INSERT INTO meetings (id, owner_id, title, starts_at, timezone, source, status, created_at, updated_at) VALUES "
      "('m-plan', ?1, 'Planejamento, Q2; revisão', '2026-03-05T13:00:00.000Z', 'UTC', 'manual', 'published', ?2, ?2), "
      "('m-retro', ?1, '=Retro \\ semanal', '2026-03-02T13:00:00.000Z', 'UTC', 'manual', 'review', ?2, ?2)",
      std::vector<db::Value>{owner, kCreated});
  // The ids must stay "note-" and "m-" plus the short meeting name, because the insert of the
  // items builds them that way.
  run("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES ('note-plan', 'm-plan', ?1, 'draft', ?2), "
      "('note-retro', 'm-retro', ?1, 'draft', ?2)",
      std::vector<db::Value>{owner, kCreated});
  run("INSERT INTO attendees (id, meeting_id, owner_id, name, source, created_at) VALUES "
      "('att-ana', 'm-plan', ?1, 'Ana Luíza', 'manual', ?2)",
      std::vector<db::Value>{owner, kCreated});
  // Each item strains the formats differently: separators and a backslash, a long line with
  // multi-byte letters, line breaks with a tab and quotes, and a leading minus without a date. Two
  // dates sit on calendar edges: the days after them are 2027-01-01 and 2028-02-29.
  const struct {
    const char* id;
    const char* meeting;
    std::string body;
    const char* due;
    const char* assignee;
  } items[] = {
      {"item-1", "plan", "Enviar proposta, revisada; com anexos \\ final", "2026-03-09", "att-ana"},
      {"item-2", "retro",
       "Consolidar as decisões de preço e a comunicação com os clientes de São Paulo e do Rio de Janeiro", "2026-12-31",
       nullptr},
      {"item-3", "retro", "Linha 1\nLinha 2\tcom tab\rcom CR, \"aspas\"", "2028-02-28", nullptr},
      {"item-4", "plan", "-1 ponto sem prazo", nullptr, "att-ana"},
  };
  int position = 0;
  // "plan" becomes note-plan and m-plan inside the statement. The char pointers are tested before
  // conversion, so an absent date or assignee is bound as an empty db::Value instead of being read
  // as text. The positions run from 1 to 4.
  for (const auto& i : items)
    run("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, assignee_attendee_id, due_date, origin, "
        "position, updated_at) VALUES (?1, 'note-' || ?2, 'm-' || ?2, ?3, ?4, ?5, ?6, 'manual', ?7, ?8)",
        std::vector<db::Value>{i.id, i.meeting, owner, i.body, i.assignee ? db::Value(i.assignee) : db::Value(),
                               i.due ? db::Value(i.due) : db::Value(), ++position, kCreated});
}

// ---- the feeds through the route table, on a fixed clock ----

struct Table {
  // Must be declared before the route table, which is built from it: members are initialised in
  // order of declaration and destroyed in reverse.
  testsupport::TestApp t;
  router::Table table = http::router(*t);
  std::string owner;
  std::string token;

  // The clock is set first, so that sign-up and login already happen at the fixed instant. It is
  // 15:00:05 in UTC and 12:00:05 in São Paulo, the same day in both, and gives the stamp
  // 20260310T150005Z of the golden calendar.
  Table() {
    t.clock->set(*domain::time::parse_rfc3339("2026-03-10T15:00:05.250Z"));
    owner = auth::signup(t->accounts(), "ana@example.com", "Ana", "correct horse battery", "America/Sao_Paulo").value();
    token = auth::login(t->accounts(), "ana@example.com", "correct horse battery", "local").value();
    // ASSERT_TRUE returns from the function it stands in, which a constructor does not allow,
    // hence the lambda. A failed insert is recorded as a failure, but the remaining statements
    // still run.
    seed_golden([&](std::string_view sql,
                    const std::vector<db::Value>& params) { ASSERT_TRUE(t->conn()->execute(sql, params)); },
                owner);
  }
  // Runs the request through the table without a socket. The path is also used as the target, so
  // this suits addresses without a query; the cookie is what makes it a signed-in request.
  http::Response get(const std::string& path) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = path;
    req.headers.add("Cookie", "tr_session=" + token);
    return table.handle(req);
  }
  // Counts rows of one exact shape: this owner, no meeting, the sheet's detail text and the fixed
  // clock's instant to the millisecond. A row that differs in any of these is not counted.
  std::int64_t audits() {
    return t->conn()
        ->query_one(
            "SELECT count(*) FROM audit_events WHERE owner_id = ?1 AND meeting_id IS NULL AND "
            "action = 'note.exported' AND detail = 'tasks-csv' AND created_at = "
            "'2026-03-10T15:00:05.250Z'",
            {owner})
        ->i64(0);
  }
};

TEST(TaskFeeds, BothDownloadsMatchTheGoldenFiles) {
  Table r;
  // The audits column is the running total after the request, not the number it adds, so the order
  // matters: still 0 after the calendar, then 1 after the sheet.
  const struct {
    const char* path;
    const char* golden;
    const char* type;
    const char* file;
    int audits;
  } cases[] = {
      {"/actions.ics", "tasks.ics", "text/calendar; charset=utf-8", "tarefas-tallyroom.ics", 0},
      {"/actions.csv", "tasks.csv", "text/csv; charset=utf-8", "tarefas-tallyroom.csv", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = r.get(c.path);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, golden(c.golden));
    EXPECT_EQ(res.headers.first("content-type"), c.type);
    EXPECT_EQ(res.headers.first("content-disposition"), fmt::format("attachment; filename=\"{}\"", c.file));
    EXPECT_EQ(res.headers.first("cache-control"), "private, no-store");
    EXPECT_EQ(r.audits(), c.audits) << "the calendar writes no audit row";
  }
  // Looks at every export row whatever its owner, detail or time, so it would also show one that
  // audits() passes over.
  EXPECT_EQ(r.t->conn()->query_one("SELECT count(*) FROM audit_events WHERE action = 'note.exported'")->i64(0), 1);

  // A failing audit insert still delivers the sheet.
  ASSERT_TRUE(r.t->conn()->execute(
      "CREATE TEMP TRIGGER no_audit BEFORE INSERT ON main.audit_events BEGIN SELECT RAISE(ABORT, 'full'); END"));
  // A TEMP trigger exists only for the connection that created it, so this works because the route
  // writes through the same connection. The body must still equal the golden sheet.
  auto sheet = r.get("/actions.csv");
  EXPECT_EQ(sheet.status, 200);
  EXPECT_EQ(sheet.body, golden("tasks.csv"));
  // Still the row from the first download: the aborted insert left none behind.
  EXPECT_EQ(r.audits(), 1);

  // No cookie this time. The wanted path travels along percent-encoded, so that the login page can
  // lead back to it.
  http::Request anonymous;
  anonymous.method = "GET";
  anonymous.target = anonymous.path = "/actions.ics";
  auto login = r.table.handle(anonymous);
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.headers.first("location"), "/login?next=%2Factions.ics");
}

// ---- the actions against the running server ----

using testsupport::http_get;
using testsupport::post_as;

// With this header an action answers with a JSON body, and without it with a redirect or an HTML
// page; the tests below send both kinds.
const testsupport::HeaderList kJson = {{"Accept", "application/json"}};

// The order of the members is the order of the set-up: the server has to run before the sign-up,
// and the sign-up has to be done before owner can be read from the users table.
struct Served {
  testsupport::ServerProcess server;
  testsupport::Person me = testsupport::sign_up(server, "ana@example.com", "UTC");
  testsupport::ServerDb db{server};
  std::string owner = db.row("SELECT id FROM users WHERE email = 'ana@example.com'").text(0);

  // A meeting of `who` with its note.
  void meeting(const std::string& id, const std::string& who, const std::string& status = "review",
               bool archived = false) {
    db.run(
        "INSERT INTO meetings (id, owner_id, title, timezone, source, status, archived_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'UTC', 'manual', ?4, ?5, ?6, ?6)",
        {id, who, "Reunião " + id, status, archived ? db::Value(kCreated) : db::Value(), kCreated});
    // The note takes the meeting's id as its own, which lets item() bind a single value for both
    // note_id and meeting_id. An item therefore needs its meeting created through meeting() first.
    db.run("INSERT INTO notes (id, meeting_id, owner_id, status, updated_at) VALUES (?1, ?1, ?2, 'draft', ?3)",
           {id, who, kCreated});
  }
  // Without the optional arguments the task is open and undated; a done_at makes it a completed
  // one.
  void item(const std::string& id, const std::string& meeting_id, const std::string& who,
            std::optional<std::string> due = std::nullopt, std::optional<std::string> done_at = std::nullopt) {
    db.run(
        "INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, due_date, done_at, origin, position, "
        "updated_at) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, 'manual', 0, ?7)",
        {id, meeting_id, who, "Tarefa " + id, due, done_at, kCreated});
  }
  // Column 0 is the due date and column 1 the instant of completion. Reading the table directly
  // checks what was stored, apart from what the answer claimed.
  db::Row state(const std::string& id) {
    return db.row("SELECT due_date, done_at FROM action_items WHERE id = ?1", {id});
  }
  // Posts as the signed-in person with a valid token. Tests that need a missing or wrong token
  // call http_post_form themselves.
  testsupport::HttpResponse post(const std::string& path, std::vector<std::pair<std::string, std::string>> fields = {},
                                 const testsupport::HeaderList& extra = {}) {
    return post_as(server, me, path, std::move(fields), extra);
  }
  // The status check does not stop the test, so the body comes back even after a failure and the
  // caller's own checks still report on it.
  std::string page(const std::string& target) {
    auto r = http_get(server.url(), target, me.headers());
    EXPECT_EQ(r.status, 200) << target;
    return r.body;
  }
};

// Today in UTC, moved by `days`, as YYYY-MM-DD.
std::string utc_day(int days) {
  // The server runs on the real clock, so expected dates are worked out at run time. UTC fits
  // because the accounts in these tests are signed up with that time zone.
  const auto today = cctz::civil_day(cctz::convert(std::chrono::system_clock::now(), cctz::utc_time_zone()));
  return tasks::date_text(today + days);
}

TEST(TasksOverHttp, DoneReopenAndSnoozeWithAndWithoutJson) {
  Served s;
  s.meeting("m1", s.owner);
  s.item("a1", "m1", s.owner);
  s.item("a2", "m1", s.owner, "2020-01-01");

  // Done: 303 and the flash, then the item among the completed ones.
  auto done = s.post("/actions/a1/done");
  EXPECT_EQ(done.status, 303);
  EXPECT_EQ(done.header("location"), "/actions?ok=task-done");
  std::string html = s.page("/actions?ok=task-done");
  EXPECT_TRUE(has(html, "Tarefa concluída. Foi engano? Reabra em Concluídas nos últimos 7 dias.")) << html;
  EXPECT_TRUE(has(html, "<s>Tarefa a1</s>"));
  // Kept for comparison after the second completion. It must not be empty, or two missing instants
  // would count as equal.
  const std::string first = s.state("a1").text(1);
  ASSERT_FALSE(first.empty());

  // Completing again keeps the first instant.
  auto again = s.post("/actions/a1/done", {}, kJson);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"ok":true})");
  EXPECT_EQ(s.state("a1").text(1), first);

  // Reopen, JSON and plain.
  EXPECT_EQ(s.post("/actions/a1/reopen", {}, kJson).body, R"({"ok":true})");
  EXPECT_FALSE(s.state("a1").opt_text(1));
  // a1 is already open at this point, so this also shows that reopening an open task gets the
  // ordinary answer.
  auto reopened = s.post("/actions/a1/reopen");
  EXPECT_EQ(reopened.status, 303);
  EXPECT_EQ(reopened.header("location"), "/actions?ok=task-reopened");
  EXPECT_TRUE(has(s.page("/actions?ok=task-reopened"), "Tarefa reaberta."));

  // Snooze: plain to tomorrow, JSON a week on from today (the due date lies in the past).
  auto snoozed = s.post("/actions/a2/snooze", {{"para", "amanha"}});
  EXPECT_EQ(snoozed.status, 303);
  EXPECT_EQ(snoozed.header("location"), "/actions?ok=task-snoozed");
  EXPECT_EQ(s.state("a2").text(0), utc_day(1));
  EXPECT_TRUE(has(s.page("/actions?ok=task-snoozed"), "Prazo adiado."));
  // The first snooze left a2 due tomorrow. Back in the past, its week has to be counted from
  // today: the expected date is today + 7, not 2020-01-08.
  s.db.run("UPDATE action_items SET due_date = '2020-01-01' WHERE id = 'a2'");
  auto week = s.post("/actions/a2/snooze", {{"para", "semana"}}, kJson);
  EXPECT_EQ(week.status, 200);
  // The doubled braces are fmt's way to write single ones. The answer carries the new date, so a
  // caller need not load the page again to know it.
  EXPECT_EQ(week.body, fmt::format(R"({{"due":"{}","ok":true}})", utc_day(7)));
  EXPECT_EQ(week.header("content-type"), "application/json");
  EXPECT_EQ(s.state("a2").text(0), utc_day(7));
  EXPECT_TRUE(has(s.page("/actions"), "<title>Tarefas · Tallyroom</title>"));
}

// "Amanhã" from a page drawn before another tab moved the date a week on keeps the later date:
// a postponement never brings a task forward, and the page says the date stayed.
TEST(TasksOverHttp, TomorrowFromAStalePageKeepsALaterDate) {
  Served s;
  s.meeting("m1", s.owner);
  // Due today, so the page offers both buttons and "Amanhã" is a real postponement at the moment
  // the page is drawn.
  s.item("a1", "m1", s.owner, utc_day(0));
  const std::string stale = s.page("/actions");
  ASSERT_TRUE(has(stale, R"(action="/actions/a1/snooze")")) << stale;
  ASSERT_TRUE(has(stale, R"(name="para" value="amanha")")) << "the page offers tomorrow for a task due today";

  EXPECT_EQ(s.post("/actions/a1/snooze", {{"para", "semana"}}, kJson).status, 200);  // the other tab
  ASSERT_EQ(s.state("a1").text(0), utc_day(7));
  // The request asks for today + 1 while today + 7 is stored. It still succeeds, and the date in
  // the body tells the caller which one holds.
  auto json = s.post("/actions/a1/snooze", {{"para", "amanha"}}, kJson);
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, fmt::format(R"({{"due":"{}","ok":true}})", utc_day(7)));
  // The same request as a plain form gets its own code, task-unchanged, instead of task-snoozed.
  // The section name goes behind the query as a fragment.
  auto plain = s.post("/actions/a1/snooze", {{"para", "amanha"}, {"secao", "tasks-later"}});
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.header("location"), "/actions?ok=task-unchanged#tasks-later");
  EXPECT_EQ(s.state("a1").text(0), utc_day(7));
  const std::string told = s.page("/actions?ok=task-unchanged");
  EXPECT_TRUE(has(told, "O prazo não mudou: já era amanhã ou depois.")) << told;
  EXPECT_FALSE(has(told, "Prazo adiado."));

  // Due before tomorrow, it still moves to tomorrow.
  s.db.run("UPDATE action_items SET due_date = ?1 WHERE id = 'a1'", {utc_day(-3)});
  // From three days ago the move to tomorrow is forward again, so the usual code returns. No
  // section was sent, hence no fragment.
  EXPECT_EQ(s.post("/actions/a1/snooze", {{"para", "amanha"}}).header("location"), "/actions?ok=task-snoozed");
  EXPECT_EQ(s.state("a1").text(0), utc_day(1));
}

// A plain post comes back to the section its row stood in, named by the form; a name the page
// does not have adds nothing to the address.
TEST(TasksOverHttp, AnswersLandOnTheRowsSection) {
  Served s;
  s.meeting("m1", s.owner);
  s.item("a1", "m1", s.owner, "2020-01-01");
  // The cases run in turn on the same task, which works because completing it again is accepted.
  // After the two snoozes a1 is due later, yet "tasks-today" and "tasks-undated" are taken: the
  // name is checked against the page's sections, not the task's group. "#tasks-later", "main" and
  // the value with a line break are dropped whole.
  const struct {
    const char* path;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* location;
  } cases[] = {
      {"/actions/a1/snooze",
       {{"para", "amanha"}, {"secao", "tasks-overdue"}},
       "/actions?ok=task-snoozed#tasks-overdue"},
      {"/actions/a1/snooze", {{"para", "semana"}, {"secao", "#tasks-later"}}, "/actions?ok=task-snoozed"},
      {"/actions/a1/done", {{"secao", "tasks-today"}}, "/actions?ok=task-done#tasks-today"},
      {"/actions/a1/done", {{"secao", "tasks-undated"}}, "/actions?ok=task-done#tasks-undated"},
      {"/actions/a1/done", {}, "/actions?ok=task-done"},
      {"/actions/a1/done", {{"secao", "main"}}, "/actions?ok=task-done"},
      {"/actions/a1/done", {{"secao", "done\r\nSet-Cookie: x=1"}}, "/actions?ok=task-done"},
      {"/actions/a1/reopen", {{"secao", "done"}}, "/actions?ok=task-reopened#done"},
  };
  for (const auto& c : cases) {
    auto res = s.post(c.path, c.fields);
    EXPECT_EQ(res.status, 303) << c.path;
    EXPECT_EQ(res.header("location"), c.location) << c.path;
  }
}

TEST(TasksOverHttp, RefusalsChangeNothing) {
  Served s;
  auto other = testsupport::sign_up(s.server, "bruno@example.com", "UTC");
  const std::string other_id = s.db.row("SELECT id FROM users WHERE email = 'bruno@example.com'").text(0);
  s.meeting("m1", s.owner);
  s.meeting("gone", s.owner, "deleting");
  s.meeting("theirs", other_id);
  // The four items share one due date, so a single count at the end shows whether any of the
  // requests moved one.
  s.item("open", "m1", s.owner, "2020-01-01");
  s.item("done", "m1", s.owner, "2020-01-01", "2026-01-02T00:00:00.000Z");
  s.item("deleting", "gone", s.owner, "2020-01-01");
  s.item("foreign", "theirs", other_id, "2020-01-01");

  // The task is looked up before the choice is judged: "talvez" gives 404 on a completed, deleting
  // or unknown task, and 422 is left for an open one. The choice must match exactly, without
  // trimming or folding case. Another person's task gets the same answer as an id that does not
  // exist.
  const struct {
    const char* path;
    const char* para;
    long status;
    const char* error;
  } cases[] = {
      {"/actions/open/snooze", "Amanha", 422, "Escolha amanhã ou daqui a uma semana."},
      {"/actions/open/snooze", " semana", 422, "Escolha amanhã ou daqui a uma semana."},
      {"/actions/open/snooze", "", 422, "Escolha amanhã ou daqui a uma semana."},
      {"/actions/done/snooze", "talvez", 404, "Não encontrado."},
      {"/actions/deleting/snooze", "talvez", 404, "Não encontrado."},
      {"/actions/foreign/snooze", "amanha", 404, "Não encontrado."},
      {"/actions/nada/snooze", "talvez", 404, "Não encontrado."},
      {"/actions/foreign/done", nullptr, 404, "Não encontrado."},
      {"/actions/deleting/done", nullptr, 404, "Não encontrado."},
      {"/actions/foreign/reopen", nullptr, 404, "Não encontrado."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.path, c.para ? c.para : "-"));
    std::vector<std::pair<std::string, std::string>> fields;
    // A null para sends no field at all, while "" sends an empty one; the snooze case with ""
    // depends on that difference.
    if (c.para) fields.push_back({"para", c.para});
    auto json = s.post(c.path, fields, kJson);
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(json.body, fmt::format(R"({{"error":"{}"}})", c.error));
    auto plain = s.post(c.path, fields);
    EXPECT_EQ(plain.status, c.status);
    EXPECT_TRUE(has(plain.body, c.error));
  }

  // CSRF: missing, wrong, or a foreign Origin with the right token.
  const std::string csrf_text = "Este formulário expirou. Recarregue a página e tente de novo.";
  // Each of these would be accepted with a valid token and the usual origin, so the 403 can only
  // come from the check under test.
  for (const std::string path : {"/actions/open/done", "/actions/open/snooze", "/actions/done/reopen"}) {
    SCOPED_TRACE(path);
    auto missing = testsupport::http_post_form(s.server.url(), path, "para=amanha", s.me.headers(kJson));
    EXPECT_EQ(missing.status, 403);
    EXPECT_EQ(missing.body, fmt::format(R"({{"error":"{}"}})", csrf_text));
    auto wrong = testsupport::http_post_form(s.server.url(), path, "csrf=x&para=amanha", s.me.headers());
    EXPECT_EQ(wrong.status, 403);
    auto foreign = s.post(path, {{"para", "amanha"}}, {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_TRUE(has(foreign.body, csrf_text));
  }
  // Another person's token is no token of this session either.
  EXPECT_EQ(
      testsupport::http_post_form(s.server.url(), "/actions/open/done", "csrf=" + other.csrf, s.me.headers()).status,
      403);
  EXPECT_EQ(s.db.row("SELECT count(*) FROM action_items WHERE due_date <> '2020-01-01'").i64(0), 0);
  EXPECT_FALSE(s.state("open").opt_text(1));
  // The original instant shows that the refused reopen did not clear it, nor did a refused request
  // write a new one.
  EXPECT_EQ(s.state("done").text(1), "2026-01-02T00:00:00.000Z");

  // Without a session: the login page; a query the form decoder refuses: 400.
  auto anonymous = testsupport::http_post_form(s.server.url(), "/actions/open/done", "csrf=x");
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.header("location"), "/login?next=%2Factions%2Fopen%2Fdone");
  // The same key given twice is refused outright instead of one value being picked.
  EXPECT_EQ(http_get(s.server.url(), "/actions?pessoa=a&pessoa=b", s.me.headers()).status, 400);
}

TEST(TasksOverHttp, DeletingAndArchivedMeetingsAreLeftOut) {
  Served s;
  s.meeting("live", s.owner, "published");
  s.meeting("gone", s.owner, "deleting");
  s.meeting("shelf", s.owner, "published", true);
  // Yesterday at noon lies within the seven days of the completed panel. An older instant would
  // keep these items off the page anyway, and their absence would say nothing about the meeting.
  const std::string recent = utc_day(-1) + "T12:00:00.000Z";
  for (const std::string m : {"live", "gone", "shelf"}) {
    s.item("open-" + m, m, s.owner, "2099-01-01");
    s.item("done-" + m, m, s.owner, std::nullopt, recent);
  }
  const std::string html = s.page("/actions");
  // The two rows of the live meeting show that open and completed tasks are drawn at all, which
  // gives the absences below their meaning.
  EXPECT_TRUE(has(html, "<span>Tarefa open-live</span>"));
  EXPECT_TRUE(has(html, "<s>Tarefa done-live</s>"));
  for (const std::string gone : {"open-gone", "done-gone", "open-shelf", "done-shelf"}) {
    EXPECT_FALSE(has(html, "Tarefa " + gone)) << gone;
    EXPECT_FALSE(has(http_get(s.server.url(), "/actions.csv", s.me.headers()).body, gone)) << gone;
    EXPECT_FALSE(has(http_get(s.server.url(), "/actions.ics", s.me.headers()).body, gone)) << gone;
  }
  // An archived meeting's item can still be completed and snoozed.
  EXPECT_EQ(s.post("/actions/open-shelf/snooze", {{"para", "amanha"}}).status, 303);
  EXPECT_EQ(s.post("/actions/open-shelf/done").status, 303);
}

TEST(TasksOverHttp, DownloadsAsTheGoldenFiles) {
  Served s;
  // The same rows as in the route table tests, written into the running server's database. The
  // clock is real here, so the golden texts need adjusting before they can be compared.
  seed_golden([&](std::string_view sql, const std::vector<db::Value>& params) { s.db.run(sql, params); }, s.owner);
  const auto before = std::chrono::system_clock::now();
  auto ics = http_get(s.server.url(), "/actions.ics", s.me.headers());
  auto csv = http_get(s.server.url(), "/actions.csv", s.me.headers());
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(ics.status, 200);
  ASSERT_EQ(csv.status, 200);
  for (const auto* r : {&ics, &csv}) {
    ASSERT_EQ(r->headers.size() >= 3, true);
    EXPECT_EQ(r->header("cache-control"), "private, no-store");
  }
  EXPECT_EQ(ics.header("content-type"), "text/calendar; charset=utf-8");
  EXPECT_EQ(ics.header("content-disposition"), "attachment; filename=\"tarefas-tallyroom.ics\"");
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"tarefas-tallyroom.csv\"");

  // The calendar is the golden one but for its generation stamp, which lies within the request.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ics.body, m, std::regex("DTSTAMP:(\\d{8}T\\d{6}Z)\r\n")));
  const std::string stamp = m[1].str();
  // The stamps have a fixed width with the largest unit first, so comparing them as text compares
  // them in time. Both bounds are cut to whole seconds like the stamp itself, so a request within
  // one second still fits.
  const auto fmt_stamp = [](auto t) { return cctz::format("%Y%m%dT%H%M%SZ", t, cctz::utc_time_zone()); };
  EXPECT_LE(fmt_stamp(before), stamp);
  EXPECT_GE(fmt_stamp(after), stamp);
  std::string expected_ics = golden("tasks.ics");
  // Old and new stamp are both 16 characters long, which is why stamp.size() serves as the length
  // to replace and as the step past it.
  for (auto at = expected_ics.find("20260310T150005Z"); at != std::string::npos;
       at = expected_ics.find("20260310T150005Z", at + stamp.size()))
    expected_ics.replace(at, stamp.size(), stamp);
  EXPECT_EQ(ics.body, expected_ics);

  // The sheet is the golden one with the groups of today (the golden file was made on 2026-03-10).
  const auto today = cctz::civil_day(cctz::convert(before, cctz::utc_time_zone()));
  std::string expected_csv = golden("tasks.csv");
  // Only these two dates can change group as time goes on. 2026-03-09 was already overdue when the
  // golden file was made and stays so, and the fourth item has no date.
  for (const auto& [due, day] : {std::pair{"2026-12-31", cctz::civil_day(2026, 12, 31)},
                                 std::pair{"2028-02-28", cctz::civil_day(2028, 2, 28)}}) {
    // Date and group stand side by side in the sheet, so the pair picks out the one row to change.
    // While a date still belongs to "Depois", the replacement puts back the same text.
    const std::string was = fmt::format("\"{}\",\"Depois\"", due);
    const std::string now =
        fmt::format("\"{}\",\"{}\"", due, domain::tasks::label(domain::tasks::due_group(day, today)));
    // If the pair is missing from the golden file, find returns npos and replace throws, so the
    // test fails here instead of comparing an unadjusted sheet.
    expected_csv.replace(expected_csv.find(was), was.size(), now);
  }
  EXPECT_EQ(csv.body, expected_csv);
  EXPECT_EQ(s.db.row("SELECT count(*), min(meeting_id) IS NULL FROM audit_events WHERE owner_id = ?1 AND "
                     "action = 'note.exported' AND detail = 'tasks-csv'",
                     {s.owner})
                .i64(0),
            1);
  EXPECT_EQ(s.db.row("SELECT count(*) FROM audit_events WHERE action = 'note.exported'").i64(0), 1)
      << "none for the calendar";
}

}  // namespace
