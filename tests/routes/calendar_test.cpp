// The agenda page and the event import against a running server with the demo calendar, plus a
// feed served by a local stub.
//
// Covers src/routes/calendar.cpp and src/calendars/import.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctz/time_zone.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "support/fragments.hpp"
#include "support/route_client.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"
#include "support/text.hpp"

namespace {

using testsupport::HttpResponse;
using testsupport::Person;
using testsupport::ServerDb;
using testsupport::ServerProcess;

// 32 zero bytes: the data key the server seals with, so that the test can seal a feed address.
constexpr std::string_view kDataKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

using testsupport::has;
using testsupport::occurrences;

// Today in São Paulo, "YYYY-MM-DD".
std::string today_text() {
  // The zone is named explicitly so that the date does not depend on the machine the tests run on.
  cctz::time_zone tz;
  EXPECT_TRUE(cctz::load_time_zone("America/Sao_Paulo", &tz));
  // Converting to a civil day drops the time of day after the move to local time. At 01:00 UTC it
  // is still the previous day in São Paulo.
  auto day = cctz::civil_day(cctz::convert(std::chrono::system_clock::now(), tz));
  return fmt::format("{:04}-{:02}-{:02}", day.year(), day.month(), day.day());
}

// One import form of a page: its event id and date.
struct Form {
  // Copied from the attribute as it stands, with no HTML entities decoded.
  std::string event_id;
  std::string date;
};
std::vector<Form> import_forms(const std::string& page) {
  // The pattern spells out the attributes and hidden inputs in their exact order, so a change in
  // that markup shows up as zero forms, not as an error. The delimiter `re` is needed because the
  // pattern itself contains a parenthesis followed by a quote, which would end a plain raw string.
  static const std::regex form(
      R"re(action="/calendar/import" class="inline"><input type="hidden" name="csrf" value="[^"]*"><input type="hidden" name="event_id" value="([^"]*)"><input type="hidden" name="date" value="([^"]*)">)re");
  std::vector<Form> out;
  for (std::sregex_iterator it(page.begin(), page.end(), form), end; it != end; ++it)
    out.push_back(Form{(*it)[1].str(), (*it)[2].str()});
  return out;
}

// The tests share one server, started once for the suite. What keeps them apart is that each signs
// up people of its own and looks at their rows alone.
class AgendaRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The data key is given explicitly because add_feed seals addresses with the same one. With
    // another key the server could not open them.
    server_ = std::make_unique<ServerProcess>(std::map<std::string, std::string>{
        {"TALLYROOM_DATA_KEY", std::string(kDataKey)}, {"TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1"}});
  }
  // Ends the server with the suite instead of leaving it to the destruction of static objects at
  // exit.
  static void TearDownTestSuite() { server_.reset(); }

  ServerProcess& server() { return *server_; }

  Person person() {
    static int n = 0;
    // Overwritten by each sign-up. owner_id and add_feed go by this address, so in a test with two
    // people they mean the latest one.
    email_ = fmt::format("agenda{}@example.com", ++n);
    return testsupport::sign_up(server(), email_);
  }

  std::string owner_id() {
    ServerDb db(server());
    return db.row("SELECT id FROM users WHERE email = ?1", {email_}).text(0);
  }

  // A feed connection of the last signed-up person reading `url`; returns its id.
  std::string add_feed(const std::string& label, const std::string& url) {
    // The id is made here and not by the database, because it goes into the sealed address and so
    // must be known before the row is inserted.
    const std::string id = fmt::format("feed-{}-{}", label, owner_id());
    auto key = crypto::decode_key(kDataKey).value();
    // The text with the connection's id is part of the seal, so it must be the same text the
    // server uses to open the address. A sealed address moved to another row would not match it.
    auto sealed = crypto::seal(key, fmt::format("calendar-connection:{}:address", id), crypto::bytes_of(url)).value();
    ServerDb db(server());
    // Written directly, so unlike the form it does not read the feed first. That lets a test add
    // one that fails or never answers.
    db.run(
        "INSERT INTO calendar_connections (id, owner_id, kind, label, color, address_cipher, created_at) "
        "VALUES (?1, ?2, 'ics', ?3, 4, ?4, '2026-01-01T00:00:00.000Z')",
        {id, owner_id(), label, db::Value(sealed)});
    return id;
  }

  HttpResponse get(const Person& p, const std::string& path, const testsupport::HeaderList& extra = {}) {
    return testsupport::http_get(server().url(), path, p.headers(extra));
  }

  static std::unique_ptr<ServerProcess> server_;
  std::string email_;
};

std::unique_ptr<ServerProcess> AgendaRoutes::server_;

TEST_F(AgendaRoutes, MonthOfMarch2026HasSixWeeksFromTheFirst) {
  Person p = person();
  auto r = get(p, "/calendar?view=month&date=2026-03-18");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8");
  // Six weeks of seven days. 1 March 2026 is a Sunday, so the grid starts on the month's first
  // day, and 31 days of March plus 11 of April make 42.
  EXPECT_EQ(occurrences(r.body, R"(<li class="mday)"), 42u);
  const std::size_t first = r.body.find(R"(<li class="mday)");
  // Just the first 120 characters of the first cell are searched, so the link must belong to that
  // cell and not to a later one.
  EXPECT_TRUE(has(r.body.substr(first, 120), "/calendar?view=day&amp;date=2026-03-01")) << r.body.substr(first, 200);
  EXPECT_TRUE(has(
      r.body,
      R"(<a class="mnum" href="/calendar?view=day&amp;date=2026-04-11" aria-label="sábado, 11 de abril, 0 eventos">11</a>)"));
  EXPECT_TRUE(has(r.body, R"(<h1 class="cal-title" id="cal-h">março de 2026</h1>)"));
  EXPECT_TRUE(
      has(r.body, R"(data-key-prev aria-label="Mês anterior" href="/calendar?view=month&amp;date=2026-02-01")"));
  EXPECT_TRUE(has(r.body, R"(data-key-next aria-label="Próximo mês" href="/calendar?view=month&amp;date=2026-04-01")"));
  EXPECT_TRUE(
      has(r.body, R"(<a class="on" aria-current="page" href="/calendar?view=month&amp;date=2026-03-18">Mês</a>)"));
  // The three patterns differ in what follows or precedes `in`, so no day is counted twice: with
  // further classes after it, with `out` before it, or alone.
  EXPECT_EQ(occurrences(r.body, R"(<a class="in )") + occurrences(r.body, R"(<a class="out in")") +
                occurrences(r.body, R"(<a class="in")"),
            42u)
      << "the mini month marks the whole grid";
}

TEST_F(AgendaRoutes, QueryFallbacksAndTheSelection) {
  Person p = person();
  const std::string today = today_text();
  // An unknown view, a year out of range and an over-long id: the week of today, nothing selected.
  auto r = get(p, "/calendar?view=Day&date=1969-12-31&event=" + std::string(801, 'x'));
  ASSERT_EQ(r.status, 200) << r.body;
  // Seven columns, the week view: "Day" with a capital is not a known view. The link checked next
  // carries today's date, which shows that 1969 was dropped too.
  EXPECT_TRUE(has(r.body, "<div class=\"tgrid d7\">"));
  EXPECT_TRUE(has(r.body, R"(<a class="on" aria-current="page" href="/calendar?view=week&amp;date=)" + today +
                              "\">Semana</a>"));
  EXPECT_FALSE(has(r.body, "cal-detail"));
  EXPECT_TRUE(has(r.body, "data-now data-minute=")) << "today's column has the current-time line";

  // 800 characters is the longest id accepted. It counts as a selection and opens the detail
  // panel, though no event has it; one character more, as above, and there is no panel at all.
  r = get(p, "/calendar?view=day&date=2026-03-18&event=" + std::string(800, 'x'));
  EXPECT_TRUE(has(r.body, "<div class=\"tgrid d1\">"));
  EXPECT_TRUE(has(r.body, R"(<div class="cal-page has-detail" data-calendar>)"));
  EXPECT_TRUE(has(r.body, R"(<h2 id="evd-h">Evento fora deste período</h2>)"));
  EXPECT_TRUE(
      has(r.body, R"(<a class="close" aria-label="Fechar" href="/calendar?view=day&amp;date=2026-03-18">×</a>)"));
  EXPECT_FALSE(has(r.body, "data-now")) << "today is not in that day";

  // An unknown query key is ignored; a flash key shows its text.
  r = get(p, "/calendar?view=list&date=2030-01-01&outro=1&ok=imported");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Evento importado. Confirme o consentimento de cada pessoa antes de gravar."));
  EXPECT_TRUE(has(r.body, R"(<p class="empty">Nada nos calendários visíveis nestas duas semanas.</p>)"));
  EXPECT_FALSE(has(r.body, R"(<section class="lday)"));

  r = testsupport::http_get(server().url(), "/calendar");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location").value_or(""), "/login?next=%2Fcalendar");
}

TEST_F(AgendaRoutes, DemoEventsInTheListAndTheirDetail) {
  Person p = person();
  const std::string today = today_text();
  auto r = get(p, "/calendar?view=list&date=" + today);
  ASSERT_EQ(r.status, 200) << r.body;
  auto forms = import_forms(r.body);
  // Fatal, because the first form is used below to open the event's detail.
  ASSERT_EQ(forms.size(), 3u) << r.body;
  EXPECT_TRUE(has(r.body, R"(<a class="btn join small" href="https://teams.microsoft.com/)"));
  EXPECT_TRUE(has(r.body, "Agenda de demonstração · Marina Duarte, Lucas Prado"));

  // The id and the date come from the form on the page, so the test needs no knowledge of how the
  // demo calendar names or places its events.
  r = get(p, "/calendar?view=week&date=" + forms[0].date + "&event=" + forms[0].event_id);
  ASSERT_EQ(r.status, 200);
  // The selected block is looked for in two pieces, because the number of its colour stands
  // between them.
  const testsupport::Fragment fragments[] = {
      {R"(<h2 id="evd-h">Atualização com investidores — Horizonte Capital</h2>)", true,
       "the event's detail, its title"},
      {">Entrar no Teams</a>", true, "the way to join"},
      {">Preparar notas</button>", true, "the way to prepare its notes"},
      {R"(<h3>Convidados <span class="muted">(2)</span></h3>)", true, "the count of guests"},
      {R"(<div class="evd-desc">Métricas de outubro<br>Preço do piloto<br>Pedidos de apresentação</div>)", true,
       "the description, one line each"},
      {R"(class="ev k)", true, "the block is selected"},
      {" sel\"><a href=", true, "the block is selected"},
  };
  testsupport::expect_fragments(r.body, fragments);
}

TEST_F(AgendaRoutes, AFailingFeedIsListedAndMarkedOnItsToggle) {
  teststub::StubServer stub;
  stub.set_fallback({.status = 503, .body = "fora do ar"});
  Person p = person();
  add_feed("Clube", stub.url("/clube.ics"));
  auto r = get(p, "/calendar?view=list&date=" + today_text());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(
      r.body,
      R"(<div class="flash warn" role="status"><p>Alguns calendários não responderam; o resto está abaixo.</p><ul><li><strong>Clube</strong>: )"))
      << r.body;
  EXPECT_TRUE(has(r.body, R"(<span class="calname">Clube</span><span class="calwarn" title=")"));
  EXPECT_TRUE(has(r.body, R"(<span class="sr-only">Erro: )"));
  // One failing calendar does not empty the page: the three demo events can still be imported.
  EXPECT_EQ(import_forms(r.body).size(), 3u) << "the demo calendar is still shown";

  // With the feed failing, an event that is not found is a conflict naming the failure.
  auto post = testsupport::post_as(server(), p, "/calendar/import", {{"event_id", "sumiu"}, {"date", today_text()}});
  // Without the failure this would be a 422 saying that the event is gone, as in ImportRefusals.
  // With a calendar unread the server cannot know that.
  EXPECT_EQ(post.status, 409);
  EXPECT_TRUE(has(post.body, "O calendário não respondeu: ")) << post.body;
  EXPECT_TRUE(has(post.body, R"(<div class="cal-agenda">)")) << "the list view";
}

TEST_F(AgendaRoutes, FeedEventsShowAndImport) {
  teststub::StubServer stub;
  // One timed event and one for whole days. The first has a space in its UID and a tag in its
  // title, to test the encoding of links and the escaping of text. The second ends on the 10th,
  // and since an iCalendar end date is exclusive it covers the 8th and the 9th.
  const std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Teste//PT\r\n"
      "BEGIN:VEVENT\r\nUID:aula 1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20300107T130000Z\r\n"
      "DTEND:20300107T140000Z\r\nSUMMARY:Aula <de> violão\r\n"
      "ATTENDEE;CN=Rita Lopes:mailto:rita@example.com\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:feriado\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;VALUE=DATE:20300108\r\n"
      "DTEND;VALUE=DATE:20300110\r\nSUMMARY:Recesso\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  stub.set_fallback({.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = ics});
  Person p = person();
  const std::string feed = add_feed("Aulas", stub.url("/aulas.ics"));

  auto r = get(p, "/calendar?view=list&date=2030-01-06");
  ASSERT_EQ(r.status, 200) << r.body;
  // The agenda's id for an event is the connection's id, a "~" and the UID. In the link the "~"
  // becomes %7E and the space in "aula 1" becomes a plus.
  EXPECT_TRUE(has(r.body, R"(<a class="ltitle" href="/calendar?view=list&amp;date=2030-01-06&amp;event=)" + feed +
                              R"(%7Eaula+1">Aula &lt;de&gt; violão</a>)"))
      << r.body;
  EXPECT_EQ(occurrences(r.body, R"(<span class="ltime">Dia inteiro</span>)"), 2u) << "two days of the holiday";

  // An all-day event cannot be prepared; a "~" text that is no agenda id matches nothing.
  for (const auto& [id, status, text] : std::vector<std::tuple<std::string, long, std::string>>{
           {feed + "~feriado", 422,
            "Eventos de dia inteiro não viram nota de reunião. Crie uma nota manual, se precisar."},
           {"x~aula 1", 422, "Esse evento não está mais no calendário."},
           {feed + "~aula 1", 303, ""},
           {"aula 1", 303, ""}}) {
    // The date is that of the lesson. The holiday starts on the 8th, one day later, and is still
    // found, so its 422 is about being an all-day event and not about being missing.
    auto post = testsupport::post_as(server(), p, "/calendar/import", {{"event_id", id}, {"date", "2030-01-07"}});
    EXPECT_EQ(post.status, status) << id;
    if (status != 303) {
      EXPECT_TRUE(has(post.body, text)) << id;
    } else {
      EXPECT_TRUE(post.header("location").value_or("").ends_with("?ok=imported"));
    }
  }
  ServerDb db(server());
  // SQLite allows plain columns beside count(*). With a single meeting they come from that one
  // row, which the check on the count confirms.
  auto m = db.row("SELECT title, calendar_provider, external_event_id, count(*) FROM meetings WHERE owner_id = ?1",
                  {owner_id()});
  EXPECT_EQ(m.text(0), "Aula <de> violão");
  // For a feed the provider names the connection itself, and the external id is the bare UID
  // without that prefix.
  EXPECT_EQ(m.text(1), "cal:" + feed);
  EXPECT_EQ(m.text(2), "aula 1");
  EXPECT_EQ(m.i64(3), 1) << "the full and the bare id name the same event";
  // Two or more days away from the event, the three-day window misses it.
  auto far = testsupport::post_as(server(), p, "/calendar/import", {{"event_id", "aula 1"}, {"date", "2030-01-09"}});
  // The window is the posted date with a day on either side: the 9th covers the 8th to the 10th,
  // and the event is on the 7th. The meeting imported above does not help, since the event is
  // looked up in the calendar first.
  EXPECT_EQ(far.status, 422);
}

TEST_F(AgendaRoutes, ImportingADemoEventMakesOneMeetingWithUnconsentedAttendees) {
  Person p = person();
  const std::string today = today_text();
  auto forms = import_forms(get(p, "/calendar?view=list&date=" + today).body);
  ASSERT_FALSE(forms.empty());

  std::string first_location;
  // The same form twice: the second round must lead to the first meeting and not make another.
  for (int round = 0; round < 2; ++round) {
    auto r = testsupport::post_as(server(), p, "/calendar/import",
                                  {{"event_id", forms[0].event_id}, {"date", forms[0].date}},
                                  {{"Accept", "application/json"}});
    // A redirect although the client asked for JSON; on this route the Accept header does not
    // change a success.
    ASSERT_EQ(r.status, 303) << r.body;
    const std::string location = r.header("location").value_or("");
    EXPECT_TRUE(std::regex_match(location, std::regex("^/meetings/[0-9a-f-]{36}\\?ok=imported$"))) << location;
    if (round == 0) first_location = location;
    EXPECT_EQ(location, first_location) << "the second import finds the first meeting";
  }
  ServerDb db(server());
  // "/meetings/" is 10 characters long and the id after it 36, which the pattern above has already
  // checked.
  const std::string meeting = first_location.substr(10, 36);
  auto m = db.row("SELECT title, source, calendar_provider, status, timezone FROM meetings WHERE id = ?1", {meeting});
  EXPECT_EQ(m.text(0), "Atualização com investidores — Horizonte Capital");
  EXPECT_EQ(m.text(1), "calendar");
  // The demo calendar is recorded under the provider's plain name, not with the "cal:" prefix that
  // feeds get.
  EXPECT_EQ(m.text(2), "fake");
  EXPECT_EQ(m.text(3), "draft");
  EXPECT_EQ(m.text(4), "America/Sao_Paulo");
  auto a =
      db.row("SELECT count(*), count(consent_confirmed_at), group_concat(email) FROM attendees WHERE meeting_id = ?1",
             {meeting});
  // count(*) takes in each attendee, while count of a column skips NULL. Two against zero
  // therefore means two people, neither with a confirmed consent.
  EXPECT_EQ(a.i64(0), 2);
  EXPECT_EQ(a.i64(1), 0) << "consent is never taken from a calendar";
  EXPECT_EQ(db.row("SELECT count(*) FROM meetings WHERE owner_id = ?1", {owner_id()}).i64(0), 1);
  EXPECT_EQ(db.row("SELECT detail FROM audit_events WHERE meeting_id = ?1 AND action = 'meeting.imported'", {meeting})
                .text(0),
            "fake");

  // The agenda now shows the note instead of the form, and the bare event id still answers it.
  auto page = get(p, "/calendar?view=list&date=" + today).body;
  EXPECT_TRUE(has(page, R"(<a class="btn small" href="/meetings/)" + meeting + R"(">Abrir nota</a>)"));
  // One fewer than the three forms of a fresh account: the imported event has its link instead.
  EXPECT_EQ(import_forms(page).size(), 2u);
  // Takes what follows the first "~". Without one, find returns npos, and adding 1 wraps to 0, so
  // the whole id would be used.
  auto bare = forms[0].event_id.substr(forms[0].event_id.find('~') + 1);
  // "nada" is no date, so the search falls back to today, where the event is found.
  auto again = testsupport::post_as(server(), p, "/calendar/import", {{"event_id", bare}, {"date", "nada"}});
  EXPECT_EQ(again.header("location").value_or(""), first_location);
}

TEST_F(AgendaRoutes, ImportRefusals) {
  Person p = person();
  const std::string today = today_text();
  // Unknown id: the list of the posted date, as HTML, whatever the Accept header.
  auto r = testsupport::post_as(server(), p, "/calendar/import", {{"event_id", "nao-existe"}, {"date", "2026-03-18"}},
                                {{"Accept", "application/json"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_TRUE(has(
      r.body,
      R"(<p class="flash err" role="alert"><span aria-hidden="true">!</span> Esse evento não está mais no calendário.</p>)"));
  // The posted date was valid, so the list starts there and the person stays where they were. The
  // next post shows what happens with one out of range.
  EXPECT_TRUE(has(r.body, R"(<h1 class="cal-title" id="cal-h">Próximas duas semanas a partir de 18 de março</h1>)"));
  // An unusable date: the list from today.
  r = testsupport::post_as(server(), p, "/calendar/import", {{"event_id", "nao-existe"}, {"date", "2201-01-01"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(has(r.body, R"(<a class="on" aria-current="page" href="/calendar?view=list&amp;date=)" + today + "\">"));

  // Without the CSRF token.
  auto forms = import_forms(get(p, "/calendar?view=list&date=" + today).body);
  ASSERT_FALSE(forms.empty());
  // The fields of a real form, sent with the session but without the token, so the event would be
  // imported if the token were not checked.
  r = testsupport::http_post_form(server().url(), "/calendar/import",
                                  testsupport::form_body({{"event_id", forms[0].event_id}, {"date", forms[0].date}}),
                                  p.headers());
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(has(r.body, "Este formulário expirou. Recarregue a página e tente de novo."));
  ServerDb db(server());
  // None of the refused posts left a meeting behind.
  EXPECT_EQ(db.row("SELECT count(*) FROM meetings WHERE owner_id = ?1", {owner_id()}).i64(0), 0);
}

// A person's feed that stopped answering holds up that person's pages, never the threads that
// answer everyone: with more of their agenda pages open than the server has threads for route
// bodies, another person's home page and /health answer while the feed is still held; the feed is
// asked once, and every page of its owner answers from that one read once it ends.
TEST_F(AgendaRoutes, ASilentFeedHoldsUpThePagesOfItsOwnerAndNobodyElse) {
  teststub::StubServer stub;
  // `held` makes the stub take the request and keep its answer back until it is released, which
  // stands in for a feed that has gone silent.
  stub.set_fallback({.status = 200,
                     .headers = {{"Content-Type", "text/calendar"}},
                     .body = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e1\r\nDTSTART:20300107T130000Z\r\n"
                             "DTEND:20300107T140000Z\r\nSUMMARY:Ensaio do coral\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                     .held = true});
  Person ana = person();
  // Must come before Bia signs up: add_feed gives the feed to the last person signed up, and this
  // one has to be Ana's.
  add_feed("Coral", stub.url("/coral.ics"));
  Person bia = person();

  // The route bodies' threads (runtime.cpp), and then some.
  const std::size_t pages = std::max(8u, std::thread::hardware_concurrency()) + 2;
  // Sized before the threads start and never resized, so each thread writes its own element and no
  // lock is needed.
  std::vector<HttpResponse> seen(pages);
  std::atomic<std::size_t> answered{0};
  {
    // Declared before `release`, so it is destroyed after it: the feed is let go first, and then
    // the threads are joined. The other way round, the join would wait for pages that are waiting
    // for the feed.
    std::vector<std::jthread> open;
    for (std::size_t i = 0; i < pages; ++i)
      open.emplace_back([&, i] {
        seen[i] = get(ana, "/calendar?view=list&date=2030-01-06");
        ++answered;
      });
    // Lets the feed answer before the pages are waited for, also when a check below fails.
    teststub::Releasing release{stub};
    // The other person's pages are not tried until the feed is being read. Otherwise they could
    // answer before anything was held up, and prove nothing.
    ASSERT_TRUE(stub.wait_for(1)) << "the feed to be asked";
    auto home = get(bia, "/");
    EXPECT_EQ(home.status, 200) << home.body;
    auto health = testsupport::http_get(server().url(), "/health");
    EXPECT_EQ(health.status, 200) << health.body;
    // Checked after Bia's page and /health have answered, so both did so while all of Ana's pages
    // were still waiting.
    EXPECT_EQ(answered.load(), 0u) << "the feed is still held";
  }
  // Leaving the block joined the threads, so the responses are complete and can be read here.
  for (const HttpResponse& r : seen) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(has(r.body, "Ensaio do coral"));
    EXPECT_FALSE(has(r.body, "ainda não foi lido"));
  }
  // Counted after the pages are done: they shared the read that was under way instead of starting
  // their own.
  EXPECT_EQ(stub.count(), 1u) << "one read of the feed at a time";
}

// An agenda that cannot be read: the page still comes, at 502, with the alert; an import is an
// internal failure and goes to the error answer.
TEST(AgendaFailure, UnreadableAgenda) {
  // A client of its own, not the server the fixture shares, because this test breaks the database
  // and needs to reach its connection directly.
  testsupport::RouteClient client;
  Person p = testsupport::sign_up(client, "falha@example.com");
  // Dropped after the sign-up, which thus still works. From here on, reading a person's calendars
  // fails inside the database.
  ASSERT_TRUE(client.app().conn()->execute("DROP TABLE calendar_connections"));
  auto r = testsupport::http_get(client, "/calendar?view=month&date=2026-03-18", p.headers());
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(
      has(r.body,
          R"(<div class="flash err" role="alert"><strong>Não deu para ler os calendários.</strong> Erro interno.)"));
  // The title is worked out from the date in the address, so it is there without any calendar. The
  // grid, checked next, is left out and not drawn empty, which would look like a month with no
  // events.
  EXPECT_TRUE(has(r.body, R"(<h1 class="cal-title" id="cal-h">março de 2026</h1>)"));
  EXPECT_FALSE(has(r.body, "mgrid"));

  r = testsupport::post_as(client, p, "/calendar/import", {{"event_id", "x"}, {"date", "2026-03-18"}},
                           {{"Accept", "application/json"}});
  // Unlike the page, the import has nothing to show without its event. The answer follows the
  // Accept header here and says nothing of the database error.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Erro interno. O registro tem o id do pedido."})");
}

}  // namespace
